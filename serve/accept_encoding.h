#pragma once
// The Accept-Encoding header of a request (RFC 9110, section 12.5.3).
#include <string_view>

namespace serve {

// Whether the client takes a gzip-encoded answer: "gzip" (or "x-gzip") or "*" with a
// weight above 0, and gzip not refused by name. Malformed elements are skipped.
bool AcceptsGzip(std::string_view acceptEncoding);

} // namespace serve
