#pragma once
// An installer tag set on a signed image, as a plan of edits: the ranges of the signed file
// that stay as they are, and the few bytes that change (the checksum, the certificate
// table's size, the certificate entry's length, the tag block and its padding). stubtool
// applies a plan to a file; the download server sends one, so a signed file is read once
// and each tagged download costs work in proportion to its tag, not to the file.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pe/byte_span.h"
#include "pe/outcome.h"
#include "pe/pe_bytes.h"
#include "pe/pe_checksum.h"
#include "stub/common/image_view.h"

namespace pe {

// Any text the tag format holds and the stub reads whole: no space, double quote or NUL
// (ForbiddenCharacter), and at most kMaxTagLength bytes (TooLong).
Status CheckTagFormat(std::string_view text);

// Whether the stub would read `text` whole and every line would carry it: the format's
// rules, and at most kLongestDeliverableTag bytes (stub/tag/tag_rules.h;
// TooLongForCommandLine).
Status CheckTagText(std::string_view text);

// What a signed image needs for a tag to be set or removed without reading it again.
struct SignedLayout {
    uint64_t fileSize = 0;
    uint64_t checksumField = 0; // file offset of the optional header's CheckSum
    bool checksumSet = false;   // a checksum of 0 stays 0
    uint64_t tableSizeField = 0;
    uint64_t entryOffset = 0;     // the certificate table's one entry
    uint16_t signatureLength = 0; // L, the DER SEQUENCE's content length
    // The signer gave the entry's dwLength unpadded (not a multiple of 8); edits keep it so.
    bool unpaddedLength = false;
    // Bytes 0 to SignatureEnd() with the three fields that change as zeros.
    ChecksumAccumulator keptSum;

    // The first byte behind the signature's DER element.
    uint64_t SignatureEnd() const;
};

// Reads the headers and the certificate entry and sums the bytes that stay: one pass over
// the file up to the end of its signature. Refuses, with a sentence for a release engineer,
// a file that is no PE image (NotPeImage) or cannot be read whole (Unreadable), that is
// unsigned (Unsigned), whose certificate table does not end it (TableNotLast) or starts in
// its headers or sections (TableOverlaps), is not one entry holding the whole signature
// (BadCertificate) or holds no DER header (DerHeader).
Status ReadSignedLayout(const ByteSource& source, SignedLayout& layout);

// For a reader that fetches a signed file by ranges and never its middle: where the
// certificate table starts, from the file's first bytes. Refuses as ReadSignedLayout does;
// Unreadable when `head` is shorter than the headers need (fetch the file's first
// kHeaderWindow bytes and ask again).
Status LocateCertificateTable(ImageView head, uint64_t fileSize, uint64_t& tableOffset);

// ReadSignedLayout from the file's first bytes and its certificate table (from where
// LocateCertificateTable puts it to the file's end). The sum of the kept bytes is derived
// from the file's own CheckSum instead of read: the layout gives the same plans as
// ReadSignedLayout's when that checksum is right, as signing tools leave it; one that
// cannot be the file's is refused (WrongChecksum).
Status ReadSignedLayoutOfParts(ImageView head, ImageView table, uint64_t fileSize,
                               SignedLayout& layout);

// The edited file, span by span in file order: ranges of the signed file and bytes of the
// plan's own.
struct EditPlan {
    std::vector<ByteSpan> spans;

    uint64_t Size() const { return SizeOf(spans); }
};

// The signed file with `text` as its tag, in place of any tag it had. The text's own rules
// are the caller's; the file's are checked here (L mod 8 = 5 cannot carry a tag:
// OverlappingTag).
Status PlanTag(const SignedLayout& layout, std::string_view text, EditPlan& plan);

// The signed file with its certificate entry cut back to the signature and its padding.
EditPlan PlanTagRemoval(const SignedLayout& layout);

// The signed file as it is.
EditPlan PlanUnchanged(uint64_t fileSize);

// The offsets at which some plan of this layout switches between the file and bytes of its
// own, with 0 and the file's end, ascending: every plan's ranges of the file start and end
// on them, the unchanged file's included.
std::vector<uint64_t> PlanBoundaries(const SignedLayout& layout);

} // namespace pe
