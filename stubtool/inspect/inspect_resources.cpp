/*
 * Turns the raw bytes of string blocks, icon groups and icon images into offsets, counts and plain
 * values. Strings and groups take two steps: a Locate function checks once that everything fits,
 * then StringAt or IconGroupEntryAt reads by offset without checking again. The second step
 * therefore holds only for the same bytes, and only after the first returned true.
 */
#include "stubtool/inspect/inspect_resources.h"

#include <algorithm>
#include <cstring>

#include "pe/pe_bytes.h"

namespace stubtool {

using pe::ReadLe16;
using pe::ReadLe32;

namespace {

constexpr size_t kGroupHeaderSize = 6;
constexpr size_t kGroupEntrySize = 14;
constexpr uint16_t kIconResourceType = 1;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t Pixels(uint8_t dimension) {
    return dimension == 0 ? 256 : dimension;
}

// Rows of a bitmap are padded to whole 32-bit words.
uint64_t RowBytes(uint64_t width, uint64_t bits) {
    // A row of 48 pixels at 1 bit gives (48 + 31) / 32 = 2 words, so 8 bytes.
    return (width * bits + 31) / 32 * 4;
}

// Reads fields up to byte 35, so the caller must first make sure that the 40-byte header is there.
IconImageInfo DecodeDib(const uint8_t* data) {
    IconImageInfo info;
    info.format = IconFormat::Dib;
    info.headerSize = ReadLe32(data);
    info.width = static_cast<int32_t>(ReadLe32(data + 4));
    info.heightField = static_cast<int32_t>(ReadLe32(data + 8));
    info.bitCount = ReadLe16(data + 14);
    const uint32_t coloursUsed = ReadLe32(data + 32);
    if (info.bitCount <= 8) {
        info.paletteEntries = coloursUsed != 0 ? coloursUsed : 1u << info.bitCount;
    }
    if (info.width > 0 && info.heightField > 0) {
        const uint64_t width = static_cast<uint64_t>(info.width);
        const uint64_t height = static_cast<uint64_t>(info.heightField) / 2;
        // For 32 x 32 pixels at 4 bits the height field is 64: 40 + 4 * 16 + (16 + 4) * 32 = 744
        // bytes.
        info.dibSize = info.headerSize + uint64_t{4} * info.paletteEntries +
                       (RowBytes(width, info.bitCount) + RowBytes(width, 1)) * height;
    }
    return info;
}

} // namespace

bool LocateStrings(const uint8_t* data, size_t size, StringBlockLayout& layout) {
    size_t at = 0;
    for (StringSpan& span : layout) {
        if (size - at < 2) {
            return false;
        }
        span.length = ReadLe16(data + at);
        span.offset = at + 2;
        at += 2;
        // Counted in units and by subtraction, so a large length cannot overflow the sum. On
        // failure the spans located so far stay filled in.
        if ((size - at) / 2 < span.length) {
            return false;
        }
        at += 2 * size_t{span.length};
    }
    return true;
}

std::u16string StringAt(const uint8_t* data, const StringSpan& span, size_t limit) {
    const size_t length = std::min<size_t>(span.length, limit);
    std::u16string text;
    text.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(static_cast<char16_t>(ReadLe16(data + span.offset + 2 * i)));
    }
    return text;
}

bool LocateIconGroup(const uint8_t* data, size_t size, size_t& count) {
    count = 0;
    if (size < kGroupHeaderSize || ReadLe16(data) != 0 || ReadLe16(data + 2) != kIconResourceType) {
        return false;
    }
    const size_t listed = ReadLe16(data + 4);
    // Whole entries that fit are counted: 34 bytes hold (34 - 6) / 14 = 2, so a header listing 3
    // is refused.
    if ((size - kGroupHeaderSize) / kGroupEntrySize < listed) {
        return false;
    }
    count = listed;
    return true;
}

IconGroupEntry IconGroupEntryAt(const uint8_t* data, size_t index) {
    const uint8_t* entry = data + kGroupHeaderSize + index * kGroupEntrySize;
    IconGroupEntry decoded;
    decoded.width = Pixels(entry[0]);
    decoded.height = Pixels(entry[1]);
    decoded.bitCount = ReadLe16(entry + 6);
    decoded.bytesInRes = ReadLe32(entry + 8);
    decoded.iconId = ReadLe16(entry + 12);
    return decoded;
}

IconImageInfo DecodeIconImage(const uint8_t* data, size_t size) {
    // Tested before the header size, so a PNG shorter than 40 bytes is still told as one. Its
    // dimensions stay 0.
    if (size >= sizeof kPngSignature &&
        std::memcmp(data, kPngSignature, sizeof kPngSignature) == 0) {
        IconImageInfo png;
        png.format = IconFormat::Png;
        return png;
    }
    if (size < kBitmapInfoHeaderSize) {
        return IconImageInfo();
    }
    return DecodeDib(data);
}

} // namespace stubtool
