#pragma once
// The installer tag: a short 8-bit text stored in a signed PE file's certificate table,
// right behind the Authenticode signature. The parser reads nothing but the bytes it is
// given and never reads outside them, so it behaves the same over a mapped file and over
// a buffer in memory.
#include <cstddef>
#include <cstdint>

#include "stub/common/image_view.h"
#include "stub/common/pe_layout.h"

// Where the certificate table's file offset lies, counted from the PE signature: the first
// field of data directory entry 4 in the 32-bit header layout (152) or in the 64-bit one
// (168). The optional header's Magic is never consulted; the reader is told which one to use.
enum class CertificateField : uint32_t {
    Pe32 = pe_layout::DirectoryFromSignature(pe_layout::kDataDirectoriesPe32,
                                             pe_layout::kCertificateDirectory),
    Pe32Plus = pe_layout::DirectoryFromSignature(pe_layout::kDataDirectoriesPe32Plus,
                                                 pe_layout::kCertificateDirectory),
};

// The longest tag text a reader accepts, in bytes.
constexpr uint32_t kMaxTagLength = 65534;

// The certificate entry (view.data + the certificate table's file offset), or null when the
// view holds no "MZ", no PE signature or a certificate table offset of 0, or when the
// entry's WIN_CERTIFICATE header and DER header do not lie within the view.
const uint8_t* FindCertificateEntry(ImageView view, CertificateField field);

// `der` points at certificate entry + 8. Returns the tag's offset from the certificate
// entry, (L + 18) rounded down to a multiple of 8 for the big-endian length L, or 0 when
// the DER header is not 0x30 0x82.
uint32_t ComputeTagOffset(const uint8_t* der);

// Two calls. With a null buffer, stores N + 1 (the text's length plus a NUL) in *size.
// With a buffer, *size is its capacity: below N + 1 fails; otherwise writes the N text
// bytes and a NUL, and leaves the later bytes and *size as they were. Fails, storing
// nothing, when size is null, the view is empty or the file holds no tag within the view.
bool GetTagData(ImageView view, CertificateField field, char* buffer, int32_t* size);

// The stub refuses a tag holding either of these before its first NUL: it would break the
// quoting of the command lines that carry it.
bool IsForbiddenTagChar(char c);

// The tag text as a heap array of N + 1 bytes (new[]; the caller releases it with delete[]),
// or null: no tag, a length field of 65535, no memory, or a forbidden character before the
// text's first NUL.
char* ReadTagText(ImageView view, CertificateField field);
