// The icon file read back as the shell reads it: directory, DIB headers, palette, colour
// bitmap and mask.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "res/icon/ico_file.h"

namespace {

// at() throws when the index is past the end, so a file cut short fails the test instead of being
// read out of bounds.
uint32_t U16(const std::vector<uint8_t>& b, size_t at) {
    return b.at(at) | (b.at(at + 1) << 8);
}
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return U16(b, at) | (U16(b, at + 2) << 16);
}

struct Entry {
    int size;
    uint32_t bits;
    uint32_t bytes;
    uint32_t offset;
};

// Takes the count from the file header at byte 4, then steps through the 16-byte entries behind
// the 6-byte header. Only the width is read; the height byte is ignored.
std::vector<Entry> ReadDirectory(const std::vector<uint8_t>& ico) {
    std::vector<Entry> entries;
    const uint32_t count = U16(ico, 4);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = 6 + 16 * i;
        // A width byte of 0 stands for 256 pixels.
        const int size = ico.at(at) == 0 ? 256 : ico.at(at);
        entries.push_back({size, U16(ico, at + 6), U32(ico, at + 8), U32(ico, at + 12)});
    }
    return entries;
}

// Computed here independently of the writer, whose own function is local to its file; both must
// agree on the padding to whole 32-bit words.
uint32_t RowBytes(int size, uint32_t bits) {
    return ((size * bits + 31) / 32) * 4;
}

// Reads one image's pixel (column, row from the top): whether the mask leaves it opaque,
// and its colour bytes (palette index, or B, G, R, A).
struct Pixel {
    bool opaque;
    // The first colour byte of the pixel: the palette index at 8 bits, but blue at 32 bits, so it
    // is compared with palette indices only for 8-bit images.
    uint32_t index;
    // 255 for 8-bit images, which store no alpha.
    uint8_t alpha;
};

// Finds a pixel by skipping the 40-byte header and the palette, then the colour rows to reach the
// mask. For 16 pixels at 8 bits the colours start 1064 bytes into the image and the mask 256 bytes
// later, at 1320. Column and row must be below the entry's size.
Pixel ReadPixel(const std::vector<uint8_t>& ico, const Entry& e, int column, int row) {
    const size_t palette = e.bits == 8 ? 1024 : 0;
    const size_t colourStart = e.offset + 40 + palette;
    const size_t maskStart = colourStart + RowBytes(e.size, e.bits) * e.size;
    // Rows are stored from the bottom up, so row 0 of a 16-pixel image is stored row 15.
    const int bottomUp = e.size - 1 - row;
    // The multiplication comes before the division: column 3 at 32 bits lies 96 / 8 = 12 bytes
    // into its row.
    const size_t colourAt = colourStart + bottomUp * RowBytes(e.size, e.bits) + column * e.bits / 8;
    const uint8_t maskByte = ico.at(maskStart + bottomUp * RowBytes(e.size, 1) + column / 8);
    const bool transparent = (maskByte & (0x80 >> (column % 8))) != 0;
    return {!transparent, ico.at(colourAt), e.bits == 32 ? ico.at(colourAt + 3) : uint8_t{255}};
}

