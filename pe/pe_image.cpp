/*
 * Opens a PE image as a model of header bytes and per-section spans, lays it out anew and streams
 * it to a sink. OpenImage comes first, then the caller's edits, then LayOut, and WriteImage last,
 * since it writes the model as it stands. The headers exist twice, as parsed fields and as raw
 * bytes, and SetField changes both together. image.sections runs parallel to headers.sections, so
 * an index into one is an index into the other. Layout fixes the file side before the memory side,
 * then hands the result to CheckLoaderRules.
 */
#include "pe/pe_image.h"

#include <algorithm>
#include <string>
#include <utility>

#include "pe/pe_checksum.h"
#include "pe/pe_loader_rules.h"

namespace pe {

namespace {

// The most header bytes taken in from a gap in front of the first section's raw data: the
// largest file alignment, which no linker's headers pass.
constexpr uint64_t kLargestHeaders = 0x10000;

// The words continue a sentence whose subject is the file, so they start with a verb: "has bytes
// outside its headers and sections".
Status BadLayout(std::string sentence) {
    return Status::Fail(Fault::BadLayout, std::move(sentence));
}

// Unlike those for BadLayout, these words form a clause with a subject of its own, such as the
// entry point or a data directory.
Status BreaksLoaderRules(std::string sentence) {
    return Status::Fail(Fault::BreaksLoaderRules, std::move(sentence));
}

Status ReadHeaderBytes(const ByteSource& source, EditableImage& image) {
    std::vector<uint8_t> window;
    Status read = ReadPeHeaders(source, image.headers, window);
    // Only this fault gets a lead-in, because the parser's reason ("no MZ header") does not read
    // on from the file as subject; the other failure already does.
    if (read.fault() == Fault::NotPeImage) {
        return Status::Fail(Fault::NotPeImage, "is not a PE32 or PE32+ image: " + read.sentence());
    }
    if (!read) {
        return read;
    }
    const uint64_t size = image.headers.sizeOfHeaders.value;
    // Once the headers reach the end of the section table, every field that SetField or WriteImage
    // changes lies inside headerBytes. The upper limit also keeps a made-up size from causing an
    // allocation larger than the file.
    if (size < image.headers.SectionTableEnd() || size > source.Size()) {
        return BadLayout("has a SizeOfHeaders short of its section table or past its end");
    }
    image.headerBytes.resize(static_cast<size_t>(size));
    const size_t held = static_cast<size_t>(std::min<uint64_t>(size, window.size()));
    std::copy(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(held),
              image.headerBytes.begin());
    // SizeOfHeaders may pass the window: for 0x500000 the first 0x400000 bytes are copied from it
    // and the remaining 0x100000 read here. In the ordinary case held equals the size and the
    // length is zero.
    if (!source.Read(held, image.headerBytes.data() + held, image.headerBytes.size() - held)) {
        return Status::Fail(Fault::Unreadable, "could not be read");
    }
    return Status::Ok();
}

// A certificate table, debug data, COFF symbols or relocations: found by file offset.
bool IsLocatedByOffset(const PeHeaders& headers) {
    if (headers.Directory(kCertificateDirectory).size.value != 0 ||
        headers.Directory(kDebugDirectory).size.value != 0 ||
        headers.pointerToSymbolTable.value != 0) {
        return true;
    }
    return std::any_of(headers.sections.begin(), headers.sections.end(),
                       [](const SectionHeader& section) {
                           return section.pointerToRelocations.value != 0 ||
                                  section.pointerToLinenumbers.value != 0;
                       });
}

// The sections with raw data, in file order.
std::vector<size_t> FileOrder(const PeHeaders& headers) {
    std::vector<size_t> order;
    for (size_t i = 0; i < headers.sections.size(); ++i) {
        // Sections without raw data are left out, since their file pointers place nothing and
        // would upset the walk in TakeSections.
        if (headers.sections[i].sizeOfRawData.value != 0) {
            order.push_back(i);
        }
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return headers.sections[a].pointerToRawData.value <
               headers.sections[b].pointerToRawData.value;
    });
    return order;
}

// The loader maps a file whose first section's raw data starts behind SizeOfHeaders: the
// bytes between are taken into the headers (the layout then gives SizeOfHeaders its value),
// as long as the headers still end before the first section in memory.
bool TakeGapIntoHeaders(const ByteSource& source, EditableImage& image, uint64_t start) {
    const uint64_t end = image.headerBytes.size();
    uint64_t firstAddress = UINT64_MAX;
    for (const SectionHeader& section : image.headers.sections) {
        firstAddress = std::min<uint64_t>(firstAddress, section.virtualAddress.value);
    }
    // Headers grown past the lowest section address would cover that section in memory. With
    // SizeOfHeaders 0x200, raw data from 0x400 and a first address of 0x1000, the gap of 0x200
    // bytes is taken in.
    if (start > kLargestHeaders || start > firstAddress) {
        return false;
    }
    image.headerBytes.resize(static_cast<size_t>(start));
    return source.Read(end, image.headerBytes.data() + end, static_cast<size_t>(start - end));
}

// Each section's raw data, with the bytes up to the file alignment that follow it in the
// file (a linker may leave a raw size short of it). Every byte of the file must then lie in
// the headers or in one section.
Status TakeSections(const ByteSource& source, EditableImage& image) {
    const PeHeaders& headers = image.headers;
    image.sections.assign(headers.sections.size(), Content());
    const std::vector<size_t> order = FileOrder(headers);
    // Marks how far the file is accounted for. Each section must start exactly here, which rules
    // out both overlaps and unclaimed bytes.
    uint64_t end = headers.sizeOfHeaders.value;
    for (size_t k = 0; k < order.size(); ++k) {
        const SectionHeader& section = headers.sections[order[k]];
        const uint64_t start = section.pointerToRawData.value;
        const uint64_t rawEnd = start + section.sizeOfRawData.value;
        // Comes before the gap is taken in, so that read stays within the file.
        if (rawEnd > source.Size()) {
            return BadLayout("keeps the raw data of section \"" + section.name + "\" past its end");
        }
        // Only a gap in front of the first section can join the headers; a later one falls through
        // to the refusal below.
        if (k == 0 && start > end && TakeGapIntoHeaders(source, image, start)) {
            end = start;
        }
        if (start != end) {
            return BadLayout(start < end ? "keeps the raw data of section \"" + section.name +
                                               "\" over its headers or another section's"
                                         : "has bytes outside its headers and sections");
        }
        const uint64_t next = k + 1 < order.size()
                                  ? headers.sections[order[k + 1]].pointerToRawData.value
                                  : source.Size();
        // Takes padding up to the file alignment, but not into the next section or past the file.
        // Raw data ending at 0x7F0 with alignment 0x200 and the next section at 0x800 gains 0x10
        // bytes. If the next section starts before rawEnd, the outer max keeps end at rawEnd, so
        // the next round sees the overlap and refuses it.
        end = std::max(
            rawEnd, std::min({AlignUp(rawEnd, headers.fileAlignment.value), next, source.Size()}));
        // The walk is in file order, but the content is stored under the section's table index.
        image.sections[order[k]].Append(ByteSpan::Of(start, end - start));
    }
    if (end != source.Size()) {
        return BadLayout("has bytes outside its headers and sections");
    }
    return Status::Ok();
}

// Keeps the parsed value and the header bytes in step; changing one alone would make the checks
// judge something other than what is written. For four-byte fields only: on a 16-bit field such as
// Subsystem the write would run over its neighbour. The value is cut to 32 bits.
void SetField(EditableImage& image, Field& field, uint64_t value) {
    field.value = static_cast<uint32_t>(value);
    WriteLe32(image.headerBytes, field.offset, field.value);
}

// Whether a data directory's start lies in [start, end).
bool DirectoryIn(const DataDirectory& directory, uint64_t start, uint64_t end) {
    const uint64_t rva = directory.virtualAddress.value;
    // An address of 0 marks an absent directory, so it is never counted as lying in a section.
    return rva != 0 && rva >= start && rva < end;
}

// Raw data in table order from the end of the headers, each size a file-alignment multiple.
void LayOutFile(EditableImage& image) {
    PeHeaders& headers = image.headers;
    const uint64_t fileAlignment = headers.fileAlignment.value;
    // Resizing fills with zeros and leaves existing bytes in place, so the field offsets stay
    // valid.
    image.headerBytes.resize(static_cast<size_t>(AlignUp(image.headerBytes.size(), fileAlignment)));
    SetField(image, headers.sizeOfHeaders, image.headerBytes.size());
    uint64_t cursor = image.headerBytes.size();
    int64_t codeGrowth = 0;
    int64_t dataGrowth = 0;
    for (size_t i = 0; i < headers.sections.size(); ++i) {
        SectionHeader& section = headers.sections[i];
        Content& content = image.sections[i];
        content.Append(ByteSpan::Zeros(AlignUp(content.Size(), fileAlignment) - content.Size()));
        // Must be taken before SizeOfRawData is overwritten below. It is signed, as an edit may
        // shrink a section: a raw size of 0x7F0 whose content is now 0x800 grows by 0x10, one
        // whose content is 0x600 by -0x1F0.
        const int64_t growth = static_cast<int64_t>(content.Size()) - section.sizeOfRawData.value;
        // A section marked as both code and initialized data counts towards both totals.
        codeGrowth += (section.characteristics.value & kSectionCode) ? growth : 0;
        dataGrowth += (section.characteristics.value & kSectionInitializedData) ? growth : 0;
        SetField(image, section.sizeOfRawData, content.Size());
        // An empty section keeps its old file pointer, which CheckFile ignores as well.
        if (content.Size() != 0) {
            SetField(image, section.pointerToRawData, cursor);
            cursor += content.Size();
        }
    }
    SetField(image, headers.sizeOfCode, headers.sizeOfCode.value + codeGrowth);
    SetField(image, headers.sizeOfInitializedData,
             headers.sizeOfInitializedData.value + dataGrowth);
}

// Moves a movable section to `address` with the directories that lie in it; refused when
// something else points into it.
Status MoveSection(EditableImage& image, size_t index, uint64_t address) {
    PeHeaders& headers = image.headers;
    SectionHeader& section = headers.sections[index];
    const uint64_t start = section.virtualAddress.value;
    const uint64_t end = start + headers.SpanOf(section);
    // The entry point is refused, not moved along, even though the section itself is marked
    // movable.
    if (headers.addressOfEntryPoint.value >= start && headers.addressOfEntryPoint.value < end) {
        return BreaksLoaderRules("the entry point lies in section \"" + section.name +
                                 "\", which must move");
    }
    for (uint32_t d = 0; d < headers.directories.size(); ++d) {
        DataDirectory& directory = headers.directories[d];
        // The certificate table's address is a file offset, so comparing it with a memory range
        // would mean nothing.
        if (d == kCertificateDirectory || !DirectoryIn(directory, start, end)) {
            continue;
        }
        if (image.movableDirectories.count(d) == 0) {
            return BreaksLoaderRules("data directory " + std::to_string(d) +
                                     " points into section \"" + section.name +
                                     "\", which must move");
        }
        // Keeps the distance from the section's start: a directory at 0x5010 in a section going
        // from 0x5000 to 0x7000 ends up at 0x7010.
        SetField(image, directory.virtualAddress, directory.virtualAddress.value - start + address);
    }
    SetField(image, section.virtualAddress, address);
    return Status::Ok();
}

// Sections in table order; a movable one goes right behind the one before it.
Status LayOutMemory(EditableImage& image) {
    PeHeaders& headers = image.headers;
    const uint64_t alignment = headers.sectionAlignment.value;
    // Needs the SizeOfHeaders that LayOutFile has just set; SpanOf likewise uses the new raw size
    // where VirtualSize is 0.
    uint64_t end = AlignUp(headers.sizeOfHeaders.value, alignment);
    for (size_t i = 0; i < headers.sections.size(); ++i) {
        // A section not marked movable stays put even if it no longer fits behind its neighbour;
        // CheckLoaderRules then reports it.
        if (image.movableSections.count(i) != 0 &&
            headers.sections[i].virtualAddress.value != end) {
            Status moved = MoveSection(image, i, end);
            if (!moved) {
                return moved;
            }
        }
        // Uses the address after any move, so growth carries on down the table: a section at
        // 0x1000 with VirtualSize 0x2345 and alignment 0x1000 ends at 0x4000, where a movable one
        // behind it goes.
        end = uint64_t{headers.sections[i].virtualAddress.value} +
              headers.SpanOf(headers.sections[i]);
    }
    if (end > UINT32_MAX) {
        return BreaksLoaderRules("the image would not fit in the 32-bit address space");
    }
    SetField(image, headers.sizeOfImage, end);
    return Status::Ok();
}

// Adds up just what WriteImage streams, so the end-of-file check sees the size of the coming file.
uint64_t FileSize(const EditableImage& image) {
    uint64_t size = image.headerBytes.size();
    for (const Content& content : image.sections) {
        size += content.Size();
    }
    return size;
}

// Sums the checksum of what passes on the way to the sink.
class ChecksumSink final : public ByteSink {
  public:
    explicit ChecksumSink(ByteSink& sink) : sink_(sink) {}
    Status Write(const uint8_t* bytes, size_t size) override {
        sum_.Add(bytes, size);
        return sink_.Write(bytes, size);
    }
    // Patched bytes are passed on without being summed, so the sum covers only what went through
    // Write.
    Status Patch(uint64_t offset, const uint8_t* bytes, size_t size) override {
        return sink_.Patch(offset, bytes, size);
    }
    uint32_t Finish() const { return sum_.Finish(); }

