// The gzip member composed per request from segments compressed once: zlib, which checks
// the CRC-32 and the length, must decode it to the bytes the plan makes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "serve/accept_encoding.h"
#include "serve/gzip_member.h"
#include "tests/serve/plan_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using plantest::FromSource;

// Half text that compresses, half noise that does not.
Bytes Stub(size_t size) {
    // The fixed seed gives the same bytes in each run, so a failure can be repeated. In each block
    // of 4096 bytes the first 2048 are text, picked from the 14 characters of "setup payload " by
    // absolute offset, and the rest are noise.
    std::mt19937 random(17);
    Bytes stub(size);
    for (size_t i = 0; i < size; ++i) {
        stub[i] = i % 4096 < 2048 ? static_cast<uint8_t>("setup payload "[i % 14])
                                  : static_cast<uint8_t>(random());
    }
    return stub;
}

// Inflates in rounds of 64 KiB of output until zlib returns something other than Z_OK. A member
// cut short stops making progress and ends the loop with Z_BUF_ERROR, so it fails the Z_STREAM_END
// check instead of looping forever.
Bytes Gunzip(const Bytes& member) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK); // gzip only
    Bytes out(1 << 16);
    Bytes decoded;
    stream.next_in = const_cast<Bytef*>(member.data());
    stream.avail_in = static_cast<uInt>(member.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        result = inflate(&stream, Z_NO_FLUSH);
        decoded.insert(decoded.end(), out.data(), out.data() + (out.size() - stream.avail_out));
    }
    EXPECT_EQ(result, Z_STREAM_END) << "a whole, well-formed member";
    EXPECT_EQ(stream.avail_in, 0u) << "nothing behind the member";
    inflateEnd(&stream);
    return decoded;
}

// Takes byte values as a brace list, such as {1, 2, 3, 4}, where the fixture's Own takes text.
pe::ByteSpan Own(Bytes bytes) {
    return pe::ByteSpan::Held(std::move(bytes));
}

// The two buffers have separate offsets: content spans are read from stub, the spans of a composed
// member from copy. The index ties them together, so it must come from the same Pack call as copy.
struct Packed {
    Bytes stub;
    Bytes copy;
    serve::PackedIndex index;
};

// Returns void because the ASSERT_ macros need that, and so fills packed in place. A repeated
// boundary counts as an empty segment: the ten boundaries of the first test make nine segments.
void Pack(Packed& packed, const std::vector<uint64_t>& boundaries) {
    const pe::MemorySource source(ImageView{packed.stub.data(), packed.stub.size()});
    pe::MemorySink sink(packed.copy);
    ASSERT_TRUE(serve::PackSegments(source, boundaries, sink, packed.index));
    ASSERT_EQ(packed.index.segments.size(), boundaries.size() - 1);
}

Bytes Apply(const std::vector<pe::ByteSpan>& spans, const Bytes& file) {
    Bytes out;
    EXPECT_TRUE(pe::ReadSpans(spans, pe::MemorySource(ImageView{file.data(), file.size()}), out));
    return out;
}

TEST(GzipMember, DecodesToThePlannedBytesForAnyMixOfSegmentsAndOwnBytes) {
    Packed packed;
    packed.stub = Stub(3 << 20); // past one read chunk
    // Segments as a tag plan cuts them: tiny header fields, an empty one, the large middle.
    const std::vector<uint64_t> boundaries = {0,     0xD8,    0xDC,    0x128,   0x12C,
                                              0x12C, 3000000, 3000004, 3001500, packed.stub.size()};
    Pack(packed, boundaries);
    // Half of the stub is noise that keeps its size, so the copy should be little more than half
    // as large; three quarters leaves room for overhead.
    EXPECT_LT(packed.copy.size(), packed.stub.size() * 3 / 4) << "the text compressed";

    struct Case {
        const char* name;
        std::vector<pe::ByteSpan> content;
    };
    // The source ranges begin and end on boundaries, for example 0xDC + 0x4C = 0x128 and 3000004 +
    // 1496 = 3001500. A stored deflate block holds at most 65535 bytes, so 70000 stored bytes need
    // a second one.
    const Case cases[] = {
        {"the file unchanged", pe::PlanUnchanged(packed.stub.size()).spans},
        {"a tag plan with a tail over one stored block",
         {FromSource(0, 0xD8), Own({1, 2, 3, 4}), FromSource(0xDC, 0x4C), Own({5, 6, 7, 8}),
          FromSource(0x12C, 0), FromSource(0x12C, 3000000 - 0x12C), Own({9, 9, 9, 9}),
          FromSource(3000004, 1496), Own(Bytes(70000, 'T')), Own({})}},
        {"own bytes only", {Own({'a', 'b'})}},
        {"nothing at all", {}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<pe::ByteSpan> member;
        ASSERT_TRUE(serve::PlanGzipMember(c.content, packed.index, member)) << c.name;
        EXPECT_EQ(Gunzip(Apply(member, packed.copy)), Apply(c.content, packed.stub)) << c.name;
    }
}

TEST(GzipMember, ARangeOffTheSegmentsIsRefused) {
    Packed packed;
    packed.stub = Stub(1000);
    Pack(packed, {0, 100, 1000});
    // With boundaries 0, 100 and 1000, 0+99 ends inside the first segment, 1+99 ends on a boundary
    // but starts inside the segment, and 0+1001 runs past the last boundary.
    for (const pe::ByteSpan& span : {FromSource(0, 99), FromSource(1, 99), FromSource(0, 1001)}) {
        std::vector<pe::ByteSpan> member;
        EXPECT_FALSE(serve::PlanGzipMember({span}, packed.index, member))
            << span.offset << "+" << span.length;
    }
}

TEST(AcceptEncoding, GzipOnlyWhenTheClientTakesIt) {
    struct Case {
        const char* header;
        bool gzip;
    };
    // A weight above zero accepts, down to 0.001, and a weight of zero refuses. An element that
    // names gzip beats the wildcard in either order, and coding names match whole and without
    // regard to case.
    const Case cases[] = {
        {"gzip", true},
        {"gzip, deflate, br, zstd", true},
        {"GZIP", true},
        {"x-gzip", true},
        {" br ; q=1 , gzip;q=0.001", true},
        {"*", true},
        {"", false},
        {"identity", false},
        {"br, deflate", false},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"*, gzip;q=0", false}, // refused by name, whatever the wildcard says
        {"gzip;q=0, *", false},
        {"*;q=0", false},
        {"gzip;q=2", false}, // a malformed weight: the element is skipped
        {"gzip;q=1.001", false},
        {"gzipper", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serve::AcceptsGzip(c.header), c.gzip) << c.header;
    }
}

} // namespace
