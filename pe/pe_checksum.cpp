#include "pe/pe_checksum.h"

#include <algorithm>

#include "pe/pe_bytes.h"

namespace pe {

void ChecksumAccumulator::Add(const uint8_t* bytes, size_t size) {
    size_t i = 0;
    // A piece that starts at an odd offset completes the word its predecessor began.
    if (size != 0 && length_ % 2 != 0) {
        sum_ += uint64_t{bytes[0]} << 8;
        i = 1;
    }
    // Eight bytes at a time, since a stub's payload is summed whole: four words added into
    // two 32-bit lanes, emptied before a lane can overflow (32768 steps add at most
    // 32768 * 2 * 0xFFFF to one).
    constexpr uint64_t kLowWords = 0x0000FFFF0000FFFFull;
    constexpr size_t kStepsPerFold = 32768;
    uint64_t lanes = 0;
    size_t steps = 0;
    for (; i + 8 <= size; i += 8) {
        const uint64_t x = ReadLe64(bytes + i);
        lanes += (x & kLowWords) + ((x >> 16) & kLowWords);
        if (++steps == kStepsPerFold) {
            sum_ += (lanes & 0xFFFFFFFF) + (lanes >> 32);
            lanes = 0;
            steps = 0;
        }
    }
    sum_ += (lanes & 0xFFFFFFFF) + (lanes >> 32);
    for (; i + 1 < size; i += 2) {
        sum_ += bytes[i] | (uint32_t{bytes[i + 1]} << 8);
    }
    if (i < size) {
        sum_ += bytes[i];
    }
    length_ += size;
}

void ChecksumAccumulator::AddAt(uint64_t offset, const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        // A byte at an odd offset is the high half of its word.
        sum_ += uint64_t{bytes[i]} << ((offset + i) % 2 * 8);
    }
}

uint16_t ChecksumAccumulator::Folded() const {
    uint64_t sum = sum_;
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

uint32_t ChecksumAccumulator::Finish() const {
    return Folded() + static_cast<uint32_t>(length_);
}

ChecksumAccumulator ChecksumAccumulator::Resumed(uint16_t folded, uint64_t length) {
    ChecksumAccumulator resumed;
    resumed.sum_ = folded;
    resumed.length_ = length;
    return resumed;
}

uint32_t ComputePeChecksum(const std::vector<uint8_t>& image, size_t checksumPosition) {
    static const uint8_t kZeros[4] = {};
    const size_t field = std::min(checksumPosition, image.size());
    const size_t behind = std::min(field + sizeof(kZeros), image.size());
    ChecksumAccumulator checksum;
    checksum.Add(image.data(), field);
    checksum.Add(kZeros, behind - field);
    checksum.Add(image.data() + behind, image.size() - behind);
    return checksum.Finish();
}

} // namespace pe
