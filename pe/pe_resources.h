#pragma once
// The resource tree of a PE file: read from a hostile file without trusting it, and written
// as a complete resource section from a list of entries.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pe/outcome.h"
#include "pe/pe_headers.h"
#include "stub/common/image_view.h"

namespace pe {

// Resource types a stub carries.
constexpr uint16_t kRtIcon = 3;
constexpr uint16_t kRtString = 6;
constexpr uint16_t kRtRcdata = 10;
constexpr uint16_t kRtGroupIcon = 14;
constexpr uint16_t kRtManifest = 24;

// A resource type, name or language: a number, or a string (UTF-16 as stored).
struct ResourceKey {
    bool isString = false;
    uint16_t id = 0;
    std::u16string text;

    static ResourceKey Number(uint16_t number) {
        ResourceKey key;
        key.id = number;
        return key;
    }
    static ResourceKey Name(std::u16string name) {
        ResourceKey key;
        key.isString = true;
        key.text = std::move(name);
        return key;
    }

    bool Is(uint16_t number) const { return !isString && id == number; }
    bool operator==(const ResourceKey& other) const {
        return isString == other.isString && id == other.id && text == other.text;
    }
};

struct Resource {
    ResourceKey type;
    ResourceKey name;
    ResourceKey language;
    // The resource's bytes within the file; null when they do not lie in it.
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

// The most resource directory entries read from one file; far above any real stub.
constexpr uint32_t kMaxResourceEntries = 1u << 16;
// The most characters of names read from one file, all entries' names together.
constexpr uint32_t kMaxResourceNameUnits = 1u << 20;

// What could not be read. `path` holds the keys reached so far, `depth` how many of them
// count (0: the root, 1: the type, 2: the name, 3: the language).
struct ResourceProblem {
    enum Kind {
        RootOutsideFile,       // `rva`: the directory's RVA
        TooManyEntries,        // more than kMaxResourceEntries
        NamesTooLong,          // more than kMaxResourceNameUnits characters of names
        DirectoryReachedTwice, // `offset`: a loop or a shared directory
        DirectoryOutsideFile,  //
        EntriesOutsideFile,    // the directory's entries
        NameOutsideFile,       // an entry's name string
        DataWhereDirectoryBelongs,
        DirectoryWhereDataBelongs,
        DataEntryOutsideFile,
        DataOutsideFile, // `size` bytes at `rva`
    };
    Kind kind = RootOutsideFile;
    Resource path;
    int depth = 0;
    uint32_t offset = 0;
    uint32_t rva = 0;
    uint32_t size = 0;
};

struct ResourceTree {
    // In directory order: by type, then name, then language, as the file lists them.
    std::vector<Resource> resources;
    std::vector<ResourceProblem> problems;
};

// Walks the three levels (type, name, language) of the resource directory that data
// directory 2 gives. Each directory is read at most once, and at most kMaxResourceEntries
// entries and kMaxResourceNameUnits characters of names are read, so a damaged file gives
// problems, not a crash or a long wait.
ResourceTree ReadResourceTree(ImageView file, const PeHeaders& headers);

// One resource to write.
struct ResourceEntry {
    ResourceKey type;
    ResourceKey name;
    ResourceKey language;
    std::vector<uint8_t> data;
};

// A complete resource section for a section at `sectionRva`: all directory tables and
// entries (named ones first in the loader's order, then numbered ones ascending, at each
// level), then the name strings, then the data entries (OffsetToData as an image RVA), then
// the data, tables on 4-byte and data on 8-byte boundaries, time stamps 0. Refuses, with the
// reason, two entries the loader would take for one (the same keys, names compared without
// regard to case), a name longer than 65535 characters, or a section that would not fit in
// the 32-bit address space at `sectionRva`.
Status BuildResourceSection(const std::vector<ResourceEntry>& entries, uint32_t sectionRva,
                            std::vector<uint8_t>& section);

// One resource whose place is planned while its data stays with the caller.
struct ResourceSlot {
    ResourceKey type;
    ResourceKey name;
    ResourceKey language;
    uint64_t size = 0;
};

// The plan of a resource section laid out as BuildResourceSection lays it out. `head` is the
// section's first bytes (tables, entries, name strings, data entries); the data of slot i
// goes at dataOffsets[i] from the section's start, with zeros between.
struct ResourceLayout {
    std::vector<uint8_t> head;
    std::vector<uint32_t> dataOffsets;
    uint32_t size = 0; // of the whole section
};

// The same refusals as BuildResourceSection, and a size of more than 32 bits for one slot.
Status PlanResourceSection(const std::vector<ResourceSlot>& slots, uint32_t sectionRva,
                           ResourceLayout& layout);

} // namespace pe
