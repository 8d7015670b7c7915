/*
 * Picks the certificate-table field from the image's magic alone; a magic that cannot be read
 * gives the 32-bit field.
 */
#include "stubtool/tagging/reader_field.h"

#include "pe/pe_headers.h"

namespace stubtool {

CertificateField ReaderFieldFor(ImageView image) {
    uint16_t magic = 0;
    const bool plus = pe::ReadOptionalHeaderMagic(image, magic) && magic == pe::kPe32PlusMagic;
    return plus ? CertificateField::Pe32Plus : CertificateField::Pe32;
}

} // namespace stubtool
