#pragma once
// Where a PE32 or PE32+ file keeps the header fields that the stub's tag reader and the PE
// library read, in bytes. Offsets are 64-bit, so that no sum of them and 32-bit fields wraps
// around. Header-only and without the standard library, so the stub's own build can use it.
#include <cstdint>

namespace pe_layout {

// The DOS header, at the start of the file.
constexpr uint16_t kDosSignature = 0x5A4D; // "MZ"
constexpr uint64_t kPeOffsetPosition = 60; // e_lfanew: where the PE signature lies

// Counted from the PE signature: the signature, the file header, the optional header.
constexpr uint32_t kPeSignature = 0x4550; // "PE\0\0"
constexpr uint64_t kFileHeaderOffset = 4;
constexpr uint64_t kFileHeaderSize = 20;
constexpr uint64_t kOptionalHeaderOffset = kFileHeaderOffset + kFileHeaderSize;

// Counted from the file header.
constexpr uint64_t kMachine = 0;
constexpr uint64_t kNumberOfSections = 2;
constexpr uint64_t kTimeDateStamp = 4;
constexpr uint64_t kPointerToSymbolTable = 8;
constexpr uint64_t kSizeOfOptionalHeader = 16;
constexpr uint64_t kCharacteristics = 18;

// Counted from the optional header; where PE32+ differs, each form has its own. Magic
// starts both forms.
constexpr uint64_t kMagic = 0;
constexpr uint64_t kSizeOfCode = 4;
constexpr uint64_t kSizeOfInitializedData = 8;
constexpr uint64_t kAddressOfEntryPoint = 16;
constexpr uint64_t kImageBasePe32 = 28;
constexpr uint64_t kImageBasePe32Plus = 24; // 8 bytes, where PE32 has BaseOfData and ImageBase
constexpr uint64_t kSectionAlignment = 32;
constexpr uint64_t kFileAlignment = 36;
constexpr uint64_t kSizeOfImage = 56;
constexpr uint64_t kSizeOfHeaders = 60;
constexpr uint64_t kCheckSum = 64;
constexpr uint64_t kSubsystem = 68;
constexpr uint64_t kDllCharacteristics = 70;
// NumberOfRvaAndSizes ends the fixed part; the data directories follow it.
constexpr uint64_t kNumberOfRvaAndSizesPe32 = 92;
constexpr uint64_t kNumberOfRvaAndSizesPe32Plus = 108;
constexpr uint64_t kDataDirectoriesPe32 = kNumberOfRvaAndSizesPe32 + 4;
constexpr uint64_t kDataDirectoriesPe32Plus = kNumberOfRvaAndSizesPe32Plus + 4;

// A data directory entry: an address (a file offset for the certificate table) and a size.
constexpr uint64_t kDataDirectoryEntrySize = 8;

// The data directories by index.
constexpr uint32_t kExportDirectory = 0;
constexpr uint32_t kImportDirectory = 1;
constexpr uint32_t kResourceDirectory = 2;
constexpr uint32_t kExceptionDirectory = 3;
constexpr uint32_t kCertificateDirectory = 4;
constexpr uint32_t kBaseRelocationDirectory = 5;
constexpr uint32_t kDebugDirectory = 6;
constexpr uint32_t kMaxDataDirectories = 16;

// Where directory `index` lies, counted from the PE signature, in the form whose directories
// start at `directories` of the optional header.
constexpr uint64_t DirectoryFromSignature(uint64_t directories, uint32_t index) {
    return kOptionalHeaderOffset + directories + index * kDataDirectoryEntrySize;
}

// A section header of the section table, which follows the optional header; its fields
// counted from its start.
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint64_t kSectionName = 0;
constexpr uint64_t kSectionNameSize = 8;
constexpr uint64_t kVirtualSize = 8;
constexpr uint64_t kVirtualAddress = 12;
constexpr uint64_t kSizeOfRawData = 16;
constexpr uint64_t kPointerToRawData = 20;
constexpr uint64_t kPointerToRelocations = 24;
constexpr uint64_t kPointerToLinenumbers = 28;
constexpr uint64_t kSectionCharacteristics = 36;

// A certificate table entry (WIN_CERTIFICATE): dwLength, wRevision and wCertificateType,
// then the certificate's bytes.
constexpr uint64_t kCertificateEntryHeaderSize = 8;

} // namespace pe_layout
