#pragma once
// The characters of the XML reader: white space, ASCII names, the characters XML allows,
// UTF-8 decoding, and names as messages show them.
#include <cstddef>
#include <string>
#include <string_view>

namespace stubtool {

inline constexpr std::string_view kXmlUri = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view kXmlnsUri = "http://www.w3.org/2000/xmlns/";

bool IsSpace(char c);
bool IsAsciiLetter(char c);
bool IsDigit(char c);

// Names are ASCII: XML's name characters of that range. A colon is read as part of a name
// and its place checked afterwards.
bool IsNameStart(char c);
bool IsNameCharacter(char c);

// A name without a colon: a prefix, a local name, a processing instruction's target.
bool IsNcName(std::string_view name);

// PREFIX:LOCAL or LOCAL.
bool IsQualifiedName(std::string_view name);

bool IsXmlCharacter(char32_t code);

// The length of the well-formed UTF-8 sequence at the start of `text` (shortest form, no
// surrogate, at most U+10FFFF), with its code point; 0 when there is none.
size_t DecodeUtf8(std::string_view text, char32_t& code);

// "U+0001" and the like.
std::string CodePoint(char32_t code);

// A name as messages show it: cut when long, so any input gives a short message.
std::string Shown(std::string_view name);

} // namespace stubtool
