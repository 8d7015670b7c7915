#pragma once
// The certificate table: where data directory 4 puts it.
#include <cstdint>

#include "pe/pe_headers.h"
#include "stub/common/image_view.h"

namespace pe {

// The certificate table as data directory entry 4 gives it: a file offset and a size, both
// 0 in an unsigned file.
struct CertificateTable {
    uint32_t offset = 0;
    uint32_t size = 0;
};

CertificateTable ReadCertificateTable(const PeHeaders& headers);

} // namespace pe
