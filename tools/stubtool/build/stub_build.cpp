/*
 * Turns a template PE image and a list of payload pieces into a stub whose resource section holds
 * both. The template is aligned and checked in memory, the new layout is planned from sizes alone,
 * and the file is then written front to back with payload bytes streamed from disk.
 * PrepareTemplate fills the image and the TemplateLayout together; PlanStub and WriteStub need
 * that same pair, because the layout's offsets and resource data refer to that image. The output
 * grows under a temporary name and takes its final one when complete. Each failing step returns
 * false, which ends the chain.
 */
#include "tools/stubtool/build/stub_build.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "payload/payload_record.h"
#include "payload/payload_writer.h"
#include "tools/pe/pe_bytes.h"
#include "tools/pe/pe_checksum.h"
#include "tools/pe/pe_headers.h"
#include "tools/pe/pe_resources.h"
#include "tools/stubtool/platform/file_io.h"
#include "tools/stubtool/platform/file_io_platform.h"
#include "tools/stubtool/section_align.h"

namespace fs = std::filesystem;

namespace {

// Large enough that the system's copies dominate, small enough to leave memory flat.
constexpr size_t kCopyChunk = 1 << 20;

// Divides rather than masks, so `multiple` may be any number except 0. For 0x1234 and 0x200 the
// sum is 0x1433, the quotient 10 and the result 0x1400; a value that is a multiple already stays
// as it is.
uint64_t AlignUp(uint64_t value, uint64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// What the template must be, and where its resource and relocation sections are.
struct TemplateLayout {
    pe::PeHeaders headers;
    // Their data is read again when the stub is written, so the image they were read from must
    // stay alive and unchanged until then.
    std::vector<pe::Resource> resources;
    // An index into headers.sections. The initial 0 is a valid index too, so it means something
    // only after ReadTemplate has found the section.
    size_t resourceSection = 0;
    // The relocations' section, the only one allowed behind the resources; or none.
    bool hasRelocations = false;
    // To be read only while hasRelocations is true, since 0 is also the index of the first
    // section.
    size_t relocationSection = 0;
};

// The section that holds `rva`, or false.
bool SectionAt(const pe::PeHeaders& headers, uint32_t rva, size_t& index) {
    for (size_t i = 0; i < headers.sections.size(); ++i) {
        const pe::SectionHeader& section = headers.sections[i];
        const uint32_t start = section.virtualAddress.value;
        // Either size can be the larger one: raw data is padded to the file alignment, while
        // zero-filled memory has no raw data. With a virtual size of 0x10 and a raw size of 0x200,
        // an address 0x100 into the section still belongs to it.
        const uint32_t span = std::max(section.virtualSize.value, section.sizeOfRawData.value);
        // Comparing the distance from the start avoids the sum start + span, which could wrap in
        // 32 bits. The first match in table order wins, and `index` is left alone when there is
        // none.
        if (rva >= start && rva - start < span) {
            index = i;
            return true;
        }
    }
    return false;
}

bool HoldsRecords(const std::vector<pe::Resource>& resources) {
    return std::any_of(resources.begin(), resources.end(), [](const pe::Resource& resource) {
        // A resource without readable data cannot be parsed and is passed over. Every kind except
        // NotARecord counts, so one such resource is enough to refuse the template.
        return resource.type.Is(pe::kRtRcdata) && resource.data != nullptr &&
               ParsePayloadRecord(resource.data, resource.size).kind != RecordKind::NotARecord;
    });
}

// Only the relocation directory may point behind the resource section: every other one
// would be left pointing at moved bytes.
bool FindSectionsBehind(TemplateLayout& layout, std::string& error) {
    const pe::PeHeaders& headers = layout.headers;
    const pe::SectionHeader& resources = headers.sections[layout.resourceSection];
    for (size_t i = 0; i < headers.sections.size(); ++i) {
        const pe::SectionHeader& section = headers.sections[i];
        // What lies behind is decided by virtual address, not by the order of the section table. A
        // section that shares the resources' address counts as behind.
        if (i == layout.resourceSection ||
            section.virtualAddress.value < resources.virtualAddress.value) {
            continue;
        }
        const uint32_t relocations =
            headers.Directory(pe::kBaseRelocationDirectory).virtualAddress.value;
        size_t holder = 0;
        // The section passes only if it is the one that holds the relocation directory. StubPrefix
        // moves the addresses of that single section and directory, so a further section would be
        // overrun by the growing resources with nothing to correct its references.
        if (layout.hasRelocations || relocations == 0 || !SectionAt(headers, relocations, holder) ||
            holder != i) {
            error = "the template has the section \"" + section.name +
                    "\" behind its resources; only the relocations may follow them";
            return false;
        }
        layout.hasRelocations = true;
        layout.relocationSection = i;
    }
    // The resource section is laid out anew, so a table kept inside it by another directory would
    // not survive. An address of 0 means that the directory is absent.
    for (uint32_t index = 0; index < headers.directories.size(); ++index) {
        const uint32_t rva = headers.directories[index].virtualAddress.value;
        size_t holder = 0;
        if (index != pe::kResourceDirectory && index != pe::kBaseRelocationDirectory && rva != 0 &&
            SectionAt(headers, rva, holder) && holder == layout.resourceSection) {
            error = "data directory " + std::to_string(index) +
                    " of the template points into its resource section";
            return false;
        }
    }
    return true;
}

// The bytes in front of the resource section are copied as they are: no other section may
// keep raw data behind it.
bool SectionsInFront(const TemplateLayout& layout, std::string& error) {
    const pe::PeHeaders& headers = layout.headers;
    const uint64_t resourceOffset = headers.sections[layout.resourceSection].pointerToRawData.value;
    for (size_t i = 0; i < headers.sections.size(); ++i) {
        const pe::SectionHeader& section = headers.sections[i];
        // Summed in 64 bits, so that a large offset and size cannot wrap to a small end and pass.
        const uint64_t end = uint64_t{section.pointerToRawData.value} + section.sizeOfRawData.value;
        const bool moved =
            i == layout.resourceSection || (layout.hasRelocations && i == layout.relocationSection);
        // A section without raw data takes no room in the file, whatever its pointer says. With
        // the resources at 0x5000, raw data of 0x400 bytes at 0x4C00 ends exactly there and
        // passes; 0x600 bytes would reach behind and are refused.
        if (!moved && section.sizeOfRawData.value != 0 && end > resourceOffset) {
            error = "the template keeps the raw data of \"" + section.name +
                    "\" behind its resource section";
            return false;
        }
    }
    return true;
}

// The file's end: the headers and every section's raw data, and nothing behind them.
bool EndsWithItsSections(const std::vector<uint8_t>& image, const pe::PeHeaders& headers) {
    // Starts from the headers so that an image whose sections have no raw data still gets a proper
    // end.
    uint64_t end = headers.sizeOfHeaders.value;
    for (const pe::SectionHeader& section : headers.sections) {
        if (section.sizeOfRawData.value != 0) {
            end = std::max<uint64_t>(end, uint64_t{section.pointerToRawData.value} +
                                              section.sizeOfRawData.value);
        }
    }
    // Equality refuses both a cut-off file and one with appended bytes; the stub is put together
    // from the headers and sections, so appended bytes would be lost. With a last section of 0x600
    // bytes at 0x2000, the file must be 0x2600 bytes long.
    return end == image.size();
}

bool ReadTemplate(const std::vector<uint8_t>& image, TemplateLayout& layout, std::string& error) {
    const ImageView view{image.data(), image.size()};
    std::string reason;
    if (!pe::ReadPeHeaders(view, layout.headers, reason)) {
        error = "the template is not a PE32 or PE32+ image: " + reason;
        return false;
    }
    const pe::PeHeaders& headers = layout.headers;
    const pe::ResourceTree tree = pe::ReadResourceTree(view, headers);
    // The stub's resources are rebuilt from the list that was read, so an entry that could not be
    // read would silently be missing from it.
    if (!tree.problems.empty()) {
        error = "the template's resource directory cannot be read whole";
        return false;
    }
    if (HoldsRecords(tree.resources)) {
        error = "the template holds payload records already";
        return false;
    }
    const uint32_t resourceRva = headers.Directory(pe::kResourceDirectory).virtualAddress.value;
    // The new directory is planned from the section's first byte, and StubPrefix changes the size
    // in the resource directory entry but not its address. Both addresses must therefore be the
    // same.
    if (resourceRva == 0 || !SectionAt(headers, resourceRva, layout.resourceSection) ||
        headers.sections[layout.resourceSection].virtualAddress.value != resourceRva) {
        error = "the template has no resource section that starts with its resource directory";
        return false;
    }
    if (!EndsWithItsSections(image, headers)) {
        error = "the template has bytes outside its headers and sections";
        return false;
    }
    layout.resources = tree.resources;
    // The order matters: FindSectionsBehind sets hasRelocations and relocationSection, which
    // SectionsInFront needs to leave the relocations out of its test.
    return FindSectionsBehind(layout, error) && SectionsInFront(layout, error);
}

// The template's resources, then the payload's records, as slots of the new section.
std::vector<pe::ResourceSlot> Slots(const TemplateLayout& layout,
                                    const std::vector<PayloadPiece>& pieces) {
    // The order is a contract with WriteResourceData, which tells the two sources apart by slot
    // number. With 9 template resources, slots 0 to 8 are theirs and slot 11 is pieces[2].
    std::vector<pe::ResourceSlot> slots;
    for (const pe::Resource& resource : layout.resources) {
        slots.push_back({resource.type, resource.name, resource.language, resource.size});
    }
    for (const PayloadPiece& piece : pieces) {
        // The slot covers the head and the source's bytes together, since both form one resource.
        // Language 0 is the neutral one.
        slots.push_back({pe::ResourceKey::Number(pe::kRtRcdata), pe::ResourceKey::Number(piece.id),
                         pe::ResourceKey::Number(0), piece.head.size() + piece.sourceSize});
    }
    return slots;
}

// Header fields of the stub: the new resource section's sizes, the relocations behind it,
// SizeOfImage and SizeOfInitializedData. The checksum is set when the file is written.
struct StubLayout {
    pe::ResourceLayout resources;
    uint64_t resourceOffset = 0;  // file offset of the resource section
    uint64_t resourceRawSize = 0; // its raw size, a file-alignment multiple
    // This and relocationRva stay 0 when the template has no relocations.
    uint64_t relocationOffset = 0;
    uint64_t relocationRva = 0;
    // The first section-aligned address behind the last section, relative to the image base.
    uint64_t imageSize = 0;
    uint64_t fileSize = 0;
};

bool PlanStub(const TemplateLayout& layout, const std::vector<PayloadPiece>& pieces,
              StubLayout& stub, std::string& error) {
    const pe::PeHeaders& headers = layout.headers;
    const pe::SectionHeader& resources = headers.sections[layout.resourceSection];
    // Only sizes and keys go in, so no payload file is opened before the layout is known to fit.
    if (!pe::PlanResourceSection(Slots(layout, pieces), resources.virtualAddress.value,
                                 stub.resources, error)) {
        return false;
    }
    // For resources of 0x12345 bytes at address 0x5000 and file offset 0x3000, with alignments
    // 0x1000 and 0x200, the raw size is 0x12400, the file end 0x15400 and the memory end 0x18000.
    // Relocations with 0x200 raw and 0x1A0 virtual bytes then go to offset 0x15400 and address
    // 0x18000, which gives a file of 0x15600 bytes and an image of 0x19000.
    const uint64_t sectionAlignment = headers.sectionAlignment.value;
    const uint64_t fileAlignment = headers.fileAlignment.value;
    stub.resourceOffset = resources.pointerToRawData.value;
    stub.resourceRawSize = AlignUp(stub.resources.size, fileAlignment);
    uint64_t memoryEnd =
        AlignUp(uint64_t{resources.virtualAddress.value} + stub.resources.size, sectionAlignment);
    stub.fileSize = stub.resourceOffset + stub.resourceRawSize;
    // The relocations keep their sizes and only move, so they start where the resources now end,
    // in the file and in memory.
    if (layout.hasRelocations) {
        const pe::SectionHeader& relocations = headers.sections[layout.relocationSection];
        stub.relocationRva = memoryEnd;
        stub.relocationOffset = stub.fileSize;
        stub.fileSize += relocations.sizeOfRawData.value;
        memoryEnd = AlignUp(stub.relocationRva + relocations.virtualSize.value, sectionAlignment);
    }
    stub.imageSize = memoryEnd;
    // Every field is 32 bits, and a loader maps no image of 2 GB or more.
    if (stub.imageSize >= 0x80000000u || stub.fileSize >= 0x80000000u) {
        error = "the stub would be " + std::to_string(stub.fileSize) +
                " bytes, more than an image can hold";
        return false;
    }
    return true;
}

// Field offsets count from the start of the file, so those read from the template's headers fit
// the prefix as well. The value is cut to 32 bits; the limit in PlanStub keeps the planned sizes
// and offsets within them.
void Patch(std::vector<uint8_t>& image, const pe::Field& field, uint64_t value) {
    pe::WriteLe32(image, field.offset, static_cast<uint32_t>(value));
}

// The template's bytes in front of the resource section, with the stub's header fields.
std::vector<uint8_t> StubPrefix(const std::vector<uint8_t>& image, const TemplateLayout& layout,
                                const StubLayout& stub) {
    const pe::PeHeaders& headers = layout.headers;
    // Ends exactly at the resource section, so that the planned resource head can be written right
    // behind it.
    std::vector<uint8_t> prefix(image.begin(),
                                image.begin() + static_cast<std::ptrdiff_t>(stub.resourceOffset));
    const pe::SectionHeader& resources = headers.sections[layout.resourceSection];
    Patch(prefix, resources.virtualSize, stub.resources.size);
    Patch(prefix, resources.sizeOfRawData, stub.resourceRawSize);
    Patch(prefix, headers.Directory(pe::kResourceDirectory).size, stub.resources.size);
    // Replaces the old raw size in the total by the new one: 0x9000 with resources grown from
    // 0x2000 to 0x12400 becomes 0x19400. The relocations do not change the total, as their raw
    // size stays the same.
    Patch(prefix, headers.sizeOfInitializedData,
          headers.sizeOfInitializedData.value - resources.sizeOfRawData.value +
              stub.resourceRawSize);
    Patch(prefix, headers.sizeOfImage, stub.imageSize);
    if (layout.hasRelocations) {
        const pe::SectionHeader& relocations = headers.sections[layout.relocationSection];
        const pe::DataDirectory directory = headers.Directory(pe::kBaseRelocationDirectory);
        // The directory moves by the same distance as its section, which keeps its place within
        // the section. Should the section move down, the unsigned difference wraps, and the sum
        // cut to 32 bits is still right.
        const uint64_t shift = stub.relocationRva - relocations.virtualAddress.value;
        Patch(prefix, relocations.virtualAddress, stub.relocationRva);
        Patch(prefix, relocations.pointerToRawData, stub.relocationOffset);
        Patch(prefix, directory.virtualAddress, directory.virtualAddress.value + shift);
    }
    // The PE checksum is defined with its own field taken as zero. Finish puts the sum in after
    // all bytes have been added.
    Patch(prefix, headers.checkSum, 0);
    return prefix;
}

// A file written front to back, its checksum taken on the way; closed (and removed, unless
// kept) when it goes out of scope.
class StubFile {
  public:
    // Touches nothing on disk; the file is created by Open, which must succeed before any write.
    explicit StubFile(fs::path path) : path_(std::move(path)) {}
    StubFile(const StubFile&) = delete;
    StubFile& operator=(const StubFile&) = delete;
    // Closing comes first because Windows does not remove a file that is still open this way. An
    // error of the removal is dropped, since a destructor has nobody to report it to.
    ~StubFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        if (!kept_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }

    bool Open(std::string& error) {
        file_ = OpenFile(path_, OpenMode::Write);
        return file_ != nullptr || Fail("cannot write", path_, error);
    }

    bool Write(const uint8_t* bytes, size_t size, std::string& error) {
        // All content has to pass through here, or the checksum and position_ would no longer
        // match the file. They advance before the write, which does no harm because a failed write
        // makes the file useless anyway.
        checksum_.Add(bytes, size);
        position_ += size;
        return std::fwrite(bytes, 1, size, file_) == size || Fail("cannot write", path_, error);
    }

    bool Zeros(uint64_t count, std::string& error) {
        static const uint8_t kZeros[4096] = {};
        while (count != 0) {
            // Writes in pieces of at most 4096 bytes: a count of 10000 becomes 4096, 4096 and
            // 1808. A count of 0 writes nothing and succeeds.
            const size_t size = static_cast<size_t>(std::min<uint64_t>(count, sizeof(kZeros)));
            if (!Write(kZeros, size, error)) {
                return false;
            }
            count -= size;
        }
        return true;
    }

    // `offset` must not lie before position_, as the unsigned difference would become huge.
    // Callers therefore go through the file in ascending order.
    bool PadTo(uint64_t offset, std::string& error) { return Zeros(offset - position_, error); }

    // The bytes of `source`, which must still hold exactly `size` bytes.
    bool Copy(const fs::path& source, uint64_t size, std::vector<uint8_t>& buffer,
              std::string& error) {
        std::unique_ptr<FILE, int (*)(FILE*)> input(OpenFile(source, OpenMode::Read), std::fclose);
        if (!input) {
            return Fail("cannot read", source, error);
        }
        uint64_t copied = 0;
        size_t got = 0;
        while ((got = std::fread(buffer.data(), 1, buffer.size(), input.get())) > 0) {
            // Counted before the write, so a source that has grown is noticed at the first chunk
            // past its planned size, and that chunk is not written.
            copied += got;
            if (copied > size || !Write(buffer.data(), got, error)) {
                break;
            }
        }
        if (std::ferror(input.get()) != 0) {
            return Fail("cannot read", source, error);
        }
        if (copied != size && error.empty()) {
            error = "\"" + source.u8string() + "\" changed its size while the stub was built";
        }
        return copied == size;
    }

    // Puts the checksum into its field, closes the file and renames it over `target`.
    bool Finish(uint64_t checksumOffset, const fs::path& target, std::string& error) {
        uint8_t field[4];
        // Takes the sum before the seek; the four bytes below go straight to the file and bypass
        // Write, so they are not added to it.
        pe::WriteLe32(field, checksum_.Finish());
        if (std::fseek(file_, static_cast<long>(checksumOffset), SEEK_SET) != 0 ||
            std::fwrite(field, 1, sizeof(field), file_) != sizeof(field)) {
            return Fail("cannot write", path_, error);
        }
        const int closed = std::fclose(file_);
        // Cleared before the result is looked at, so that the destructor cannot close the stream a
        // second time.
        file_ = nullptr;
        // Closing flushes the stream's buffer, so a full disk may show only now. The rename has to
        // wait for this result, or a truncated stub could replace a good one.
        if (closed != 0) {
            return Fail("cannot write", path_, error);
        }
        std::string reason;
        std::error_code exists;
        // An existing target takes the replacing move and a new one a plain rename. If the
        // existence test itself fails, it yields false and the plain rename reports the trouble.
        const bool replaced = fs::exists(target, exists) ? MoveOver(path_, target, reason)
                                                         : Rename(path_, target, reason);
        if (!replaced) {
            error = "cannot write \"" + target.u8string() + "\": " + reason;
            return false;
        }
        // Set last: until the rename has succeeded, every return leaves the temporary file to the
        // destructor.
        kept_ = true;
        return true;
    }

  private:
    // The result is false in all cases, so callers can write `worked || Fail(...)`. It reports
    // errno as the failed call left it, so no other call should come between.
    static bool Fail(const char* what, const fs::path& path, std::string& error) {
        error = std::string(what) + " \"" + path.u8string() + "\": " + std::strerror(errno);
        return false;
    }

    static bool Rename(const fs::path& from, const fs::path& to, std::string& reason) {
        std::error_code renamed;
        fs::rename(from, to, renamed);
        reason = renamed.message();
        return !renamed;
    }

    fs::path path_;
    FILE* file_ = nullptr;
    bool kept_ = false;
    uint64_t position_ = 0;
    pe::ChecksumAccumulator checksum_;
};

// Every resource's data in the order of the section: the template's from its image, each
// record's head from memory and its file's bytes streamed behind it.
bool WriteResourceData(StubFile& file, const TemplateLayout& layout,
                       const std::vector<PayloadPiece>& pieces, const StubLayout& stub,
                       std::string& error) {
    const size_t count = layout.resources.size() + pieces.size();
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) {
        order[i] = i;
    }
    const std::vector<uint32_t>& offsets = stub.resources.dataOffsets;
    // The planned offsets need not follow the slot order, and PadTo can only go forward. With
    // offsets 0x400 and 0x200 for slots 0 and 1, slot 1 is written first.
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
    // One buffer serves all pieces, so memory use does not grow with the payload.
    std::vector<uint8_t> buffer(kCopyChunk);
    for (const size_t slot : order) {
        // Offsets count from the start of the section, hence the added file offset. The gap that
        // alignment leaves between two resources is filled with zeros.
        if (!file.PadTo(stub.resourceOffset + offsets[slot], error)) {
            return false;
        }
        if (slot < layout.resources.size()) {
            const pe::Resource& resource = layout.resources[slot];
            if (!file.Write(resource.data, resource.size, error)) {
                return false;
            }
            continue;
        }
        const PayloadPiece& piece = pieces[slot - layout.resources.size()];
        // A piece without a source path consists of its head alone.
        if (!file.Write(piece.head.data(), piece.head.size(), error) ||
            (!piece.source.empty() && !file.Copy(piece.source, piece.sourceSize, buffer, error))) {
            return false;
        }
    }
    // Fills the section up to its raw size, so that whatever follows starts on a file-alignment
    // boundary.
    return file.PadTo(stub.resourceOffset + stub.resourceRawSize, error);
}

bool WriteStub(const std::vector<uint8_t>& image, const TemplateLayout& layout,
               const std::vector<PayloadPiece>& pieces, const StubLayout& stub,
               const fs::path& output, std::string& error) {
    // The temporary file sits beside the output, so the final rename stays within one directory
    // and volume.
    fs::path temporary = output;
    temporary += ".stubtool-new";
    StubFile file(temporary);
    const std::vector<uint8_t> prefix = StubPrefix(image, layout, stub);
    // The three writes must follow each other in this order: the prefix ends where the section
    // starts, and the planned head opens the section in front of its data.
    if (!file.Open(error) || !file.Write(prefix.data(), prefix.size(), error) ||
        !file.Write(stub.resources.head.data(), stub.resources.head.size(), error) ||
        !WriteResourceData(file, layout, pieces, stub, error)) {
        return false;
    }
    if (layout.hasRelocations) {
        const pe::SectionHeader& relocations = layout.headers.sections[layout.relocationSection];
        // Read at the old offset in the template and written at the new one, where the padding of
        // the resource section has just ended. The bytes themselves stay unchanged.
        if (!file.Write(image.data() + relocations.pointerToRawData.value,
                        relocations.sizeOfRawData.value, error)) {
            return false;
        }
    }
    return file.Finish(layout.headers.checkSum.offset, output, error);
}

} // namespace

