#pragma once
// Little-endian access to the bytes of a PE file, the one place where stubtool turns bytes
// into numbers and back. Offsets are 64-bit so that no sum of 32-bit fields can wrap around;
// a caller checks with Holds before it reads or writes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/image_view.h"

namespace pe {

inline bool Holds(uint64_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
}

inline bool Holds(ImageView view, uint64_t offset, uint64_t length) {
    return Holds(view.size, offset, length);
}

inline bool Holds(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t length) {
    return Holds(bytes.size(), offset, length);
}

inline uint16_t ReadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(ReadLe16(p)) | (static_cast<uint32_t>(ReadLe16(p + 2)) << 16);
}

inline uint64_t ReadLe64(const uint8_t* p) {
    return static_cast<uint64_t>(ReadLe32(p)) | (static_cast<uint64_t>(ReadLe32(p + 4)) << 32);
}

inline void WriteLe16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

inline void WriteLe32(uint8_t* p, uint32_t value) {
    WriteLe16(p, static_cast<uint16_t>(value));
    WriteLe16(p + 2, static_cast<uint16_t>(value >> 16));
}

inline void WriteLe64(uint8_t* p, uint64_t value) {
    WriteLe32(p, static_cast<uint32_t>(value));
    WriteLe32(p + 4, static_cast<uint32_t>(value >> 32));
}

inline uint32_t ReadLe32(const std::vector<uint8_t>& bytes, uint64_t at) {
    return ReadLe32(bytes.data() + at);
}

inline void WriteLe32(std::vector<uint8_t>& bytes, uint64_t at, uint32_t value) {
    WriteLe32(bytes.data() + at, value);
}

} // namespace pe
