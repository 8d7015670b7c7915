#include "pe/pe_tag_plan.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "pe/pe_bytes.h"
#include "pe/pe_headers.h"
#include "stub/tag/tag_parser.h"
#include "stub/tag/tag_rules.h"

static_assert(kLongestDeliverableTag == 32246, "docs/signing-and-tagging.md states it");
static_assert(kLongestTagForOlderShells == 1527, "docs/signing-and-tagging.md states it");

namespace pe {

namespace {

constexpr uint64_t kDerOffset = pe_layout::kCertificateEntryHeaderSize;
constexpr uint64_t kSignatureHeaderSize = kDerOffset + 4;
constexpr uint64_t kEntryAlignment = 8;
constexpr uint8_t kTagMagic[] = {'O', 't', 'a', 'g'};
constexpr size_t kReadChunk = 1u << 20;

// The refusals made in more than one place, each with its sentence.
Status Unreadable() {
    return Status::Fail(Fault::Unreadable, "the file could not be read whole");
}

Status Unsigned() {
    return Status::Fail(Fault::Unsigned,
                        "the file is not signed: it has no certificate table to carry a tag");
}

Status BadCertificate() {
    return Status::Fail(Fault::BadCertificate,
                        "the certificate table is not a single entry holding the whole signature");
}

Status ReadHeaders(const ByteSource& source, PeHeaders& headers) {
    std::vector<uint8_t> window;
    const Status read = ReadPeHeaders(source, headers, window);
    if (read.fault() == Fault::Unreadable) {
        return Unreadable();
    }
    if (!read) {
        return Status::Fail(Fault::NotPeImage, "the file is not a PE32 or PE32+ image");
    }
    return Status::Ok();
}

Status ReadCertificateEntry(const ByteSource& source, uint64_t tableSize, SignedLayout& layout) {
    if (tableSize < kSignatureHeaderSize) {
        return BadCertificate();
    }
    uint8_t header[kSignatureHeaderSize];
    if (!source.Read(layout.entryOffset, header, sizeof header)) {
        return Unreadable();
    }
    const uint32_t entryLength = ReadLe32(header);
    if (AlignUp(entryLength, kEntryAlignment) != tableSize) {
        return BadCertificate();
    }
    if (ComputeTagOffset(header + kDerOffset) == 0) {
        return Status::Fail(Fault::DerHeader,
                            "the signature does not start with the DER header 0x30 0x82");
    }
    layout.signatureLength =
        static_cast<uint16_t>((header[kDerOffset + 2] << 8) | header[kDerOffset + 3]);
    if (kSignatureHeaderSize + layout.signatureLength > entryLength) {
        return BadCertificate();
    }
    layout.unpaddedLength = entryLength % kEntryAlignment != 0;
    return Status::Ok();
}

// Zeros the bytes of the four-byte field at `field` that lie in the chunk at `chunkOffset`.
void ZeroField(std::vector<uint8_t>& chunk, uint64_t chunkOffset, uint64_t field) {
    for (uint64_t at = field; at < field + 4; ++at) {
        if (at >= chunkOffset && at - chunkOffset < chunk.size()) {
            chunk[static_cast<size_t>(at - chunkOffset)] = 0;
        }
    }
}

// The checks and fields of the certificate table that the headers give.
Status ReadTableFields(const PeHeaders& headers, SignedLayout& layout, uint64_t& tableSize) {
    if (headers.directories.size() <= kCertificateDirectory) {
        return Unsigned();
    }
    const DataDirectory directory = headers.directories[kCertificateDirectory];
    const uint64_t tableOffset = directory.virtualAddress.value;
    tableSize = directory.size.value;
    if (tableOffset == 0 || tableSize == 0) {
        return Unsigned();
    }
    if (tableOffset + tableSize != layout.fileSize) {
        return Status::Fail(Fault::TableNotLast,
                            "the certificate table is not the last thing in the file");
    }
    if (tableOffset < headers.ContentsEnd()) {
        return Status::Fail(Fault::TableOverlaps,
                            "the certificate table starts within the headers or a section's data");
    }
    layout.checksumField = headers.checkSum.offset;
    layout.checksumSet = headers.checkSum.value != 0;
    layout.tableSizeField = directory.size.offset;
    layout.entryOffset = tableOffset;
    return Status::Ok();
}

// The headers from the file's first bytes. What the whole window would have parsed may fail
// on a shorter head only for the want of bytes: that is Unreadable, not a verdict.
Status ReadHeadersOfHead(ImageView head, uint64_t fileSize, PeHeaders& headers) {
    if (head.size > fileSize) {
        return Unreadable();
    }
    if (ReadPeHeaders(head, headers)) {
        return Status::Ok();
    }
    if (head.size < std::min(fileSize, kHeaderWindow)) {
        return Unreadable();
    }
    return Status::Fail(Fault::NotPeImage, "the file is not a PE32 or PE32+ image");
}

// The headers and the certificate table's fields from the file's first bytes.
Status ReadTableOfHead(ImageView head, uint64_t fileSize, SignedLayout& layout, PeHeaders& headers,
                       uint64_t& tableSize) {
    layout = SignedLayout{};
    layout.fileSize = fileSize;
    const Status read = ReadHeadersOfHead(head, fileSize, headers);
    return read ? ReadTableFields(headers, layout, tableSize) : read;
}

// The file's first bytes and its certificate table, all a reader of ranges holds.
class PartsSource final : public ByteSource {
  public:
    PartsSource(ImageView head, ImageView table, uint64_t tableOffset, uint64_t size)
        : head_(head), table_(table), tableOffset_(tableOffset), size_(size) {}
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, uint8_t* out, size_t size) const override {
        if (size == 0) {
            return offset <= size_;
        }
        if (Holds(head_, offset, size)) {
            std::memcpy(out, head_.data + offset, size);
            return true;
        }
        if (offset >= tableOffset_ && Holds(table_, offset - tableOffset_, size)) {
            std::memcpy(out, table_.data + (offset - tableOffset_), size);
            return true;
        }
        return false;
    }

