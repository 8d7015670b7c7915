/*
 * Reads the certificate table's place out of parsed headers, and separately picks a header layout
 * from raw image bytes.
 */
#include "tools/pe/pe_certificates.h"

#include "tools/pe/pe_bytes.h"

namespace pe {

namespace {

constexpr uint64_t kPeOffsetPosition = 60;
constexpr uint64_t kMagicFromSignature = 24;
constexpr uint16_t kPe32PlusMagic = 0x20B;

} // namespace

CertificateTable ReadCertificateTable(const PeHeaders& headers) {
    const DataDirectory directory = headers.Directory(kCertificateDirectory);
    return CertificateTable{directory.virtualAddress.value, directory.size.value};
}

CertificateField ReaderFieldFor(ImageView image) {
    if (image.data == nullptr || !Holds(image, 0, kPeOffsetPosition + 4)) {
        return CertificateField::Pe32;
    }
    // Widened to 64 bits before adding: an offset field of 0xFFFFFFFF gives 0x100000017 for Holds
    // to judge, where 32-bit arithmetic would wrap around to 23.
    const uint64_t magic = uint64_t{ReadLe32(image.data + kPeOffsetPosition)} + kMagicFromSignature;
    if (!Holds(image, magic, 2)) {
        return CertificateField::Pe32;
    }
    return ReadLe16(image.data + magic) == kPe32PlusMagic ? CertificateField::Pe32Plus
                                                          : CertificateField::Pe32;
}

} // namespace pe
