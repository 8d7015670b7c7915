/*
 * Turns the first bytes of a PE file into a PeHeaders whose fields remember the offsets they were
 * read from, then answers address questions on the result. Parsing runs in a fixed order, since
 * each step finds its place through the one before: signature and file header, optional header,
 * section table, address index. Ranges are checked with Holds before they are read, and the small
 * read helpers rely on that. Lookups by RVA all go through SectionAt, which needs the index built
 * at the end of the parse.
 */
#include "pe/pe_headers.h"

#include <algorithm>
#include <utility>

#include "pe/pe_bytes.h"

namespace pe {

namespace {

using namespace pe_layout;

// Does no bounds check of its own: the caller must already have shown that four bytes lie at the
// offset.
Field Read32(ImageView file, uint64_t offset) {
    return Field{ReadLe32(file.data + offset), offset};
}

Field Read16(ImageView file, uint64_t offset) {
    return Field{ReadLe16(file.data + offset), offset};
}

// Takes four bits at a time from the top, so the text has four digits whatever the value: 0x20B
// gives 0, 2, 0 and b at shifts 12, 8, 4 and 0, hence "0x020b".
std::string HexMagic(uint16_t value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) {
        text.push_back(kDigits[(value >> shift) & 0xF]);
    }
    return text;
}

Status NotPeImage(std::string reason) {
    return Status::Fail(Fault::NotPeImage, std::move(reason));
}

Status ReadSignature(ImageView file, PeHeaders& headers) {
    if (!Holds(file, 0, kPeOffsetPosition + 4) || ReadLe16(file.data) != kDosSignature) {
        return NotPeImage("no MZ header");
    }
    headers.peOffset = Read32(file, kPeOffsetPosition);
    const uint64_t pe = headers.peOffset.value;
    // One check covers every read below, as the range from the signature through the two bytes of
    // Magic takes in the whole file header. The offset comes from the file and may be any 32-bit
    // number, so it is held in 64 bits, where adding to it cannot wrap.
    if (!Holds(file, pe, kOptionalHeaderOffset + 2) || ReadLe32(file.data + pe) != kPeSignature) {
        return NotPeImage("no PE signature at the offset the MZ header gives");
    }
    const uint64_t fileHeader = pe + kFileHeaderOffset;
    headers.machine = Read16(file, fileHeader + kMachine);
    headers.numberOfSections = Read16(file, fileHeader + kNumberOfSections);
    headers.timeDateStamp = Read32(file, fileHeader + kTimeDateStamp);
    headers.pointerToSymbolTable = Read32(file, fileHeader + kPointerToSymbolTable);
    headers.sizeOfOptionalHeader = Read16(file, fileHeader + kSizeOfOptionalHeader);
    headers.characteristics = Read16(file, fileHeader + kCharacteristics);
    headers.magic = Read16(file, pe + kOptionalHeaderOffset + kMagic);
    return Status::Ok();
}

// Reads unchecked: ReadOptionalHeader must first have set kind and found the fixed part of that
// form to lie in the file.
void ReadFixedFields(ImageView file, PeHeaders& headers) {
    const uint64_t optional = headers.magic.offset;
    const bool plus = headers.kind == PeKind::Pe32Plus;
    headers.sizeOfCode = Read32(file, optional + kSizeOfCode);
    headers.sizeOfInitializedData = Read32(file, optional + kSizeOfInitializedData);
    headers.addressOfEntryPoint = Read32(file, optional + kAddressOfEntryPoint);
    const uint64_t imageBase = optional + (plus ? kImageBasePe32Plus : kImageBasePe32);
    // The field is eight bytes wide in PE32+ and four in PE32, where an eight-byte read would take
    // SectionAlignment in as the upper half.
    headers.imageBase = plus ? Field64{ReadLe64(file.data + imageBase), imageBase}
                             : Field64{ReadLe32(file.data + imageBase), imageBase};
    headers.sectionAlignment = Read32(file, optional + kSectionAlignment);
    headers.fileAlignment = Read32(file, optional + kFileAlignment);
    headers.sizeOfImage = Read32(file, optional + kSizeOfImage);
    headers.sizeOfHeaders = Read32(file, optional + kSizeOfHeaders);
    headers.checkSum = Read32(file, optional + kCheckSum);
    headers.subsystem = Read16(file, optional + kSubsystem);
    headers.dllCharacteristics = Read16(file, optional + kDllCharacteristics);
}

Status ReadOptionalHeader(ImageView file, PeHeaders& headers) {
    const uint16_t magic = static_cast<uint16_t>(headers.magic.value);
    if (magic != kPe32Magic && magic != kPe32PlusMagic) {
        return NotPeImage("the optional header is neither PE32 nor PE32+ (magic " +
                          HexMagic(magic) + ")");
    }
    headers.kind = magic == kPe32PlusMagic ? PeKind::Pe32Plus : PeKind::Pe32;
    const bool plus = headers.kind == PeKind::Pe32Plus;
    const uint64_t countOffset = plus ? kNumberOfRvaAndSizesPe32Plus : kNumberOfRvaAndSizesPe32;
    const uint64_t fixedSize = plus ? kDataDirectoriesPe32Plus : kDataDirectoriesPe32;
    const uint64_t optional = headers.magic.offset;
    const uint32_t size = headers.sizeOfOptionalHeader.value;
    // The first test keeps the fixed fields from being read out of the section table behind a
    // short header, the second keeps them inside the file.
    if (size < fixedSize || !Holds(file, optional, size)) {
        return NotPeImage("the optional header does not lie within the file");
    }
    ReadFixedFields(file, headers);
    headers.numberOfRvaAndSizes = Read32(file, optional + countOffset);
    // Counts whole entries that fit behind the fixed part. A PE32+ header of 136 bytes, 112 of
    // them fixed, has room for (136 - 112) / 8 = 3, so three are read even if NumberOfRvaAndSizes
    // says 16. The subtraction cannot wrap after the size check above.
    const uint64_t room = (size - fixedSize) / kDataDirectoryEntrySize;
    const uint64_t count = std::min<uint64_t>(
        {headers.numberOfRvaAndSizes.value, room, uint64_t{kMaxDataDirectories}});
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t entry = optional + fixedSize + i * kDataDirectoryEntrySize;
        headers.directories.push_back(DataDirectory{Read32(file, entry), Read32(file, entry + 4)});
    }
    return Status::Ok();
}

