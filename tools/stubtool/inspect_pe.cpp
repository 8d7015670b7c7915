/*
 * Reads the headers, section table and resource directory of a PE image from bytes in memory,
 * checking each range against the file before reading it. ReadPeImage runs the header steps in a
 * fixed order, since each relies on offsets and checks of the one before, and a failure there ends
 * the reading. The section table then serves to turn addresses into file offsets for
 * ResourceWalker, which descends the resource tree and collects its leaves. Faults within that
 * tree become sentences in image.problems and the walk goes on. Resources point into the caller's
 * bytes and copy none of them.
 */
#include "tools/stubtool/inspect_pe.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "tools/stubtool/inspect_text.h"

namespace {

constexpr uint64_t kPeOffsetPosition = 60; // e_lfanew
// Counted from the PE signature.
constexpr uint64_t kMachineOffset = 4;
constexpr uint64_t kSectionCountOffset = 6;
constexpr uint64_t kOptionalHeaderSizeOffset = 20;
constexpr uint64_t kOptionalHeaderOffset = 24;
// Counted from the optional header.
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint64_t kSubsystemOffset = 68; // the same in both layouts
// PE32+ widens four stack and heap sizes from 4 to 8 bytes each, which moves the count 16 bytes
// further. The subsystem lies before them and stays put.
constexpr uint64_t kDirectoryCountOffsetPe32 = 92;
constexpr uint64_t kDirectoryCountOffsetPe32Plus = 108;
constexpr uint64_t kDirectoryEntrySize = 8;
constexpr uint32_t kResourceDirectoryIndex = 2;
constexpr uint32_t kCertificateDirectoryIndex = 4;
constexpr uint64_t kSectionHeaderSize = 40;

// The resource directory: a 16-byte directory header (the counts of named and numbered
// entries at 12 and 14), then 8-byte entries; each leaf is a 16-byte data entry.
constexpr uint64_t kDirectoryHeaderSize = 16;
constexpr uint64_t kNamedCountOffset = 12;
constexpr uint64_t kEntrySize = 8;
constexpr uint64_t kDataEntrySize = 16;
// In an entry's first field this bit marks a name stored as a string, in its second a subdirectory
// instead of data. The other 31 bits are then the offset.
constexpr uint32_t kHighBit = 0x80000000;

struct Section {
    uint32_t virtualAddress = 0;
    uint32_t virtualSize = 0;
    uint32_t rawSize = 0;
    uint32_t rawOffset = 0;
};

// Offsets are 64-bit so that no sum of 32-bit fields can wrap around.
bool Holds(ImageView view, uint64_t offset, uint64_t length) {
    // The second test subtracts instead of adding, and the first keeps that from going below zero.
    // In a file of 100 bytes, 8 bytes at offset 96 fail because only 4 are left.
    return offset <= view.size && length <= view.size - offset;
}

uint16_t ReadLe16(const uint8_t* p) {
    // Built from single bytes, so neither the alignment of `p` nor the byte order of the host
    // matters.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(ReadLe16(p)) | (static_cast<uint32_t>(ReadLe16(p + 2)) << 16);
}

// Where `rva` lies in the file and how many of the section's bytes follow it there.
bool LocateRva(ImageView file, const std::vector<Section>& sections, uint32_t rva, uint64_t& offset,
               uint64_t& available) {
    for (const Section& section : sections) {
        // A section with a virtual size of 0 is taken to span its raw size; otherwise no address
        // would fall inside it.
        const uint32_t span = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
        // Compares distances from the section's start, because the sum of start and span could
        // wrap around in 32 bits.
        if (rva < section.virtualAddress || rva - section.virtualAddress >= span) {
            continue;
        }
        const uint64_t within = rva - section.virtualAddress;
        offset = section.rawOffset + within;
        // A section may be larger in memory than in the file; an address in that tail has no bytes
        // to read. The first section that spans the address decides, and later ones are not tried.
        if (within >= section.rawSize || offset >= file.size) {
            return false;
        }
        // Both the section's raw data and the file can end first. For a section at 0x1000 with
        // 0x200 raw bytes at offset 0x400 in a file of 0x500 bytes, address 0x1080 maps to 0x480;
        // the section has 0x180 bytes left but the file only 0x80, so 0x80 are available.
        available = std::min<uint64_t>(section.rawSize - within, file.size - offset);
        return true;
    }
    return false;
}

// Succeeds only if all `length` bytes lie in one section's raw data. `offset` may have been
// written on failure too, so use it only after true.
bool MapRva(ImageView file, const std::vector<Section>& sections, uint32_t rva, uint32_t length,
            uint64_t& offset) {
    uint64_t available = 0;
    return LocateRva(file, sections, rva, offset, available) && length <= available;
}

// Filled step by step: FindPeSignature sets peOffset and ReadOptionalHeader the rest. All offsets
// count from the start of the file.
struct Headers {
    uint64_t peOffset = 0;
    uint64_t optionalHeader = 0;
    uint16_t optionalHeaderSize = 0;
    uint32_t directoryCount = 0;
    uint64_t directories = 0;
};

bool FindPeSignature(ImageView file, Headers& headers, std::string& error) {
    if (!Holds(file, 0, kPeOffsetPosition + 4) || file.data[0] != 'M' || file.data[1] != 'Z') {
        error = "no MZ header";
        return false;
    }
    headers.peOffset = ReadLe32(file.data + kPeOffsetPosition);
    const uint8_t* pe = file.data + headers.peOffset;
    // The range reaches 2 bytes into the optional header, so that ReadOptionalHeader can read the
    // magic before it knows that header's size. The test must come first, as it guards the bytes
    // compared after it.
    if (!Holds(file, headers.peOffset, kOptionalHeaderOffset + 2) || pe[0] != 'P' || pe[1] != 'E' ||
        pe[2] != 0 || pe[3] != 0) {
        error = "no PE signature at the offset the MZ header gives";
        return false;
    }
    return true;
}

bool ReadOptionalHeader(ImageView file, Headers& headers, PeImage& image, std::string& error) {
    const uint8_t* pe = file.data + headers.peOffset;
    headers.optionalHeader = headers.peOffset + kOptionalHeaderOffset;
    headers.optionalHeaderSize = ReadLe16(pe + kOptionalHeaderSizeOffset);
    const uint16_t magic = ReadLe16(file.data + headers.optionalHeader);
    if (magic != kPe32Magic && magic != kPe32PlusMagic) {
        error = "the optional header is neither PE32 nor PE32+ (magic " + Hex(magic, 4) + ")";
        return false;
    }
    image.kind = magic == kPe32PlusMagic ? PeKind::Pe32Plus : PeKind::Pe32;
    const uint64_t countOffset =
        image.kind == PeKind::Pe32Plus ? kDirectoryCountOffsetPe32Plus : kDirectoryCountOffsetPe32;
    const uint64_t fixedSize = countOffset + 4;
    // The declared size must cover everything up to and including the directory count: 96 bytes
    // for PE32, 112 for PE32+. That also covers the subsystem field, so the reads below need no
    // checks of their own.
    if (headers.optionalHeaderSize < fixedSize ||
        !Holds(file, headers.optionalHeader, headers.optionalHeaderSize)) {
        error = "the optional header does not lie within the file";
        return false;
    }
    const uint8_t* optional = file.data + headers.optionalHeader;
    image.machine = ReadLe16(pe + kMachineOffset);
    image.subsystem = ReadLe16(optional + kSubsystemOffset);
    // Only the directories that both the count and the header's size admit exist.
    const uint64_t room = (headers.optionalHeaderSize - fixedSize) / kDirectoryEntrySize;
    // A PE32+ header of 240 bytes has room for (240 - 112) / 8 = 16 directories, so a count of
    // 1000 is cut to 16. ReadDirectory relies on this limit and does not check the range again.
    headers.directoryCount =
        static_cast<uint32_t>(std::min<uint64_t>(ReadLe32(optional + countOffset), room));
    headers.directories = headers.optionalHeader + fixedSize;
    return true;
}

bool ReadSections(ImageView file, const Headers& headers, std::vector<Section>& sections,
                  std::string& error) {
    const uint16_t count = ReadLe16(file.data + headers.peOffset + kSectionCountOffset);
    // The table starts where the declared size of the optional header ends, however many
    // directories were counted.
    const uint64_t table = headers.optionalHeader + headers.optionalHeaderSize;
    if (!Holds(file, table, count * kSectionHeaderSize)) {
        error = "the section table does not lie within the file";
        return false;
    }
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* header = file.data + table + i * kSectionHeaderSize;
        Section section;
        // The first 8 bytes of a section header hold its name, which is not needed here.
        section.virtualSize = ReadLe32(header + 8);
        section.virtualAddress = ReadLe32(header + 12);
        section.rawSize = ReadLe32(header + 16);
        section.rawOffset = ReadLe32(header + 20);
        sections.push_back(section);
    }
    return true;
}

