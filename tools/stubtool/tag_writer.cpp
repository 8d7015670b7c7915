#include "tools/stubtool/tag_writer.h"

#include <cstddef>
#include <memory>
#include <utility>

#include "tools/stubtool/pe_checksum.h"

static_assert(kLongestDeliverableTag == 32246, "the refusal message and the README state it");
static_assert(kLongestTagForOlderShells == 1527, "the warning and the README state it");

namespace {

constexpr size_t kPeOffsetPosition = 60;
constexpr size_t kOptionalHeaderOffset = 24; // behind the PE signature and file header
constexpr size_t kChecksumOffset = kOptionalHeaderOffset + 64;
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr size_t kRvaCountOffsetPe32 = kOptionalHeaderOffset + 92;
constexpr size_t kRvaCountOffsetPe32Plus = kOptionalHeaderOffset + 108;
constexpr uint32_t kSecurityDirectoryIndex = 4;
constexpr size_t kDerOffset = 8; // behind dwLength, wRevision and wCertificateType
constexpr size_t kSignatureHeaderSize = kDerOffset + 4;
constexpr size_t kEntryAlignment = 8;
constexpr char kTagMagic[] = "Otag";

// The parts of a signed image the writer rebuilds.
struct SignedImage {
    size_t peOffset;
    CertificateField field;
    size_t entryOffset;
    uint16_t signatureLength; // L, the DER SEQUENCE's content length
};

uint32_t ReadLe16(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}

uint32_t ReadLe32(const uint8_t* p) {
    return ReadLe16(p) | (ReadLe16(p + 2) << 16);
}

uint32_t ReadLe16(const std::vector<uint8_t>& image, size_t at) {
    return ReadLe16(&image[at]);
}

uint32_t ReadLe32(const std::vector<uint8_t>& image, size_t at) {
    return ReadLe32(&image[at]);
}

void WriteLe32(std::vector<uint8_t>& image, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        image[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

bool Holds(const std::vector<uint8_t>& image, uint64_t offset, uint64_t length) {
    return offset <= image.size() && length <= image.size() - offset;
}

size_t AlignUp(size_t value) {
    return (value + kEntryAlignment - 1) / kEntryAlignment * kEntryAlignment;
}

bool FindPeHeader(const std::vector<uint8_t>& image, size_t& peOffset) {
    if (!Holds(image, 0, kPeOffsetPosition + 4) || image[0] != 'M' || image[1] != 'Z') {
        return false;
    }
    peOffset = ReadLe32(image, kPeOffsetPosition);
    return Holds(image, peOffset, kOptionalHeaderOffset + 2) && image[peOffset] == 'P' &&
           image[peOffset + 1] == 'E' && image[peOffset + 2] == 0 && image[peOffset + 3] == 0;
}

// The certificate-table field and the count of data directories of the image's own layout.
bool ReadLayout(const std::vector<uint8_t>& image, size_t peOffset, CertificateField& field,
                uint32_t& directoryCount) {
    const uint32_t magic = ReadLe16(image, peOffset + kOptionalHeaderOffset);
    if (magic != kPe32Magic && magic != kPe32PlusMagic) {
        return false;
    }
    const bool plus = magic == kPe32PlusMagic;
    field = plus ? CertificateField::Pe32Plus : CertificateField::Pe32;
    if (!Holds(image, peOffset + static_cast<uint32_t>(field), 8)) {
        return false;
    }
    directoryCount =
        ReadLe32(image, peOffset + (plus ? kRvaCountOffsetPe32Plus : kRvaCountOffsetPe32));
    return true;
}

TagRefusal CheckCertificateTable(const std::vector<uint8_t>& image, SignedImage& signedImage,
                                 size_t tableSize) {
    const size_t entry = signedImage.entryOffset;
    if (tableSize < kSignatureHeaderSize) {
        return TagRefusal::BadCertificate;
    }
    const uint32_t entryLength = ReadLe32(image, entry);
    if (AlignUp(entryLength) != tableSize) {
        return TagRefusal::BadCertificate;
    }
    if (ComputeTagOffset(&image[entry + kDerOffset]) == 0) {
        return TagRefusal::DerHeader;
    }
    signedImage.signatureLength =
        static_cast<uint16_t>((image[entry + kDerOffset + 2] << 8) | image[entry + kDerOffset + 3]);
    if (kSignatureHeaderSize + signedImage.signatureLength > entryLength) {
        return TagRefusal::BadCertificate;
    }
    return TagRefusal::None;
}

TagRefusal InspectSignedImage(const std::vector<uint8_t>& image, SignedImage& signedImage) {
    uint32_t directoryCount = 0;
    if (!FindPeHeader(image, signedImage.peOffset) ||
        !ReadLayout(image, signedImage.peOffset, signedImage.field, directoryCount)) {
        return TagRefusal::NotPeImage;
    }
    const size_t directory = signedImage.peOffset + static_cast<uint32_t>(signedImage.field);
    const uint64_t tableOffset = ReadLe32(image, directory);
    const uint64_t tableSize = ReadLe32(image, directory + 4);
    if (directoryCount <= kSecurityDirectoryIndex || tableOffset == 0 || tableSize == 0) {
        return TagRefusal::Unsigned;
    }
    if (tableOffset + tableSize != image.size()) {
        return TagRefusal::TableNotLast;
    }
    signedImage.entryOffset = static_cast<size_t>(tableOffset);
    return CheckCertificateTable(image, signedImage, static_cast<size_t>(tableSize));
}

TagRefusal CheckTagText(std::string_view text) {
    if (text.size() > kMaxTagLength) {
        return TagRefusal::TooLong;
    }
    for (char c : text) {
        if (c == '\0' || IsForbiddenTagChar(c)) {
            return TagRefusal::ForbiddenCharacter;
        }
    }
    return TagRefusal::None;
}

// The signature's certificate entry with nothing behind the DER element yet.
std::vector<uint8_t> SignatureEntry(const std::vector<uint8_t>& image,
                                    const SignedImage& signedImage) {
    const auto begin = image.begin() + static_cast<std::ptrdiff_t>(signedImage.entryOffset);
    return std::vector<uint8_t>(
        begin,
        begin + static_cast<std::ptrdiff_t>(kSignatureHeaderSize + signedImage.signatureLength));
}

void AppendTag(std::vector<uint8_t>& entry, std::string_view text) {
    entry.resize(ComputeTagOffset(entry.data() + kDerOffset), 0);
    entry.insert(entry.end(), kTagMagic, kTagMagic + 4);
    entry.push_back(static_cast<uint8_t>(text.size() >> 8));
    entry.push_back(static_cast<uint8_t>(text.size()));
    entry.insert(entry.end(), text.begin(), text.end());
}

// Puts `entry`, padded to a multiple of 8, in place of the old certificate table and makes
// dwLength, the directory's Size and a checksum that was set agree with it.
void ReplaceEntry(std::vector<uint8_t>& image, const SignedImage& signedImage,
                  std::vector<uint8_t> entry) {
    entry.resize(AlignUp(entry.size()), 0);
    const auto entryLength = static_cast<uint32_t>(entry.size());
    WriteLe32(entry, 0, entryLength);
    image.resize(signedImage.entryOffset);
    image.insert(image.end(), entry.begin(), entry.end());
    WriteLe32(image, signedImage.peOffset + static_cast<uint32_t>(signedImage.field) + 4,
              entryLength);
    const size_t checksumPosition = signedImage.peOffset + kChecksumOffset;
    if (ReadLe32(image, checksumPosition) != 0) {
        WriteLe32(image, checksumPosition, ComputePeChecksum(image, checksumPosition));
    }
}

} // namespace

const char* DescribeRefusal(TagRefusal refusal) {
    switch (refusal) {
    case TagRefusal::None:
        return "no refusal";
    case TagRefusal::NotPeImage:
        return "the file is not a PE32 or PE32+ image";
    case TagRefusal::Unsigned:
        return "the file is not signed: it has no certificate table to carry a tag";
    case TagRefusal::TableNotLast:
        return "the certificate table is not the last thing in the file";
    case TagRefusal::BadCertificate:
        return "the certificate table is not a single entry holding the whole signature";
    case TagRefusal::DerHeader:
        return "the signature does not start with the DER header 0x30 0x82";
    case TagRefusal::OverlappingTag:
        return "the signature's length L has L mod 8 = 5, so a tag would overlap the "
               "signature's last byte; sign the file again with a different length (for "
               "instance another description)";
    case TagRefusal::ForbiddenCharacter:
        return "the tag holds a space, a double quote or a NUL byte, which the stub would "
               "refuse";
    case TagRefusal::TooLong:
        return "the tag is longer than 65534 bytes";
    case TagRefusal::TooLongForCommandLine:
        return "the tag is longer than 32246 bytes: with the longest working directory the "
               "stub can use, the updater program's command line would pass the 32,767 "
               "characters that Windows gives a process";
    }
    return "unknown refusal";
}

CertificateField ReaderFieldFor(ImageView image) {
    if (image.data == nullptr || image.size < kPeOffsetPosition + 4) {
        return CertificateField::Pe32;
    }
    const uint64_t magicPosition =
        static_cast<uint64_t>(ReadLe32(image.data + kPeOffsetPosition)) + kOptionalHeaderOffset;
    if (magicPosition > image.size - 2) {
        return CertificateField::Pe32;
    }
    return ReadLe16(image.data + magicPosition) == kPe32PlusMagic ? CertificateField::Pe32Plus
                                                                  : CertificateField::Pe32;
}

bool ReadTag(const std::vector<uint8_t>& image, std::string& text) {
    const ImageView view{image.data(), image.size()};
    std::unique_ptr<char[]> found(ReadTagText(view, ReaderFieldFor(view)));
    if (!found) {
        return false;
    }
    text = found.get();
    return true;
}

TagRefusal SetTag(std::vector<uint8_t>& image, std::string_view text) {
    if (text.size() > kLongestDeliverableTag) {
        return TagRefusal::TooLongForCommandLine;
    }
    return PutTag(image, text);
}

TagRefusal PutTag(std::vector<uint8_t>& image, std::string_view text) {
    const TagRefusal textRefusal = CheckTagText(text);
    if (textRefusal != TagRefusal::None) {
        return textRefusal;
    }
    SignedImage signedImage{};
    const TagRefusal imageRefusal = InspectSignedImage(image, signedImage);
    if (imageRefusal != TagRefusal::None) {
        return imageRefusal;
    }
    if (signedImage.signatureLength % 8 == 5) {
        return TagRefusal::OverlappingTag;
    }
    std::vector<uint8_t> entry = SignatureEntry(image, signedImage);
    AppendTag(entry, text);
    ReplaceEntry(image, signedImage, std::move(entry));
    return TagRefusal::None;
}

TagRefusal RemoveTag(std::vector<uint8_t>& image) {
    SignedImage signedImage{};
    const TagRefusal refusal = InspectSignedImage(image, signedImage);
    if (refusal != TagRefusal::None) {
        return refusal;
    }
    ReplaceEntry(image, signedImage, SignatureEntry(image, signedImage));
    return TagRefusal::None;
}
