#pragma once
// Payload names for the systems of one ANSI code page. The stub gives a name's bytes to
// Windows, which reads them in the ANSI code page of the system it runs on; a payload made
// for one code page stores its names in that code page's bytes. The conversions are
// exact: no character is replaced by a look-alike (Windows' "best fit") or a default one.
// code_page_host.cpp converts with iconv, code_page_win.cpp with Windows' own tables.
#include <string>
#include <string_view>

namespace stubtool {

// The code pages Windows uses as a system's ANSI code page: 874, 932, 936, 949, 950 and
// 1250 to 1258.
bool IsAnsiCodePage(unsigned codePage);

// The decimal number of one of those code pages, as an option gives it.
bool ParseAnsiCodePage(const char* text, unsigned& codePage);

// `utf8` in the bytes of `codePage`. False when it is not UTF-8, or holds a character the
// code page lacks, or its bytes read back (as CodePageToUtf8 reads them) as other text.
bool Utf8ToCodePage(unsigned codePage, std::string_view utf8, std::string& bytes);

// `bytes` of `codePage` as UTF-8, read as Windows reads a name's bytes: one character at a
// time, nothing composed. False when they are not text of that code page.
bool CodePageToUtf8(unsigned codePage, std::string_view bytes, std::string& utf8);

} // namespace stubtool
