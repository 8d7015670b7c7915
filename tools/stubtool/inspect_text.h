#pragma once
// Text helpers of the inspector: what a file holds is shown as UTF-8 that cannot upset a
// terminal, whatever bytes the file carries.
#include <cstdint>
#include <string>
#include <string_view>

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// 8-bit text for display: control characters and bytes that are not part of valid UTF-8
// are shown as \xNN escapes (and a backslash as \\), everything else as it is.
std::string EscapeForDisplay(std::string_view text);

// "0x" and lower-case hexadecimal digits, at least `width` of them.
std::string Hex(uint64_t value, int width = 1);
