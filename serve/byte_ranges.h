#pragma once
// The Range header of a request for content of a known size (RFC 9110, section 14.2).
#include <cstdint>
#include <string_view>
#include <vector>

namespace serve {

struct ByteRange {
    uint64_t first = 0;
    uint64_t length = 0; // at least 1
};

enum class RangeOutcome {
    Whole,         // no usable Range: the header is malformed, not in bytes, or asks too much
    Ranges,        // `ranges` holds the satisfiable ranges, in the order asked
    Unsatisfiable, // well-formed, but no range overlaps the content: 416
};

// The most ranges one request may ask for; more, or ranges that add up to more than the
// content, are answered with the whole content (as a server may), so that a request cannot
// make the server send the content many times over.
constexpr size_t kMaxRanges = 64;

// Parses "bytes=a-b, c-, -d" against content of `size` bytes. A range past the end is
// dropped; one reaching past it is cut at the end; a suffix range longer than the content
// is the whole content.
RangeOutcome ParseRange(std::string_view header, uint64_t size, std::vector<ByteRange>& ranges);

} // namespace serve
