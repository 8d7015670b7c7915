#pragma once
// Decoders for the contents of the resources a stub carries: a string table block, an
// icon group and the header of one icon image. Each reads only the bytes it is given.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace stubtool {

// An RT_STRING resource is a block of 16 strings: block B holds IDs (B - 1) * 16 to
// B * 16 - 1, each stored as a 16-bit length and that many UTF-16 units.
constexpr uint16_t kStringsPerBlock = 16;

constexpr uint16_t StringBlockOf(uint16_t stringId) {
    return static_cast<uint16_t>(stringId / kStringsPerBlock + 1);
}

// Where each string of a block lies: the byte offset of its first unit and its length in
// units. Strings are read from the bytes only when shown, so that many entries sharing one
// block of long strings cost no more than the block.
struct StringSpan {
    size_t offset = 0;
    uint16_t length = 0;
};
using StringBlockLayout = std::array<StringSpan, kStringsPerBlock>;

// False when a length runs past the block's bytes. Bytes after the 16th string are ignored.
bool LocateStrings(const uint8_t* data, size_t size, StringBlockLayout& layout);

// The string's first `limit` units (all of them by default); `data` is the block that
// `span` was located in.
std::u16string StringAt(const uint8_t* data, const StringSpan& span, size_t limit = SIZE_MAX);

// One entry of an RT_GROUP_ICON resource. A width or height of 0 stands for 256 pixels.
struct IconGroupEntry {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bitCount = 0;
    uint32_t bytesInRes = 0;
    uint16_t iconId = 0;
};

// The group: a 6-byte header (reserved 0, type 1, count) and 14-byte entries. False when
// the header is not that of an icon group or the entries do not fit the bytes; else the
// count of entries, each read in place by IconGroupEntryAt.
bool LocateIconGroup(const uint8_t* data, size_t size, size_t& count);

// Entry `index` of a group that LocateIconGroup admitted with more than `index` entries.
IconGroupEntry IconGroupEntryAt(const uint8_t* data, size_t index);

enum class IconFormat { Dib, Png, Unknown };

// What the header of one RT_ICON image says. For a DIB, the height field counts the
// colour bitmap and the mask, so it is twice the image's height.
struct IconImageInfo {
    IconFormat format = IconFormat::Unknown;
    uint32_t headerSize = 0;
    int32_t width = 0;
    int32_t heightField = 0;
    uint16_t bitCount = 0;
    uint32_t paletteEntries = 0;
    // Header, palette, colour bitmap and 1-bit mask as the header describes them.
    uint64_t dibSize = 0;
};

// The BITMAPINFOHEADER that a stub's icon images begin with.
constexpr uint32_t kBitmapInfoHeaderSize = 40;

// A DIB needs at least the 40-byte BITMAPINFOHEADER; a PNG is told by its signature.
IconImageInfo DecodeIconImage(const uint8_t* data, size_t size);

} // namespace stubtool
