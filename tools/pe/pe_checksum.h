#pragma once
// The PE checksum of an image held in memory, as the optional header's CheckSum field
// holds it.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pe {

// 16-bit words summed with end-around carry, the four bytes at `checksumPosition` (the field
// itself) counting as zero, plus the file's length.
uint32_t ComputePeChecksum(const std::vector<uint8_t>& image, size_t checksumPosition);

} // namespace pe