// The address (or file offset) and size of one data directory entry; 0 and 0 when the
// header has no such entry.
std::pair<uint32_t, uint32_t> ReadDirectory(ImageView file, const Headers& headers,
                                            uint32_t index) {
    if (index >= headers.directoryCount) {
        return {0, 0};
    }
    const uint8_t* entry = file.data + headers.directories + index * kDirectoryEntrySize;
    return {ReadLe32(entry), ReadLe32(entry + 4)};
}

// Walks the three levels (type, name, language) of the resource directory. Offsets in the
// directory count from its root; the root's section bounds everything it refers to.
class ResourceWalker {
  public:
    // Keeps references to the section list and the image, so both must outlive the walker.
    ResourceWalker(ImageView file, const std::vector<Section>& sections, PeImage& image)
        : file_(file), sections_(sections), image_(image) {}

    // Meant for one call per walker: the visited offsets and the entry budget are not reset. The
    // area runs from the root to the end of its section's bytes in the file; the size given in the
    // data directory plays no part.
    void Walk(uint32_t rootRva) {
        if (!LocateRva(file_, sections_, rootRva, areaStart_, areaSize_)) {
            Problem("the resource directory at RVA " + Hex(rootRva) + " lies outside the file");
            return;
        }
        // One path is shared by the whole walk. Each level overwrites its own key, and a leaf
        // takes a copy.
        Resource path;
        ReadDirectory(0, 0, path);
    }

