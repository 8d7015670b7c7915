/*
 * Reads, sets and removes a text tag kept behind the signature inside the certificate entry of a
 * signed PE image. InspectSignedImage checks the image and records the offsets to patch,
 * SignatureEntry copies out the bare signature, AppendTag may add a tag, and ReplaceEntry writes
 * the result back. All checks come before ReplaceEntry, so a refusal leaves the image unchanged.
 * The Authenticode hash leaves out the certificate table, its directory entry and the checksum,
 * the only places changed here.
 */
#include "tools/stubtool/tag_writer.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "tools/pe/pe_bytes.h"
#include "tools/pe/pe_checksum.h"
#include "tools/pe/pe_headers.h"

static_assert(kLongestDeliverableTag == 32246, "the README states it");
static_assert(kLongestTagForOlderShells == 1527, "the README states it");

namespace {

constexpr size_t kDerOffset = 8; // behind dwLength, wRevision and wCertificateType
// The four further bytes are the DER header: 0x30, 0x82 and a two-byte length.
constexpr size_t kSignatureHeaderSize = kDerOffset + 4;
constexpr size_t kEntryAlignment = 8;
constexpr char kTagMagic[] = "Otag";

// The parts of a signed image the writer rebuilds, with the file offsets of the header
// fields it patches.
struct SignedImage {
    uint64_t tableSizeField;
    uint64_t checksumField;
    size_t entryOffset;
    uint16_t signatureLength; // L, the DER SEQUENCE's content length
};

size_t AlignUp(size_t value) {
    return (value + kEntryAlignment - 1) / kEntryAlignment * kEntryAlignment;
}

// Expects entryOffset to be set and tableSize bytes to lie within the image from there; fills in
// signatureLength.
TagRefusal CheckCertificateTable(const std::vector<uint8_t>& image, SignedImage& signedImage,
                                 size_t tableSize) {
    const size_t entry = signedImage.entryOffset;
    if (tableSize < kSignatureHeaderSize) {
        return TagRefusal::BadCertificate;
    }
    const uint32_t entryLength = pe::ReadLe32(image, entry);
    // The one entry must fill the table up to its padding: a dwLength of 1350 needs a table of
    // 1352 bytes. A second entry would make the table larger and is refused.
    if (AlignUp(entryLength) != tableSize) {
        return TagRefusal::BadCertificate;
    }
    if (ComputeTagOffset(&image[entry + kDerOffset]) == 0) {
        return TagRefusal::DerHeader;
    }
    // DER stores the length high byte first: 0x05 0x3A gives L = 1338. The whole signature then
    // takes 12 + 1338 = 1350 bytes, which dwLength must cover. Bytes beyond that, such as an
    // earlier tag, are allowed.
    signedImage.signatureLength =
        static_cast<uint16_t>((image[entry + kDerOffset + 2] << 8) | image[entry + kDerOffset + 3]);
    if (kSignatureHeaderSize + signedImage.signatureLength > entryLength) {
        return TagRefusal::BadCertificate;
    }
    return TagRefusal::None;
}

// Where the headers and every section's raw data end: a table that starts in front of it
// would be written over them.
uint64_t EndOfContents(const pe::PeHeaders& headers) {
    // The magic is the optional header's first field, so the section table starts
    // sizeOfOptionalHeader bytes behind it, with 40 bytes for each section.
    const uint64_t sectionTable =
        headers.magic.offset + headers.sizeOfOptionalHeader.value + 40 * headers.sections.size();
    uint64_t end = std::max<uint64_t>(sectionTable, headers.sizeOfHeaders.value);
    for (const pe::SectionHeader& section : headers.sections) {
        // A section without raw data takes no room in the file, so its pointer is ignored. The sum
        // is made in 64 bits, because two large 32-bit fields could wrap to a small end.
        if (section.sizeOfRawData.value != 0) {
            end = std::max<uint64_t>(end, uint64_t{section.pointerToRawData.value} +
                                              section.sizeOfRawData.value);
        }
    }
    return end;
}

TagRefusal InspectSignedImage(const std::vector<uint8_t>& image, SignedImage& signedImage) {
    pe::PeHeaders headers;
    std::string error;
    if (!pe::ReadPeHeaders(ImageView{image.data(), image.size()}, headers, error)) {
        return TagRefusal::NotPeImage;
    }
    // An image may declare fewer directories than the usual sixteen, so the index is checked
    // before use.
    if (headers.directories.size() <= pe::kCertificateDirectory) {
        return TagRefusal::Unsigned;
    }
    const pe::DataDirectory directory = headers.directories[pe::kCertificateDirectory];
    // For this directory alone the virtualAddress field holds a file offset, not an address in
    // memory.
    const uint64_t tableOffset = directory.virtualAddress.value;
    const uint64_t tableSize = directory.size.value;
    if (tableOffset == 0 || tableSize == 0) {
        return TagRefusal::Unsigned;
    }
    // ReplaceEntry cuts the image off at the table's start, so anything behind the table would be
    // lost.
    if (tableOffset + tableSize != image.size()) {
        return TagRefusal::TableNotLast;
    }
    if (tableOffset < EndOfContents(headers)) {
        return TagRefusal::TableOverlaps;
    }
    signedImage.tableSizeField = directory.size.offset;
    signedImage.checksumField = headers.checkSum.offset;
    signedImage.entryOffset = static_cast<size_t>(tableOffset);
    return CheckCertificateTable(image, signedImage, static_cast<size_t>(tableSize));
}

TagRefusal CheckTagText(std::string_view text) {
    if (text.size() > kMaxTagLength) {
        return TagRefusal::TooLong;
    }
    for (char c : text) {
        // A NUL would also cut the tag short in ReadTag, which takes the text as a C string.
        if (c == '\0' || IsForbiddenTagChar(c)) {
            return TagRefusal::ForbiddenCharacter;
        }
    }
    return TagRefusal::None;
}

// The signature's certificate entry with nothing behind the DER element yet.
std::vector<uint8_t> SignatureEntry(const std::vector<uint8_t>& image,
                                    const SignedImage& signedImage) {
    // Copying only 12 + L bytes drops the old padding and any old tag, which is how PutTag
    // replaces a tag and RemoveTag deletes one. The copied dwLength is still the old one until
    // ReplaceEntry sets it.
    const auto begin = image.begin() + static_cast<std::ptrdiff_t>(signedImage.entryOffset);
    return std::vector<uint8_t>(
        begin,
        begin + static_cast<std::ptrdiff_t>(kSignatureHeaderSize + signedImage.signatureLength));
}

void AppendTag(std::vector<uint8_t>& entry, std::string_view text) {
    // Fills with zeros up to the tag's place, counted from the start of the entry. PutTag must
    // have refused L mod 8 = 5 before, or this resize would cut off the signature's last byte.
    entry.resize(ComputeTagOffset(entry.data() + kDerOffset), 0);
    // Only the four letters are copied, not the array's closing NUL.
    entry.insert(entry.end(), kTagMagic, kTagMagic + 4);
    // The length is stored high byte first: 300 becomes 0x01 0x2C. An empty text still writes the
    // magic and a zero length.
    entry.push_back(static_cast<uint8_t>(text.size() >> 8));
    entry.push_back(static_cast<uint8_t>(text.size()));
    entry.insert(entry.end(), text.begin(), text.end());
}

// Puts `entry`, padded to a multiple of 8, in place of the old certificate table and makes
// dwLength, the directory's Size and a checksum that was set agree with it.
void ReplaceEntry(std::vector<uint8_t>& image, const SignedImage& signedImage,
                  std::vector<uint8_t> entry) {
    // An entry of 1350 bytes grows to 1352, and dwLength counts the padding too, so dwLength and
    // the directory's Size are equal.
    entry.resize(AlignUp(entry.size()), 0);
    const auto entryLength = static_cast<uint32_t>(entry.size());
    pe::WriteLe32(entry, 0, entryLength);
    // The patched header fields lie in front of the table, as InspectSignedImage made sure, so
    // their offsets stay valid after the cut.
    image.resize(signedImage.entryOffset);
    image.insert(image.end(), entry.begin(), entry.end());
    pe::WriteLe32(image, signedImage.tableSizeField, entryLength);
    const auto checksumField = static_cast<size_t>(signedImage.checksumField);
    // This comes last because the checksum covers the new entry and the Size field. A checksum of
    // 0 means none was set and stays 0.
    if (pe::ReadLe32(image, checksumField) != 0) {
        pe::WriteLe32(image, checksumField, pe::ComputePeChecksum(image, checksumField));
    }
}

} // namespace

