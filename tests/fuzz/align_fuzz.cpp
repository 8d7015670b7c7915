// Arbitrary bytes as a file for `stubtool align`. It refuses and leaves the file as it was,
// or gives a file that the PE reader accepts, whose resource section starts at a page
// multiple and whose resources are the same entries with the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_require.h"
#include "tools/pe/pe_headers.h"
#include "tools/pe/pe_resources.h"
#include "tools/stubtool/section_align.h"

namespace {

ImageView ViewOf(const std::vector<uint8_t>& bytes) {
    return ImageView{bytes.data(), bytes.size()};
}

// Data the reader could not map before may be mapped after: the raw data of a section in
// front grew over zeros that the loader would give it in memory anyway.
void RequireSameResources(const pe::ResourceTree& before, const pe::ResourceTree& after) {
    Require(before.resources.size() == after.resources.size());
    for (size_t i = 0; i < before.resources.size(); ++i) {
        const pe::Resource& a = before.resources[i];
        const pe::Resource& b = after.resources[i];
        Require(a.type == b.type && a.name == b.name && a.language == b.language);
        Require(a.size == b.size);
        if (a.data != nullptr) {
            Require(b.data != nullptr && std::memcmp(a.data, b.data, a.size) == 0);
        }
    }
}

bool ResourceSectionIsPageAligned(const pe::PeHeaders& headers) {
    const uint32_t rva = headers.Directory(pe::kResourceDirectory).virtualAddress.value;
    for (const pe::SectionHeader& section : headers.sections) {
        const uint32_t start = section.virtualAddress.value;
        const uint32_t span = std::max(section.virtualSize.value, section.sizeOfRawData.value);
        if (section.sizeOfRawData.value != 0 && rva >= start && rva - start < span) {
            return section.pointerToRawData.value % kPageSize == 0;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    std::vector<uint8_t> aligned = file;
    if (AlignResourceSection(aligned) != AlignRefusal::None) {
        Require(aligned == file);
        return 0;
    }
    pe::PeHeaders before;
    pe::PeHeaders after;
    std::string error;
    Require(pe::ReadPeHeaders(ViewOf(file), before, error));
    Require(pe::ReadPeHeaders(ViewOf(aligned), after, error));
    Require(ResourceSectionIsPageAligned(after));
    RequireSameResources(pe::ReadResourceTree(ViewOf(file), before),
                         pe::ReadResourceTree(ViewOf(aligned), after));
    return 0;
}
