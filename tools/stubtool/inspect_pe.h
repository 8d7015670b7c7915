#pragma once
// Reads a PE32 or PE32+ file held in memory without loading it: the headers the inspector
// reports and every resource of the resource directory. The file may be hostile: every
// offset is checked against the bytes given, each resource directory is read at most once
// and the number of entries read is bounded, so a damaged file gives problems, not a crash.
#include <cstdint>
#include <string>
#include <vector>

#include "tag/tag_parser.h"

enum class PeKind { Pe32, Pe32Plus };

// The resource types a stub carries.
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

// The certificate table as data directory entry 4 gives it: a file offset and a size,
// both 0 in an unsigned file.
struct CertificateTable {
    uint32_t offset = 0;
    uint32_t size = 0;
};

struct PeImage {
    PeKind kind = PeKind::Pe32;
    uint16_t machine = 0;
    uint16_t subsystem = 0;
    CertificateTable certificates;
    // In directory order: by type, then name, then language, as the file lists them.
    std::vector<Resource> resources;
    // What could not be read, one sentence each: a resource directory outside the file or
    // reached twice, an entry of the wrong kind, too many entries, data outside the file.
    std::vector<std::string> problems;
};

// The most resource directory entries read from one file; far above any real stub.
constexpr uint32_t kMaxResourceEntries = 1u << 16;

// False, with the reason in `error`, when the bytes are not a PE32 or PE32+ image: no "MZ"
// or PE signature, an unknown optional header, or headers that do not lie within the file.
bool ReadPeImage(ImageView file, PeImage& image, std::string& error);

// "RT_RCDATA" for a type number that Windows defines, else null.
const char* KnownTypeName(uint16_t id);

// "RT_RCDATA" for a known type number, "type 77" or 'type "NAME"' otherwise.
std::string DescribeType(const ResourceKey& type);

// The number, or the quoted name.
std::string DescribeKey(const ResourceKey& key);

// "RT_RCDATA 1000", "RT_STRING 459 language 1033": how messages name one resource.
std::string DescribeResource(const Resource& resource, bool withLanguage = false);