std::string DescribeRefusal(TagRefusal refusal) {
    switch (refusal) {
    case TagRefusal::None:
        return "no refusal";
    case TagRefusal::NotPeImage:
        return "the file is not a PE32 or PE32+ image";
    case TagRefusal::Unsigned:
        return "the file is not signed: it has no certificate table to carry a tag";
    case TagRefusal::TableNotLast:
        return "the certificate table is not the last thing in the file";
    case TagRefusal::TableOverlaps:
        return "the certificate table starts within the headers or a section's data";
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
        return "the tag is longer than " + std::to_string(kMaxTagLength) + " bytes";
    case TagRefusal::TooLongForCommandLine:
        return "the tag is longer than " + std::to_string(kLongestDeliverableTag) +
               " bytes: with the longest working directory the stub can use, the updater "
               "program's command line would pass the " +
               std::to_string(kProcessCommandLineLimit) +
               " characters that Windows gives a process";
    }
    return "unknown refusal";
}

bool ReadTag(const std::vector<uint8_t>& image, std::string& text) {
    const ImageView view{image.data(), image.size()};
    // The unique_ptr frees the returned array. Without a tag the result is false and text keeps
    // its value.
    std::unique_ptr<char[]> found(ReadTagText(view, pe::ReaderFieldFor(view)));
    if (!found) {
        return false;
    }
    text = found.get();
    return true;
}

// Adds the command line limit to the checks of PutTag, which by itself enforces only
// kMaxTagLength.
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
    // L = 1341 is such a case, as 1341 = 8 * 167 + 5.
    if (signedImage.signatureLength % 8 == 5) {
        return TagRefusal::OverlappingTag;
    }
    std::vector<uint8_t> entry = SignatureEntry(image, signedImage);
    AppendTag(entry, text);
    ReplaceEntry(image, signedImage, std::move(entry));
    return TagRefusal::None;
}

// Succeeds on a signed image without a tag as well. The test for L mod 8 = 5 is not needed here,
// since nothing is placed behind the signature but padding.
TagRefusal RemoveTag(std::vector<uint8_t>& image) {
    SignedImage signedImage{};
    const TagRefusal refusal = InspectSignedImage(image, signedImage);
    if (refusal != TagRefusal::None) {
        return refusal;
    }
    ReplaceEntry(image, signedImage, SignatureEntry(image, signedImage));
    return TagRefusal::None;
}
