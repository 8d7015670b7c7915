#pragma once
// One parse of a PE32 or PE32+ file's headers: the DOS header's pointer to the PE signature,
// the file header, the optional header in either form, the data directories and the section
// table. Each value comes with its file offset, so a writer can patch it where it stands.
// The file may be hostile: nothing is read outside the bytes given.
#include <cstdint>
#include <string>
#include <vector>

#include "pe/outcome.h"
#include "pe/pe_bytes.h"
#include "stub/common/image_view.h"
#include "stub/common/pe_layout.h"

namespace pe {

enum class PeKind { Pe32, Pe32Plus };

// A header field: its value and the file offset of its first byte.
struct Field {
    uint32_t value = 0;
    uint64_t offset = 0;
};

struct Field64 {
    uint64_t value = 0;
    uint64_t offset = 0;
};

struct DataDirectory {
    Field virtualAddress; // a file offset for the certificate table
    Field size;
};

struct SectionHeader {
    uint64_t headerOffset = 0; // file offset of the 40-byte section header
    std::string name;          // up to 8 bytes, as stored, without trailing NULs
    Field virtualSize;
    Field virtualAddress;
    Field sizeOfRawData;
    Field pointerToRawData;
    Field pointerToRelocations;
    Field pointerToLinenumbers;
    Field characteristics;
};

// The data directories by index, and the size of a section header.
using pe_layout::kBaseRelocationDirectory;
using pe_layout::kCertificateDirectory;
using pe_layout::kDebugDirectory;
using pe_layout::kExceptionDirectory;
using pe_layout::kExportDirectory;
using pe_layout::kImportDirectory;
using pe_layout::kMaxDataDirectories;
using pe_layout::kResourceDirectory;
using pe_layout::kSectionHeaderSize;

constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;

// Section characteristics.
constexpr uint32_t kSectionCode = 0x20;
constexpr uint32_t kSectionInitializedData = 0x40;

struct PeHeaders {
    PeKind kind = PeKind::Pe32;
    Field peOffset; // e_lfanew, the PE signature's file offset
    // The file header.
    Field machine;
    Field numberOfSections;
    Field timeDateStamp;
    Field pointerToSymbolTable;
    Field sizeOfOptionalHeader;
    Field characteristics;
    // The optional header; magic's offset is where the optional header starts.
    Field magic;
    Field sizeOfCode;
    Field sizeOfInitializedData;
    Field addressOfEntryPoint;
    Field64 imageBase;
    Field sectionAlignment;
    Field fileAlignment;
    Field sizeOfImage;
    Field sizeOfHeaders;
    Field checkSum;
    Field subsystem;
    Field dllCharacteristics;
    Field numberOfRvaAndSizes;
    // Only those that both NumberOfRvaAndSizes and SizeOfOptionalHeader admit, at most 16.
    std::vector<DataDirectory> directories;
    std::vector<SectionHeader> sections;

    // The entry, or one of zeros at offset 0 when the header has none.
    DataDirectory Directory(uint32_t index) const;

    // Where the section table ends: the least the headers can hold.
    uint64_t SectionTableEnd() const;

    // Where the headers (SizeOfHeaders, or the section table if it reaches further) and every
    // section's raw data end: what lies behind it belongs to no part of the image.
    uint64_t ContentsEnd() const;

    // The memory a section occupies, as the loader maps it: VirtualSize, or SizeOfRawData
    // when VirtualSize is 0, rounded up to the section alignment.
    uint64_t SpanOf(const SectionHeader& section) const;

    // The section whose memory holds `rva`, or null. Sections are searched by address (a
    // binary search over `byAddress`), so a lookup costs log n even for 65,535 sections;
    // where a damaged table lets sections overlap, the one starting last at or below `rva`
    // is taken.
    const SectionHeader* SectionAt(uint32_t rva) const;

    // Indices into `sections`, by VirtualAddress ascending (table order among equals).
    std::vector<uint32_t> byAddress;
};

// NotPeImage, with the reason, when the bytes are not a PE32 or PE32+ image: no "MZ" or PE
// signature, an unknown optional header, or headers and a section table that do not lie
// within the file.
Status ReadPeHeaders(ImageView file, PeHeaders& headers);

// The headers and the section table are read from this much of a file's start: room for
// the largest section table behind any DOS stub a linker writes.
constexpr uint64_t kHeaderWindow = 4u << 20;

// ReadPeHeaders on a file read where it lies: its first kHeaderWindow bytes (or all of a
// shorter file), which stay in `window`; Unreadable when they cannot be read.
Status ReadPeHeaders(const ByteSource& source, PeHeaders& headers, std::vector<uint8_t>& window);

// The optional header's Magic alone, behind the "MZ" header and the PE signature; false
// when those are not there. The rest of the headers may be damaged.
bool ReadOptionalHeaderMagic(ImageView file, uint16_t& magic);

// Where `rva` lies in the file and how many of its section's bytes follow it there; false
// when the section holding it (PeHeaders::SectionAt) has no raw data in the file there.
bool LocateRva(ImageView file, const PeHeaders& headers, uint32_t rva, uint64_t& offset,
               uint64_t& available);

// LocateRva for `length` bytes that must all lie in the file.
bool MapRva(ImageView file, const PeHeaders& headers, uint32_t rva, uint32_t length,
            uint64_t& offset);

} // namespace pe