std::string SectionName(ImageView file, uint64_t at) {
    std::string name(reinterpret_cast<const char*>(file.data + at + kSectionName),
                     kSectionNameSize);
    // Cuts at the first NUL, so bytes behind it are dropped even when they are not NUL. A name
    // that fills all eight bytes has no NUL and is kept whole.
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

Status ReadSectionTable(ImageView file, PeHeaders& headers) {
    const uint32_t count = headers.numberOfSections.value;
    // The table follows the declared size of the optional header, not the last directory read,
    // since the header may hold more bytes than the directories taken from it.
    const uint64_t table = headers.magic.offset + headers.sizeOfOptionalHeader.value;
    if (!Holds(file, table, count * kSectionHeaderSize)) {
        return NotPeImage("the section table does not lie within the file");
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = table + i * kSectionHeaderSize;
        SectionHeader section;
        section.headerOffset = at;
        section.name = SectionName(file, at);
        section.virtualSize = Read32(file, at + kVirtualSize);
        section.virtualAddress = Read32(file, at + kVirtualAddress);
        section.sizeOfRawData = Read32(file, at + kSizeOfRawData);
        section.pointerToRawData = Read32(file, at + kPointerToRawData);
        section.pointerToRelocations = Read32(file, at + kPointerToRelocations);
        section.pointerToLinenumbers = Read32(file, at + kPointerToLinenumbers);
        section.characteristics = Read32(file, at + kSectionCharacteristics);
        headers.sections.push_back(section);
    }
    // Must follow the loop: the index is sized and sorted from the finished list, and SectionAt
    // finds nothing while it is empty.
    IndexByAddress(headers);
    return Status::Ok();
}

} // namespace

