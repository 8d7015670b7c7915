/*
 * Checks how a response body, written as ranges of planned content mixed with framing bytes,
 * becomes the pieces that go on the wire: stretches of a file and bytes held in memory. A table
 * compares exact pieces for a small fixed plan. A randomized test then rebuilds the bytes from the
 * pieces and compares them with the same body cut from the content directly. It repeats this with
 * parts of the file held in memory, and checks that neighbouring pieces are joined and that held
 * parts are not read from the file.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "serve/body_layout.h"
#include "tests/serve/plan_fixture.h"

namespace {

using pe::ByteSpan;
using serve::LayOutBody;

using plantest::SmallFile;

std::vector<ByteSpan> Plan() {
    return plantest::SmallPlan().spans;
}

// The offset counts in the planned content, not in the file, although both use ByteSpan. The two
// part ways after the second buffer: content offset 29 is file offset 30.
ByteSpan Range(uint64_t offset, uint64_t length) {
    return ByteSpan::Of(offset, length);
}

ByteSpan Framing(const std::string& bytes) {
    return ByteSpan::HeldText(bytes);
}

std::string Text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// "file 12+14" or "'zpq'": what a failure shows.
std::vector<std::string> Describe(const std::vector<ByteSpan>& wire) {
    std::vector<std::string> described;
    for (const ByteSpan& piece : wire) {
        described.push_back(piece.held ? "'" + Text(piece.bytes) + "'"
                                       : "file " + std::to_string(piece.offset) + "+" +
                                             std::to_string(piece.length));
    }
    return described;
}

// The first row shows the whole plan, 34 bytes of content: 0 to 9 from the file, 10 and 11 are xy,
// 12 to 25 from the file, 26 to 28 are zpq, and 29 to 33 are file bytes 30 to 34. So the last
// byte, content offset 33, is read from file offset 34. Range 8+3 takes file 8+2 and the x, which
// then merges with the framing behind it.
TEST(LayOutBody, MapsRangesToFileAndBytes) {
    const struct {
        const char* what;
        std::vector<ByteSpan> body;
        std::vector<std::string> wire;
    } cases[] = {
        {"everything", {Range(0, 34)}, {"file 0+10", "'xy'", "file 12+14", "'zpq'", "file 30+5"}},
        {"within one piece", {Range(3, 2)}, {"file 3+2"}},
        {"within a buffer", {Range(10, 1)}, {"'x'"}},
        {"across an empty buffer", {Range(12, 14)}, {"file 12+14"}},
        {"from the empty buffer's offset", {Range(20, 1)}, {"file 20+1"}},
        {"the last byte", {Range(33, 1)}, {"file 34+1"}},
        {"framing around buffers",
         {Framing("--B"), Range(26, 3), Framing("\r\n")},
         {"'--Bzpq\r\n'"}},
        {"ranges touching in the file", {Range(0, 5), Range(5, 5)}, {"file 0+10"}},
        {"the same range twice", {Range(0, 2), Range(0, 2)}, {"file 0+2", "file 0+2"}},
        {"a range then framing",
         {Range(8, 3), Framing("--"), Range(28, 2)},
         {"file 8+2", "'x--q'", "file 30+1"}},
        {"empty pieces", {Framing(""), Range(5, 0), Range(34, 0), Range(0, 1)}, {"file 0+1"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Describe(LayOutBody(c.body, Plan())), c.wire) << c.what;
    }
}

std::string Materialize(const std::vector<ByteSpan>& wire, const std::vector<uint8_t>& file) {
    std::string bytes;
    for (const ByteSpan& piece : wire) {
        if (piece.held) {
            bytes += Text(piece.bytes);
        } else {
            // Nothing checks the bounds here, so a file piece must lie inside the file.
            bytes.append(file.begin() + piece.offset, file.begin() + piece.offset + piece.length);
        }
    }
    return bytes;
}

// Makes up to seven pieces, about a third of them framing of zero to three letters. The letter
// follows the piece's index, so framing sent in the wrong order shows.
std::vector<ByteSpan> RandomBody(std::mt19937_64& random, uint64_t size) {
    std::vector<ByteSpan> body;
    const size_t count = random() % 8;
    for (size_t i = 0; i < count; ++i) {
        if (random() % 3 == 0) {
            body.push_back(Framing(std::string(random() % 4, static_cast<char>('a' + i))));
            continue;
        }
        // The offset may equal size, which leaves a length of 0; otherwise the length stops at the
        // end of the content. Empty ranges are thus tried, but none runs past the end.
        const uint64_t offset = random() % (size + 1);
        body.push_back(Range(offset, random() % (size - offset + 1)));
    }
    return body;
}

// Requires the shortest form: no empty pieces, no two held pieces in a row, and no file piece
// starting where the one before it ends. File 0+2 twice is allowed, because the second starts at
// 0, not 2.
void ExpectJoined(const std::vector<ByteSpan>& wire) {
    for (size_t i = 0; i < wire.size(); ++i) {
        EXPECT_NE(wire[i].length, 0u);
        if (wire[i].held) {
            EXPECT_EQ(wire[i].length, wire[i].bytes.size());
        }
        if (i == 0) {
            continue;
        }
        const ByteSpan& previous = wire[i - 1];
        EXPECT_FALSE(previous.held && wire[i].held);
        EXPECT_FALSE(!previous.held && !wire[i].held &&
                     previous.offset + previous.length == wire[i].offset);
    }
}

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>; // offset and length, ascending

// The file as the server holds it: `held` copied into memory, the file around them.
std::vector<ByteSpan> Resident(const std::vector<uint8_t>& file, const Ranges& held) {
    std::vector<ByteSpan> resident;
    uint64_t end = 0;
    for (const auto& [offset, length] : held) {
        // The gap since the previous held range. The subtraction is unsigned, so ranges that
        // overlap or are out of order would wrap to a huge length. No span is added behind the
        // last range.
        pe::AppendJoined(resident, ByteSpan::Of(end, offset - end));
        resident.push_back(ByteSpan::Held(
            std::vector<uint8_t>(file.begin() + offset, file.begin() + offset + length)));
        end = offset + length;
    }
    return resident;
}

TEST(LayOutBody, SendsWhatThePlanMakes) {
    const std::vector<uint8_t> file = SmallFile();
    const std::vector<ByteSpan> plan = Plan();
    std::vector<uint8_t> planned;
    // The expected content is read through ReadSpans, so it does not depend on the function under
    // test.
    ASSERT_TRUE(
        pe::ReadSpans(plan, pe::MemorySource(ImageView{file.data(), file.size()}), planned));
    const std::string content(planned.begin(), planned.end());

    // Resident copies of the file's head and of a stretch across a buffer and a span's end,
    // as the server keeps the headers and the certificate table.
    const std::vector<Ranges> residents = {{}, {{0, 4}, {11, 11}}, {{24, 16}}};

    // A fixed seed, with plain remainders instead of library distributions, repeats the same
    // bodies on each run, so the round number in a failure is enough to find it again.
    std::mt19937_64 random(20240611);
    for (int round = 0; round < 2000; ++round) {
        const std::vector<ByteSpan> body = RandomBody(random, content.size());
        std::string expected;
        for (const ByteSpan& piece : body) {
            expected += piece.held ? Text(piece.bytes) : content.substr(piece.offset, piece.length);
        }
        for (const Ranges& held : residents) {
            const std::vector<ByteSpan> wire = LayOutBody(body, plan, Resident(file, held));
            ASSERT_EQ(Materialize(wire, file), expected) << "round " << round;
            ExpectJoined(wire);
            for (const ByteSpan& piece : wire) {
                // Two stretches overlap when each starts before the other ends. With 11+11 held, a
                // file piece 4+7 passes because it ends at 11, while 4+8 would fail.
                for (const auto& [offset, length] : held) {
                    // Nothing held in memory is read from the file.
                    EXPECT_FALSE(!piece.held && piece.offset < offset + length &&
                                 offset < piece.offset + piece.length);
                }
            }
        }
    }
}

} // namespace