namespace {

// The template with its resource section at a page multiple in the file, as `align` puts
// it, so a loader can map the payload from the file; only its file offsets change.
bool PrepareTemplate(const std::vector<uint8_t>& templateImage, std::vector<uint8_t>& image,
                     TemplateLayout& layout, std::string& error) {
    pe::PeHeaders headers;
    std::string reason;
    if (!pe::ReadPeHeaders(ImageView{templateImage.data(), templateImage.size()}, headers,
                           reason)) {
        error = "the template is not a PE32 or PE32+ image: " + reason;
        return false;
    }
    // Tested before the alignment moves anything, because a signature covers the image's bytes and
    // would not survive the changes.
    if (headers.Directory(pe::kCertificateDirectory).size.value != 0) {
        error = "the template is signed; attach the payload to the unsigned template, then "
                "sign the stub";
        return false;
    }
    // Works on a copy, so the caller's template stays untouched and can be prepared again.
    image = templateImage;
    const AlignRefusal refusal = AlignResourceSection(image);
    if (refusal != AlignRefusal::None) {
        error = std::string("cannot use the template: ") + DescribeAlignRefusal(refusal);
        return false;
    }
    // Headers are read afresh here: the alignment may have changed file offsets, so those in the
    // local `headers` no longer count.
    return ReadTemplate(image, layout, error);
}

} // namespace

