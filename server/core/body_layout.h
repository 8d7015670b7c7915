#pragma once
// Lays a response body out over a view made of pieces: ranges of one file and small buffers
// (a tag plan). What goes on the wire is then file ranges, which the transport sends from
// the page cache without copying them through the process, and a few bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "pe/pe_tag_plan.h"
#include "server/core/serve_content.h"

namespace serve {

// `length` bytes of the file from `fileOffset`, or the bytes held here.
struct WirePiece {
    bool fromFile = false;
    uint64_t fileOffset = 0;
    uint64_t length = 0;
    std::string bytes;
};

// Bytes of the file held in memory, which a body takes from there rather than from the
// file: a response's small pieces (the head of the file and its certificate table, around
// the patched fields) then leave in one write instead of a call each.
struct ResidentRange {
    uint64_t offset = 0;
    std::string bytes;
};

// The body's pieces in order, each content range cut at the plan's piece boundaries and
// mapped to the file, to a resident copy of its bytes or to the plan's bytes; neighbouring
// file ranges that touch are joined, and so are neighbouring buffers. The body's ranges
// must lie within the plan; resident ranges must not overlap.
std::vector<WirePiece> LayOutBody(const std::vector<BodyPiece>& body, const pe::EditPlan& plan,
                                  const std::vector<ResidentRange>& resident = {});

} // namespace serve
