#pragma once
// What the edge answers a download, decided apart from the network: the same decision as the
// download server's (server/core), over the parts of the untagged signed stub that the glue
// fetched from the origin by ranges. The glue asks, does what the answer says (fetch a part,
// start over, or send), and asks again with what it fetched; nothing here waits or fetches.
//
// Fields from the glue: the request's "method", "target", "field-count" (how many header
// fields it has), "transfer-encoding" (present when it has one), "content-length", "range",
// "if-range", "if-match", "if-none-match", "if-modified-since", "if-unmodified-since"; the
// settings "cache-control" and "max-tag-length"; "boundary" (random, for multipart answers);
// "attempt" (0, then 1, 2... after each start over: a part that changed or a range of the
// middle that failed). For each fetched part P ("head", "table"):
// "P-status", "P-content-range", "P-etag", "P-last-modified" as the origin gave them, and
// "P", the bytes (only of a 206 answer).
//
// Fields to the glue, one of:
// - "fetch" P with "path" (on the origin), "from" and "to" (the range, both included) and,
//   once the version is known, "if-match";
// - "restart": the stub changed while it was read; ask again from the start with the next
//   attempt;
// - "status", "header" ("Name: value", in order), "content-length", then the body's spans in
//   order, "span-held" (the bytes) and "span-file" ("OFFSET LENGTH" of the origin's file,
//   fetched from "path" with "if-match", the file being "size" bytes).
#include <cstdint>
#include <string>

#include "edge/module/exchange.h"

namespace edge {

// The first fetch of a stub: its head, which holds its headers.
constexpr uint64_t kHeadProbe = 4096;
// Attempts at a stub replaced (or failing) while it was read before the edge gives up.
constexpr int kMostAttempts = 3;

Message Decide(const Message& in);

} // namespace edge
