#pragma once
// A file read where its bytes are needed (pread), for the tag plan's one pass over it.
#include <cstdint>

#include "pe/pe_bytes.h"

namespace serve {

class FileSource final : public pe::ByteSource {
  public:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, uint8_t* out, size_t size) const override;

  private:
    int fd_;
    uint64_t size_;
};

} // namespace serve
