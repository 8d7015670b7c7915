#include "stubtool/packing/stub_build.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "pe/pe_align.h"
#include "pe/pe_image.h"
#include "pe/pe_resources.h"
#include "stub/payload/payload_record.h"
#include "stub/payload/payload_writer.h"
#include "stubtool/packing/payload_names.h"
#include "stubtool/packing/template_refusal.h"
#include "stubtool/platform/file_io.h"
#include "stubtool/platform/input_file.h"
#include "stubtool/platform/mapped_input.h"
#include "stubtool/platform/output_file.h"
#include "stubtool/platform/output_sink.h"

namespace stubtool {

namespace fs = std::filesystem;

namespace {

// A loader maps no image of 2 GB or more: the whole stub, in the file and in memory, stays
// below this.
constexpr uint64_t kImageLimit = 0x80000000u;
// What one record adds to the resource section besides its bytes, at the most: its name
// entry, its language table and entry, its data entry and the padding in front of its data.
constexpr uint64_t kRecordOverhead = 8 + 16 + 8 + 16 + 7;

// The template read and aligned, and where its resources and relocations are.
struct Template {
    std::unique_ptr<pe::MemorySource> source;
    pe::EditableImage image;
    pe::PeHeaders original; // the headers as the template's bytes hold them
    std::vector<pe::Resource> resources;
    size_t resourceSection = 0;
    // The relocations' section, the only one allowed behind the resources; or none.
    bool hasRelocations = false;
    size_t relocationSection = 0;
};

bool HoldsRecords(const std::vector<pe::Resource>& resources) {
    return std::any_of(resources.begin(), resources.end(), [](const pe::Resource& resource) {
        return resource.type.Is(pe::kRtRcdata) && resource.data != nullptr &&
               ParsePayloadRecord(resource.data, resource.size).kind != RecordKind::NotARecord;
    });
}

pe::Status Refused(TemplateRefusal refusal, const std::string& detail = "") {
    return pe::Status::Fail(TemplateRefusalText(refusal, detail));
}

size_t IndexOf(const pe::PeHeaders& headers, const pe::SectionHeader* section) {
    return static_cast<size_t>(section - headers.sections.data());
}

// Only the relocations may follow the resource section in memory: every other section
// behind it would move away from the code that addresses it.
pe::Status FindSectionsBehind(Template& stub) {
    const pe::PeHeaders& headers = stub.image.headers;
    const pe::SectionHeader* relocations =
        headers.SectionAt(headers.Directory(pe::kBaseRelocationDirectory).virtualAddress.value);
    for (size_t i = stub.resourceSection + 1; i < headers.sections.size(); ++i) {
        if (stub.hasRelocations || relocations == nullptr || IndexOf(headers, relocations) != i) {
            return Refused(TemplateRefusal::SectionBehindResources, headers.sections[i].name);
        }
        stub.hasRelocations = true;
        stub.relocationSection = i;
    }
    for (uint32_t index = 0; index < headers.directories.size(); ++index) {
        const uint32_t rva = headers.directories[index].virtualAddress.value;
        const pe::SectionHeader* holder = rva != 0 ? headers.SectionAt(rva) : nullptr;
        if (index != pe::kResourceDirectory && index != pe::kCertificateDirectory &&
            holder != nullptr && IndexOf(headers, holder) == stub.resourceSection) {
            return Refused(TemplateRefusal::DirectoryInResources, std::to_string(index));
        }
    }
    return pe::Status::Ok();
}

pe::Status FindResources(ImageView bytes, Template& stub) {
    const pe::PeHeaders& headers = stub.image.headers;
    const pe::ResourceTree tree = pe::ReadResourceTree(bytes, stub.original);
    if (!tree.problems.empty()) {
        return Refused(TemplateRefusal::UnreadableResources);
    }
    if (HoldsRecords(tree.resources)) {
        return Refused(TemplateRefusal::HoldsRecords);
    }
    const uint32_t rva = headers.Directory(pe::kResourceDirectory).virtualAddress.value;
    const pe::SectionHeader* section = rva != 0 ? headers.SectionAt(rva) : nullptr;
    if (section == nullptr || section->virtualAddress.value != rva) {
        return Refused(TemplateRefusal::NoResourceSection);
    }
    stub.resources = tree.resources;
    stub.resourceSection = IndexOf(headers, section);
    return FindSectionsBehind(stub);
}

// The template read once, with its resource section at a page multiple in the file as
// `align` puts it, so a loader can map the payload from the file.
pe::Status PrepareTemplate(ImageView bytes, Template& stub) {
    stub.source = std::make_unique<pe::MemorySource>(bytes);
    const pe::Status read = pe::ReadPeHeaders(bytes, stub.original);
    if (!read) {
        return Refused(TemplateRefusal::NotPeImage, read.sentence());
    }
    if (stub.original.Directory(pe::kCertificateDirectory).size.value != 0) {
        return Refused(TemplateRefusal::Signed);
    }
    const pe::Status opened = pe::OpenImage(*stub.source, stub.image);
    if (!opened) {
        return Refused(TemplateRefusal::NotEditable, opened.sentence());
    }
    const pe::Status aligned = pe::AlignResourceSection(stub.image);
    if (!aligned) {
        return Refused(TemplateRefusal::NotAlignable, aligned.sentence());
    }
    return FindResources(bytes, stub);
}

// A payload file read as the writer asks for its bytes: opened at the first read and closed
// at the last, so that a payload of many files holds one open at a time. Its size must stay
// what the list found.
class PayloadFileSource final : public pe::ByteSource {
  public:
    PayloadFileSource(fs::path path, uint64_t size) : path_(std::move(path)), size_(size) {}

