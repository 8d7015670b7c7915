#include "serve/byte_ranges.h"

#include <optional>
#include <utility>

#include "serve/http_text.h"
#include "stub/common/ascii_case.h"

namespace serve {

namespace {

constexpr char kUnit[] = "bytes";

// A well-formed range of the header against the content: the part of the content it asks
// for, if any; `satisfiable` is false when it starts at or past the end or asks for no
// bytes.
struct AskedRange {
    bool satisfiable = false;
    ByteRange range;
};

// Digits only; none on anything else, on no digits, or when the number exceeds 64 bits.
std::optional<uint64_t> ParseNumber(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// "-n": the last n bytes.
std::optional<AskedRange> ParseSuffix(std::string_view digits, uint64_t size) {
    const std::optional<uint64_t> suffix = ParseNumber(digits);
    if (!suffix) {
        return std::nullopt;
    }
    AskedRange asked;
    asked.satisfiable = *suffix != 0 && size != 0;
    asked.range.length = *suffix < size ? *suffix : size;
    asked.range.first = size - asked.range.length;
    return asked;
}

// "a-b" or "a-".
std::optional<AskedRange> ParseFirstLast(std::string_view text, size_t dash, uint64_t size) {
    const std::optional<uint64_t> first = ParseNumber(text.substr(0, dash));
    if (!first) {
        return std::nullopt;
    }
    uint64_t last = UINT64_MAX;
    const std::string_view lastText = text.substr(dash + 1);
    if (!lastText.empty()) {
        const std::optional<uint64_t> parsed = ParseNumber(lastText);
        if (!parsed || *parsed < *first) {
            return std::nullopt;
        }
        last = *parsed;
    }
    AskedRange asked;
    asked.satisfiable = *first < size;
    if (asked.satisfiable) {
        asked.range.first = *first;
        asked.range.length = (last < size - 1 ? last : size - 1) - *first + 1;
    }
    return asked;
}

std::optional<AskedRange> ParseAskedRange(std::string_view text, uint64_t size) {
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    if (dash == 0) {
        return ParseSuffix(text.substr(1), size);
    }
    return ParseFirstLast(text, dash, size);
}

// The satisfiable ranges of a range-set, or none when it is malformed or asks for more than
// kMaxRanges ranges. Empty list elements are allowed, as in every HTTP list.
std::optional<std::vector<ByteRange>> ParseRangeSet(std::string_view set, uint64_t size) {
    std::vector<ByteRange> ranges;
    size_t askedCount = 0;
    while (true) {
        const size_t comma = set.find(',');
        const std::string_view element = TrimOptionalWhitespace(set.substr(0, comma));
        if (!element.empty()) {
            const std::optional<AskedRange> asked = ParseAskedRange(element, size);
            if (!asked || ++askedCount > kMaxRanges) {
                return std::nullopt;
            }
            if (asked->satisfiable) {
                ranges.push_back(asked->range);
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        set.remove_prefix(comma + 1);
    }
    if (askedCount == 0) {
        return std::nullopt;
    }
    return ranges;
}

bool AddsUpToMoreThan(const std::vector<ByteRange>& ranges, uint64_t size) {
    uint64_t total = 0;
    for (const ByteRange& range : ranges) {
        if (range.length > size - total) {
            return true;
        }
        total += range.length;
    }
    return false;
}

} // namespace

RangeOutcome ParseRange(std::string_view header, uint64_t size, std::vector<ByteRange>& ranges) {
    ranges.clear();
    const size_t equals = header.find('=');
    if (equals == std::string_view::npos || !EqualsNoCase(header.substr(0, equals), kUnit)) {
        return RangeOutcome::Whole;
    }
    std::optional<std::vector<ByteRange>> parsed = ParseRangeSet(header.substr(equals + 1), size);
    if (!parsed) {
        return RangeOutcome::Whole;
    }
    if (parsed->empty()) {
        return RangeOutcome::Unsatisfiable;
    }
    if (AddsUpToMoreThan(*parsed, size)) {
        return RangeOutcome::Whole;
    }
    ranges = std::move(*parsed);
    return RangeOutcome::Ranges;
}

} // namespace serve
