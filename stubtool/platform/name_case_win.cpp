// The upper-casing Windows applies to file names: ntdll's RtlUpcaseUnicodeChar, the simple
// mapping of the system's upcase table, not the linguistic one of CharUpperBuffW or
// LCMapStringEx.
#include <windows.h>

#include "stubtool/platform/name_case_platform.h"

namespace stubtool {

extern "C" __declspec(dllimport) WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR source);

char16_t UpcaseNameUnit(char16_t unit) {
    return static_cast<char16_t>(RtlUpcaseUnicodeChar(static_cast<WCHAR>(unit)));
}

} // namespace stubtool