    uint64_t Size() const override { return size_; }

    bool Read(uint64_t offset, uint8_t* out, size_t size) const override {
        if (!file_ && !Open()) {
            return false;
        }
        if (!file_->Read(offset, out, size)) {
            return Fail(file_->ReadError());
        }
        if (offset + size == size_) {
            file_.reset();
        }
        return true;
    }

    std::string ReadError() const override { return error_; }

  private:
    bool Open() const {
        file_ = std::make_unique<InputFile>();
        const pe::Status opened = file_->Open(path_);
        if (!opened) {
            file_.reset();
            return Fail(opened.sentence());
        }
        if (file_->Size() != size_) {
            file_.reset();
            error_ = "\"" + path_.u8string() + "\" changed its size while the stub was built";
            return false;
        }
        return true;
    }

    bool Fail(const std::string& reason) const {
        error_ = "cannot read \"" + path_.u8string() + "\": " + reason;
        return false;
    }

    fs::path path_;
    uint64_t size_;
    mutable std::unique_ptr<InputFile> file_;
    mutable std::string error_;
};

// The template's resources, then the payload's records, as slots of the new section.
std::vector<pe::ResourceSlot> Slots(const Template& stub, const std::vector<PayloadPiece>& pieces) {
    std::vector<pe::ResourceSlot> slots;
    for (const pe::Resource& resource : stub.resources) {
        slots.push_back({resource.type, resource.name, resource.language, resource.size});
    }
    for (const PayloadPiece& piece : pieces) {
        slots.push_back({pe::ResourceKey::Number(pe::kRtRcdata), pe::ResourceKey::Number(piece.id),
                         pe::ResourceKey::Number(0), pe::SizeOf(piece.record)});
    }
    return slots;
}

// A span of a payload file, read through a source of its own that the writer opens when it
// comes to it.
pe::ByteSpan PayloadFileSpan(const PayloadPiece& piece, const pe::ByteSpan& span,
                             std::vector<std::unique_ptr<PayloadFileSource>>& files) {
    files.push_back(std::make_unique<PayloadFileSource>(piece.file, span.offset + span.length));
    return pe::ByteSpan::Of(span.offset, span.length, files.back().get());
}

// Every resource's data in the order of the section: the template's from its bytes, each
// record's held bytes from memory and its file's behind them.
pe::Content ResourceContent(const Template& stub, const std::vector<PayloadPiece>& pieces,
                            const pe::ResourceLayout& layout,
                            std::vector<std::unique_ptr<PayloadFileSource>>& files) {
    const size_t count = stub.resources.size() + pieces.size();
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) {
        order[i] = i;
    }
    const std::vector<uint32_t>& offsets = layout.dataOffsets;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
    pe::Content content;
    content.Append(pe::ByteSpan::Held(layout.head));
    const uint8_t* templateStart = stub.source->Data();
    for (const size_t slot : order) {
        content.Append(pe::ByteSpan::Zeros(offsets[slot] - content.Size()));
        if (slot < stub.resources.size()) {
            const pe::Resource& resource = stub.resources[slot];
            content.Append(pe::ByteSpan::Of(static_cast<uint64_t>(resource.data - templateStart),
                                            resource.size));
            continue;
        }
        const PayloadPiece& piece = pieces[slot - stub.resources.size()];
        for (const pe::ByteSpan& span : piece.record) {
            content.Append(span.held ? span : PayloadFileSpan(piece, span, files));
        }
    }
    content.Append(pe::ByteSpan::Zeros(layout.size - content.Size()));
    return content;
}

// The new resource section in place of the template's, the relocations free to move behind
// it, and the layout recomputed.
pe::Status AttachPieces(Template& stub, const std::vector<PayloadPiece>& pieces,
                        std::vector<std::unique_ptr<PayloadFileSource>>& files) {
    pe::EditableImage& image = stub.image;
    pe::SectionHeader& section = image.headers.sections[stub.resourceSection];
    pe::ResourceLayout layout;
    pe::Status planned =
        pe::PlanResourceSection(Slots(stub, pieces), section.virtualAddress.value, layout);
    if (!planned) {
        return planned;
    }
    image.sections[stub.resourceSection] = ResourceContent(stub, pieces, layout, files);
    pe::WriteLe32(image.headerBytes, section.virtualSize.offset, layout.size);
    section.virtualSize.value = layout.size;
    pe::DataDirectory& directory = image.headers.directories[pe::kResourceDirectory];
    pe::WriteLe32(image.headerBytes, directory.size.offset, layout.size);
    directory.size.value = layout.size;
    if (stub.hasRelocations) {
        image.movableSections.insert(stub.relocationSection);
        image.movableDirectories.insert(pe::kBaseRelocationDirectory);
    }
    image.setChecksum = true;
    const pe::Status laidOut = pe::LayOut(image);
    if (!laidOut) {
        return Refused(TemplateRefusal::UnsoundResult, laidOut.sentence());
    }
    uint64_t fileSize = image.headerBytes.size();
    for (const pe::Content& content : image.sections) {
        fileSize += content.Size();
    }
    if (fileSize >= kImageLimit || image.headers.sizeOfImage.value >= kImageLimit) {
        return pe::Status::Fail("the stub would be " + std::to_string(fileSize) +
                                " bytes; a stub must stay below " + std::to_string(kImageLimit) +
                                " bytes, the least image a loader refuses");
    }
    return pe::Status::Ok();
}

pe::Status AttachAndWrite(Template& stub, const std::vector<PayloadPiece>& pieces,
                          const fs::path& output, const fs::path& modeSource) {
    std::vector<std::unique_ptr<PayloadFileSource>> files;
    pe::Status written = AttachPieces(stub, pieces, files);
    if (!written) {
        return written;
    }
    OutputFile file;
    OutputFileSink sink(file);
    written = file.Open(output, modeSource);
    if (!written) {
        return written;
    }
    written = pe::WriteImage(stub.image, sink);
    if (!written) {
        return written;
    }
    return file.Commit();
}

// The bytes the resource section may hold with this template: what keeps the stub below
// the loader's limit in the file and in memory, less a page for alignment.
uint64_t PayloadRoom(const Template& stub) {
    const pe::EditableImage& image = stub.image;
    uint64_t others = image.headerBytes.size();
    for (size_t i = 0; i < image.sections.size(); ++i) {
        others += i == stub.resourceSection ? 0 : image.sections[i].Size();
    }
    const pe::PeHeaders& headers = image.headers;
    const pe::SectionHeader& resources = headers.sections[stub.resourceSection];
    uint64_t memory = resources.virtualAddress.value;
    if (stub.hasRelocations) {
        memory += headers.SpanOf(headers.sections[stub.relocationSection]);
    }
    const uint64_t used = std::max(others, memory) + 2 * pe::kPageSize;
    return used < kImageLimit ? kImageLimit - used : 0;
}

// Refuses, naming the list's line, the first record that would take the stub past the
// loader's limit.
pe::Status CheckPayloadFits(const Template& stub, const PayloadListOptions& list,
                            const std::vector<PayloadFile>& files) {
    const uint64_t room = PayloadRoom(stub);
    uint64_t total = 0;
    for (const pe::Resource& resource : stub.resources) {
        total += resource.size + kRecordOverhead;
    }
    for (const PayloadFile& file : files) {
        total += kRecordOverhead + kRecordHeaderSize + file.name.size() + file.size;
        if (total > room) {
            return pe::Status::Fail(
                Where(list, file.line) + "the payload up to \"" + file.name + "\" takes " +
                std::to_string(total) + " bytes, more than the " + std::to_string(room) +
                " a stub made from this template can hold (a stub must stay below 2 GB)");
        }
    }
    return pe::Status::Ok();
}

} // namespace

