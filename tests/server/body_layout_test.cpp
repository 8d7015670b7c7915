/*
 * Checks how a response body, given as ranges of the edited content and framing bytes, is laid out
 * as pieces to send from the file or from memory. A table traces small cases by hand over the
 * fixture's plan. A randomized test then compares the joined pieces with the content that applying
 * the plan produces, with and without parts of the file held in memory. It also checks that the
 * layout has no empty pieces and no neighbours that could be one.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "server/core/body_layout.h"
#include "tests/server/plan_fixture.h"

namespace {

using serve::BodyPiece;
using serve::LayOutBody;
using serve::WirePiece;

using plantest::SmallFile;

pe::EditPlan Plan() {
    return plantest::SmallPlan();
}

// The offset counts in the edited content, not in the file: behind the plan's gap, content offset
// 29 is file offset 30.
BodyPiece Range(uint64_t offset, uint64_t length) {
    BodyPiece piece;
    piece.fromContent = true;
    piece.offset = offset;
    piece.length = length;
    return piece;
}

// Keeps length equal to the number of bytes, and leaves fromContent at its default.
BodyPiece Framing(const std::string& bytes) {
    BodyPiece piece;
    piece.bytes = bytes;
    piece.length = bytes.size();
    return piece;
}

// "file 12+14" or "'zpq'": what a failure shows.
std::vector<std::string> Describe(const std::vector<WirePiece>& wire) {
    std::vector<std::string> described;
    for (const WirePiece& piece : wire) {
        // The length of a byte piece is not shown here; ExpectJoined compares it with the bytes.
        described.push_back(piece.fromFile ? "file " + std::to_string(piece.fileOffset) + "+" +
                                                 std::to_string(piece.length)
                                           : "'" + piece.bytes + "'");
    }
    return described;
}

TEST(LayOutBody, MapsRangesToFileAndBytes) {
    // Neighbours are joined across body pieces as well as plan spans. Range(8, 3), "--" and
    // Range(28, 2) give file 8+2, then "x", "--" and "q" as one buffer, then file 30+1. The same
    // range twice stays two pieces, because the second does not start where the first ends.
    const struct {
        const char* what;
        std::vector<BodyPiece> body;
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

// Reads file pieces at their file offset and takes the others from their own bytes, so the result
// can be compared with the edited content.
std::string Materialize(const std::vector<WirePiece>& wire, const std::vector<uint8_t>& file) {
    std::string bytes;
    for (const WirePiece& piece : wire) {
        if (piece.fromFile) {
            bytes.append(file.begin() + piece.fileOffset,
                         file.begin() + piece.fileOffset + piece.length);
        } else {
            bytes += piece.bytes;
        }
    }
    return bytes;
}

std::vector<BodyPiece> RandomBody(std::mt19937_64& random, uint64_t size) {
    std::vector<BodyPiece> body;
    // None to seven pieces; an empty body is one of the cases.
    const size_t count = random() % 8;
    for (size_t i = 0; i < count; ++i) {
        if (random() % 3 == 0) {
            // About a third are framing of 0 to 3 equal letters. The letter follows the piece's
            // index, so framing in the wrong order shows in the bytes.
            body.push_back(Framing(std::string(random() % 4, static_cast<char>('a' + i))));
            continue;
        }
        // The offset may equal the size, and the length then can only be 0: for size 34 and offset
        // 34 it is random() % 1. Adding 1 keeps the divisor above zero and lets a range reach the
        // very end.
        const uint64_t offset = random() % (size + 1);
        body.push_back(Range(offset, random() % (size - offset + 1)));
    }
    return body;
}

// Holds the layout to as few pieces as its order allows: none is empty, two buffers never stand
// side by side, and a file piece never starts where a file piece just before it ended.
void ExpectJoined(const std::vector<WirePiece>& wire) {
    for (size_t i = 0; i < wire.size(); ++i) {
        EXPECT_NE(wire[i].length, 0u);
        if (!wire[i].fromFile) {
            EXPECT_EQ(wire[i].length, wire[i].bytes.size());
        }
        if (i == 0) {
            continue;
        }
        const WirePiece& previous = wire[i - 1];
        EXPECT_FALSE(!previous.fromFile && !wire[i].fromFile);
        EXPECT_FALSE(previous.fromFile && wire[i].fromFile &&
                     previous.fileOffset + previous.length == wire[i].fileOffset);
    }
}

TEST(LayOutBody, SendsWhatThePlanMakes) {
    const std::vector<uint8_t> file = SmallFile();
    const pe::EditPlan plan = Plan();
    std::vector<uint8_t> planned;
    // The plan is applied by separate code, which gives a reference of 34 bytes that does not
    // depend on the layout under test.
    ASSERT_TRUE(
        pe::ApplyPlan(plan, pe::MemorySource(ImageView{file.data(), file.size()}), planned));
    const std::string content(planned.begin(), planned.end());

    // Resident copies of the file's head and of a stretch across a buffer and a piece's end,
    // as the server keeps the headers and the certificate table.
    const auto resident = [&file](uint64_t offset, uint64_t length) {
        return serve::ResidentRange{
            offset, std::string(file.begin() + offset, file.begin() + offset + length)};
    };
    // Offsets here count in the file. The stretch from 11 to 21 starts on a byte that the plan
    // drops and ends inside a range; the one from 24 to 39 spans the dropped bytes 26 to 29 and
    // runs to the end of the file. Held bytes that the plan drops must not be sent.
    const std::vector<std::vector<serve::ResidentRange>> residents = {
        {}, {resident(0, 4), resident(11, 11)}, {resident(24, 16)}};

    // A fixed seed, so the round number in a failure message leads back to the same body.
    std::mt19937_64 random(20240611);
    for (int round = 0; round < 2000; ++round) {
        const std::vector<BodyPiece> body = RandomBody(random, content.size());
        std::string expected;
        for (const BodyPiece& piece : body) {
            expected +=
                piece.fromContent ? content.substr(piece.offset, piece.length) : piece.bytes;
        }
        // The same body goes through each set of held ranges: what is in memory may change how the
        // body is split, but not its bytes.
        for (const auto& held : residents) {
            const std::vector<WirePiece> wire = LayOutBody(body, plan, held);
            ASSERT_EQ(Materialize(wire, file), expected) << "round " << round;
            ExpectJoined(wire);
            // The check below compares half-open ranges, so touching is allowed: file 4+6 beside
            // held bytes 0 to 3 passes, because 4 is not below 4.
            for (const WirePiece& piece : wire) {
                for (const serve::ResidentRange& range : held) {
                    // Nothing held in memory is read from the file.
                    EXPECT_FALSE(piece.fromFile &&
                                 piece.fileOffset < range.offset + range.bytes.size() &&
                                 range.offset < piece.fileOffset + piece.length);
                }
            }
        }
    }
}

} // namespace
