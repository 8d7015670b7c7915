#pragma once
// Hand-made PE images for the inspector's tests: headers, one section holding a resource
// directory built from a list of resources, and optionally a certificate table. The
// section's RVA differs from its file offset, so an address used as an offset shows. An
// image may also be laid out as the loader takes it, with its checksum.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pe/pe_checksum.h"
#include "stub/payload/payload_record.h"
#include "stubtool/inspect/inspect_pe.h"

namespace inspecttest {

using Bytes = std::vector<uint8_t>;
using pe::PeKind;
using pe::ResourceKey;

constexpr size_t kPeOffset = 0x80;
constexpr size_t kSectionFileOffset = 0x400;
constexpr uint32_t kSectionRva = 0x3000;
// Where a loader layout puts the section: the first page behind the headers.
constexpr uint32_t kLoaderSectionRva = 0x1000;
constexpr uint32_t kLoaderSectionAlignment = 0x1000;
constexpr uint32_t kLoaderFileAlignment = 0x200;
// Fields of the optional header, at the same offsets in PE32 and PE32+.
constexpr size_t kSectionAlignmentField = 32;
constexpr size_t kFileAlignmentField = 36;
constexpr size_t kSizeOfImageField = 56;
constexpr size_t kSizeOfHeadersField = 60;
constexpr size_t kCheckSumField = 64;

inline constexpr auto Id = &pe::ResourceKey::Number;

inline constexpr auto Named = &pe::ResourceKey::Name;

struct Item {
    ResourceKey type;
    ResourceKey name;
    Bytes data;
    ResourceKey language = Id(0);
};

inline void PutLe(Bytes& image, size_t at, uint64_t value, size_t width) {
    if (image.size() < at + width) {
        image.resize(at + width, 0);
    }
    for (size_t i = 0; i < width; ++i) {
        image[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline void PutBytes(Bytes& image, size_t at, const Bytes& bytes) {
    if (image.size() < at + bytes.size()) {
        image.resize(at + bytes.size(), 0);
    }
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

inline uint32_t GetLe32(const Bytes& image, size_t at) {
    return image[at] | (image[at + 1] << 8) | (image[at + 2] << 16) |
           (static_cast<uint32_t>(image[at + 3]) << 24);
}

inline ImageView ViewOf(const Bytes& image) {
    return ImageView{image.data(), image.size()};
}

// File offsets of pieces the hostile tests bend.
struct Layout {
    size_t optionalHeader = 0;
    size_t sectionHeader = 0;
    size_t resourceDirectoryEntry = 0; // data directory entry 2 in the optional header
    size_t root = 0;                   // the resource directory's root
    // The first entry of the root, of the first type's directory of names and of the first
    // name's directory of languages; the first data entry.
    size_t firstTypeEntry = 0;
    size_t firstNameEntry = 0;
    size_t firstLanguageEntry = 0;
    size_t firstDataEntry = 0;
    size_t firstNameString = 0; // the first string name, if any
};

struct ImageBuilder {
    PeKind kind = PeKind::Pe32;
    uint16_t machine = 0x014C;
    uint16_t subsystem = 2;
    std::vector<Item> items;
    // When set, a certificate table that ends the file: one entry holding a DER SEQUENCE
    // of this content length.
    int signatureLength = -1;
    // When set, the image keeps the loader's rules (the section where the headers end in
    // memory, the alignments, SizeOfHeaders and SizeOfImage) and carries its checksum.
    bool loaderLayout = false;

    Bytes Build(Layout* layout = nullptr) const {
        Layout local;
        Layout& at = layout != nullptr ? *layout : local;
        Bytes image;
        PutHeaders(image, at);
        const Bytes section = BuildSection(at);
        PutBytes(image, kSectionFileOffset, section);
        const size_t rawSize = (section.size() + 0x1FF) / 0x200 * 0x200;
        image.resize(kSectionFileOffset + rawSize, 0);
        PutLe(image, at.sectionHeader + 8, section.size(), 4);
        PutLe(image, at.sectionHeader + 16, rawSize, 4);
        PutLe(image, at.resourceDirectoryEntry + 4, section.size(), 4);
        if (signatureLength >= 0) {
            PutSignature(image, at);
        }
        if (loaderLayout) {
            PutLoaderLayout(image, at, section.size());
        }
        return image;
    }

  private:
    bool Plus() const { return kind == PeKind::Pe32Plus; }

    uint32_t SectionRva() const { return loaderLayout ? kLoaderSectionRva : kSectionRva; }

    // The fields the loader checks, then the checksum over all the rest.
    void PutLoaderLayout(Bytes& image, const Layout& at, size_t sectionSize) const {
        const size_t imageSize = (SectionRva() + sectionSize + kLoaderSectionAlignment - 1) /
                                 kLoaderSectionAlignment * kLoaderSectionAlignment;
        PutLe(image, at.optionalHeader + kSectionAlignmentField, kLoaderSectionAlignment, 4);
        PutLe(image, at.optionalHeader + kFileAlignmentField, kLoaderFileAlignment, 4);
        PutLe(image, at.optionalHeader + kSizeOfImageField, imageSize, 4);
        PutLe(image, at.optionalHeader + kSizeOfHeadersField, kSectionFileOffset, 4);
        const size_t checksumAt = at.optionalHeader + kCheckSumField;
        PutLe(image, checksumAt, pe::ComputePeChecksum(image, checksumAt), 4);
    }

    size_t DirectoriesOffset() const { return Plus() ? 112 : 96; }

    void PutHeaders(Bytes& image, Layout& at) const {
        PutBytes(image, 0, {'M', 'Z'});
        PutLe(image, 60, kPeOffset, 4);
        PutBytes(image, kPeOffset, {'P', 'E', 0, 0});
        PutLe(image, kPeOffset + 4, machine, 2);
        PutLe(image, kPeOffset + 6, 1, 2); // one section
        const size_t optionalSize = DirectoriesOffset() + 16 * 8;
        PutLe(image, kPeOffset + 20, optionalSize, 2);
        at.optionalHeader = kPeOffset + 24;
        PutLe(image, at.optionalHeader, Plus() ? 0x20B : 0x10B, 2);
        PutLe(image, at.optionalHeader + 68, subsystem, 2);
        PutLe(image, at.optionalHeader + DirectoriesOffset() - 4, 16, 4);
        at.resourceDirectoryEntry = at.optionalHeader + DirectoriesOffset() + 2 * 8;
        PutLe(image, at.resourceDirectoryEntry, SectionRva(), 4);
        at.sectionHeader = at.optionalHeader + optionalSize;
        PutBytes(image, at.sectionHeader, {'.', 'r', 's', 'r', 'c'});
        PutLe(image, at.sectionHeader + 12, SectionRva(), 4);
        PutLe(image, at.sectionHeader + 20, kSectionFileOffset, 4);
    }

    // Types, then names, then languages, each in the order of first appearance.
    using Tree = std::vector<
        std::pair<ResourceKey, std::vector<std::pair<ResourceKey, std::vector<const Item*>>>>>;

    template <typename List> static auto& Slot(List& list, const ResourceKey& key) {
        for (auto& entry : list) {
            if (entry.first == key) {
                return entry.second;
            }
        }
        list.emplace_back(key, typename List::value_type::second_type());
        return list.back().second;
    }

    Tree MakeTree() const {
        Tree tree;
        for (const Item& item : items) {
            Slot(Slot(tree, item.type), item.name).push_back(&item);
        }
        return tree;
    }

    // Directories first (root, type level, name level), then data entries, the string
    // names and the data, each block in tree order. Offsets count from the root.
    Bytes BuildSection(Layout& at) const {
        const Tree tree = MakeTree();
        size_t nameDirs = 0;
        size_t leaves = 0;
        for (const auto& type : tree) {
            nameDirs += type.second.size();
            for (const auto& name : type.second) {
                leaves += name.second.size();
            }
        }
        const size_t directorySize =
            16 * (1 + tree.size() + nameDirs) + 8 * (tree.size() + nameDirs + leaves);
        size_t nextDirectory = 16 + 8 * tree.size();
        size_t nextDataEntry = directorySize;
        size_t nextString = directorySize + 16 * leaves;
        std::vector<std::pair<size_t, const ResourceKey*>> strings;
        std::vector<std::pair<size_t, const Item*>> dataEntries;
        Bytes section;
        auto putKey = [&](size_t entry, const ResourceKey& key) {
            if (!key.isString) {
                PutLe(section, entry, key.id, 4);
                return;
            }
            strings.emplace_back(nextString, &key);
            PutLe(section, entry, 0x80000000u | nextString, 4);
            nextString += 2 + 2 * key.text.size();
        };
        auto putDirectory = [&](size_t offset, size_t count) {
            PutBytes(section, offset, Bytes(16, 0));
            PutLe(section, offset + 14, count, 2);
        };
        putDirectory(0, tree.size());
        for (size_t t = 0; t < tree.size(); ++t) {
            const size_t typeDir = nextDirectory;
            const auto& names = tree[t].second;
            nextDirectory += 16 + 8 * names.size();
            putKey(16 + 8 * t, tree[t].first);
            PutLe(section, 16 + 8 * t + 4, 0x80000000u | typeDir, 4);
            putDirectory(typeDir, names.size());
            for (size_t n = 0; n < names.size(); ++n) {
                const size_t nameDir = nextDirectory;
                const auto& languages = names[n].second;
                nextDirectory += 16 + 8 * languages.size();
                putKey(typeDir + 16 + 8 * n, names[n].first);
                PutLe(section, typeDir + 16 + 8 * n + 4, 0x80000000u | nameDir, 4);
                putDirectory(nameDir, languages.size());
                for (size_t l = 0; l < languages.size(); ++l) {
                    putKey(nameDir + 16 + 8 * l, languages[l]->language);
                    PutLe(section, nameDir + 16 + 8 * l + 4, nextDataEntry, 4);
                    dataEntries.emplace_back(nextDataEntry, languages[l]);
                    nextDataEntry += 16;
                }
                if (t == 0 && n == 0) {
                    at.firstNameEntry = kSectionFileOffset + typeDir + 16;
                    at.firstLanguageEntry = kSectionFileOffset + nameDir + 16;
                }
            }
        }
        at.root = kSectionFileOffset;
        at.firstTypeEntry = kSectionFileOffset + 16;
        at.firstDataEntry = kSectionFileOffset + directorySize;
        for (const auto& [offset, key] : strings) {
            PutLe(section, offset, key->text.size(), 2);
            for (size_t i = 0; i < key->text.size(); ++i) {
                PutLe(section, offset + 2 + 2 * i, key->text[i], 2);
            }
        }
        at.firstNameString = strings.empty() ? 0 : kSectionFileOffset + strings[0].first;
        size_t nextData = (nextString + 3) / 4 * 4;
        for (const auto& [entry, item] : dataEntries) {
            PutLe(section, entry, SectionRva() + nextData, 4);
            PutLe(section, entry + 4, item->data.size(), 4);
            PutBytes(section, nextData, item->data);
            nextData = (nextData + item->data.size() + 3) / 4 * 4;
        }
        section.resize(std::max(section.size(), nextData), 0);
        return section;
    }

    void PutSignature(Bytes& image, const Layout& at) const {
        const size_t entry = image.size();
        const size_t entryLength = (12 + static_cast<size_t>(signatureLength) + 7) / 8 * 8;
        PutLe(image, entry, entryLength, 4);
        PutLe(image, entry + 4, 0x0200, 2); // wRevision
        PutLe(image, entry + 6, 2, 2);      // PKCS signed data
        PutBytes(image, entry + 8,
                 {0x30, 0x82, static_cast<uint8_t>(signatureLength >> 8),
                  static_cast<uint8_t>(signatureLength)});
        image.resize(entry + entryLength, 0xA5);
        const size_t directory = at.optionalHeader + DirectoriesOffset() + 4 * 8;
        PutLe(image, directory, entry, 4);
        PutLe(image, directory + 4, entryLength, 4);
    }
};

// --- Contents -----------------------------------------------------------------------

// An RT_STRING block: 16 strings, each a 16-bit length and its UTF-16 units.
inline Bytes StringBlockBytes(const std::map<int, std::u16string>& strings) {
    Bytes block;
    for (int i = 0; i < 16; ++i) {
        const auto found = strings.find(i);
        const std::u16string text = found != strings.end() ? found->second : u"";
        PutLe(block, block.size(), text.size(), 2);
        for (char16_t unit : text) {
            PutLe(block, block.size(), unit, 2);
        }
    }
    return block;
}

// An icon image in DIB form: 40-byte header, palette, colour rows and mask rows, zeroed.
inline Bytes DibBytes(uint32_t pixels, uint16_t bits, uint32_t paletteColours = 0) {
    const uint32_t colourRow = (pixels * bits + 31) / 32 * 4;
    const uint32_t maskRow = (pixels + 31) / 32 * 4;
    const uint32_t palette = bits <= 8 ? (paletteColours != 0 ? paletteColours : 1u << bits) : 0;
    Bytes dib;
    PutLe(dib, 0, 40, 4);
    PutLe(dib, 4, pixels, 4);
    PutLe(dib, 8, 2 * pixels, 4);
    PutLe(dib, 12, 1, 2);
    PutLe(dib, 14, bits, 2);
    PutLe(dib, 32, paletteColours, 4);
    dib.resize(40 + 4 * palette + (colourRow + maskRow) * pixels, 0);
    return dib;
}

struct GroupEntry {
    uint8_t pixels;
    uint16_t bits;
    uint32_t bytes;
    uint16_t iconId;
};

inline Bytes IconGroupBytes(const std::vector<GroupEntry>& entries) {
    Bytes group;
    PutLe(group, 0, 0, 2);
    PutLe(group, 2, 1, 2);
    PutLe(group, 4, entries.size(), 2);
    for (const GroupEntry& entry : entries) {
        const size_t at = group.size();
        group.push_back(entry.pixels);
        group.push_back(entry.pixels);
        PutLe(group, at + 2, 0, 2);
        PutLe(group, at + 4, 1, 2);
        PutLe(group, at + 6, entry.bits, 2);
        PutLe(group, at + 8, entry.bytes, 4);
        PutLe(group, at + 12, entry.iconId, 2);
    }
    return group;
}

inline Bytes RecordBytes(std::string_view name, std::string_view data) {
    Bytes record = {'o', 'P', 'L', 'D'};
    PutLe(record, 4, 1, 4);
    PutLe(record, 8, 0, 2);
    PutLe(record, kFileTimeOffset, 0x01D9000000000000, 8);
    PutLe(record, kDataSizeOffset, data.size(), 4);
    PutLe(record, kNameLengthOffset, name.size(), 2);
    record.insert(record.end(), name.begin(), name.end());
    record.insert(record.end(), data.begin(), data.end());
    return record;
}

// The failure report's strings 7330 and 7331.
const std::u16string kCaption = u"Ostrel \u66F4\u65B0\u5668";
const std::u16string kMessage =
    u"\u5B89\u88C5\u65E0\u6CD5\u7EE7\u7EED\u8FDB\u884C\uFF08\u9519\u8BEF\u7801 = "
    u"0x%1!x!\uFF09\u3002\u60A8\u53EF\u4EE5\u8FD4\u56DE\u7F51\u7AD9\u5E76\u91CD\u65B0"
    u"\u5C1D\u8BD5\u3002";

// The stub's manifest, with CR LF line ends.
inline std::string StubManifestText() {
    const char* const lines[] = {
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)",
        R"(<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">)",
        R"(  <dependency>)",
        R"(    <dependentAssembly>)",
        R"(      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" )"
        R"(version="6.0.0.0" processorArchitecture="*" publicKeyToken="6595b64144ccf1df" )"
        R"(language="*"/>)",
        R"(    </dependentAssembly>)",
        R"(  </dependency>)",
        R"(  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v2">)",
        R"(    <security>)",
        R"(      <requestedPrivileges>)",
        R"(        <requestedExecutionLevel level="asInvoker"/>)",
        R"(      </requestedPrivileges>)",
        R"(    </security>)",
        R"(  </trustInfo>)",
        R"(</assembly>)",
    };
    std::string text;
    for (const char* line : lines) {
        text += std::string(line) + "\r\n";
    }
    return text;
}

// A stub in miniature that keeps every rule: the report's two strings, a manifest, the
// six icon images and their group, and three payload records among them the setup and
// the updater program.
inline std::vector<Item> GoodStubItems() {
    const std::string manifest = StubManifestText();
    std::vector<Item> items;
    items.push_back({Id(6), Id(459), StringBlockBytes({{2, kCaption}, {3, kMessage}})});
    items.push_back({Id(24), Id(1), Bytes(manifest.begin(), manifest.end())});
    const struct {
        uint8_t pixels;
        uint16_t bits;
    } icons[] = {{48, 8}, {32, 8}, {16, 8}, {48, 32}, {32, 32}, {16, 32}};
    std::vector<GroupEntry> group;
    for (uint16_t i = 0; i < 6; ++i) {
        Bytes dib = DibBytes(icons[i].pixels, icons[i].bits);
        group.push_back({icons[i].pixels, icons[i].bits, static_cast<uint32_t>(dib.size()),
                         static_cast<uint16_t>(i + 1)});
        items.push_back({Id(3), Id(static_cast<uint16_t>(i + 1)), std::move(dib)});
    }
    items.push_back({Id(14), Id(25491), IconGroupBytes(group)});
    items.push_back({Id(10), Id(1000), RecordBytes("readme.txt", "A sample.")});
    items.push_back({Id(10), Id(1001), RecordBytes("OstrelUpdater.exe", "MZ updater")});
    items.push_back({Id(10), Id(1002), RecordBytes("OstrelUpdaterSetup.exe", "MZ setup")});
    return items;
}

} // namespace inspecttest
