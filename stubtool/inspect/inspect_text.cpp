/*
 * Converts text between encodings, cuts it to a length and escapes it for display. UTF-8 validity
 * is decided in one place, MultiByteLength, which the escaping, the repairing and the cutting by
 * characters all rely on, so they agree on what counts as one character. The ShownText functions
 * join the steps: cut first, then convert UTF-16 if need be, then escape, then add the cut mark.
 * The First functions return views into the caller's text, which must outlive them.
 */
#include "stubtool/inspect/inspect_text.h"

#include <cstdio>
#include <string>

namespace stubtool {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

// The range of the code picks the number of bytes, with six bits in each byte after the first:
// U+20AC becomes E2 82 AC. Surrogates and values above U+10FFFF are not checked for here, so
// callers must keep them out.
void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

namespace {

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence of two or more bytes at text[at] and its code
// point, or 0. Overlong forms, surrogates and values above U+10FFFF are not well formed.
size_t MultiByteLength(std::string_view text, size_t at, char32_t& code) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    char32_t minimum = 0;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII, and F5 and
    // above would exceed U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if (!IsContinuation(byte)) {
            return 0;
        }
        code = (code << 6) | (byte & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // The lead byte alone does not rule out every bad form: E0 80 80 decodes to 0, below the
    // minimum of 0x800, and F4 90 80 80 to 0x110000. `code` may have been changed even when the
    // result is 0.
    return code < minimum || code > 0x10FFFF || surrogate ? 0 : length;
}

// The C1 controls (U+0080 to U+009F) are shown escaped too, since terminals act on some.
size_t DisplayableLength(std::string_view text, size_t at) {
    char32_t code = 0;
    const size_t length = MultiByteLength(text, at, code);
    // U+0085, stored as C2 85, gives 0 here, and EscapeForDisplay then writes its two bytes one at
    // a time as \xC2\x85.
    return code >= 0xA0 ? length : 0;
}

void AppendEscape(std::string& out, unsigned char byte) {
    // Room for the backslash, the x, two digits and the terminating null.
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02X", byte);
    out += escape;
}

} // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        const bool pairs =
            IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]);
        if (pairs) {
            // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            // The low half is then skipped, or it would be taken for an unpaired one.
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendUtf8(out, kReplacementCharacter);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

std::string EscapeForDisplay(std::string_view text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '\\') {
            // Doubled so that a backslash in the text cannot be mistaken for the start of an
            // escape made here.
            out += "\\\\";
            ++at;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(static_cast<char>(byte));
            ++at;
        } else if (const size_t length = byte >= 0x80 ? DisplayableLength(text, at) : 0) {
            out.append(text.substr(at, length));
            at += length;
        } else {
            // Reached by control characters, DEL, and bytes from 0x80 up that begin no displayable
            // sequence. Only one byte is taken, so a good sequence right after a bad byte is still
            // recognised.
            AppendEscape(out, byte);
            ++at;
        }
    }
    return out;
}

std::string Hex(uint64_t value, int width) {
    char digits[24];
    // The width counts digits without the "0x": Hex(0x1F, 4) gives 0x001f. The buffer holds up to
    // 21 digits, more than the 16 a 64-bit value needs.
    std::snprintf(digits, sizeof digits, "0x%0*llx", width, static_cast<unsigned long long>(value));
    return digits;
}

std::string ToWellFormedUtf8(std::string_view text, bool& replaced) {
    std::string out;
    replaced = false;
    size_t at = 0;
    while (at < text.size()) {
        char32_t code = 0;
        const auto byte = static_cast<unsigned char>(text[at]);
        const size_t length = byte < 0x80 ? 1 : MultiByteLength(text, at, code);
        if (length == 0) {
            // A broken sequence is replaced byte by byte: E2 82 41 becomes two U+FFFD and then
            // "A". ASCII control characters pass unchanged.
            AppendUtf8(out, kReplacementCharacter);
            replaced = true;
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string_view FirstCharacters(std::string_view text, size_t limit, bool& cut) {
    size_t at = 0;
    for (size_t count = 0; count < limit && at < text.size(); ++count) {
        char32_t code = 0;
        const auto byte = static_cast<unsigned char>(text[at]);
        const size_t length = byte < 0x80 ? 1 : MultiByteLength(text, at, code);
        // A byte outside any well-formed sequence still moves on by one, so the loop always makes
        // progress.
        at += length == 0 ? 1 : length;
    }
    cut = at < text.size();
    return text.substr(0, at);
}

std::string_view FirstBytes(std::string_view text, size_t limit, bool& cut) {
    cut = text.size() > limit;
    if (!cut) {
        return text;
    }
    size_t end = limit;
    // text[end] is the first byte left out. While it is a continuation byte the cut would split a
    // sequence, so it moves back: E2 82 AC with a limit of 2 gives empty text. The bound of three
    // steps keeps a long run of stray continuation bytes from being dropped whole.
    while (end > 0 && limit - end < 3 && IsContinuation(static_cast<unsigned char>(text[end]))) {
        --end;
    }
    return text.substr(0, end);
}

std::u16string_view FirstUnits(std::u16string_view text, size_t limit, bool& cut) {
    cut = text.size() > limit;
    if (!cut) {
        return text;
    }
    const bool splitsPair =
        limit > 0 && IsHighSurrogate(text[limit - 1]) && IsLowSurrogate(text[limit]);
    return text.substr(0, splitsPair ? limit - 1 : limit);
}

std::string ShownText(std::string_view text, size_t limit) {
    bool cut = false;
    const std::string_view shown = FirstCharacters(text, limit, cut);
    // Cutting before escaping means no escape is split, but the result can be longer than `limit`:
    // one control byte becomes four characters.
    return EscapeForDisplay(shown) + (cut ? std::string(kCutMark) : std::string());
}

std::string ShownText(std::u16string_view text, size_t limit) {
    bool cut = false;
    // Here the limit counts UTF-16 units, so a character stored as a surrogate pair uses up two.
    const std::u16string_view shown = FirstUnits(text, limit, cut);
    return EscapeForDisplay(Utf16ToUtf8(shown)) + (cut ? std::string(kCutMark) : std::string());
}

} // namespace stubtool
