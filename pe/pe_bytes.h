#pragma once
// Little-endian access to the bytes of a PE file, the one place where stubtool turns bytes
// into numbers and back. Offsets are 64-bit so that no sum of 32-bit fields can wrap around;
// a caller checks with Holds before it reads or writes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "stub/common/image_view.h"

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

// `value` rounded up to a multiple of `multiple` (0 stays 0); 64-bit, so 32-bit fields
// cannot wrap around.
inline uint64_t AlignUp(uint64_t value, uint64_t multiple) {
    return multiple == 0 ? value : (value + multiple - 1) / multiple * multiple;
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

// The bytes of a file, read where they are needed, so that a file need not fit in memory.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual uint64_t Size() const = 0;
    // False when the `size` bytes at `offset` cannot all be read.
    virtual bool Read(uint64_t offset, uint8_t* out, size_t size) const = 0;
    // Why the last Read failed, as a sentence.
    virtual std::string ReadError() const { return "the file could not be read"; }
};

// A file held in memory.
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(ImageView view) : view_(view) {}
    uint64_t Size() const override { return view_.size; }
    const uint8_t* Data() const { return view_.data; }
    bool Read(uint64_t offset, uint8_t* out, size_t size) const override {
        if (!Holds(view_, offset, size)) {
            return false;
        }
        if (size != 0) {
            std::memcpy(out, view_.data + offset, size);
        }
        return true;
    }

  private:
    ImageView view_;
};

} // namespace pe
