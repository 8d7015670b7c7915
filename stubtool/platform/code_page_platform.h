#pragma once
// What code_page needs of the system: code_page_host.cpp (iconv) or code_page_win.cpp.
#include <string>
#include <string_view>

namespace stubtool {

enum class Direction { FromUtf8, ToUtf8 };

// Converts between UTF-8 and the ANSI code page `codePage`. False when some input is no
// text of its encoding or has no character in the other one; never a replacement character.
bool ConvertText(unsigned codePage, Direction direction, std::string_view in, std::string& out);

} // namespace stubtool
