#pragma once
// The overlay that bench/payload.py appends to the baseline program: the payload files'
// bytes back to back, then an index entry per file, then a fixed trailer at the very end
// of the file. Little-endian, packed. The reader works on the mapped program file and
// never looks outside it. Benchmark tool.
#include <cstddef>
#include <cstdint>

namespace bench {

// Index entry: u64 offset of the file's bytes from the start of the program file, u64
// size, u16 name length, then the name (ASCII, no NUL).
constexpr size_t kIndexEntryHeaderSize = 18;
// Trailer: u64 offset of the index, u32 file count, the magic "bOVL".
constexpr size_t kTrailerSize = 16;
constexpr size_t kMaxOverlayNameLength = 259;

struct OverlayFile {
    const char* name = nullptr; // no NUL
    size_t nameLength = 0;
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

class OverlayReader {
  public:
    // False when `image` does not end in a trailer whose index lies inside it.
    bool Open(const uint8_t* image, uint64_t size);
    uint32_t FileCount() const { return fileCount_; }
    // The next file; false after the last one, or when an entry or its bytes do not fit.
    bool Next(OverlayFile* file);

  private:
    const uint8_t* image_ = nullptr;
    uint64_t indexStart_ = 0; // the files' bytes all lie before it
    uint64_t indexEnd_ = 0;
    uint64_t position_ = 0;
    uint32_t fileCount_ = 0;
    uint32_t filesRead_ = 0;
};

} // namespace bench