  private:
    static constexpr int kLanguageLevel = 2;

    bool InArea(uint64_t offset, uint64_t length) const {
        return offset <= areaSize_ && length <= areaSize_ - offset;
    }

    // Does no check itself; call InArea for the range first.
    const uint8_t* At(uint64_t offset) const { return file_.data + areaStart_ + offset; }

    void Problem(std::string sentence) { image_.problems.push_back(std::move(sentence)); }

    // The part of the directory that `path` has reached after `depth` levels.
    static std::string Where(const Resource& path, int depth) {
        switch (depth) {
        case 0:
            return "the resource directory";
        case 1:
            return "resource type " + DescribeType(path.type);
        case 2:
            return DescribeResource(path);
        default:
            return DescribeResource(path, true);
        }
    }

    // The budget is shared by all directories of the walk, which bounds the work on a file with
    // huge entry counts. The flag keeps the sentence to one, although each directory still open
    // asks again on the way back up.
    bool TakeEntry() {
        if (entriesLeft_ > 0) {
            --entriesLeft_;
            return true;
        }
        if (!exhausted_) {
            exhausted_ = true;
            Problem("the resource directory lists more than " +
                    std::to_string(kMaxResourceEntries) + " entries; the rest is not read");
        }
        return false;
    }

    void ReadDirectory(uint32_t offset, int level, Resource& path) {
        // The offset is recorded before the directory is read, so one that leads back to itself or
        // a parent is caught on the second visit and the recursion ends.
        if (!visited_.insert(offset).second) {
            Problem(Where(path, level) + ": its directory at offset " + Hex(offset) +
                    " is reached a second time (a loop or a shared directory)");
            return;
        }
        if (!InArea(offset, kDirectoryHeaderSize)) {
            Problem(Where(path, level) + ": its directory lies outside the file");
            return;
        }
        // Named and numbered entries follow each other in one array, so the two 16-bit counts are
        // added and read in a single loop. Their sum is at most 131070.
        const uint32_t count =
            ReadLe16(At(offset + kNamedCountOffset)) + ReadLe16(At(offset + kNamedCountOffset + 2));
        if (!InArea(offset + kDirectoryHeaderSize, count * kEntrySize)) {
            Problem(Where(path, level) + ": its directory's entries lie outside the file");
            return;
        }
        // The count is tested first, so entries are charged only when they exist, and a tree with
        // exactly the permitted number causes no problem sentence.
        for (uint32_t i = 0; i < count && TakeEntry(); ++i) {
            ReadEntry(offset + kDirectoryHeaderSize + i * kEntrySize, level, path);
        }
    }

