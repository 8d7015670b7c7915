#include "pe/pe_headers.h"

#include <algorithm>

#include "pe/pe_bytes.h"

namespace pe {

namespace {

constexpr uint64_t kPeOffsetPosition = 60; // e_lfanew
constexpr uint64_t kFileHeaderOffset = 4;  // behind "PE\0\0"
constexpr uint64_t kOptionalHeaderOffset = 24;
// Counted from the optional header: the count of directories ends the fixed part.
constexpr uint64_t kDirectoryCountPe32 = 92;
constexpr uint64_t kDirectoryCountPe32Plus = 108;
constexpr uint64_t kDirectoryEntrySize = 8;
constexpr uint64_t kSectionNameSize = 8;

Field Read32(ImageView file, uint64_t offset) {
    return Field{ReadLe32(file.data + offset), offset};
}

Field Read16(ImageView file, uint64_t offset) {
    return Field{ReadLe16(file.data + offset), offset};
}

std::string HexMagic(uint16_t value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) {
        text.push_back(kDigits[(value >> shift) & 0xF]);
    }
    return text;
}

bool ReadSignature(ImageView file, PeHeaders& headers, std::string& error) {
    if (!Holds(file, 0, kPeOffsetPosition + 4) || file.data[0] != 'M' || file.data[1] != 'Z') {
        error = "no MZ header";
        return false;
    }
    headers.peOffset = Read32(file, kPeOffsetPosition);
    const uint64_t pe = headers.peOffset.value;
    if (!Holds(file, pe, kOptionalHeaderOffset + 2) || file.data[pe] != 'P' ||
        file.data[pe + 1] != 'E' || file.data[pe + 2] != 0 || file.data[pe + 3] != 0) {
        error = "no PE signature at the offset the MZ header gives";
        return false;
    }
    const uint64_t fileHeader = pe + kFileHeaderOffset;
    headers.machine = Read16(file, fileHeader);
    headers.numberOfSections = Read16(file, fileHeader + 2);
    headers.timeDateStamp = Read32(file, fileHeader + 4);
    headers.pointerToSymbolTable = Read32(file, fileHeader + 8);
    headers.sizeOfOptionalHeader = Read16(file, fileHeader + 16);
    headers.characteristics = Read16(file, fileHeader + 18);
    headers.magic = Read16(file, pe + kOptionalHeaderOffset);
    return true;
}

void ReadFixedFields(ImageView file, PeHeaders& headers) {
    const uint64_t optional = headers.magic.offset;
    const bool plus = headers.kind == PeKind::Pe32Plus;
    headers.sizeOfCode = Read32(file, optional + 4);
    headers.sizeOfInitializedData = Read32(file, optional + 8);
    headers.addressOfEntryPoint = Read32(file, optional + 16);
    headers.imageBase = plus ? Field64{ReadLe64(file.data + optional + 24), optional + 24}
                             : Field64{ReadLe32(file.data + optional + 28), optional + 28};
    headers.sectionAlignment = Read32(file, optional + 32);
    headers.fileAlignment = Read32(file, optional + 36);
    headers.sizeOfImage = Read32(file, optional + 56);
    headers.sizeOfHeaders = Read32(file, optional + 60);
    headers.checkSum = Read32(file, optional + 64);
    headers.subsystem = Read16(file, optional + 68);
    headers.dllCharacteristics = Read16(file, optional + 70);
}

bool ReadOptionalHeader(ImageView file, PeHeaders& headers, std::string& error) {
    const uint16_t magic = static_cast<uint16_t>(headers.magic.value);
    if (magic != kPe32Magic && magic != kPe32PlusMagic) {
        error = "the optional header is neither PE32 nor PE32+ (magic " + HexMagic(magic) + ")";
        return false;
    }
    headers.kind = magic == kPe32PlusMagic ? PeKind::Pe32Plus : PeKind::Pe32;
    const uint64_t countOffset =
        headers.kind == PeKind::Pe32Plus ? kDirectoryCountPe32Plus : kDirectoryCountPe32;
    const uint64_t fixedSize = countOffset + 4;
    const uint64_t optional = headers.magic.offset;
    const uint32_t size = headers.sizeOfOptionalHeader.value;
    if (size < fixedSize || !Holds(file, optional, size)) {
        error = "the optional header does not lie within the file";
        return false;
    }
    ReadFixedFields(file, headers);
    headers.numberOfRvaAndSizes = Read32(file, optional + countOffset);
    const uint64_t room = (size - fixedSize) / kDirectoryEntrySize;
    const uint64_t count = std::min<uint64_t>(
        {headers.numberOfRvaAndSizes.value, room, uint64_t{kMaxDataDirectories}});
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t entry = optional + fixedSize + i * kDirectoryEntrySize;
        headers.directories.push_back(DataDirectory{Read32(file, entry), Read32(file, entry + 4)});
    }
    return true;
}

std::string SectionName(ImageView file, uint64_t at) {
    std::string name(reinterpret_cast<const char*>(file.data + at), kSectionNameSize);
    name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
    return name;
}