DataDirectory PeHeaders::Directory(uint32_t index) const {
    // Zeros for a missing entry let callers test size or address without first asking how many
    // directories there are.
    return index < directories.size() ? directories[index] : DataDirectory();
}

uint64_t PeHeaders::SectionTableEnd() const {
    return magic.offset + sizeOfOptionalHeader.value + kSectionHeaderSize * sections.size();
}

uint64_t PeHeaders::ContentsEnd() const {
    uint64_t end = std::max<uint64_t>(SectionTableEnd(), sizeOfHeaders.value);
    for (const SectionHeader& section : sections) {
        // A section without raw data may carry any file pointer, so it must not push the end
        // outwards. The sum is made in 64 bits because pointer and size together can pass 32.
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
    // With a section alignment of 0x1000, a VirtualSize of 0x1234 gives a span of 0x2000.
    return AlignUp(size, sectionAlignment.value);
}

const SectionHeader* PeHeaders::SectionAt(uint32_t rva) const {
    // Finds the first section starting above rva; the one before it is the only candidate. With
    // sections at 0x1000 and 0x3000, each spanning 0x1000, rva 0x2500 picks the one at 0x1000,
    // whose distance of 0x1500 is past its span, so the result is null.
    const auto after = std::upper_bound(byAddress.begin(), byAddress.end(), rva,
                                        [&](uint32_t value, uint32_t index) {
                                            return value < sections[index].virtualAddress.value;
                                        });
    if (after == byAddress.begin()) {
        return nullptr;
    }
    const SectionHeader& section = sections[*(after - 1)];
    // The subtraction cannot wrap, because the candidate starts at or below rva.
    return rva - section.virtualAddress.value < SpanOf(section) ? &section : nullptr;
}

bool ReadOptionalHeaderMagic(ImageView file, uint16_t& magic) {
    PeHeaders headers;
    if (file.data == nullptr || !ReadSignature(file, headers)) {
        return false;
    }
    magic = static_cast<uint16_t>(headers.magic.value);
    return true;
}

Status ReadPeHeaders(ImageView file, PeHeaders& headers) {
    // The parse appends to directories and sections, so a reused object must be emptied first.
    headers = PeHeaders();
    if (file.data == nullptr) {
        return NotPeImage("no bytes");
    }
    Status read = ReadSignature(file, headers);
    if (!read) {
        return read;
    }
    read = ReadOptionalHeader(file, headers);
    if (!read) {
        return read;
    }
    return ReadSectionTable(file, headers);
}

Status ReadPeHeaders(const ByteSource& source, PeHeaders& headers, std::vector<uint8_t>& window) {
    // Bounds are then judged against this window, not the file: headers that reach past it are
    // reported as NotPeImage even if the file goes on.
    window.resize(static_cast<size_t>(std::min(source.Size(), kHeaderWindow)));
    if (!source.Read(0, window.data(), window.size())) {
        return Status::Fail(Fault::Unreadable, "could not be read");
    }
    return ReadPeHeaders(ImageView{window.data(), window.size()}, headers);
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
    // Memory past the raw size has no bytes in the file: with 0x200 raw bytes in a span of 0x1000,
    // an rva 0x300 into the section fails. By then offset has been written, so it means nothing
    // when the result is false.
    if (within >= rawSize || offset >= file.size) {
        return false;
    }
    // The raw size may claim more than a cut-off file holds, so the smaller remainder counts.
    available = std::min<uint64_t>(rawSize - within, file.size - offset);
    return true;
}

bool MapRva(ImageView file, const PeHeaders& headers, uint32_t rva, uint32_t length,
            uint64_t& offset) {
    uint64_t available = 0;
    return LocateRva(file, headers, rva, offset, available) && length <= available;
}

} // namespace pe