    void ReadEntry(uint64_t at, int level, Resource& path) {
        ResourceKey& key = level == 0 ? path.type : level == 1 ? path.name : path.language;
        // On failure the sentence names only the levels above, because this level's key was not
        // read.
        if (!ReadKey(ReadLe32(At(at)), key)) {
            Problem(Where(path, level) + ": an entry's name lies outside the file");
            return;
        }
        const uint32_t target = ReadLe32(At(at + 4));
        const bool isDirectory = (target & kHighBit) != 0;
        const uint32_t offset = target & ~kHighBit;
        // From here on the key is known, so the sentences describe level + 1. A wrong kind of
        // target skips this entry alone; its siblings are still read.
        if (level < kLanguageLevel && !isDirectory) {
            Problem(Where(path, level + 1) + ": data stands where a directory belongs");
        } else if (level < kLanguageLevel) {
            ReadDirectory(offset, level + 1, path);
        } else if (isDirectory) {
            Problem(Where(path, level + 1) + ": a directory stands where data belongs");
        } else {
            ReadDataEntry(offset, path);
        }
    }

    bool ReadKey(uint32_t field, ResourceKey& key) {
        // The key still holds the previous sibling's value; without the reset a string name would
        // be appended to the old one.
        key = ResourceKey();
        if ((field & kHighBit) == 0) {
            key.id = static_cast<uint16_t>(field);
            return true;
        }
        const uint32_t offset = field & ~kHighBit;
        if (!InArea(offset, 2)) {
            return false;
        }
        // The string is a 16-bit count followed by that many UTF-16 units, with no terminator: a
        // count of 5 needs 10 bytes after the count.
        const uint16_t length = ReadLe16(At(offset));
        if (!InArea(offset + 2, length * uint64_t{2})) {
            return false;
        }
        key.isString = true;
        for (uint16_t i = 0; i < length; ++i) {
            key.text.push_back(static_cast<char16_t>(ReadLe16(At(offset + 2 + 2 * i))));
        }
        return true;
    }

