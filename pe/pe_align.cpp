#include "pe/pe_align.h"

#include <algorithm>
#include <string>
#include <utility>

namespace pe {

namespace {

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

Status BreaksLoaderRules(const std::string& detail) {
    return Status::Fail(Fault::BreaksLoaderRules,
                        "the aligned image would break the loader's rules: " + detail);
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

Status AlignResourceSection(EditableImage& image) {
    const size_t resource = ResourceSection(image.headers);
    if (resource == image.headers.sections.size()) {
        return Status::Fail(Fault::NoResourceSection, "the file has no resource section");
    }
    if (!IsPageAligned(image.headers)) {
        return Status::Fail(Fault::NotPageAligned,
                            "the sections are not at page multiples in memory, or the file "
                            "alignment does not divide the page size");
    }
    const uint64_t needed = (kPageSize - PlannedOffset(image, resource) % kPageSize) % kPageSize;
    if (!Pad(image, resource, needed)) {
        return Status::Fail(Fault::NoRoom,
                            "the headers and the sections in front of the resource section "
                            "cannot take the padding within the memory they occupy");
    }
    const uint32_t imageSize = image.headers.sizeOfImage.value;
    const uint32_t alignment = image.headers.sectionAlignment.value;
    const Status laidOut = LayOut(image);
    if (!laidOut) {
        return BreaksLoaderRules(laidOut.sentence());
    }
    // The loader rounds SizeOfImage up to the section alignment and maps an image whose
    // sections end within it: such a SizeOfImage is brought to where they end, every section
    // keeping its place. One short of them is the file's own fault, which aligning would hide.
    if (AlignUp(imageSize, alignment) < image.headers.sizeOfImage.value) {
        return BreaksLoaderRules("SizeOfImage is " + std::to_string(imageSize) +
                                 " where the sections end at " +
                                 std::to_string(image.headers.sizeOfImage.value));
    }
    return Status::Ok();
}

// The image's refusals are the rest of a sentence about the file, naming the part at fault;
// data found by its file offset is told how to avoid.
Status AlignResourceSection(const ByteSource& source, EditableImage& image) {
    const Status opened = OpenImage(source, image);
    if (opened.fault() == Fault::LocatedByOffset) {
        return Status::Fail(Fault::LocatedByOffset,
                            "the file holds data found by its file offset (a signature, debug "
                            "data or COFF symbols), which moving sections would leave behind; "
                            "align the stripped file before signing it");
    }
    if (!opened) {
        return Status::Fail(opened.fault(), "the file " + opened.sentence());
    }
    return AlignResourceSection(image);
}

Status AlignResourceSection(std::vector<uint8_t>& bytes) {
    const MemorySource source(ImageView{bytes.data(), bytes.size()});
    EditableImage image;
    Status aligned = AlignResourceSection(source, image);
    if (!aligned) {
        return aligned;
    }
    std::vector<uint8_t> written;
    MemorySink sink(written);
    aligned = WriteImage(image, sink);
    if (!aligned) {
        return aligned;
    }
    bytes = std::move(written);
    return Status::Ok();
}

} // namespace pe
