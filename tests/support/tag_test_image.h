#pragma once
// Hand-made PE images for the tag tests. Only the fields the tag code reads are filled in:
// "MZ", e_lfanew, the PE signature, the optional header's size and Magic, the count of data
// directories, the checksum and the certificate table's directory entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stub/tag/tag_parser.h"

namespace tagtest {

constexpr size_t kPeOffset = 0x80;
constexpr size_t kEntryOffset = 0x200;

inline void PutBytes(std::vector<uint8_t>& image, size_t at, std::string_view bytes) {
    if (image.size() < at + bytes.size()) {
        image.resize(at + bytes.size(), 0);
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        image[at + i] = static_cast<uint8_t>(bytes[i]);
    }
}

inline void PutLe(std::vector<uint8_t>& image, size_t at, uint32_t value, size_t width) {
    std::string bytes;
    for (size_t i = 0; i < width; ++i) {
        bytes.push_back(static_cast<char>(value >> (8 * i)));
    }
    PutBytes(image, at, bytes);
}

inline uint32_t GetLe32(const std::vector<uint8_t>& image, size_t at) {
    return image[at] | (image[at + 1] << 8) | (image[at + 2] << 16) |
           (static_cast<uint32_t>(image[at + 3]) << 24);
}

inline ImageView ViewOf(const std::vector<uint8_t>& image) {
    return ImageView{image.data(), image.size()};
}

inline size_t DirectoryOf(CertificateField field) {
    return kPeOffset + static_cast<uint32_t>(field);
}

// The headers of an image of the given layout with the certificate table at `entryOffset`
// (0: unsigned) and `tableSize` in the directory entry. Magic follows the layout.
inline std::vector<uint8_t> PeHeaders(CertificateField field, uint32_t entryOffset,
                                      uint32_t tableSize = 0) {
    const bool plus = field == CertificateField::Pe32Plus;
    std::vector<uint8_t> image;
    PutBytes(image, 0, "MZ");
    PutLe(image, 60, kPeOffset, 4);
    PutBytes(image, kPeOffset, std::string_view("PE\0\0", 4));
    PutLe(image, kPeOffset + 20, plus ? 240 : 224, 2); // SizeOfOptionalHeader
    PutLe(image, kPeOffset + 24, plus ? 0x20B : 0x10B, 2);
    PutLe(image, kPeOffset + (plus ? 132 : 116), 16, 4); // NumberOfRvaAndSizes
    PutLe(image, DirectoryOf(field), entryOffset, 4);
    PutLe(image, DirectoryOf(field) + 4, tableSize, 4);
    image.resize(kEntryOffset, 0);
    return image;
}

// A certificate entry at `entryOffset`: an 8-byte WIN_CERTIFICATE header, then the DER
// header `derIdentifier derForm` with the big-endian length L and L content bytes.
inline void PutSignature(std::vector<uint8_t>& image, size_t entryOffset, uint16_t length,
                         uint8_t derIdentifier = 0x30, uint8_t derForm = 0x82) {
    PutLe(image, entryOffset + 4, 0x0200, 2); // wRevision
    PutLe(image, entryOffset + 6, 2, 2);      // WIN_CERT_TYPE_PKCS_SIGNED_DATA
    const char header[] = {static_cast<char>(derIdentifier), static_cast<char>(derForm),
                           static_cast<char>(length >> 8), static_cast<char>(length)};
    PutBytes(image, entryOffset + 8, std::string_view(header, 4));
    std::string content;
    for (size_t i = 0; i < length; ++i) {
        content.push_back(static_cast<char>(0xA0 + i % 7)); // no "Otag" by accident
    }
    PutBytes(image, entryOffset + 12, content);
}

// A tag header and text at `position`: magic, big-endian length field, then the text.
inline void PutTag(std::vector<uint8_t>& image, size_t position, std::string_view magic,
                   uint16_t lengthField, std::string_view text) {
    PutBytes(image, position, magic);
    const char length[] = {static_cast<char>(lengthField >> 8), static_cast<char>(lengthField)};
    PutBytes(image, position + 4, std::string_view(length, 2));
    PutBytes(image, position + 6, text);
}

// An image as a signer leaves it: the certificate table ends the file, holding one entry
// padded to a multiple of 8, and dwLength and the directory's Size both give that length.
inline std::vector<uint8_t> SignedImage(CertificateField field, uint16_t length) {
    const uint32_t entryLength = (12u + length + 7u) / 8u * 8u;
    std::vector<uint8_t> image = PeHeaders(field, kEntryOffset, entryLength);
    PutLe(image, kEntryOffset, entryLength, 4);
    PutSignature(image, kEntryOffset, length);
    image.resize(kEntryOffset + entryLength, 0);
    return image;
}

} // namespace tagtest
