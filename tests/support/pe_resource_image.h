/*
 * Builds the whole image in one call from finished section bytes and the address they load at. The
 * offsets are worked out first for the chosen format, then the header fields go into a zeroed
 * buffer, and the section is copied in last. RoundUp gives both the raw size in the file and the
 * image size in memory.
 */
#pragma once
// A minimal PE32 or PE32+ image around one resource section, for tests and fuzzers of the
// resource writer: headers in the first 0x200 bytes, the section's raw data behind them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pe/pe_bytes.h"

namespace petest {

constexpr uint32_t kPeOffset = 0x40;
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;

// Division drops the remainder, so 0x201 with 0x200 gives 0x400, while 0 and exact multiples stay
// as they are. The sum wraps near the 32-bit limit.
inline uint32_t RoundUp(uint32_t value, uint32_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// The section is copied unchanged, so the addresses in its data entries must already be based on
// `sectionRva`.
inline std::vector<uint8_t> ImageWithResources(const std::vector<uint8_t>& section,
                                               uint32_t sectionRva, bool plus) {
    // Sixteen directory entries of 8 bytes end the optional header: 112 + 128 = 240, or 96 + 128 =
    // 224.
    const uint32_t optionalSize = plus ? 240 : 224;
    const uint32_t optional = kPeOffset + 24;
    const uint32_t directories = optional + (plus ? 112 : 96);
    const uint32_t sectionHeader = optional + optionalSize;
    const auto rawSize = RoundUp(static_cast<uint32_t>(section.size()), kFileAlignment);
    // Fields not written below stay zero, the checksum and entry point among them.
    std::vector<uint8_t> image(kFileAlignment + rawSize, 0);
    uint8_t* p = image.data();
    p[0] = 'M';
    p[1] = 'Z';
    pe::WriteLe32(p + 60, kPeOffset);
    pe::WriteLe32(p + kPeOffset, 0x4550); // "PE\0\0"
    pe::WriteLe16(p + kPeOffset + 4, plus ? 0x8664 : 0x14C);
    pe::WriteLe16(p + kPeOffset + 6, 1);
    pe::WriteLe16(p + kPeOffset + 20, static_cast<uint16_t>(optionalSize));
    pe::WriteLe16(p + kPeOffset + 22, plus ? 0x22 : 0x102); // executable; 32-bit or large
    pe::WriteLe16(p + optional, plus ? 0x20B : 0x10B);
    pe::WriteLe32(p + optional + 8, rawSize); // SizeOfInitializedData
    // ImageBase is 8 bytes wide in PE32+ and starts where PE32 keeps BaseOfData, hence the two
    // offsets.
    if (plus) {
        pe::WriteLe64(p + optional + 24, 0x140000000);
    } else {
        pe::WriteLe32(p + optional + 28, 0x400000);
    }
    pe::WriteLe32(p + optional + 32, kSectionAlignment);
    pe::WriteLe32(p + optional + 36, kFileAlignment);
    pe::WriteLe16(p + optional + 40, 4); // operating system version
    pe::WriteLe16(p + optional + 48, 4); // subsystem version
    // An address of 0x1000 and 0x234 bytes give 0x2000.
    pe::WriteLe32(p + optional + 56,
                  RoundUp(sectionRva + static_cast<uint32_t>(section.size()), kSectionAlignment));
    pe::WriteLe32(p + optional + 60, kFileAlignment); // SizeOfHeaders
    pe::WriteLe16(p + optional + 68, 2);              // the GUI subsystem
    pe::WriteLe32(p + directories - 4, 16);           // NumberOfRvaAndSizes
    pe::WriteLe32(p + directories + 16, sectionRva);  // the resource directory
    pe::WriteLe32(p + directories + 20, static_cast<uint32_t>(section.size()));
    const char name[] = ".rsrc";
    std::copy(name, name + 5, p + sectionHeader);
    // The size in memory is exact; only the raw size is padded.
    pe::WriteLe32(p + sectionHeader + 8, static_cast<uint32_t>(section.size()));
    pe::WriteLe32(p + sectionHeader + 12, sectionRva);
    pe::WriteLe32(p + sectionHeader + 16, rawSize);
    pe::WriteLe32(p + sectionHeader + 20, kFileAlignment);
    pe::WriteLe32(p + sectionHeader + 36, 0x40000040); // initialized data, readable
    std::copy(section.begin(), section.end(), image.begin() + kFileAlignment);
    return image;
}

} // namespace petest
