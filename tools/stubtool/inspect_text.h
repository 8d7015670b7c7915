#pragma once
// Text helpers of the inspector: what a file holds is shown as UTF-8 that cannot upset a
// terminal, whatever bytes the file carries.
#include <cstdint>
#include <string>
#include <string_view>

// Appends the UTF-8 form of one code point.
void AppendUtf8(std::string& out, char32_t code);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// 8-bit text for display: control characters and bytes that are not part of valid UTF-8
// are shown as \xNN escapes (and a backslash as \\), everything else as it is.
std::string EscapeForDisplay(std::string_view text);

// 8-bit text as well-formed UTF-8: each byte that is not part of a well-formed sequence
// becomes U+FFFD, and `replaced` tells whether any did.
std::string ToWellFormedUtf8(std::string_view text, bool& replaced);

// "0x" and lower-case hexadecimal digits, at least `width` of them.
std::string Hex(uint64_t value, int width = 1);
