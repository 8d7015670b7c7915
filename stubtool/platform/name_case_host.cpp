// ICU's u_toupper is Unicode's simple upper-case mapping, one code point to one, which is
// what NTFS's upcase table holds for the units it covers.
#include <unicode/uchar.h>

#include "stubtool/platform/name_case_platform.h"

namespace stubtool {

char16_t UpcaseNameUnit(char16_t unit) {
    const UChar32 upper = u_toupper(unit);
    // A unit below U+10000 whose upper case lies above it keeps its own (none does today).
    return upper < 0x10000 ? static_cast<char16_t>(upper) : unit;
}

} // namespace stubtool
