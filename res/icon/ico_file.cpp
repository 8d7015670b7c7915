/*
 * Serializes square images into the bytes of one .ico file. BuildIcoFile makes two passes over the
 * same list: the first writes the directory, taking lengths and offsets from DibSize, and the
 * second appends each image's header, palette, colour rows and mask. Everything is appended to one
 * vector, so the order of the calls is the file's layout, and what the second pass appends for an
 * image must add up to DibSize. BuildStubIcon supplies the drawings and the palette.
 */
#include "res/icon/ico_file.h"

#include <cstddef>

namespace {

constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kDirectoryHeaderSize = 6;
constexpr uint32_t kDirectoryEntrySize = 16;
constexpr uint32_t kPaletteSize = 256 * 4;

// Appends little-endian values to a vector it refers to but does not own. U8 drops all but the low
// eight bits, so U16(0x0128) gives the bytes 28 01.
class ByteWriter {
  public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
    void U8(uint32_t v) { out_.push_back(static_cast<uint8_t>(v)); }
    void U16(uint32_t v) {
        U8(v & 0xFF);
        U8(v >> 8);
    }
    void U32(uint32_t v) {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }

  private:
    std::vector<uint8_t>& out_;
};

int ImageSize(const IconImage& image) {
    return image.indexed ? image.eightBit.size : image.withAlpha.size;
}

uint32_t BitsPerPixel(const IconImage& image) {
    return image.indexed ? 8 : 32;
}

// Rows of a bitmap are padded to whole 32-bit words.
uint32_t RowBytes(int size, uint32_t bits) {
    // At 1 bit, 48 pixels give (48 + 31) / 32 = 2 words, so 8 bytes; 16 pixels still take a whole
    // word, 4 bytes.
    return ((size * bits + 31) / 32) * 4;
}

// The mask has one bit per pixel, so partial alpha is cut at 128: 127 counts as transparent, 128
// as opaque.
bool IsOpaque(const IconImage& image, size_t at) {
    return image.indexed ? image.eightBit.opaque[at] != 0 : image.withAlpha.pixels[at].a >= 128;
}

uint32_t DibSize(const IconImage& image) {
    const int size = ImageSize(image);
    const uint32_t palette = image.indexed ? kPaletteSize : 0;
    // A 16-pixel indexed image takes 40 + 1024 + (16 + 4) * 16 = 1384 bytes.
    return kInfoHeaderSize + palette +
           (RowBytes(size, BitsPerPixel(image)) + RowBytes(size, 1)) * size;
}

void WriteInfoHeader(ByteWriter& w, const IconImage& image) {
    const int size = ImageSize(image);
    w.U32(kInfoHeaderSize);
    w.U32(static_cast<uint32_t>(size));
    w.U32(static_cast<uint32_t>(2 * size)); // colour bitmap and mask, one above the other
    w.U16(1);                               // planes
    w.U16(BitsPerPixel(image));
    w.U32(0); // BI_RGB
    // Colour rows and mask rows together, without header and palette: 320 bytes for 16 pixels at 8
    // bits.
    w.U32(DibSize(image) - kInfoHeaderSize - (image.indexed ? kPaletteSize : 0));
    w.U32(0);
    w.U32(0);
    w.U32(0); // colours used: all that the depth allows
    w.U32(0);
}

void WritePalette(ByteWriter& w, const Palette& palette) {
    for (const Rgba& entry : palette) {
        w.U8(entry.b);
        w.U8(entry.g);
        w.U8(entry.r);
        // The fourth byte of a palette entry is reserved; transparency of indexed images comes
        // from the mask alone.
        w.U8(0);
    }
}

void WriteColourRows(std::vector<uint8_t>& out, const IconImage& image) {
    ByteWriter w(out);
    const int size = ImageSize(image);
    // Zero at 32 bits, and at 8 bits whenever the size is a multiple of 4; 18 indexed pixels would
    // need 20 - 18 = 2 bytes.
    const uint32_t padding = RowBytes(size, BitsPerPixel(image)) - size * BitsPerPixel(image) / 8;
    for (int row = size - 1; row >= 0; --row) {
        for (int column = 0; column < size; ++column) {
            const size_t at = static_cast<size_t>(row * size + column);
            if (image.indexed) {
                w.U8(image.eightBit.indices[at]);
                continue;
            }
            const Rgba& p = image.withAlpha.pixels[at];
            w.U8(p.b);
            w.U8(p.g);
            w.U8(p.r);
            w.U8(p.a);
        }
        // The writer appends to this same vector, so the padding lands right behind the row just
        // written.
        out.insert(out.end(), padding, 0);
    }
}

void WriteMaskRows(std::vector<uint8_t>& out, const IconImage& image) {
    const int size = ImageSize(image);
    const uint32_t rowBytes = RowBytes(size, 1);
    for (int row = size - 1; row >= 0; --row) {
        std::vector<uint8_t> bits(rowBytes, 0);
        for (int column = 0; column < size; ++column) {
            if (!IsOpaque(image, static_cast<size_t>(row * size + column))) {
                // The leftmost pixel is the highest bit: column 10 sets 0x20 in byte 1.
                bits[column / 8] |= static_cast<uint8_t>(0x80 >> (column % 8));
            }
        }
        out.insert(out.end(), bits.begin(), bits.end());
    }
}

} // namespace

std::vector<uint8_t> BuildIcoFile(const std::vector<IconImage>& images, const Palette& palette) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.U16(0); // reserved
    w.U16(1); // icon
    w.U16(static_cast<uint32_t>(images.size()));
    // Image data starts right behind the directory: with six images at 6 + 16 * 6 = 102.
    uint32_t offset =
        kDirectoryHeaderSize + kDirectoryEntrySize * static_cast<uint32_t>(images.size());
    for (const IconImage& image : images) {
        const int size = ImageSize(image);
        // One byte cannot hold 256, so the format writes that size as 0.
        w.U8(size >= 256 ? 0 : static_cast<uint32_t>(size));
        w.U8(size >= 256 ? 0 : static_cast<uint32_t>(size));
        w.U8(0); // colour count: 0 for 256 colours and more
        w.U8(0);
        w.U16(1);
        w.U16(BitsPerPixel(image));
        w.U32(DibSize(image));
        w.U32(offset);
        offset += DibSize(image);
    }
    for (const IconImage& image : images) {
        WriteInfoHeader(w, image);
        if (image.indexed) {
            WritePalette(w, palette);
        }
        WriteColourRows(out, image);
        WriteMaskRows(out, image);
    }
    return out;
}

std::vector<uint8_t> BuildStubIcon() {
    constexpr int kSizes[] = {48, 32, 16};
    std::vector<IconImage> images(6);
    for (size_t i = 0; i < 3; ++i) {
        images[i].indexed = true;
        images[i].eightBit = DrawMarkIndexed(kSizes[i]);
        // The second half keeps indexed at false, and image i + 3 has the size of image i.
        images[i + 3].withAlpha = DrawMarkTrueColor(kSizes[i]);
    }
    return BuildIcoFile(images, MarkPalette());
}