  private:
    ImageView head_;
    ImageView table_;
    uint64_t tableOffset_;
    uint64_t size_;
};

// One's-complement subtraction of folded sums: the x with x + b folding to a. The kept bytes
// start with "MZ", so their sum is never the zero that would make the answer ambiguous.
uint16_t FoldedDifference(uint16_t a, uint16_t b) {
    return a > b ? static_cast<uint16_t>(a - b) : static_cast<uint16_t>(a + 0xFFFF - b);
}

// The stored checksum is the folded sum of every word but its own, plus the file's length.
// Taking away what the table's size field, the entry's length and the bytes behind the
// signature add leaves the kept bytes' sum, without reading the file between.
Status DeriveKeptSum(const ByteSource& parts, uint32_t storedChecksum, SignedLayout& layout) {
    if (!layout.checksumSet) {
        return Status::Ok(); // a checksum of 0 stays 0: no sum is needed
    }
    const Status wrong = Status::Fail(
        Fault::WrongChecksum, "the file's checksum is not right; stubtool inspect --check says so");
    const uint32_t wholeSum = storedChecksum - static_cast<uint32_t>(layout.fileSize);
    if (wholeSum == 0 || wholeSum > 0xFFFF) {
        return wrong;
    }
    ChecksumAccumulator changing;
    const uint64_t fields[] = {layout.tableSizeField, layout.entryOffset};
    for (const uint64_t field : fields) {
        uint8_t bytes[4];
        if (!parts.Read(field, bytes, sizeof bytes)) {
            return Unreadable();
        }
        changing.AddAt(field, bytes, sizeof bytes);
    }
    const uint64_t end = layout.SignatureEnd();
    std::vector<uint8_t> behind(static_cast<size_t>(layout.fileSize - end));
    if (!parts.Read(end, behind.data(), behind.size())) {
        return Unreadable();
    }
    changing.AddAt(end, behind.data(), behind.size());
    layout.keptSum = ChecksumAccumulator::Resumed(
        FoldedDifference(static_cast<uint16_t>(wholeSum), changing.Folded()), end);
    return Status::Ok();
}

bool SumKeptBytes(const ByteSource& source, SignedLayout& layout) {
    const uint64_t end = layout.SignatureEnd();
    std::vector<uint8_t> chunk;
    for (uint64_t offset = 0; offset < end; offset += chunk.size()) {
        chunk.resize(static_cast<size_t>(std::min<uint64_t>(kReadChunk, end - offset)));
        if (!source.Read(offset, chunk.data(), chunk.size())) {
            return false;
        }
        ZeroField(chunk, offset, layout.checksumField);
        ZeroField(chunk, offset, layout.tableSizeField);
        ZeroField(chunk, offset, layout.entryOffset);
        layout.keptSum.Add(chunk.data(), chunk.size());
    }
    return true;
}

std::vector<uint8_t> Le32Bytes(uint32_t value) {
    std::vector<uint8_t> bytes(4);
    WriteLe32(bytes.data(), value);
    return bytes;
}

// The entry's dwLength for `content` bytes of it. A signer either pads dwLength to a
// multiple of 8, as the table is, or gives the content's own length; the edit keeps the
// signer's form, so that removing the tag gives back the signer's bytes. A tagged entry of
// the unpadded form whose content ends on a multiple of 8 counts one zero more, so that
// its length still shows the form.
uint64_t EntryLength(const SignedLayout& layout, uint64_t content, bool tagged) {
    if (!layout.unpaddedLength) {
        return AlignUp(content, kEntryAlignment);
    }
    return tagged && content % kEntryAlignment == 0 ? content + 1 : content;
}

// The kept bytes with the three fields patched, then `tail` behind the signature, padded
// to a multiple of 8: the whole edited file.
EditPlan PlanEntry(const SignedLayout& layout, std::vector<uint8_t> tail) {
    const uint64_t content = kSignatureHeaderSize + layout.signatureLength + tail.size();
    const uint64_t entryLength = EntryLength(layout, content, !tail.empty());
    const uint64_t tableSize = AlignUp(entryLength, kEntryAlignment);
    tail.resize(static_cast<size_t>(tableSize - kSignatureHeaderSize - layout.signatureLength), 0);
    const std::vector<uint8_t> entryBytes = Le32Bytes(static_cast<uint32_t>(entryLength));
    const std::vector<uint8_t> tableBytes = Le32Bytes(static_cast<uint32_t>(tableSize));

    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> patches = {
        {layout.tableSizeField, tableBytes}, {layout.entryOffset, entryBytes}};
    if (layout.checksumSet) {
        ChecksumAccumulator sum = layout.keptSum;
        sum.Add(tail.data(), tail.size());
        sum.AddAt(layout.tableSizeField, tableBytes.data(), tableBytes.size());
        sum.AddAt(layout.entryOffset, entryBytes.data(), entryBytes.size());
        patches.emplace_back(layout.checksumField, Le32Bytes(sum.Finish()));
    }
    std::sort(patches.begin(), patches.end());

    EditPlan plan;
    uint64_t kept = 0;
    for (auto& [offset, bytes] : patches) {
        plan.spans.push_back(ByteSpan::Of(kept, offset - kept));
        kept = offset + bytes.size();
        plan.spans.push_back(ByteSpan::Held(std::move(bytes)));
    }
    plan.spans.push_back(ByteSpan::Of(kept, layout.SignatureEnd() - kept));
    plan.spans.push_back(ByteSpan::Held(std::move(tail)));
    return plan;
}

} // namespace