TEST(StubIcon, DirectoryListsSixDibImagesInOrder) {
    const std::vector<uint8_t> ico = BuildStubIcon();
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(U16(ico, 0), 0u);
    EXPECT_EQ(U16(ico, 2), 1u);
    const std::vector<Entry> entries = ReadDirectory(ico);
    const struct {
        int size;
        uint32_t bits;
    } expected[] = {{48, 8}, {32, 8}, {16, 8}, {48, 32}, {32, 32}, {16, 32}};
    // Stops here on a wrong count, since the loop below indexes the expected list by entry.
    ASSERT_EQ(entries.size(), std::size(expected));

    // The first image must begin at 6 + 16 * 6 = 102.
    uint32_t nextOffset = 6 + 16 * static_cast<uint32_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(e.size, expected[i].size);
        EXPECT_EQ(e.bits, expected[i].bits);
        EXPECT_EQ(ico.at(6 + 16 * i + 2), 0u) << "colour count is 0 from 256 colours on";
        EXPECT_EQ(U16(ico, 6 + 16 * i + 4), 1u) << "planes";
        // The images follow the directory back to back, and the last one ends the file.
        EXPECT_EQ(e.offset, nextOffset);
        nextOffset = e.offset + e.bytes;

        EXPECT_EQ(U32(ico, e.offset), 40u);
        EXPECT_EQ(U32(ico, e.offset + 4), static_cast<uint32_t>(e.size));
        // The header's height counts the colour bitmap and the mask, so a 48-pixel image says 96.
        EXPECT_EQ(U32(ico, e.offset + 8), static_cast<uint32_t>(2 * e.size));
        EXPECT_EQ(U16(ico, e.offset + 12), 1u);
        EXPECT_EQ(U16(ico, e.offset + 14), e.bits);
        EXPECT_EQ(U32(ico, e.offset + 16), 0u) << "uncompressed";
        const uint32_t palette = e.bits == 8 ? 256 * 4 : 0;
        // For 48 pixels at 8 bits this is 40 + 1024 + (48 + 8) * 48 = 3752.
        EXPECT_EQ(e.bytes,
                  40 + palette + (RowBytes(e.size, e.bits) + RowBytes(e.size, 1)) * e.size);
    }
    EXPECT_EQ(nextOffset, ico.size());
}

// Pairs entry i with entry i + 3, which relies on both depths being listed in the same order of
// sizes. Each pair is compared pixel by pixel through ReadPixel.
TEST(StubIcon, BothDepthsShowTheSameMark) {
    const std::vector<uint8_t> ico = BuildStubIcon();
    const std::vector<Entry> entries = ReadDirectory(ico);
    ASSERT_EQ(entries.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        const Entry& eight = entries[i];
        const Entry& full = entries[i + 3];
        ASSERT_EQ(eight.size, full.size);
        int opaque = 0;
        int partlyCovered = 0;
        for (int row = 0; row < eight.size; ++row) {
            for (int column = 0; column < eight.size; ++column) {
                const Pixel p8 = ReadPixel(ico, eight, column, row);
                const Pixel p32 = ReadPixel(ico, full, column, row);
                ASSERT_EQ(p8.opaque, p32.opaque) << eight.size << " px at " << column << "," << row;
                // The stored mask must agree with the stored alpha, cut at 128 as the writer does.
                ASSERT_EQ(p32.opaque, p32.alpha >= 128);
                // Opaque 8-bit pixels use the mark's colours; transparent ones index black.
                ASSERT_EQ(p8.index == 1 || p8.index == 2, p8.opaque);
                opaque += p8.opaque ? 1 : 0;
                partlyCovered += (p32.alpha > 0 && p32.alpha < 255) ? 1 : 0;
            }
        }
        // A mark, not an empty or a filled square; and smooth edges at 32 bits.
        EXPECT_GT(opaque, eight.size * eight.size / 6);
        // Together with the check above, 16 pixels square allow 43 to 127 opaque pixels, as 256 /
        // 6 rounds down to 42.
        EXPECT_LT(opaque, eight.size * eight.size / 2);
        // More partly covered pixels than the image is wide: at least 17 for 16 pixels.
        EXPECT_GT(partlyCovered, eight.size);
        EXPECT_FALSE(ReadPixel(ico, eight, 0, 0).opaque);
    }
}

// Compares the file named by the STUB_ICON_FILE macro byte for byte with a fresh build, so a
// change to the drawing or to the writer fails here until the file is generated again.
TEST(StubIcon, CommittedFileIsWhatTheDrawerMakes) {
    std::ifstream file(STUB_ICON_FILE, std::ios::binary);
    ASSERT_TRUE(file) << STUB_ICON_FILE;
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::vector<uint8_t> committed((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
    EXPECT_TRUE(committed == BuildStubIcon())
        << "res/stub.ico is out of date: run icon_drawer res/stub.ico";
}

} // namespace
