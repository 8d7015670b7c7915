/*
 * Classifies single characters and names, decodes UTF-8 strictly and formats code points and names
 * for messages. The functions keep no state and report no errors themselves: a false or a length
 * of 0 leaves the message to the caller.
 */
#include "stubtool/inspect/xml_characters.h"

#include <cstdio>

namespace stubtool {

namespace {

// Names in messages are cut to this many characters.
constexpr size_t kShownNameLength = 40;

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

} // namespace

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsNameStart(char c) {
    return IsAsciiLetter(c) || c == '_' || c == ':';
}

bool IsNameCharacter(char c) {
    return IsNameStart(c) || IsDigit(c) || c == '-' || c == '.';
}

// Past the first character only colons are looked for, so the name must already consist of name
// characters, as XmlCursor::ReadName leaves it.
bool IsNcName(std::string_view name) {
    return !name.empty() && IsNameStart(name[0]) && name.find(':') == std::string_view::npos;
}

bool IsQualifiedName(std::string_view name) {
    const size_t colon = name.find(':');
    if (colon == std::string_view::npos) {
        return IsNcName(name);
    }
    // Splits at the first colon: "a:b:c" fails because "b:c" still holds one, and ":a" and "a:"
    // fail because one side is empty.
    return IsNcName(name.substr(0, colon)) && IsNcName(name.substr(colon + 1));
}

bool IsXmlCharacter(char32_t code) {
    // Leaves out most control characters, the surrogates, and U+FFFE and U+FFFF.
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

size_t DecodeUtf8(std::string_view text, char32_t& code) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte unconditionally, so `text` must not be empty.
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        // The narrower range of the second byte rules out bad values before decoding: E0 needs A0
        // or more, since E0 9F BF would be an overlong U+07FF, and ED stops at 9F, since ED A0 80
        // would be the surrogate U+D800.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        // In the same way F0 90 80 80 is U+10000, the least that needs four bytes, and F4 8F BF BF
        // is U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (!IsContinuation(byte(i))) {
            return 0;
        }
        code = (code << 6) | (byte(i) & 0x3F);
    }
    return length;
}

std::string CodePoint(char32_t code) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "U+%04X", static_cast<unsigned>(code));
    return digits;
}

std::string Shown(std::string_view name) {
    if (name.size() <= kShownNameLength) {
        return std::string(name);
    }
    // The cut counts bytes, which for ASCII names are characters. The result is at most 43 bytes
    // long.
    return std::string(name.substr(0, kShownNameLength)) + "...";
}

} // namespace stubtool