// Expects the template as read from disk, since it does the preparation itself. The image is a
// local that outlives WriteStub, which the resource data in `layout` depends on.
bool BuildStubFromPieces(const std::vector<uint8_t>& templateImage,
                         const std::vector<PayloadPiece>& pieces, const fs::path& output,
                         std::string& error) {
    std::vector<uint8_t> image;
    TemplateLayout layout;
    StubLayout stub;
    return PrepareTemplate(templateImage, image, layout, error) &&
           PlanStub(layout, pieces, stub, error) &&
           WriteStub(image, layout, pieces, stub, output, error);
}

std::vector<PayloadPiece> PiecesOf(const std::vector<PayloadFile>& files) {
    std::vector<PayloadPiece> pieces;
    for (const PayloadFile& file : files) {
        PayloadPiece piece;
        // Resource IDs are 16 bits wide.
        piece.id = static_cast<uint16_t>(file.id);
        piece.source = file.source;
        piece.sourceSize = file.size;
        // Name and size were checked when the list was resolved, so the writer accepts them.
        WritePayloadRecordHead(file.name, file.fileTime, file.size, piece.head);
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

bool BuildStub(const BuildOptions& options, std::string& error) {
    std::vector<uint8_t> templateImage;
    std::string reason;
    if (!ReadWholeFile(options.templatePath, templateImage, reason)) {
        error = "cannot read template \"" + options.templatePath.u8string() + "\": " + reason;
        return false;
    }
    // The template is refused before the list is read: its faults are the cheaper to find.
    std::vector<uint8_t> prepared;
    TemplateLayout layout;
    std::vector<PayloadFile> files;
    if (!PrepareTemplate(templateImage, prepared, layout, error) ||
        !ResolvePayloadList(options.list, files, error)) {
        return false;
    }
    std::vector<fs::path> sources{options.templatePath};
    for (const PayloadFile& file : files) {
        sources.push_back(file.source);
    }
    // Gets the original bytes, not `prepared`: the first preparation served only as an early test,
    // and its result is dropped.
    if (!BuildStubFromPieces(templateImage, PiecesOf(files), options.output, error)) {
        return false;
    }
    // Written only after the stub is in place. If it fails, the result is false although the new
    // stub exists.
    return options.depfile.empty() ||
           WriteDependencyFile(options.depfile, options.output, options.list, sources, error);
}
