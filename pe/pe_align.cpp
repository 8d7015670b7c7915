#include "pe/pe_align.h"

#include <algorithm>
#include <utility>

namespace pe {

namespace {

AlignRefusal FromImageRefusal(ImageRefusal refusal) {
    switch (refusal) {
    case ImageRefusal::None:
        return AlignRefusal::None;
    case ImageRefusal::NotPeImage:
    case ImageRefusal::Unreadable:
        return AlignRefusal::NotPeImage;
    case ImageRefusal::LocatedByOffset:
        return AlignRefusal::LocatedByOffset;
    case ImageRefusal::BadLayout:
        return AlignRefusal::BadLayout;
    }
    return AlignRefusal::BadLayout;
}

bool IsPageAligned(const PeHeaders& headers) {
    const uint32_t memory = headers.sectionAlignment.value;
    const uint32_t file = headers.fileAlignment.value;
    return memory != 0 && memory % kPageSize == 0 && file != 0 && kPageSize % file == 0;
}

// The resource section's index, or the section count when no section with raw data holds
// the resource directory.
size_t ResourceSection(const PeHeaders& headers) {
    const uint32_t rva = headers.Directory(kResourceDirectory).virtualAddress.value;
    const SectionHeader* section = rva != 0 ? headers.SectionAt(rva) : nullptr;
    if (section == nullptr || section->sizeOfRawData.value == 0) {
        return headers.sections.size();
    }
    return static_cast<size_t>(section - headers.sections.data());
}

// Where the layout will put section `index`: the headers and the raw data in front of it in
// table order, each rounded to the file alignment.
uint64_t PlannedOffset(const EditableImage& image, size_t index) {
    const uint64_t alignment = image.headers.fileAlignment.value;
    uint64_t offset = AlignUp(image.headerBytes.size(), alignment);
    for (size_t i = 0; i < index; ++i) {
        offset += AlignUp(image.sections[i].Size(), alignment);
    }
    return offset;
}

// How far a section's raw data may grow past its file-aligned size while it stays within
// the memory the section occupies.
uint64_t RoomOf(const EditableImage& image, size_t index) {
    const PeHeaders& headers = image.headers;
    const uint64_t used = AlignUp(image.sections[index].Size(), headers.fileAlignment.value);
    const uint64_t occupied = headers.SpanOf(headers.sections[index]);
    return occupied > used ? occupied - used : 0;
}

// The headers may grow up to the first section in memory.
uint64_t HeaderRoom(const EditableImage& image) {
    const PeHeaders& headers = image.headers;
    uint64_t first = UINT32_MAX;
    for (const SectionHeader& section : headers.sections) {
        first = std::min<uint64_t>(first, section.virtualAddress.value);
    }
    const uint64_t used = AlignUp(image.headerBytes.size(), headers.fileAlignment.value);
    return first > used ? first - used : 0;
}

// Spreads `needed` zeros over the sections in front of `resource`, the nearest first, then
// the headers; false when they cannot take them all.
bool Pad(EditableImage& image, size_t resource, uint64_t needed) {
    const uint64_t alignment = image.headers.fileAlignment.value;
    for (size_t i = resource; i-- > 0 && needed != 0;) {
        const uint64_t size = std::min(needed, RoomOf(image, i));
        if (size == 0 || image.sections[i].Size() == 0) {
            continue;
        }
        Content& content = image.sections[i];
        content.Append(ByteSpan::Zeros(AlignUp(content.Size(), alignment) - content.Size() + size));
        needed -= size;
    }
    const uint64_t size = std::min(needed, HeaderRoom(image));
    image.headerBytes.resize(
        static_cast<size_t>(AlignUp(image.headerBytes.size(), alignment) + size));
    return needed == size;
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
        return "the section table places raw data overlapping, past the end of the file, or "
               "leaves bytes in no section";
    case AlignRefusal::NoRoom:
        return "the headers and the sections in front of the resource section cannot take "
               "the padding within the memory they occupy";
    case AlignRefusal::BreaksLoaderRules:
        return "the aligned image would break the loader's rules";
    }
    return "unknown refusal";
}

AlignRefusal AlignResourceSection(EditableImage& image, std::string& detail) {
    const size_t resource = ResourceSection(image.headers);
    if (resource == image.headers.sections.size()) {
        return AlignRefusal::NoResourceSection;
    }
    if (!IsPageAligned(image.headers)) {
        return AlignRefusal::NotPageAligned;
    }
    const uint64_t needed = (kPageSize - PlannedOffset(image, resource) % kPageSize) % kPageSize;
    if (!Pad(image, resource, needed)) {
        return AlignRefusal::NoRoom;
    }
    const uint32_t imageSize = image.headers.sizeOfImage.value;
    const uint32_t alignment = image.headers.sectionAlignment.value;
    if (!LayOut(image, detail)) {
        return AlignRefusal::BreaksLoaderRules;
    }
    // The loader rounds SizeOfImage up to the section alignment and maps an image whose
    // sections end within it: such a SizeOfImage is brought to where they end, every section
    // keeping its place. One short of them is the file's own fault, which aligning would hide.
    if (AlignUp(imageSize, alignment) < image.headers.sizeOfImage.value) {
        detail = "SizeOfImage is " + std::to_string(imageSize) + " where the sections end at " +
                 std::to_string(image.headers.sizeOfImage.value);
        return AlignRefusal::BreaksLoaderRules;
    }
    return AlignRefusal::None;
}

AlignRefusal AlignResourceSection(const ByteSource& source, EditableImage& image,
                                  std::string& reason) {
    std::string detail;
    const ImageRefusal opened = OpenImage(source, image, detail);
    const AlignRefusal refusal = opened == ImageRefusal::None ? AlignResourceSection(image, detail)
                                                              : FromImageRefusal(opened);
    if (refusal == AlignRefusal::None) {
        return refusal;
    }
    // The image's refusal is the rest of a sentence about the file, naming the part at
    // fault; a refused move says it all, but for the loader's rule that the result breaks.
    if (opened != ImageRefusal::None && opened != ImageRefusal::LocatedByOffset) {
        reason = "the file " + detail;
    } else if (refusal == AlignRefusal::BreaksLoaderRules && !detail.empty()) {
        reason = std::string(DescribeAlignRefusal(refusal)) + ": " + detail;
    } else {
        reason = DescribeAlignRefusal(refusal);
    }
    return refusal;
}

AlignRefusal AlignResourceSection(std::vector<uint8_t>& bytes, std::string& reason) {
    const MemorySource source(ImageView{bytes.data(), bytes.size()});
    EditableImage image;
    const AlignRefusal refusal = AlignResourceSection(source, image, reason);
    if (refusal != AlignRefusal::None) {
        return refusal;
    }
    std::vector<uint8_t> aligned;
    MemorySink sink(aligned);
    if (!WriteImage(image, sink, reason)) {
        return AlignRefusal::NotPeImage;
    }
    bytes = std::move(aligned);
    return AlignRefusal::None;
}

AlignRefusal AlignResourceSection(std::vector<uint8_t>& image) {
    std::string reason;
    return AlignResourceSection(image, reason);
}

} // namespace pe
