// One table of formatter cases. Natively it checks the portable formatter; in the Windows
// build the same table also runs through FormatMessageW, which shows that the two agree.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "stub/common/formatter.h"

namespace {

struct FormatCase {
    const char* name;
    const char16_t* format;
    std::vector<FormatArg> args;
    // In UTF-16 units, with the NUL counted: abc fits a capacity of 4 and fails at 3.
    uint32_t capacity;
    const char16_t* expected; // nullptr: the formatter must return 0
};

const char16_t kReportFormat[] =
    u"安装无法继续进行（错误码 = 0x%1!x!）。您可以返回网站并重新尝试。";

// The signed rows pass a raw 32-bit pattern and expect it read as two's complement, so 0x8042001C
// gives -2143158244. In the last rows x and abcd need 5 units and a NUL, so 6 is enough and 5 is
// not; 0x1234 needs 5, one more than its 4. The rows with percent signs inside an insert show that
// inserted text is copied as it is and not scanned for further inserts.
std::vector<FormatCase> Cases() {
    return {
        {"wide insert", u"<%1!s!>", {WideArg(u"abc")}, 64, u"<abc>"},
        {"narrow insert", u"<%1!hs!>", {NarrowArg("abc")}, 64, u"<abc>"},
        {"empty inserts", u"a%1!s!b%2!hs!c", {WideArg(u""), NarrowArg("")}, 64, u"abc"},
        {"percent and bang inside wide insert",
         u"[%1!s!]",
         {WideArg(u"%1!s!%%!x!")},
         64,
         u"[%1!s!%%!x!]"},
        {"percent and bang inside narrow insert",
         u"[%1!hs!]",
         {NarrowArg("a%2!hs!b!")},
         64,
         u"[a%2!hs!b!]"},
        {"signed zero", u"%1!d!", {NumberArg(0)}, 64, u"0"},
        {"signed positive", u"%1!d!", {NumberArg(1234567)}, 64, u"1234567"},
        {"signed minus one", u"%1!d!", {NumberArg(0xFFFFFFFFu)}, 64, u"-1"},
        {"signed INT_MIN", u"%1!d!", {NumberArg(0x80000000u)}, 64, u"-2147483648"},
        {"signed INT_MAX", u"%1!d!", {NumberArg(INT_MAX)}, 64, u"2147483647"},
        {"cancelled start code",
         u"error=%1!d!",
         {NumberArg(0x8042001Cu)},
         64,
         u"error=-2143158244"},
        {"hex zero", u"0x%1!x!", {NumberArg(0)}, 64, u"0x0"},
        {"hex all ones", u"%1!x!", {NumberArg(0xFFFFFFFFu)}, 64, u"ffffffff"},
        {"hex lower case, no leading zeros", u"%1!x!", {NumberArg(0x00ABCDEFu)}, 64, u"abcdef"},
        {"inserts out of order and repeated",
         u"%2!s!-%1!x!-%2!s!",
         {NumberArg(255), WideArg(u"w")},
         64,
         u"w-ff-w"},
        {"no inserts", u"-install ", {}, 64, u"-install "},
        {"non-ASCII format text",
         kReportFormat,
         {NumberArg(87)},
         1024,
         u"安装无法继续进行（错误码 = 0x57）。您可以返回网站并重新尝试。"},
        {"exact fit", u"abc", {}, 4, u"abc"},
        {"one short", u"abc", {}, 3, nullptr},
        {"insert exact fit", u"x%1!s!", {WideArg(u"abcd")}, 6, u"xabcd"},
        {"insert one short", u"x%1!s!", {WideArg(u"abcd")}, 5, nullptr},
        {"number one short", u"%1!x!", {NumberArg(0x1234)}, 4, nullptr},
    };
}

// Runs one case through either formatter, as both have the same signature. A case that must fail
// is judged by the result 0 alone; what the buffer then holds is left open.
void ExpectFormats(const FormatCase& c,
                   uint32_t (*formatter)(char16_t*, uint32_t, const char16_t*, const FormatArg*)) {
    std::vector<char16_t> buffer(c.capacity + 8, u'\0');
    const uint32_t length = formatter(buffer.data(), c.capacity, c.format, c.args.data());
    if (c.expected == nullptr) {
        EXPECT_EQ(length, 0u);
        return;
    }
    const std::u16string expected(c.expected);
    // A failed ASSERT leaves only this helper, so the remaining cases still run, and it keeps a
    // wrong length from being used for the reads below.
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(std::u16string(buffer.data(), length), expected);
    EXPECT_EQ(buffer[length], u'\0');
}

TEST(Formatter, PortableFollowsTheRules) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        ExpectFormats(c, FormatInserts);
    }
}

TEST(Formatter, PlatformFormatterAgrees) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        ExpectFormats(c, FormatText);
    }
}

// The line buffer's limits: 65535 units and a NUL fill 65536 exactly; one more fails.
TEST(Formatter, LargeInsertAtTheCapacity) {
    for (auto formatter : {FormatInserts, FormatText}) {
        // The dash in the format takes one unit, so 65534 letters give a length of 65535, while
        // 65535 letters would need 65537 units with the NUL.
        for (uint32_t insertLength : {65534u, 65535u}) {
            SCOPED_TRACE(insertLength);
            const std::string insert(insertLength, 'a');
            std::vector<char16_t> buffer(0x10000 + 1, u'\0');
            const FormatArg args[] = {NarrowArg(insert.c_str())};
            const uint32_t length = formatter(buffer.data(), 0x10000, u"-%1!hs!", args);
            EXPECT_EQ(length, insertLength == 65534u ? 65535u : 0u);
        }
    }
}

// Only FormatInserts runs here, since FormatMessageW gives some of these a meaning: %% is a
// percent sign and %0 ends the text. The portable formatter fails the whole call, even when plain
// text such as 100 comes before the escape.
TEST(Formatter, PortableRejectsOtherEscapes) {
    char16_t buffer[32] = {};
    const FormatArg args[] = {NumberArg(1)};
    for (const char16_t* format : {u"%", u"100%", u"%1", u"%1!", u"%1!q!", u"%0!x!", u"%%"}) {
        EXPECT_EQ(FormatInserts(buffer, 32, format, args), 0u);
    }
}

} // namespace