    void ReadDataEntry(uint32_t offset, const Resource& path) {
        if (!InArea(offset, kDataEntrySize)) {
            Problem(Where(path, 3) + ": its data entry lies outside the file");
            return;
        }
        Resource resource = path;
        // Unlike the other offsets in the directory, this is an address in the image, so it is
        // mapped through all sections and may lie outside the root's area.
        const uint32_t rva = ReadLe32(At(offset));
        resource.size = ReadLe32(At(offset + 4));
        uint64_t fileOffset = 0;
        if (resource.size == 0) {
            resource.data = file_.data; // nothing to read, so nothing can lie outside
        } else if (MapRva(file_, sections_, rva, resource.size, fileOffset)) {
            resource.data = file_.data + fileOffset;
        } else {
            Problem(Where(path, 3) + ": its " + std::to_string(resource.size) + " bytes at RVA " +
                    Hex(rva) + " do not lie within the file");
        }
        // The resource is listed even when its bytes could not be located, so its type, name,
        // language and size still reach the callers, which must test `data` before reading.
        image_.resources.push_back(std::move(resource));
    }

    ImageView file_;
    const std::vector<Section>& sections_;
    PeImage& image_;
    uint64_t areaStart_ = 0;
    uint64_t areaSize_ = 0;
    std::set<uint32_t> visited_;
    uint32_t entriesLeft_ = kMaxResourceEntries;
    bool exhausted_ = false;
};

} // namespace

bool ReadPeImage(ImageView file, PeImage& image, std::string& error) {
    // Clears whatever the caller's image held. After a failure it may be partly filled and should
    // not be used.
    image = PeImage();
    Headers headers;
    std::vector<Section> sections;
    if (file.data == nullptr) {
        error = "no bytes";
        return false;
    }
    if (!FindPeSignature(file, headers, error) ||
        !ReadOptionalHeader(file, headers, image, error) ||
        !ReadSections(file, headers, sections, error)) {
        return false;
    }
    // The certificate entry holds a file offset, not an address, so it is stored as read, without
    // mapping or a range check.
    const auto certificates = ReadDirectory(file, headers, kCertificateDirectoryIndex);
    image.certificates = CertificateTable{certificates.first, certificates.second};
    const uint32_t resourceRva = ReadDirectory(file, headers, kResourceDirectoryIndex).first;
    // An image without a resource directory is valid and gives an empty list.
    if (resourceRva != 0) {
        ResourceWalker(file, sections, image).Walk(resourceRva);
    }
    return true;
}

const char* KnownTypeName(uint16_t id) {
    // The position in the table is the type's number, so the gaps must stay as null: RT_MANIFEST
    // is found at 24 only because of them.
    static const char* const kNames[] = {
        nullptr,     "RT_CURSOR",       "RT_BITMAP",       "RT_ICON", "RT_MENU",
        "RT_DIALOG", "RT_STRING",       "RT_FONTDIR",      "RT_FONT", "RT_ACCELERATOR",
        "RT_RCDATA", "RT_MESSAGETABLE", "RT_GROUP_CURSOR", nullptr,   "RT_GROUP_ICON",
        nullptr,     "RT_VERSION",      "RT_DLGINCLUDE",   nullptr,   "RT_PLUGPLAY",
        "RT_VXD",    "RT_ANICURSOR",    "RT_ANIICON",      "RT_HTML", "RT_MANIFEST",
    };
    return id < std::size(kNames) ? kNames[id] : nullptr;
}

// Gives RT_ICON for 3, type 99 for a number without a name, and the word type with the quoted name
// for a string.
std::string DescribeType(const ResourceKey& type) {
    if (type.isString) {
        return "type " + DescribeKey(type);
    }
    const char* name = KnownTypeName(type.id);
    return name != nullptr ? name : "type " + std::to_string(type.id);
}

std::string DescribeKey(const ResourceKey& key) {
    if (key.isString) {
        return "\"" + ShownText(std::u16string_view(key.text)) + "\"";
    }
    return std::to_string(key.id);
}

// For icon 3 in the neutral language this gives "RT_ICON 3", or "RT_ICON 3 language 0" when the
// language is asked for.
std::string DescribeResource(const Resource& resource, bool withLanguage) {
    std::string text = DescribeType(resource.type) + " " + DescribeKey(resource.name);
    if (withLanguage) {
        text += " language " + DescribeKey(resource.language);
    }
    return text;
}
