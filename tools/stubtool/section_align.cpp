#include "tools/stubtool/section_align.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "tools/pe/pe_bytes.h"
#include "tools/pe/pe_checksum.h"
#include "tools/pe/pe_headers.h"

namespace {

struct Section {
    // File offsets of the fields the move patches, as the PE library read them.
    size_t rawSizeAt = 0;
    size_t rawOffsetAt = 0;
    uint32_t virtualSize = 0;
    uint32_t virtualAddress = 0;
    uint32_t rawSize = 0;
    uint32_t rawOffset = 0;
    uint32_t characteristics = 0;
};

struct PeLayout {
    // File offsets of the optional header's fields the move patches.
    size_t sizeOfCodeAt = 0;
    size_t sizeOfInitializedDataAt = 0;
    size_t sizeOfHeadersAt = 0;
    size_t checkSumAt = 0;
    uint32_t sectionAlignment = 0;
    uint32_t fileAlignment = 0;
    uint32_t sizeOfHeaders = 0;
    uint64_t sectionTableEnd = 0; // where the headers end at the least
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

void AddLe32(std::vector<uint8_t>& image, size_t at, uint32_t amount) {
    pe::WriteLe32(image, at, pe::ReadLe32(image, at) + amount);
}

uint64_t RoundUp(uint64_t value, uint32_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// Whether anything is found by its file offset: a certificate table, debug data, COFF
// symbols, relocations or line numbers.
bool IsLocatedByOffset(const pe::PeHeaders& headers) {
    if (headers.Directory(pe::kCertificateDirectory).size.value != 0 ||
        headers.Directory(pe::kDebugDirectory).size.value != 0 ||
        headers.pointerToSymbolTable.value != 0) {
        return true;
    }
    for (const pe::SectionHeader& section : headers.sections) {
        if (section.pointerToRelocations.value != 0 || section.pointerToLinenumbers.value != 0) {
            return true;
        }
    }
    return false;
}

bool ReadLayout(const std::vector<uint8_t>& image, PeLayout& layout) {
    pe::PeHeaders headers;
    std::string error;
    if (!pe::ReadPeHeaders(ImageView{image.data(), image.size()}, headers, error)) {
        return false;
    }
    layout.sizeOfCodeAt = static_cast<size_t>(headers.sizeOfCode.offset);
    layout.sizeOfInitializedDataAt = static_cast<size_t>(headers.sizeOfInitializedData.offset);
    layout.sizeOfHeadersAt = static_cast<size_t>(headers.sizeOfHeaders.offset);
    layout.checkSumAt = static_cast<size_t>(headers.checkSum.offset);
    layout.sectionAlignment = headers.sectionAlignment.value;
    layout.fileAlignment = headers.fileAlignment.value;
    layout.sizeOfHeaders = headers.sizeOfHeaders.value;
    layout.sectionTableEnd = headers.magic.offset + headers.sizeOfOptionalHeader.value +
                             uint64_t{40} * headers.sections.size();
    layout.resourceRva = headers.Directory(pe::kResourceDirectory).virtualAddress.value;
    layout.locatedByOffset = IsLocatedByOffset(headers);
    for (const pe::SectionHeader& header : headers.sections) {
        Section section;
        section.rawSizeAt = static_cast<size_t>(header.sizeOfRawData.offset);
        section.rawOffsetAt = static_cast<size_t>(header.pointerToRawData.offset);
        section.virtualSize = header.virtualSize.value;
        section.virtualAddress = header.virtualAddress.value;
        section.rawSize = header.sizeOfRawData.value;
        section.rawOffset = header.pointerToRawData.value;
        section.characteristics = header.characteristics.value;
        layout.sections.push_back(section);
    }
    return true;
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

// Headers first, SizeOfHeaders covering the section table, then raw data starting at
// multiples of the file alignment, none overlapping another, all within the file. A raw
// size need not be a multiple: the linker leaves one short when it merges resource files.
bool IsSoundLayout(const std::vector<uint8_t>& image, const PeLayout& layout) {
    uint64_t end = layout.sizeOfHeaders;
    if (end < layout.sectionTableEnd || end % layout.fileAlignment != 0 || end > image.size()) {
        return false;
    }
    for (int index : FileOrder(layout)) {
        const Section& section = layout.sections[index];
        if (section.rawOffset % layout.fileAlignment != 0 || section.rawOffset < end ||
            !pe::Holds(image, section.rawOffset, section.rawSize)) {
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
            AddLe32(image, section.rawOffsetAt, ShiftAt(plan, section.rawOffset));
        }
    }
    for (const Padding& padding : plan) {
        if (padding.section < 0) {
            AddLe32(image, layout.sizeOfHeadersAt, padding.size);
            continue;
        }
        const Section& section = layout.sections[padding.section];
        AddLe32(image, section.rawSizeAt, padding.growth);
        if (section.characteristics & pe::kSectionCode) {
            AddLe32(image, layout.sizeOfCodeAt, padding.growth);
        }
        if (section.characteristics & pe::kSectionInitializedData) {
            AddLe32(image, layout.sizeOfInitializedDataAt, padding.growth);
        }
    }
    const size_t checksum = layout.checkSumAt;
    if (pe::ReadLe32(image, checksum) != 0) {
        pe::WriteLe32(image, checksum, pe::ComputePeChecksum(image, checksum));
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
