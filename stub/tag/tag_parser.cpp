/*
 * Finds the text stored behind the signature of a PE image in memory and returns a heap copy of
 * it. ReadTagText asks GetTagData for the size, allocates, then asks again for the bytes; nothing
 * is kept in between, so FindTag walks the image twice. The walk goes from the certificate entry
 * over the signature's DER to the tag, and an offset read from the image must pass Holds before
 * the bytes it points to are read.
 */
#include "stub/tag/tag_parser.h"

#include <cstring>
#include <new>

namespace {

using pe_layout::kDosSignature;
using pe_layout::kPeOffsetPosition;
using pe_layout::kPeSignature;

// The signature's DER starts behind the certificate entry's WIN_CERTIFICATE header.
constexpr uint64_t kDerOffset = pe_layout::kCertificateEntryHeaderSize;
constexpr uint64_t kDerHeaderSize = 4; // 0x30 0x82 and a 16-bit length
constexpr uint32_t kDerSequence = 0x30;
constexpr uint32_t kDerTwoLengthBytes = 0x82;
constexpr uint32_t kTagOffsetBias = 18;
constexpr uint32_t kTagOffsetMask = 0x0FFFFFF8;
constexpr char kTagMagic[4] = {'O', 't', 'a', 'g'};
constexpr uint64_t kTagHeaderSize = 6; // magic and a 16-bit length
constexpr int32_t kTagBufferLimit = 0x10000;

// Offsets are 64-bit so that no sum of 32-bit fields can wrap around.
bool Holds(ImageView view, uint64_t offset, uint64_t length) {
    // Subtracting only after the first test keeps the difference from wrapping: in a view of 100
    // bytes, offset 98 with length 4 fails because 4 > 2.
    return offset <= view.size && length <= view.size - offset;
}

uint16_t ReadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t ReadBe16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The tag's header (magic and length) when the whole tag lies within the view, else null.
const uint8_t* FindTag(ImageView view, CertificateField field) {
    const uint8_t* entry = FindCertificateEntry(view, field);
    if (entry == nullptr) {
        return nullptr;
    }
    const uint32_t tagOffset = ComputeTagOffset(entry + kDerOffset);
    if (tagOffset == 0) {
        return nullptr;
    }
    const uint64_t tagPosition = static_cast<uint64_t>(entry - view.data) + tagOffset;
    if (!Holds(view, tagPosition, kTagHeaderSize)) {
        return nullptr;
    }
    const uint8_t* tag = view.data + tagPosition;
    if (std::memcmp(tag, kTagMagic, sizeof kTagMagic) != 0) {
        return nullptr;
    }
    // The header check above is what allows the length at tag + 4 to be read; a length of 0
    // passes, even at the view's very end.
    if (!Holds(view, tagPosition + kTagHeaderSize, ReadBe16(tag + 4))) {
        return nullptr;
    }
    return tag;
}

bool HasForbiddenChar(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (IsForbiddenTagChar(*p)) {
            return true;
        }
    }
    return false;
}

} // namespace

const uint8_t* FindCertificateEntry(ImageView view, CertificateField field) {
    if (view.data == nullptr || !Holds(view, kPeOffsetPosition, 4)) {
        return nullptr;
    }
    if (ReadLe16(view.data) != kDosSignature) {
        return nullptr;
    }
    const uint64_t peOffset = ReadLe32(view.data + kPeOffsetPosition);
    if (!Holds(view, peOffset, 4) || ReadLe32(view.data + peOffset) != kPeSignature) {
        return nullptr;
    }
    const uint64_t fieldPosition = peOffset + static_cast<uint32_t>(field);
    if (!Holds(view, fieldPosition, 4)) {
        return nullptr;
    }
    const uint64_t entryOffset = ReadLe32(view.data + fieldPosition);
    // Covers the 12 bytes up to the end of the DER header, so ComputeTagOffset can read its four
    // without a check of its own.
    if (entryOffset == 0 || !Holds(view, entryOffset, kDerOffset + kDerHeaderSize)) {
        return nullptr;
    }
    return view.data + entryOffset;
}

uint32_t ComputeTagOffset(const uint8_t* der) {
    if (der[0] != kDerSequence || der[1] != kDerTwoLengthBytes) {
        return 0;
    }
    // For L = 4660 the sum is 4678 and the result 4672. The smallest result is 16, for L = 0, so 0
    // can only mean a refused header.
    return (ReadBe16(der + 2) + kTagOffsetBias) & kTagOffsetMask;
}

bool GetTagData(ImageView view, CertificateField field, char* buffer, int32_t* size) {
    if (size == nullptr) {
        return false;
    }
    const uint8_t* tag = FindTag(view, field);
    if (tag == nullptr) {
        return false;
    }
    const int32_t textLength = ReadBe16(tag + 4);
    if (buffer == nullptr) {
        *size = textLength + 1;
        return true;
    }
    if (*size < textLength + 1) {
        return false;
    }
    std::memcpy(buffer, tag + kTagHeaderSize, static_cast<size_t>(textLength));
    buffer[textLength] = '\0';
    return true;
}

bool IsForbiddenTagChar(char c) {
    return c == ' ' || c == '"';
}

char* ReadTagText(ImageView view, CertificateField field) {
    int32_t size = 0;
    if (!GetTagData(view, field, nullptr, &size)) {
        return nullptr;
    }
    // The size counts the NUL: a length field of 65534 gives 65535 and passes, 65535 gives 65536
    // and is refused.
    if (size < 1 || size >= kTagBufferLimit) {
        return nullptr;
    }
    char* text = new (std::nothrow) char[size];
    if (text == nullptr) {
        return nullptr;
    }
    // The order matters: HasForbiddenChar scans up to a NUL, which the buffer is sure to hold only
    // once GetTagData has succeeded.
    if (!GetTagData(view, field, text, &size) || HasForbiddenChar(text)) {
        delete[] text;
        return nullptr;
    }
    return text;
}
