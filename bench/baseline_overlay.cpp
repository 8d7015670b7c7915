/*
 * Walks the index at the end of a program image and hands out one stored file at a time. Open
 * checks the trailer and sets the bounds, and Next checks each entry against them before it moves
 * on, so a rejected entry leaves the position unchanged. Results point into the image, which has
 * to stay mapped while they are used.
 */
#include "bench/baseline_overlay.h"

#include <cstring>

namespace bench {
namespace {

constexpr uint8_t kOverlayMagic[4] = {'b', 'O', 'V', 'L'};

// Reads byte by byte from the highest down, so unaligned fields are fine: bytes 34 12 with count 2
// give 0x12, then 0x1234.
uint64_t ReadLittleEndian(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = count; i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

} // namespace

bool OverlayReader::Open(const uint8_t* image, uint64_t size) {
    if (size < kTrailerSize) {
        return false;
    }
    const uint8_t* trailer = image + size - kTrailerSize;
    if (std::memcmp(trailer + 12, kOverlayMagic, sizeof(kOverlayMagic)) != 0) {
        return false;
    }
    const uint64_t indexOffset = ReadLittleEndian(trailer, 8);
    if (indexOffset > size - kTrailerSize) {
        return false;
    }
    image_ = image;
    indexStart_ = indexOffset;
    position_ = indexOffset;
    indexEnd_ = size - kTrailerSize;
    fileCount_ = static_cast<uint32_t>(ReadLittleEndian(trailer + 8, 4));
    filesRead_ = 0;
    return true;
}

bool OverlayReader::Next(OverlayFile* file) {
    if (filesRead_ == fileCount_ || indexEnd_ - position_ < kIndexEntryHeaderSize) {
        return false;
    }
    const uint8_t* entry = image_ + position_;
    const uint64_t offset = ReadLittleEndian(entry, 8);
    const uint64_t size = ReadLittleEndian(entry + 8, 8);
    const size_t nameLength = static_cast<size_t>(ReadLittleEndian(entry + 16, 2));
    const uint64_t nameEnd = position_ + kIndexEntryHeaderSize + nameLength;
    // With offset bounded first, the subtraction cannot wrap, whereas offset + size could overflow
    // and pass.
    if (nameLength == 0 || nameLength > kMaxOverlayNameLength || nameEnd > indexEnd_ ||
        offset > indexStart_ || size > indexStart_ - offset) {
        return false;
    }
    file->name = reinterpret_cast<const char*>(entry + kIndexEntryHeaderSize);
    file->nameLength = nameLength;
    file->data = image_ + offset;
    file->size = size;
    position_ = nameEnd;
    ++filesRead_;
    return true;
}

} // namespace bench
