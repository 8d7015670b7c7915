#pragma once
// The certificate table: where data directory 4 puts it, and where the stub looks for it.
#include <cstdint>

#include "tag/tag_parser.h"
#include "tools/pe/pe_headers.h"

namespace pe {

// The certificate table as data directory entry 4 gives it: a file offset and a size, both
// 0 in an unsigned file.
struct CertificateTable {
    uint32_t offset = 0;
    uint32_t size = 0;
};

CertificateTable ReadCertificateTable(const PeHeaders& headers);

// The header layout whose certificate-table field the stub built for this kind of image
// reads: the 64-bit one for a PE32+ image, the 32-bit one for anything else. Only the
// optional header's Magic decides, as the stub's builds do; the rest may be damaged.
CertificateField ReaderFieldFor(ImageView image);

} // namespace pe
