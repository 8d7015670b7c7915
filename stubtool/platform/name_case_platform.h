#pragma once
// What name_case needs of the system: name_case_host.cpp (ICU) or name_case_win.cpp.

namespace stubtool {

// One UTF-16 unit upper-cased by the simple case mapping; a unit without an upper case, or
// a surrogate, as it is.
char16_t UpcaseNameUnit(char16_t unit);

} // namespace stubtool
