#pragma once
// Where the stub built for an image looks for its certificate table.
#include "stub/tag/tag_parser.h"

namespace stubtool {

// The header layout whose certificate-table field the stub built for this kind of image
// reads: the 64-bit one for a PE32+ image, the 32-bit one for anything else. Only the
// optional header's Magic decides, as the stub's builds do; the rest may be damaged.
CertificateField ReaderFieldFor(ImageView image);

} // namespace stubtool
