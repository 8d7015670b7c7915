#pragma once
// Puts an installer tag into a signed PE32 or PE32+ image held in memory, replaces or
// removes it. The tag goes into the signature's own certificate entry, which the
// Authenticode hash leaves out, so the image stays well formed and validly signed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tag/tag_parser.h"

enum class TagRefusal {
    None,
    NotPeImage,         // no MZ or PE signature, or a header that is neither PE32 nor PE32+
    Unsigned,           // no certificate table
    TableNotLast,       // the certificate table does not end the file
    BadCertificate,     // the table is not one entry holding the whole signature
    DerHeader,          // the signature does not start with 0x30 0x82
    OverlappingTag,     // L mod 8 = 5: the tag would cover the signature's last byte
    ForbiddenCharacter, // a space, a double quote or a NUL in the text
    TooLong,            // more than kMaxTagLength bytes
};

// A sentence that tells a release engineer why the file or text was refused.
const char* DescribeRefusal(TagRefusal refusal);

// The header layout whose certificate-table field the stub built for this kind of image
// reads: the 64-bit one for a PE32+ image, the 32-bit one for anything else.
CertificateField ReaderFieldFor(ImageView image);

// The tag as the stub built for this kind of image would read it, up to its first NUL.
// False when it would find none.
bool ReadTag(const std::vector<uint8_t>& image, std::string& text);

// Writes "Otag", the big-endian length and `text` where the reader looks, replacing any
// tag that was there. The image is unchanged when refused.
TagRefusal SetTag(std::vector<uint8_t>& image, std::string_view text);

// Cuts the certificate entry back to the signature and its padding. An untagged image
// stays as it is.
TagRefusal RemoveTag(std::vector<uint8_t>& image);
