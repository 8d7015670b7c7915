/*
 * Converts names between UTF-8 and a Windows ANSI code page and decides which code page numbers
 * count as one. Both directions refuse other code pages first, then convert there and back,
 * succeeding only when the round trip gives the input again.
 */
#include "tools/stubtool/platform/code_page.h"

#include "tools/stubtool/platform/code_page_platform.h"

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
        // The limit is tested before the multiplication, so value stays at 99999 or less and
        // cannot wrap. Empty text leaves 0, which IsAnsiCodePage refuses.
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

// The way back must give the text again: a conversion that merged two characters, or
// mapped one to a look-alike, is no exact one.
bool Utf8ToCodePage(unsigned codePage, std::string_view utf8, std::string& bytes) {
    std::string back;
    return IsAnsiCodePage(codePage) && ConvertText(codePage, Direction::FromUtf8, utf8, bytes) &&
           ConvertText(codePage, Direction::ToUtf8, bytes, back) && back == utf8;
}

// The output may already be overwritten when the result is false.
bool CodePageToUtf8(unsigned codePage, std::string_view bytes, std::string& utf8) {
    std::string back;
    return IsAnsiCodePage(codePage) && ConvertText(codePage, Direction::ToUtf8, bytes, utf8) &&
           ConvertText(codePage, Direction::FromUtf8, utf8, back) && back == bytes;
}
