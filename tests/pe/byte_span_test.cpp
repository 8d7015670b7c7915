// Spans on their own: one cut shorter, neighbours joined, the splice of a list at a
// range, and a list streamed from its sources into a sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pe/byte_span.h"

namespace {

using pe::ByteSpan;
using Spans = std::vector<ByteSpan>;

// "abcdefghijklmnopqrst": the source of the spans that name none.
const std::string kFile = "abcdefghijklmnopqrst";
// Each digit is its own offset, so the range 2+5 of this source reads "23456" and a wrong offset
// shows in the bytes.
const std::string kOther = "0123456789";

// One source for the whole run, viewing the bytes of kFile, which must not change or go away while
// spans refer to them.
const pe::MemorySource& File() {
    static const pe::MemorySource source(
        ImageView{reinterpret_cast<const uint8_t*>(kFile.data()), kFile.size()});
    return source;
}

// Describe tells this source by its address, so each call must return the same object.
const pe::MemorySource& Other() {
    static const pe::MemorySource source(
        ImageView{reinterpret_cast<const uint8_t*>(kOther.data()), kOther.size()});
    return source;
}

// Without a source the range belongs to whatever source the list is read with, which is File() in
// Read.
ByteSpan Of(uint64_t offset, uint64_t length) {
    return ByteSpan::Of(offset, length);
}

ByteSpan OfOther(uint64_t offset, uint64_t length) {
    return ByteSpan::Of(offset, length, &Other());
}

ByteSpan Held(const std::string& text) {
    return ByteSpan::HeldText(text);
}

// "file 3+4", "other 2+5", "zeros 0+6" or "'xy'": what a failure shows.
std::vector<std::string> Describe(const Spans& spans) {
    std::vector<std::string> described;
    for (const ByteSpan& span : spans) {
        // Held spans carry their bytes with them, so offset and source are not shown. The length
        // is stored beside the bytes and must agree with them, which is checked for every held
        // span that passes through here.
        if (span.held) {
            EXPECT_EQ(span.length, span.bytes.size());
            described.push_back("'" + std::string(span.bytes.begin(), span.bytes.end()) + "'");
            continue;
        }
        // Any named source but Other() is shown as "zeros", so a span over a further source would
        // be mislabelled here.
        const std::string source = span.source == nullptr    ? "file"
                                   : span.source == &Other() ? "other"
                                                             : "zeros";
        described.push_back(source + " " + std::to_string(span.offset) + "+" +
                            std::to_string(span.length));
    }
    return described;
}

std::string Read(const Spans& spans) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(pe::ReadSpans(spans, File(), bytes));
    return std::string(bytes.begin(), bytes.end());
}