void IndexByAddress(PeHeaders& headers) {
    headers.byAddress.resize(headers.sections.size());
    for (uint32_t i = 0; i < headers.byAddress.size(); ++i) {
        headers.byAddress[i] = i;
    }
    std::stable_sort(headers.byAddress.begin(), headers.byAddress.end(),
                     [&](uint32_t a, uint32_t b) {
                         return headers.sections[a].virtualAddress.value <
                                headers.sections[b].virtualAddress.value;
                     });
}

bool ReadSectionTable(ImageView file, PeHeaders& headers, std::string& error) {
    const uint32_t count = headers.numberOfSections.value;
    const uint64_t table = headers.magic.offset + headers.sizeOfOptionalHeader.value;
    if (!Holds(file, table, count * kSectionHeaderSize)) {
        error = "the section table does not lie within the file";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = table + i * kSectionHeaderSize;
        SectionHeader section;
        section.headerOffset = at;
        section.name = SectionName(file, at);
        section.virtualSize = Read32(file, at + 8);
        section.virtualAddress = Read32(file, at + 12);
        section.sizeOfRawData = Read32(file, at + 16);
        section.pointerToRawData = Read32(file, at + 20);
        section.pointerToRelocations = Read32(file, at + 24);
        section.pointerToLinenumbers = Read32(file, at + 28);
        section.characteristics = Read32(file, at + 36);
        headers.sections.push_back(section);
    }
    IndexByAddress(headers);
    return true;
}

} // namespace

DataDirectory PeHeaders::Directory(uint32_t index) const {
    return index < directories.size() ? directories[index] : DataDirectory();
}

uint64_t PeHeaders::SectionTableEnd() const {
    return magic.offset + sizeOfOptionalHeader.value + kSectionHeaderSize * sections.size();
}

uint64_t PeHeaders::ContentsEnd() const {
    uint64_t end = std::max<uint64_t>(SectionTableEnd(), sizeOfHeaders.value);
    for (const SectionHeader& section : sections) {
        if (section.sizeOfRawData.value != 0) {
            end = std::max<uint64_t>(end, uint64_t{section.pointerToRawData.value} +
                                              section.sizeOfRawData.value);
        }
    }
    return end;
}

uint64_t PeHeaders::SpanOf(const SectionHeader& section) const {
    const uint32_t size =
        section.virtualSize.value != 0 ? section.virtualSize.value : section.sizeOfRawData.value;
    return AlignUp(size, sectionAlignment.value);
}

const SectionHeader* PeHeaders::SectionAt(uint32_t rva) const {
    const auto after = std::upper_bound(byAddress.begin(), byAddress.end(), rva,
                                        [&](uint32_t value, uint32_t index) {
                                            return value < sections[index].virtualAddress.value;
                                        });
    if (after == byAddress.begin()) {
        return nullptr;
    }
    const SectionHeader& section = sections[*(after - 1)];
    return rva - section.virtualAddress.value < SpanOf(section) ? &section : nullptr;
}

bool ReadOptionalHeaderMagic(ImageView file, uint16_t& magic) {
    PeHeaders headers;
    std::string error;
    if (file.data == nullptr || !ReadSignature(file, headers, error)) {
        return false;
    }
    magic = static_cast<uint16_t>(headers.magic.value);
    return true;
}

bool ReadPeHeaders(ImageView file, PeHeaders& headers, std::string& error) {
    headers = PeHeaders();
    if (file.data == nullptr) {
        error = "no bytes";
        return false;
    }
    return ReadSignature(file, headers, error) && ReadOptionalHeader(file, headers, error) &&
           ReadSectionTable(file, headers, error);
}

HeaderRead ReadPeHeaders(const ByteSource& source, PeHeaders& headers, std::vector<uint8_t>& window,
                         std::string& error) {
    window.resize(static_cast<size_t>(std::min(source.Size(), kHeaderWindow)));
    if (!source.Read(0, window.data(), window.size())) {
        error = "could not be read";
        return HeaderRead::Unreadable;
    }
    return ReadPeHeaders(ImageView{window.data(), window.size()}, headers, error)
               ? HeaderRead::Read
               : HeaderRead::NotPeImage;
}

bool LocateRva(ImageView file, const PeHeaders& headers, uint32_t rva, uint64_t& offset,
               uint64_t& available) {
    const SectionHeader* section = headers.SectionAt(rva);
    if (section == nullptr) {
        return false;
    }
    const uint32_t rawSize = section->sizeOfRawData.value;
    const uint64_t within = rva - section->virtualAddress.value;
    offset = section->pointerToRawData.value + within;
    if (within >= rawSize || offset >= file.size) {
        return false;
    }
    available = std::min<uint64_t>(rawSize - within, file.size - offset);
    return true;
}

bool MapRva(ImageView file, const PeHeaders& headers, uint32_t rva, uint32_t length,
            uint64_t& offset) {
    uint64_t available = 0;
    return LocateRva(file, headers, rva, offset, available) && length <= available;
}

} // namespace pe
