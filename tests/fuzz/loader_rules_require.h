#pragma once
// The loader's rules as the fuzz targets assert them on every image stubtool writes, stated
// here in a loop of their own rather than through the library's check, which is asserted
// beside them: sections back to back in memory from the headers on and in the file from
// SizeOfHeaders on, SizeOfImage where the last ends, nothing in the file behind the last
// section, every data directory within one section, the resource section at a page multiple.
#include <cstdint>
#include <vector>

#include "pe/pe_headers.h"
#include "pe/pe_loader_rules.h"
#include "tests/fuzz/fuzz_require.h"

inline uint64_t RoundedUp(uint64_t value, uint64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

inline void RequireLoaderRules(const std::vector<uint8_t>& image, const pe::PeHeaders& headers) {
    Require(pe::CheckLoaderRules(headers, image.size()).rule == pe::LoaderRule::None);
    const uint64_t memoryAlignment = headers.sectionAlignment.value;
    const uint64_t fileAlignment = headers.fileAlignment.value;
    Require(memoryAlignment % 4096 == 0 && fileAlignment != 0 && 4096 % fileAlignment == 0);
    Require(headers.sizeOfHeaders.value % fileAlignment == 0);
    uint64_t memoryEnd = RoundedUp(headers.sizeOfHeaders.value, memoryAlignment);
    uint64_t fileEnd = headers.sizeOfHeaders.value;
    for (const pe::SectionHeader& section : headers.sections) {
        Require(section.virtualAddress.value == memoryEnd);
        const uint32_t size = section.virtualSize.value == 0 ? section.sizeOfRawData.value
                                                             : section.virtualSize.value;
        memoryEnd += RoundedUp(size, memoryAlignment);
        if (section.sizeOfRawData.value != 0) {
            Require(section.pointerToRawData.value == fileEnd);
            Require(section.sizeOfRawData.value % fileAlignment == 0);
            fileEnd += section.sizeOfRawData.value;
        }
    }
    Require(headers.sizeOfImage.value == memoryEnd);
    Require(image.size() == fileEnd);
    const uint32_t resourceRva = headers.Directory(pe::kResourceDirectory).virtualAddress.value;
    for (uint32_t index = 0; index < headers.directories.size(); ++index) {
        const pe::DataDirectory& directory = headers.directories[index];
        const uint64_t start = directory.virtualAddress.value;
        if (index == pe::kCertificateDirectory || start == 0) {
            continue;
        }
        bool inside = start + directory.size.value <= headers.sizeOfHeaders.value;
        for (const pe::SectionHeader& section : headers.sections) {
            const uint64_t sectionStart = section.virtualAddress.value;
            const uint64_t next = sectionStart + RoundedUp(section.virtualSize.value == 0
                                                               ? section.sizeOfRawData.value
                                                               : section.virtualSize.value,
                                                           memoryAlignment);
            inside = inside || (start >= sectionStart && start + directory.size.value <= next);
            if (index == pe::kResourceDirectory && start == sectionStart && start == resourceRva) {
                Require(section.pointerToRawData.value % 4096 == 0);
            }
        }
        Require(inside);
    }
}
