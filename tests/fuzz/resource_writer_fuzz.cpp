// Entry lists made from arbitrary bytes through the resource writer. It refuses exactly the
// lists the loader could not tell apart (the same keys, or names differing only in case);
// otherwise the PE reader reads back from an image around the section the same entries in
// the loader's order, with no problem, each datum at an 8-byte boundary.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pe/pe_headers.h"
#include "pe/pe_resources.h"
#include "tests/fuzz/fuzz_require.h"
#include "tests/support/pe_resource_image.h"

namespace {

constexpr size_t kMaxEntries = 48;
constexpr size_t kMaxNameLength = 12;
constexpr size_t kMaxDataSize = 300;

// Few distinct keys, so that lists share types and names and clash now and then.
pe::ResourceKey TakeKey(FuzzedDataProvider& input) {
    pe::ResourceKey key;
    if (input.ConsumeBool()) {
        key.id = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint16_t>(0, 40)
                                     : input.ConsumeIntegral<uint16_t>();
        return key;
    }
    key.isString = true;
    const size_t length = input.ConsumeIntegralInRange<size_t>(0, kMaxNameLength);
    static const char16_t kLetters[] = u"aAbB_zZ\u00e9\u00c9\u0100";
    for (size_t i = 0; i < length; ++i) {
        key.text.push_back(kLetters[input.ConsumeIntegralInRange<size_t>(0, 10)]);
    }
    return key;
}

std::u16string Folded(const std::u16string& text) {
    std::u16string folded;
    for (char16_t c : text) {
        folded.push_back(c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c);
    }
    return folded;
}

bool SameForLoader(const pe::ResourceKey& a, const pe::ResourceKey& b) {
    return a.isString == b.isString && a.id == b.id && Folded(a.text) == Folded(b.text);
}

// At the first level where two entries' keys differ, they differ only in case; or they never
// differ.
bool Clash(const pe::ResourceEntry& a, const pe::ResourceEntry& b) {
    for (auto key :
         {&pe::ResourceEntry::type, &pe::ResourceEntry::name, &pe::ResourceEntry::language}) {
        if (!(a.*key == b.*key)) {
            return SameForLoader(a.*key, b.*key);
        }
    }
    return true;
}

bool AnyClash(const std::vector<pe::ResourceEntry>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        for (size_t j = i + 1; j < entries.size(); ++j) {
            if (Clash(entries[i], entries[j])) {
                return true;
            }
        }
    }
    return false;
}

// Names before numbers, names upper-cased in ascending order, numbers ascending.
bool Before(const pe::ResourceKey& a, const pe::ResourceKey& b) {
    if (a.isString != b.isString) {
        return a.isString;
    }
    return a.isString ? Folded(a.text) < Folded(b.text) : a.id < b.id;
}

bool InLoaderOrder(const pe::Resource& a, const pe::Resource& b) {
    if (!(a.type == b.type)) {
        return Before(a.type, b.type);
    }
    if (!(a.name == b.name)) {
        return Before(a.name, b.name);
    }
    return Before(a.language, b.language);
}

const pe::ResourceEntry* Given(const std::vector<pe::ResourceEntry>& entries,
                               const pe::Resource& read) {
    for (const pe::ResourceEntry& entry : entries) {
        if (entry.type == read.type && entry.name == read.name && entry.language == read.language) {
            return &entry;
        }
    }
    return nullptr;
}

void CheckReadBack(const std::vector<pe::ResourceEntry>& entries,
                   const std::vector<uint8_t>& section, uint32_t rva, bool plus) {
    const std::vector<uint8_t> image = petest::ImageWithResources(section, rva, plus);
    const ImageView view{image.data(), image.size()};
    pe::PeHeaders headers;
    Require(pe::ReadPeHeaders(view, headers).ok());
    const pe::ResourceTree tree = pe::ReadResourceTree(view, headers);
    Require(tree.problems.empty());
    Require(tree.resources.size() == entries.size());
    for (size_t i = 0; i < tree.resources.size(); ++i) {
        const pe::Resource& read = tree.resources[i];
        if (i > 0) {
            Require(InLoaderOrder(tree.resources[i - 1], read));
        }
        const pe::ResourceEntry* entry = Given(entries, read);
        Require(entry != nullptr && read.size == entry->data.size() && read.data != nullptr);
        Require(read.size == 0 || std::memcmp(read.data, entry->data.data(), read.size) == 0);
        Require((read.data - image.data()) % 8 == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const bool plus = input.ConsumeBool();
    const uint32_t rva = petest::kSectionAlignment * input.ConsumeIntegralInRange<uint32_t>(1, 64);
    std::vector<pe::ResourceEntry> entries(input.ConsumeIntegralInRange<size_t>(0, kMaxEntries));
    for (pe::ResourceEntry& entry : entries) {
        entry.type = TakeKey(input);
        entry.name = TakeKey(input);
        entry.language = TakeKey(input);
        entry.data =
            input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, kMaxDataSize));
    }
    std::vector<uint8_t> section;
    const pe::Status built = pe::BuildResourceSection(entries, rva, section);
    Require(built.ok() == !AnyClash(entries));
    if (built) {
        CheckReadBack(entries, section, rva, plus);
    } else {
        Require(!built.sentence().empty());
    }
    return 0;
}
