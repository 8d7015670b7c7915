#pragma once
// The PE checksum, as the optional header's CheckSum field holds it: 16-bit little-endian
// words summed with end-around carry, the field's own four bytes counting as zero, plus the
// file's length.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pe {

// The checksum of a file that is written piece by piece: Add each piece in file order (the
// checksum field as four zeros), then Finish. Carries are folded at the end, which gives
// the same sum as folding after every word.
class ChecksumAccumulator {
  public:
    void Add(const uint8_t* bytes, size_t size);
    // Adds bytes that take the place of zeros already added at file offset `offset`: a
    // field patched after the file around it was summed.
    void AddAt(uint64_t offset, const uint8_t* bytes, size_t size);
    uint32_t Finish() const;
    // The sum of every word added so far, folded: 0 only when every word was zero.
    uint16_t Folded() const;

    // An accumulator that has added `length` bytes whose words fold to `folded`.
    static ChecksumAccumulator Resumed(uint16_t folded, uint64_t length);

  private:
    uint64_t sum_ = 0;
    uint64_t length_ = 0;
};

// The checksum of an image held in memory, whose field is at `checksumPosition`.
uint32_t ComputePeChecksum(const std::vector<uint8_t>& image, size_t checksumPosition);

} // namespace pe
