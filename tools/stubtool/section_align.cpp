#include "tools/stubtool/section_align.h"

#include <algorithm>
#include <cstddef>

#include "tools/stubtool/pe_checksum.h"

namespace {

constexpr size_t kPeOffsetPosition = 60;
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kCodeFlag = 0x20;
constexpr uint32_t kInitializedDataFlag = 0x40;

// Offsets within the optional header, the same in PE32 and PE32+ up to the directories.
constexpr size_t kSizeOfCodeField = 4;
constexpr size_t kSizeOfInitializedDataField = 8;
constexpr size_t kSectionAlignmentField = 32;
constexpr size_t kFileAlignmentField = 36;
constexpr size_t kSizeOfHeadersField = 60;
constexpr size_t kCheckSumField = 64;
constexpr uint32_t kResourceDirectory = 2;
constexpr uint32_t kSecurityDirectory = 4;
constexpr uint32_t kDebugDirectory = 6;

// Offsets within a section header.
constexpr size_t kVirtualSizeField = 8;
constexpr size_t kVirtualAddressField = 12;
constexpr size_t kRawSizeField = 16;
constexpr size_t kRawOffsetField = 20;
constexpr size_t kRelocationsField = 24;
constexpr size_t kLineNumbersField = 28;
constexpr size_t kCharacteristicsField = 36;

struct Section {
    size_t header = 0; // file offset of its section header
    uint32_t virtualSize = 0;
    uint32_t virtualAddress = 0;
    uint32_t rawSize = 0;
    uint32_t rawOffset = 0;
    uint32_t characteristics = 0;
};

struct PeLayout {
    size_t optionalHeader = 0;
    uint32_t sectionAlignment = 0;
    uint32_t fileAlignment = 0;
    uint32_t sizeOfHeaders = 0;
    uint32_t resourceRva = 0;
    bool locatedByOffset = false; // a certificate table, debug data or COFF symbols
    std::vector<Section> sections;
};

// Zeros inserted at a file offset; `section` is the index of the section whose raw data they
// extend, or -1 for the headers, and `growth` how much its raw size grows: the zeros and any
// bytes between its raw size and the file alignment, which the linker may leave outside it.
struct Padding {
    size_t offset = 0;
    uint32_t size = 0;
    int section = -1;
    uint32_t growth = 0;
};

uint32_t ReadLe(const std::vector<uint8_t>& image, size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t i = width; i-- > 0;) {
        value = value << 8 | image[at + i];
    }
    return value;
}

void WriteLe32(std::vector<uint8_t>& image, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        image[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void AddLe32(std::vector<uint8_t>& image, size_t at, uint32_t amount) {
    WriteLe32(image, at, ReadLe(image, at, 4) + amount);
}

bool Holds(const std::vector<uint8_t>& image, uint64_t offset, uint64_t length) {
    return offset <= image.size() && length <= image.size() - offset;
}

uint64_t RoundUp(uint64_t value, uint32_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

uint32_t Directory(const std::vector<uint8_t>& image, size_t directories, uint32_t count,
                   uint32_t index, size_t part) {
    return index < count ? ReadLe(image, directories + 8 * index + part, 4) : 0;
}

// The directories this needs: where the resources are, and whether anything is found by
// its file offset.
bool ReadDirectories(const std::vector<uint8_t>& image, size_t peOffset, PeLayout& layout) {
    const bool plus = ReadLe(image, layout.optionalHeader, 2) == kPe32PlusMagic;
    const size_t countField = layout.optionalHeader + (plus ? 108 : 92);
    if (!Holds(image, countField, 4)) {
        return false;
    }
    const uint32_t count = ReadLe(image, countField, 4);
    const size_t directories = countField + 4;
    if (!Holds(image, directories, 8ull * std::min<uint32_t>(count, 16))) {
        return false;
    }
    layout.resourceRva = Directory(image, directories, count, kResourceDirectory, 0);
    const uint32_t symbolTable = ReadLe(image, peOffset + 12, 4);
    layout.locatedByOffset = Directory(image, directories, count, kSecurityDirectory, 4) != 0 ||
                             Directory(image, directories, count, kDebugDirectory, 4) != 0 ||
                             symbolTable != 0;
    return true;
}

bool ReadSections(const std::vector<uint8_t>& image, size_t peOffset, PeLayout& layout) {
    const uint32_t count = ReadLe(image, peOffset + 6, 2);
    const size_t table = layout.optionalHeader + ReadLe(image, peOffset + 20, 2);
    if (!Holds(image, table, count * kSectionHeaderSize)) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = table + i * kSectionHeaderSize;
        Section section;
        section.header = at;
        section.virtualSize = ReadLe(image, at + kVirtualSizeField, 4);
        section.virtualAddress = ReadLe(image, at + kVirtualAddressField, 4);
        section.rawSize = ReadLe(image, at + kRawSizeField, 4);
        section.rawOffset = ReadLe(image, at + kRawOffsetField, 4);
        section.characteristics = ReadLe(image, at + kCharacteristicsField, 4);
        if (ReadLe(image, at + kRelocationsField, 4) != 0 ||
            ReadLe(image, at + kLineNumbersField, 4) != 0) {
            layout.locatedByOffset = true;
        }
        layout.sections.push_back(section);
    }
    return true;
}

bool ReadLayout(const std::vector<uint8_t>& image, PeLayout& layout) {
    if (!Holds(image, 0, kPeOffsetPosition + 4) || image[0] != 'M' || image[1] != 'Z') {
        return false;
    }
    const size_t peOffset = ReadLe(image, kPeOffsetPosition, 4);
    layout.optionalHeader = peOffset + 4 + kFileHeaderSize;
    if (!Holds(image, peOffset, 4 + kFileHeaderSize + kCheckSumField + 4) ||
        ReadLe(image, peOffset, 4) != 0x00004550) { // "PE\0\0"
        return false;
    }
    const uint32_t magic = ReadLe(image, layout.optionalHeader, 2);
    if (magic != kPe32Magic && magic != kPe32PlusMagic) {
        return false;
    }
    layout.sectionAlignment = ReadLe(image, layout.optionalHeader + kSectionAlignmentField, 4);
    layout.fileAlignment = ReadLe(image, layout.optionalHeader + kFileAlignmentField, 4);
    layout.sizeOfHeaders = ReadLe(image, layout.optionalHeader + kSizeOfHeadersField, 4);
    return ReadDirectories(image, peOffset, layout) && ReadSections(image, peOffset, layout);
}

bool IsPageAligned(const PeLayout& layout) {
    return layout.sectionAlignment != 0 && layout.sectionAlignment % kPageSize == 0 &&
           layout.fileAlignment != 0 && kPageSize % layout.fileAlignment == 0;
}

// The sections with raw data in file order.
std::vector<int> FileOrder(const PeLayout& layout) {
    std::vector<int> order;
    for (size_t i = 0; i < layout.sections.size(); ++i) {
        if (layout.sections[i].rawSize != 0) {
            order.push_back(static_cast<int>(i));
        }
    }
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return layout.sections[a].rawOffset < layout.sections[b].rawOffset;
    });
    return order;
}