  private:
    ByteSink& sink_;
    ChecksumAccumulator sum_;
};

} // namespace

void Content::Append(ByteSpan span) {
    if (span.length != 0) {
        // The length is read before the span is moved away.
        size_ += span.length;
        spans_.push_back(std::move(span));
    }
}

Status OpenImage(const ByteSource& source, EditableImage& image) {
    image = EditableImage();
    image.source = &source;
    Status read = ReadHeaderBytes(source, image);
    if (!read) {
        return read;
    }
    // Comes before TakeSections, so a signed file is refused for its signature and not for the
    // certificate bytes behind its last section.
    if (IsLocatedByOffset(image.headers)) {
        return Status::Fail(Fault::LocatedByOffset,
                            "holds data found by its file offset (a signature, debug data or COFF "
                            "symbols), which a new layout would leave behind");
    }
    // A zero field means the file carried no checksum, and it is then written without one.
    image.setChecksum = image.headers.checkSum.value != 0;
    return TakeSections(source, image);
}

Status LayOut(EditableImage& image) {
    // On failure nothing is rolled back: the image keeps the changes made up to that point.
    LayOutFile(image);
    Status laidOut = LayOutMemory(image);
    if (!laidOut) {
        return laidOut;
    }
    const LoaderProblem problem = CheckLoaderRules(image.headers, FileSize(image));
    if (problem.rule != LoaderRule::None) {
        return BreaksLoaderRules(DescribeLoaderProblem(problem));
    }
    return Status::Ok();
}

Status WriteImage(const EditableImage& image, ByteSink& sink) {
    std::vector<uint8_t> headerBytes = image.headerBytes;
    const uint64_t checksumAt = image.headers.checkSum.offset;
    if (image.setChecksum) {
        // The PE checksum is defined with its own field taken as zero. The clearing is done on a
        // copy because the image is const.
        WriteLe32(headerBytes, checksumAt, 0);
    }
    ChecksumSink summed(sink);
    Status written = summed.Write(headerBytes.data(), headerBytes.size());
    if (!written) {
        return written;
    }
    // Table order, the same in which LayOutFile handed out the file pointers; any other order
    // would put data away from its pointer.
    for (const Content& content : image.sections) {
        written = StreamSpans(content.Spans(), *image.source, summed);
        if (!written) {
            return written;
        }
    }
    if (!image.setChecksum) {
        return Status::Ok();
    }
    uint8_t field[4];
    WriteLe32(field, summed.Finish());
    // The sum is known only after the last byte has gone out, so the field is filled in
    // afterwards, directly in the sink.
    return sink.Patch(checksumAt, field, sizeof(field));
}

} // namespace pe