pe::Status BuildStubFromPieces(const std::vector<uint8_t>& templateImage,
                               const std::vector<PayloadPiece>& pieces, const fs::path& output,
                               const fs::path& modeSource) {
    Template stub;
    pe::Status built = PrepareTemplate(ImageView{templateImage.data(), templateImage.size()}, stub);
    if (!built) {
        return built;
    }
    return AttachAndWrite(stub, pieces, output, modeSource);
}

std::vector<PayloadPiece> PiecesOf(const std::vector<PayloadFile>& files) {
    std::vector<PayloadPiece> pieces;
    for (const PayloadFile& file : files) {
        PayloadPiece piece;
        piece.id = static_cast<uint16_t>(file.id);
        piece.file = file.source;
        // Name and size were checked when the list was resolved, so the writer accepts them.
        std::vector<uint8_t> head;
        WritePayloadRecordHead(file.name, file.fileTime, file.size, head);
        piece.record = {pe::ByteSpan::Held(std::move(head)), pe::ByteSpan::Of(0, file.size)};
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

// The stub from the template mapped, its list resolved and checked to fit.
pe::Status BuildFromTemplate(const BuildOptions& options, ImageView templateImage,
                             std::vector<PayloadFile>& files) {
    // The template is refused before the list is read: its faults are the cheaper to find.
    Template stub;
    pe::Status built = PrepareTemplate(templateImage, stub);
    if (!built) {
        return built;
    }
    built = ResolvePayloadList(options.list, files);
    if (!built) {
        return built;
    }
    built = CheckPayloadFits(stub, options.list, files);
    if (!built) {
        return built;
    }
    return AttachAndWrite(stub, PiecesOf(files), options.output, options.templatePath);
}

pe::Status BuildStub(const BuildOptions& options) {
    // Mapped, not read: the writer copies its sections from the mapping as it goes.
    MappedInput templateImage;
    const pe::Status mapped = templateImage.Open(options.templatePath);
    if (!mapped) {
        return pe::Status::Fail("cannot read template \"" + options.templatePath.u8string() +
                                "\": " + mapped.sentence());
    }
    std::vector<PayloadFile> files;
    pe::Status built = BuildFromTemplate(options, templateImage.View(), files);
    if (!built || options.depfile.empty()) {
        return built;
    }
    std::vector<fs::path> sources{options.templatePath};
    for (const PayloadFile& file : files) {
        sources.push_back(file.source);
    }
    return WriteDependencyFile(options.depfile, options.output, options.list, sources);
}

} // namespace stubtool