// `within` counts from the start of the span, not of its source: 3 into the range 4+10 gives file
// 7+5. The source stays with the cut, and a length of 0 at the very end is allowed.
TEST(ByteSpan, ACutTakesFromItsBytesOrItsRange) {
    const struct {
        const char* what;
        ByteSpan span;
        uint64_t within;
        uint64_t length;
        std::vector<std::string> cut;
    } cases[] = {
        {"held bytes", Held("wxyz"), 1, 2, {"'xy'"}},
        {"held bytes to their end", Held("wxyz"), 2, 2, {"'yz'"}},
        {"a range of the list's source", Of(4, 10), 3, 5, {"file 7+5"}},
        {"a range of a named source", OfOther(2, 6), 0, 6, {"other 2+6"}},
        {"nothing", Held("wxyz"), 4, 0, {"''"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Describe({c.span.Cut(c.within, c.length)}), c.cut) << c.what;
    }
}

// Ranges join only when the second starts exactly where the first ends and both have the same
// source: 0+3 and 3+2 become 0+5, while a gap, an overlap or a swapped order leaves two spans.
// Held bytes have no position and join whenever they meet.
TEST(ByteSpan, NeighboursJoinWhenOneContinuesTheOther) {
    const struct {
        const char* what;
        Spans appended;
        std::vector<std::string> spans;
    } cases[] = {
        {"held bytes", {Held("ab"), Held("cd")}, {"'abcd'"}},
        {"ranges that touch", {Of(0, 3), Of(3, 2)}, {"file 0+5"}},
        {"ranges with a gap", {Of(0, 3), Of(4, 2)}, {"file 0+3", "file 4+2"}},
        {"ranges that overlap", {Of(0, 3), Of(2, 2)}, {"file 0+3", "file 2+2"}},
        {"a range behind its successor", {Of(3, 2), Of(0, 3)}, {"file 3+2", "file 0+3"}},
        {"ranges of two sources", {Of(0, 3), OfOther(3, 2)}, {"file 0+3", "other 3+2"}},
        {"a range then bytes", {Of(0, 3), Held("x")}, {"file 0+3", "'x'"}},
        {"bytes then a range", {Held("x"), Of(0, 3)}, {"'x'", "file 0+3"}},
        {"empty spans left out", {Held(""), Of(5, 0), Of(0, 1), Held("")}, {"file 0+1"}},
        {"across an empty span", {Of(0, 1), Held(""), Of(1, 1)}, {"file 0+2"}},
    };
    for (const auto& c : cases) {
        Spans spans;
        // Appended one by one, since each span is weighed against the last one kept. An empty span
        // is not kept, so 0+1 and 1+1 still join across it.
        for (const ByteSpan& span : c.appended) {
            pe::AppendJoined(spans, span);
        }
        EXPECT_EQ(Describe(spans), c.spans) << c.what;
    }
}

TEST(ByteSpan, ASpliceTakesTheSpansThatCoverARangeCutAtItsEdges) {
    // "abcd" "XY" "efg" "" "Z" "23456": 15 bytes end to end.
    const Spans from = {Of(0, 4), Held("XY"), Of(4, 3), Held(""), Held("Z"), OfOther(2, 5)};
    // Offsets here count through the joined bytes: "abcd" starts at 0, "XY" at 4, "efg" at 6, "Z"
    // at 9 and "23456" at 10. The range 3+5 therefore takes "d" as file 3+1, all of "XY", and "ef"
    // as file 4+2.
    const struct {
        const char* what;
        uint64_t offset;
        uint64_t length;
        std::vector<std::string> spans;
        // Less than `length` when the range runs past the end: from 12 only 3 of the 15 bytes are
        // left, and from 20 none.
        uint64_t taken;
    } cases[] = {
        {"everything", 0, 15, {"file 0+4", "'XY'", "file 4+3", "'Z'", "other 2+5"}, 15},
        {"within one span", 1, 2, {"file 1+2"}, 2},
        {"within held bytes", 4, 1, {"'X'"}, 1},
        {"cut at both edges", 3, 5, {"file 3+1", "'XY'", "file 4+2"}, 5},
        {"from a span's start to another's end", 4, 5, {"'XY'", "file 4+3"}, 5},
        {"from the empty span's offset", 9, 1, {"'Z'"}, 1},
        {"the last byte", 14, 1, {"other 6+1"}, 1},
        {"an empty range", 5, 0, {}, 0},
        {"an empty range at the end", 15, 0, {}, 0},
        {"a range past the end", 12, 10, {"other 4+3"}, 3},
        {"a range behind the end", 20, 5, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Spans spans;
        EXPECT_EQ(pe::AppendSplice(spans, from, c.offset, c.length), c.taken);
        EXPECT_EQ(Describe(spans), c.spans);
        const std::string whole = Read(from);
        // The same range cut from the plain string must give the same bytes. The offset is capped
        // because substr throws when it starts behind the end, as 20 would in 15 bytes.
        EXPECT_EQ(Read(spans), whole.substr(std::min<size_t>(c.offset, whole.size()), c.taken));
    }
}

TEST(ByteSpan, ASpliceJoinsWhatItAppends) {
    const struct {
        const char* what;
        // What the list already holds: the first span spliced in may continue its last one. In
        // "onto the range before", offset 4 skips file 0+4 entirely and takes file 2+2, which
        // extends the file 0+2 already there to 0+4.
        Spans before;
        Spans from;
        uint64_t offset;
        uint64_t length;
        std::vector<std::string> spans;
    } cases[] = {
        {"ranges that touch in the source", {}, {Of(0, 2), Of(2, 3)}, 1, 3, {"file 1+3"}},
        {"held bytes", {}, {Held("ab"), Held("cd")}, 1, 2, {"'bc'"}},
        {"onto the range before", {Of(0, 2)}, {Of(0, 4), Of(2, 2)}, 4, 2, {"file 0+4"}},
        {"onto the bytes before", {Held("w")}, {Of(0, 2), Held("xy")}, 2, 2, {"'wxy'"}},
        {"not a range that does not touch", {Of(0, 2)}, {Of(5, 2)}, 0, 2, {"file 0+2", "file 5+2"}},
    };
    for (const auto& c : cases) {
        Spans spans = c.before;
        pe::AppendSplice(spans, c.from, c.offset, c.length);
        EXPECT_EQ(Describe(spans), c.spans) << c.what;
    }
}

// Fails every read, with a reason of its own.
class BrokenSource final : public pe::ByteSource {
  public:
    // Large enough that the range 0+1 read below lies inside it, so the failure stems from the
    // read and not from the bounds.
    uint64_t Size() const override { return 100; }
    bool Read(uint64_t, uint8_t*, size_t) const override { return false; }
    std::string ReadError() const override { return "the disk is gone"; }
};

TEST(ByteSpan, StreamingReadsEachSpanFromItsSource) {
    // The parts are "cde", "-", "789", two zero bytes and "a", 10 bytes in all. The last range
    // goes back before the first, so spans need not ascend in their source.
    const Spans spans = {Of(2, 3), Held("-"), OfOther(7, 3), ByteSpan::Zeros(2), Of(0, 1)};
    std::vector<uint8_t> written;
    pe::MemorySink sink(written);
    const pe::Status streamed = pe::StreamSpans(spans, File(), sink);
    ASSERT_TRUE(streamed) << streamed.sentence();
    // The length is given because the expected text holds NULs, at which a plain literal would
    // end.
    EXPECT_EQ(std::string(written.begin(), written.end()), std::string("cde-789\0\0a", 10));

    // A span that names no source fails with the list's, one that names a source with its own.
    const BrokenSource broken;
    const struct {
        Spans spans;
        const pe::ByteSource& source;
    } failing[] = {
        {{Held("x"), Of(0, 1)}, broken},
        {{Of(0, 1), ByteSpan::Of(0, 1, &broken)}, File()},
    };
    for (const auto& c : failing) {
        const pe::Status failed = pe::StreamSpans(c.spans, c.source, sink);
        EXPECT_EQ(failed.fault(), pe::Fault::Unreadable);
        // The source's own reason must come through word for word.
        EXPECT_EQ(failed.sentence(), "the disk is gone");
        std::vector<uint8_t> read;
        // ReadSpans must fail on the same lists as StreamSpans.
        EXPECT_FALSE(pe::ReadSpans(c.spans, c.source, read));
    }
}

TEST(ByteSpan, AMemorySinkPatchesOnlyWhatWasWritten) {
    std::vector<uint8_t> written;
    pe::MemorySink sink(written);
    const uint8_t bytes[] = {1, 2, 3, 4};
    ASSERT_TRUE(sink.Write(bytes, sizeof bytes));
    const uint8_t patch[] = {9, 9};
    // Bytes 2 and 3 are the last two of the four written, so a patch may end exactly at the end.
    EXPECT_TRUE(sink.Patch(2, patch, sizeof patch));
    EXPECT_EQ(written, (std::vector<uint8_t>{1, 2, 9, 9}));
    // From 3 the patch would reach byte 4, one past what was written. It is refused, and the
    // vector does not grow to make room.
    const pe::Status outside = sink.Patch(3, patch, sizeof patch);
    EXPECT_FALSE(outside);
    EXPECT_FALSE(outside.sentence().empty());
    EXPECT_EQ(written, (std::vector<uint8_t>{1, 2, 9, 9}));
}

} // namespace