uint64_t SignedLayout::SignatureEnd() const {
    return entryOffset + kSignatureHeaderSize + signatureLength;
}

Status CheckTagFormat(std::string_view text) {
    if (text.size() > kMaxTagLength) {
        return Status::Fail(Fault::TooLong,
                            "the tag is longer than " + std::to_string(kMaxTagLength) + " bytes");
    }
    for (char c : text) {
        if (c == '\0' || IsForbiddenTagChar(c)) {
            return Status::Fail(Fault::ForbiddenCharacter,
                                "the tag holds a space, a double quote or a NUL byte, which the "
                                "stub would refuse");
        }
    }
    return Status::Ok();
}

Status CheckTagText(std::string_view text) {
    if (text.size() > kLongestDeliverableTag) {
        return Status::Fail(Fault::TooLongForCommandLine,
                            "the tag is longer than " + std::to_string(kLongestDeliverableTag) +
                                " bytes: with the longest working directory the stub can use, "
                                "the updater program's command line would pass the " +
                                std::to_string(kProcessCommandLineLimit) +
                                " characters that Windows gives a process");
    }
    return CheckTagFormat(text);
}

Status ReadSignedLayout(const ByteSource& source, SignedLayout& layout) {
    layout = SignedLayout{};
    layout.fileSize = source.Size();
    PeHeaders headers;
    Status read = ReadHeaders(source, headers);
    if (!read) {
        return read;
    }
    uint64_t tableSize = 0;
    read = ReadTableFields(headers, layout, tableSize);
    if (!read) {
        return read;
    }
    read = ReadCertificateEntry(source, tableSize, layout);
    if (!read) {
        return read;
    }
    return SumKeptBytes(source, layout) ? Status::Ok() : Unreadable();
}

