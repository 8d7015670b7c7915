#include <gtest/gtest.h>

#include <string_view>

#include "stub/common/ascii_case.h"

namespace {

struct LowerCase {
    unsigned unit;
    unsigned lower;
};

// The letters' edges and their neighbours, which stay; units above 0x7F stay too, whatever
// letter a code page or Unicode makes of them.
const LowerCase kLowerCases[] = {
    {'A', 'a'},     {'M', 'm'},     {'Z', 'z'},     {'@', '@'},     {'[', '['},       {'`', '`'},
    {'{', '{'},     {'a', 'a'},     {'z', 'z'},     {'0', '0'},     {'-', '-'},       {0, 0},
    {0x7F, 0x7F},   {0x80, 0x80},   {0xC0, 0xC0},   {0xC4, 0xC4},   {0xDE, 0xDE},     {0xFF, 0xFF},
    {0x100, 0x100}, {0x141, 0x141}, {0x391, 0x391}, {0x410, 0x410}, {0xFF21, 0xFF21},
};

TEST(AsciiCase, LowerAsciiOverEveryUnitType) {
    for (const auto& c : kLowerCases) {
        SCOPED_TRACE(c.unit);
        EXPECT_EQ(LowerAscii(static_cast<char16_t>(c.unit)), static_cast<char16_t>(c.lower));
        if (c.unit <= 0xFF) {
            // A plain char may be signed: the bytes above 0x7F are negative there.
            EXPECT_EQ(LowerAscii(static_cast<char>(c.unit)), static_cast<char>(c.lower));
            EXPECT_EQ(LowerAscii(static_cast<unsigned char>(c.unit)),
                      static_cast<unsigned char>(c.lower));
        }
    }
}

struct EqualsCase {
    const char* text;
    size_t length; // of `text`; it need not end there
    const char* word;
    bool equal;
};

const EqualsCase kEqualsCases[] = {
    {"con", 3, "con", true},
    {"CoN", 3, "con", true},
    {"con", 3, "CON", true},
    {"gzip", 4, "x-gzip", false},
    {"x-gzip", 6, "gzip", false},
    {"com1", 3, "com", true}, // the first `length` units only
    {"co", 2, "com", false},
    {"", 0, "", true},
    {"a", 0, "", true},
    {"", 0, "a", false},
    {"a", 1, "", false},
    // Neighbours of the letters match only themselves.
    {"@", 1, "`", false},
    {"[", 1, "{", false},
    {"{", 1, "[", false},
    {"`", 1, "@", false},
    {"\xC4", 1, "\xE4", false}, // Latin-1 upper and lower A-umlaut: not ASCII
    {"\xC4", 1, "\xC4", true},
    {"a\0b", 3, "a", false}, // a NUL inside the text is a unit like any other
};

TEST(AsciiCase, EqualsNoCaseTable) {
    for (const auto& c : kEqualsCases) {
        SCOPED_TRACE(std::string_view(c.text, c.length));
        SCOPED_TRACE(c.word);
        EXPECT_EQ(EqualsNoCase(c.text, c.length, c.word), c.equal);
        EXPECT_EQ(EqualsNoCase(std::string_view(c.text, c.length), c.word), c.equal);
    }
}

TEST(AsciiCase, EqualsNoCaseOverUtf16) {
    EXPECT_TRUE(EqualsNoCase(u"-AU", 3, u"-au"));
    EXPECT_TRUE(EqualsNoCase(std::u16string_view(u"HTTPS"), u"https"));
    // Cyrillic capital A and the fullwidth capital A are not ASCII letters.
    EXPECT_FALSE(EqualsNoCase(u"\u0410", 1, u"\u0430"));
    EXPECT_FALSE(EqualsNoCase(u"\uFF21", 1, u"\uFF41"));
    EXPECT_FALSE(EqualsNoCase(u"\uFF21", 1, u"a"));
}

// Usable where a constant is needed.
static_assert(EqualsNoCase("NUL", 3, "nul") && !EqualsNoCase("NUL", 3, "null"));

} // namespace
