#pragma once
// Lays a response body out over content made of spans: ranges of one file and small buffers
// (a tag plan, or a gzip member over the packed copy). What goes on the wire is then file
// ranges, which the transport sends from the page cache without copying them through the
// process, and a few bytes.
#include <vector>

#include "pe/byte_span.h"

namespace serve {

// The body's spans in order. Each range of the content is spliced out of `content`; each
// range of the file that this gives is spliced in turn out of `resident`, the file as the
// server holds it: spans of the file, some held in memory (its head and its certificate
// table), so that small pieces leave in one write with their neighbours instead of a call
// each. Behind the end of `resident` (everywhere when it is empty) the bytes come from the
// file. Neighbouring file ranges that touch are joined, and so are neighbouring buffers.
// The body's ranges must lie within the content.
std::vector<pe::ByteSpan> LayOutBody(const std::vector<pe::ByteSpan>& body,
                                     const std::vector<pe::ByteSpan>& content,
                                     const std::vector<pe::ByteSpan>& resident = {});

} // namespace serve
