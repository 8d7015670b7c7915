#pragma once
// Text helpers of the inspector: what a file holds is shown as UTF-8 that cannot upset a
// terminal, whatever bytes the file carries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace stubtool {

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

// Names from the file (resource names, record names, XML names and values) are shown in
// messages up to this many characters, then the cut mark: a hostile file may repeat a name
// of 65535 units in every entry.
constexpr size_t kMaxNameShown = 64;
// Texts (strings of the string table, the tag, a reader's error) up to this many.
constexpr size_t kMaxTextShown = 256;
constexpr std::string_view kCutMark = "...";

// The first `limit` characters of 8-bit text (a well-formed UTF-8 sequence, or any other
// byte, counts as one); `cut` tells whether anything was left out.
std::string_view FirstCharacters(std::string_view text, size_t limit, bool& cut);

// The first `limit` bytes of 8-bit text, fewer rather than part of a UTF-8 sequence;
// `cut` tells whether anything was left out.
std::string_view FirstBytes(std::string_view text, size_t limit, bool& cut);

// The first `limit` UTF-16 units, one fewer rather than half a surrogate pair.
std::u16string_view FirstUnits(std::u16string_view text, size_t limit, bool& cut);

// For messages: escaped for display, cut to `limit` characters with the cut mark after.
std::string ShownText(std::string_view text, size_t limit = kMaxNameShown);
std::string ShownText(std::u16string_view text, size_t limit = kMaxNameShown);

// "0x" and lower-case hexadecimal digits, at least `width` of them.
std::string Hex(uint64_t value, int width = 1);

} // namespace stubtool
