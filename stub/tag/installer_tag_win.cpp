#include "stub/tag/installer_tag_win.h"

#include "stub/tag/mapped_file_win.h"
#include "stub/tag/tag_parser.h"

namespace {

// The stub reads the certificate table's offset where its own header layout keeps it,
// without looking at the file's optional header: the shipped 32-bit stub at e_lfanew + 152,
// the 64-bit build that runs the tests under wine64 at e_lfanew + 168.
#ifdef _WIN64
constexpr CertificateField kOwnCertificateField = CertificateField::Pe32Plus;
#else
constexpr CertificateField kOwnCertificateField = CertificateField::Pe32;
#endif

} // namespace

char* ReadInstallerTag(const char16_t* path) {
    if (path == nullptr) {
        return nullptr;
    }
    MappedFile file;
    if (!file.Open(path)) {
        return nullptr;
    }
    char* text = ReadTagText(file.Bytes(), kOwnCertificateField);
    file.Close();
    return text;
}
