#include "stubtool/platform/code_page.h"

#include "stubtool/platform/code_page_platform.h"

namespace stubtool {

bool IsAnsiCodePage(unsigned codePage) {
    switch (codePage) {
    case 874:
    case 932:
    case 936:
    case 949:
    case 950:
        return true;
    default:
        return codePage >= 1250 && codePage <= 1258;
    }
}

bool ParseAnsiCodePage(const char* text, unsigned& codePage) {
    unsigned value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > 9999) {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(*c - '0');
    }
    if (!IsAnsiCodePage(value)) {
        return false;
    }
    codePage = value;
    return true;
}

namespace {

// The text of `bytes` as Windows reads a name: one character at a time, a byte or a lead and
// a trail byte, without composing a letter with a mark after it (iconv's CP1258 composes
// them, so "EA EC" would read as one letter where Windows sees two characters).
bool DecodeEachCharacter(unsigned codePage, std::string_view bytes, std::string& utf8) {
    utf8.clear();
    for (size_t at = 0; at < bytes.size();) {
        std::string character;
        size_t length = 1;
        if (!ConvertText(codePage, Direction::ToUtf8, bytes.substr(at, 1), character)) {
            // A lead byte alone is no character; with its trail byte it may be one.
            length = 2;
            if (at + length > bytes.size() ||
                !ConvertText(codePage, Direction::ToUtf8, bytes.substr(at, length), character)) {
                return false;
            }
        }
        utf8 += character;
        at += length;
    }
    return true;
}

} // namespace

// The way back must give the text again: a conversion that merged two characters, or
// mapped one to a look-alike, is no exact one.
bool Utf8ToCodePage(unsigned codePage, std::string_view utf8, std::string& bytes) {
    std::string back;
    return IsAnsiCodePage(codePage) && ConvertText(codePage, Direction::FromUtf8, utf8, bytes) &&
           DecodeEachCharacter(codePage, bytes, back) && back == utf8;
}

bool CodePageToUtf8(unsigned codePage, std::string_view bytes, std::string& utf8) {
    std::string back;
    return IsAnsiCodePage(codePage) && DecodeEachCharacter(codePage, bytes, utf8) &&
           ConvertText(codePage, Direction::FromUtf8, utf8, back) && back == bytes;
}

} // namespace stubtool
