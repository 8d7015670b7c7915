#pragma once
// Payload names as NTFS compares them: each UTF-16 unit upper-cased by the simple case
// mapping, one unit at a time, so that two names that one volume takes for one file get
// one key. name_case_host.cpp upper-cases with ICU, name_case_win.cpp with the table Windows
// itself uses for file names.
#include <string>
#include <string_view>

namespace stubtool {

// The key under which NTFS finds the file named by `utf8`. Bytes that are no UTF-8 count
// as units of their own, so a damaged name still compares with the others.
std::u16string NtfsNameKey(std::string_view utf8);

} // namespace stubtool