Status LocateCertificateTable(ImageView head, uint64_t fileSize, uint64_t& tableOffset) {
    SignedLayout layout;
    PeHeaders headers;
    uint64_t tableSize = 0;
    const Status read = ReadTableOfHead(head, fileSize, layout, headers, tableSize);
    tableOffset = layout.entryOffset;
    return read;
}

Status ReadSignedLayoutOfParts(ImageView head, ImageView table, uint64_t fileSize,
                               SignedLayout& layout) {
    PeHeaders headers;
    uint64_t tableSize = 0;
    Status read = ReadTableOfHead(head, fileSize, layout, headers, tableSize);
    if (!read) {
        return read;
    }
    if (table.size != tableSize) {
        return Unreadable();
    }
    const PartsSource parts(head, table, layout.entryOffset, fileSize);
    read = ReadCertificateEntry(parts, tableSize, layout);
    if (!read) {
        return read;
    }
    return DeriveKeptSum(parts, headers.checkSum.value, layout);
}

Status PlanTag(const SignedLayout& layout, std::string_view text, EditPlan& plan) {
    if (layout.signatureLength % 8 == 5) {
        return Status::Fail(Fault::OverlappingTag,
                            "the signature's length L has L mod 8 = 5, so a tag would overlap the "
                            "signature's last byte; sign the file again with a different length "
                            "(for instance another description)");
    }
    // The reader looks at (L + 18) rounded down to a multiple of 8 from the entry's start.
    const uint8_t der[4] = {0x30, 0x82, static_cast<uint8_t>(layout.signatureLength >> 8),
                            static_cast<uint8_t>(layout.signatureLength)};
    const uint64_t tagOffset = ComputeTagOffset(der);
    std::vector<uint8_t> tail(
        static_cast<size_t>(tagOffset - kSignatureHeaderSize - layout.signatureLength), 0);
    tail.insert(tail.end(), std::begin(kTagMagic), std::end(kTagMagic));
    tail.push_back(static_cast<uint8_t>(text.size() >> 8));
    tail.push_back(static_cast<uint8_t>(text.size()));
    tail.insert(tail.end(), text.begin(), text.end());
    plan = PlanEntry(layout, std::move(tail));
    return Status::Ok();
}

EditPlan PlanTagRemoval(const SignedLayout& layout) {
    return PlanEntry(layout, {});
}

EditPlan PlanUnchanged(uint64_t fileSize) {
    EditPlan plan;
    plan.spans.push_back(ByteSpan::Of(0, fileSize));
    return plan;
}

std::vector<uint64_t> PlanBoundaries(const SignedLayout& layout) {
    std::vector<uint64_t> boundaries = {0,
                                        layout.checksumField,
                                        layout.checksumField + 4,
                                        layout.tableSizeField,
                                        layout.tableSizeField + 4,
                                        layout.entryOffset,
                                        layout.entryOffset + 4,
                                        layout.SignatureEnd(),
                                        layout.fileSize};
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    return boundaries;
}

} // namespace pe
