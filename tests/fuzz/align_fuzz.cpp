// Arbitrary bytes as a file for `stubtool align`. It refuses and leaves the file as it was,
// or gives a file that keeps the loader's rules, whose resource section starts at a page
// multiple, whose sections keep their addresses and sizes in memory (SizeOfImage brought to
// where they end, never past what the loader mapped before), and whose resources are the
// same entries with the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pe/pe_align.h"
#include "pe/pe_headers.h"
#include "pe/pe_resources.h"
#include "tests/fuzz/fuzz_require.h"
#include "tests/fuzz/loader_rules_require.h"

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

// Only file offsets move: the sections keep their addresses and sizes; a SizeOfImage the
// loader rounds up, or one past the sections, is brought to their end.
void RequireSameMemory(const pe::PeHeaders& before, const pe::PeHeaders& after) {
    const uint64_t alignment = after.sectionAlignment.value;
    Require(after.sizeOfImage.value <=
            (uint64_t{before.sizeOfImage.value} + alignment - 1) / alignment * alignment);
    Require(before.sections.size() == after.sections.size());
    for (size_t i = 0; i < before.sections.size(); ++i) {
        Require(before.sections[i].virtualAddress.value == after.sections[i].virtualAddress.value);
        Require(before.sections[i].virtualSize.value == after.sections[i].virtualSize.value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    std::vector<uint8_t> aligned = file;
    if (!pe::AlignResourceSection(aligned)) {
        Require(aligned == file);
        return 0;
    }
    pe::PeHeaders before;
    pe::PeHeaders after;
    Require(pe::ReadPeHeaders(ViewOf(file), before).ok());
    Require(pe::ReadPeHeaders(ViewOf(aligned), after).ok());
    RequireLoaderRules(aligned, after);
    const pe::SectionHeader* resources =
        after.SectionAt(after.Directory(pe::kResourceDirectory).virtualAddress.value);
    Require(resources != nullptr && resources->pointerToRawData.value % pe::kPageSize == 0);
    RequireSameMemory(before, after);
    // A directory the reader could not take whole before (part of it beyond a raw size)
    // may read further after: a raw size short of the file alignment now takes the bytes
    // up to it, as a loader maps them.
    const pe::ResourceTree original = pe::ReadResourceTree(ViewOf(file), before);
    if (original.problems.empty()) {
        RequireSameResources(original, pe::ReadResourceTree(ViewOf(aligned), after));
    }
    return 0;
}