// Headers first, then raw data starting at multiples of the file alignment, none overlapping
// another, all within the file. A raw size need not be a multiple: the linker leaves one
// short when it merges resource files.
bool IsSoundLayout(const std::vector<uint8_t>& image, const PeLayout& layout) {
    uint64_t end = layout.sizeOfHeaders;
    if (end % layout.fileAlignment != 0 || end > image.size()) {
        return false;
    }
    for (int index : FileOrder(layout)) {
        const Section& section = layout.sections[index];
        if (section.rawOffset % layout.fileAlignment != 0 || section.rawOffset < end ||
            !Holds(image, section.rawOffset, section.rawSize)) {
            return false;
        }
        end = uint64_t{section.rawOffset} + section.rawSize;
    }
    return true;
}

int FindResourceSection(const PeLayout& layout) {
    if (layout.resourceRva == 0) {
        return -1;
    }
    for (size_t i = 0; i < layout.sections.size(); ++i) {
        const Section& section = layout.sections[i];
        const uint64_t size = std::max(section.virtualSize, section.rawSize);
        if (section.rawSize != 0 && layout.resourceRva >= section.virtualAddress &&
            layout.resourceRva - section.virtualAddress < size) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Where a section's raw data ends, rounded up to the file alignment.
uint64_t AlignedEnd(const PeLayout& layout, const Section& section) {
    return section.rawOffset + RoundUp(section.rawSize, layout.fileAlignment);
}

// How far a section's raw data may grow past its aligned end while it stays within the
// memory the section occupies: up to its virtual size rounded up to the section alignment.
uint32_t RoomOf(const PeLayout& layout, const Section& section) {
    const uint64_t occupied = RoundUp(section.virtualSize, layout.sectionAlignment);
    const uint64_t used = RoundUp(section.rawSize, layout.fileAlignment);
    return occupied > used ? static_cast<uint32_t>(occupied - used) : 0;
}

// The headers may grow up to the first section in memory.
uint32_t HeaderRoom(const PeLayout& layout) {
    uint32_t first = UINT32_MAX;
    for (const Section& section : layout.sections) {
        first = std::min(first, section.virtualAddress);
    }
    return first > layout.sizeOfHeaders ? first - layout.sizeOfHeaders : 0;
}

// Spreads `needed` bytes over the sections in front of the resource section, the nearest
// first, then the headers. Empty when they cannot take it all.
std::vector<Padding> PlanPadding(const PeLayout& layout, int resource, uint32_t needed) {
    std::vector<Padding> plan;
    const std::vector<int> order = FileOrder(layout);
    auto position = std::find(order.begin(), order.end(), resource);
    while (needed != 0 && position != order.begin()) {
        const int index = *--position;
        const Section& section = layout.sections[index];
        const uint32_t size = std::min(needed, RoomOf(layout, section));
        if (size != 0) {
            const uint64_t end = AlignedEnd(layout, section);
            const auto growth = static_cast<uint32_t>(end - section.rawOffset - section.rawSize);
            plan.push_back({static_cast<size_t>(end), size, index, growth + size});
            needed -= size;
        }
    }
    const uint32_t headerSize = std::min(needed, HeaderRoom(layout));
    if (headerSize != 0) {
        plan.push_back({layout.sizeOfHeaders, headerSize, -1, headerSize});
        needed -= headerSize;
    }
    if (needed != 0) {
        return {};
    }
    std::reverse(plan.begin(), plan.end());
    return plan;
}

// Inserts the zeros of each padding (in file order) in one pass from the end of the file.
void InsertZeros(std::vector<uint8_t>& image, const std::vector<Padding>& plan) {
    size_t total = 0;
    for (const Padding& padding : plan) {
        total += padding.size;
    }
    size_t end = image.size();
    image.resize(end + total);
    for (size_t i = plan.size(); i-- > 0;) {
        const Padding& padding = plan[i];
        const auto from = image.begin() + static_cast<std::ptrdiff_t>(padding.offset);
        std::copy_backward(from, image.begin() + static_cast<std::ptrdiff_t>(end),
                           image.begin() + static_cast<std::ptrdiff_t>(end + total));
        total -= padding.size;
        std::fill_n(from + static_cast<std::ptrdiff_t>(total), padding.size, 0);
        end = padding.offset;
    }
}

// How far the data at `offset` moved: the padding inserted at or in front of it.
uint32_t ShiftAt(const std::vector<Padding>& plan, uint64_t offset) {
    uint32_t shift = 0;
    for (const Padding& padding : plan) {
        if (padding.offset <= offset) {
            shift += padding.size;
        }
    }
    return shift;
}

void UpdateHeaders(std::vector<uint8_t>& image, const PeLayout& layout,
                   const std::vector<Padding>& plan) {
    for (const Section& section : layout.sections) {
        if (section.rawSize != 0) {
            AddLe32(image, section.header + kRawOffsetField, ShiftAt(plan, section.rawOffset));
        }
    }
    for (const Padding& padding : plan) {
        if (padding.section < 0) {
            AddLe32(image, layout.optionalHeader + kSizeOfHeadersField, padding.size);
            continue;
        }
        const Section& section = layout.sections[padding.section];
        AddLe32(image, section.header + kRawSizeField, padding.growth);
        if (section.characteristics & kCodeFlag) {
            AddLe32(image, layout.optionalHeader + kSizeOfCodeField, padding.growth);
        }
        if (section.characteristics & kInitializedDataFlag) {
            AddLe32(image, layout.optionalHeader + kSizeOfInitializedDataField, padding.growth);
        }
    }
    const size_t checksum = layout.optionalHeader + kCheckSumField;
    if (ReadLe(image, checksum, 4) != 0) {
        WriteLe32(image, checksum, ComputePeChecksum(image, checksum));
    }
}

} // namespace

const char* DescribeAlignRefusal(AlignRefusal refusal) {
    switch (refusal) {
    case AlignRefusal::None:
        return "no refusal";
    case AlignRefusal::NotPeImage:
        return "the file is not a PE32 or PE32+ image";
    case AlignRefusal::LocatedByOffset:
        return "the file holds data found by its file offset (a signature, debug data or COFF "
               "symbols), which moving sections would leave behind; align the stripped file "
               "before signing it";
    case AlignRefusal::NoResourceSection:
        return "the file has no resource section";
    case AlignRefusal::NotPageAligned:
        return "the sections are not at page multiples in memory, or the file alignment does "
               "not divide the page size";
    case AlignRefusal::BadLayout:
        return "the section table places raw data off the file alignment, overlapping, or "
               "past the end of the file";
    case AlignRefusal::NoRoom:
        return "the headers and the sections in front of the resource section cannot take "
               "the padding within the memory they occupy";
    }
    return "unknown refusal";
}

AlignRefusal AlignResourceSection(std::vector<uint8_t>& image) {
    PeLayout layout;
    if (!ReadLayout(image, layout)) {
        return AlignRefusal::NotPeImage;
    }
    if (layout.locatedByOffset) {
        return AlignRefusal::LocatedByOffset;
    }
    const int resource = FindResourceSection(layout);
    if (resource < 0) {
        return AlignRefusal::NoResourceSection;
    }
    if (!IsPageAligned(layout)) {
        return AlignRefusal::NotPageAligned;
    }
    if (!IsSoundLayout(image, layout)) {
        return AlignRefusal::BadLayout;
    }
    const uint32_t offset = layout.sections[resource].rawOffset;
    const uint32_t needed = (kPageSize - offset % kPageSize) % kPageSize;
    if (needed == 0) {
        return AlignRefusal::None;
    }
    const std::vector<Padding> plan = PlanPadding(layout, resource, needed);
    if (plan.empty()) {
        return AlignRefusal::NoRoom;
    }
    InsertZeros(image, plan);
    UpdateHeaders(image, layout, plan);
    return AlignRefusal::None;
}
