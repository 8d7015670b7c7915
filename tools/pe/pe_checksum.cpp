/*
 * Folds the carry back after each word, so the 32-bit sum cannot overflow however long the image
 * is.
 */
#include "tools/pe/pe_checksum.h"

namespace pe {

uint32_t ComputePeChecksum(const std::vector<uint8_t>& image, size_t checksumPosition) {
    auto byteAt = [&](size_t i) -> uint32_t {
        // Past the end counts as zero, completing an odd image's last word.
        if (i >= image.size() || (i >= checksumPosition && i < checksumPosition + 4)) {
            return 0;
        }
        return image[i];
    };
    uint32_t sum = 0;
    for (size_t i = 0; i < image.size(); i += 2) {
        sum += byteAt(i) | (byteAt(i + 1) << 8);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return sum + static_cast<uint32_t>(image.size());
}

} // namespace pe
