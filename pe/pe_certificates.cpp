/*
 * Copies the certificate directory entry's two fields unchanged, its virtualAddress being a file
 * offset here.
 */
#include "pe/pe_certificates.h"

#include "pe/pe_bytes.h"

namespace pe {

CertificateTable ReadCertificateTable(const PeHeaders& headers) {
    const DataDirectory directory = headers.Directory(kCertificateDirectory);
    return CertificateTable{directory.virtualAddress.value, directory.size.value};
}

} // namespace pe
