/*
 * Checks how a Range header and a content size turn into one of three outcomes: send everything,
 * send the listed ranges, or report that none can be satisfied. The tables cover clamping and
 * 64-bit limits, lists of several ranges, tolerated spelling and unreadable headers, and they
 * share one helper that compares both the outcome and the resulting list. The limit on the number
 * of ranges is tested separately, with generated headers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serve/byte_ranges.h"

namespace {

using serve::ByteRange;
using serve::ParseRange;
using serve::RangeOutcome;

constexpr RangeOutcome kWhole = RangeOutcome::Whole;
constexpr RangeOutcome kRanges = RangeOutcome::Ranges;
constexpr RangeOutcome kUnsatisfiable = RangeOutcome::Unsatisfiable;

// A range is kept as its first byte and its length, not its last byte: bytes=10-19 gives 10 and
// 10.
struct RangeCase {
    std::string header;
    uint64_t size;
    RangeOutcome outcome;
    std::vector<std::pair<uint64_t, uint64_t>> ranges; // first, length
};

void ExpectRanges(const RangeCase& c) {
    SCOPED_TRACE(c.header + " of " + std::to_string(c.size));
    // Starting with an entry no case expects exposes a parser that returns Whole or Unsatisfiable
    // but leaves old ranges behind.
    std::vector<ByteRange> ranges = {ByteRange{7, 7}}; // replaced or cleared
    EXPECT_EQ(ParseRange(c.header, c.size, ranges), c.outcome);
    std::vector<std::pair<uint64_t, uint64_t>> parsed;
    for (const ByteRange& range : ranges) {
        parsed.emplace_back(range.first, range.length);
    }
    EXPECT_EQ(parsed, c.ranges);
}

// Ends past the content are clamped: of 100 bytes, 50-500 gives 50 bytes from 50, and a suffix of
// 500 gives all 100. A start at or past the size cannot be satisfied, nor can a suffix of 0 or any
// range of empty content. The rows with UINT64_MAX fail if a last position plus one is computed
// without care for overflow.
TEST(ParseRange, SatisfiableAndUnsatisfiableRanges) {
    const RangeCase cases[] = {
        {"bytes=0-0", 100, kRanges, {{0, 1}}},
        {"bytes=99-99", 100, kRanges, {{99, 1}}},
        {"bytes=99-", 100, kRanges, {{99, 1}}},
        {"bytes=0-", 100, kRanges, {{0, 100}}},
        {"bytes=0-99", 100, kRanges, {{0, 100}}},
        {"bytes=10-19", 100, kRanges, {{10, 10}}},
        {"bytes=-1", 100, kRanges, {{99, 1}}},
        {"bytes=-100", 100, kRanges, {{0, 100}}},
        {"bytes=-500", 100, kRanges, {{0, 100}}},
        {"bytes=50-500", 100, kRanges, {{50, 50}}},
        {"bytes=0-18446744073709551615", 100, kRanges, {{0, 100}}},
        {"bytes=007-008", 100, kRanges, {{7, 2}}},
        {"bytes=100-", 100, kUnsatisfiable, {}},
        {"bytes=100-200", 100, kUnsatisfiable, {}},
        {"bytes=-0", 100, kUnsatisfiable, {}},
        {"bytes=-0,200-,100-100", 100, kUnsatisfiable, {}},
        {"bytes=0-", 0, kUnsatisfiable, {}},
        {"bytes=-1", 0, kUnsatisfiable, {}},
        {"bytes=0-0", 1, kRanges, {{0, 1}}},
        {"bytes=0-", UINT64_MAX, kRanges, {{0, UINT64_MAX}}},
        {"bytes=-18446744073709551615", UINT64_MAX, kRanges, {{0, UINT64_MAX}}},
        {"bytes=18446744073709551614-", UINT64_MAX, kRanges, {{UINT64_MAX - 1, 1}}},
    };
    for (const RangeCase& c : cases) {
        ExpectRanges(c);
    }
}

// Ranges are neither sorted nor merged, and those that cannot be satisfied are dropped as long as
// one remains. What counts is the sum of the lengths: 0-49 with 50- makes exactly 100 and is kept,
// while 0-59 with 40-99 makes 120 and falls back to Whole. Two full ranges of UINT64_MAX bytes
// would wrap to UINT64_MAX - 1 in a 64-bit sum and look small enough.
TEST(ParseRange, SeveralRangesKeepTheirOrder) {
    const RangeCase cases[] = {
        {"bytes=0-9,20-29", 100, kRanges, {{0, 10}, {20, 10}}},
        {"bytes=20-29,0-9", 100, kRanges, {{20, 10}, {0, 10}}},
        {"bytes=0-9,5-14", 100, kRanges, {{0, 10}, {5, 10}}},
        {"bytes=0-9,10-19", 100, kRanges, {{0, 10}, {10, 10}}},
        {"bytes=0-9,-10", 100, kRanges, {{0, 10}, {90, 10}}},
        {"bytes=0-9,100-,-0", 100, kRanges, {{0, 10}}},
        {"bytes=0-49,50-", 100, kRanges, {{0, 50}, {50, 50}}},
        // More than the content: answered with all of it once.
        {"bytes=0-59,40-99", 100, kWhole, {}},
        {"bytes=0-,0-", 100, kWhole, {}},
        {"bytes=0-,0-", UINT64_MAX, kWhole, {}},
        {"bytes=-1,-1", 1, kWhole, {}},
    };
    for (const RangeCase& c : cases) {
        ExpectRanges(c);
    }
}

// Blanks are accepted around a list element but not inside it, and empty elements are skipped; a
// list of nothing but empty elements is refused in the next test.
TEST(ParseRange, ToleratesListWhitespaceAndUnitCase) {
    const RangeCase cases[] = {
        {"bytes= 0-1 ,\t2-3 ", 100, kRanges, {{0, 2}, {2, 2}}},
        {"bytes=0-1,,2-3,", 100, kRanges, {{0, 2}, {2, 2}}},
        {"BYTES=0-1", 100, kRanges, {{0, 2}}},
        {"Bytes=0-1", 100, kRanges, {{0, 2}}},
    };
    for (const RangeCase& c : cases) {
        ExpectRanges(c);
    }
}

// One bad element voids the whole header, so 0-1,5-4 does not fall back to 0-1. The number
// 18446744073709551616 is one more than 64 bits can hold and makes the header unreadable, while
// one less is valid and gets clamped.
TEST(ParseRange, IgnoresWhatItCannotRead) {
    const char* const headers[] = {
        "",
        "bytes",
        "bytes=",
        "bytes= ",
        "bytes=,",
        "bytes =0-1",
        "items=0-1",
        "byte=0-1",
        "bytesx=0-1",
        "bytes=1",
        "bytes=-",
        "bytes=--1",
        "bytes=1-2-3",
        "bytes=a-b",
        "bytes=0x1-2",
        "bytes=+1-2",
        "bytes=-+1",
        "bytes=0 -1",
        "bytes=0- 1",
        "bytes=5-4",
        "bytes=0-1;2-3",
        "bytes=0-1,5-4",
        "bytes=0-1,x",
        "bytes=0-18446744073709551616",
        "bytes=18446744073709551616-",
        "bytes=-18446744073709551616",
        "bytes=0-99999999999999999999999",
    };
    for (const char* header : headers) {
        ExpectRanges({header, 100, kWhole, {}});
    }
}

// Builds one-byte ranges that do not overlap; a count of 3 gives bytes=0-0,1-1,2-2.
std::string RangeList(size_t count) {
    std::string header = "bytes=";
    for (size_t i = 0; i < count; ++i) {
        header += (i == 0 ? "" : ",") + std::to_string(i) + "-" + std::to_string(i);
    }
    return header;
}

TEST(ParseRange, LimitsTheNumberOfRanges) {
    std::vector<ByteRange> ranges;
    // The size must be at least kMaxRanges, or the ranges past the end would be dropped and the
    // count below would not match.
    EXPECT_EQ(ParseRange(RangeList(serve::kMaxRanges), 1000, ranges), kRanges);
    EXPECT_EQ(ranges.size(), serve::kMaxRanges);
    EXPECT_EQ(ParseRange(RangeList(serve::kMaxRanges + 1), 1000, ranges), kWhole);
    EXPECT_TRUE(ranges.empty());
    // Ranges past the end count too: each costs the server a look.
    EXPECT_EQ(ParseRange(RangeList(serve::kMaxRanges + 1), 1, ranges), kWhole);
}

} // namespace
