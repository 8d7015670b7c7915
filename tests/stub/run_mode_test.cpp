/*
 * Runs fixed command lines through SkipProgramName and passes the resulting pointer on to
 * ParseRunMode, so one table row checks both steps in the order they depend on. The mode's tail
 * points into the argument text, which must therefore stay alive as long as the tail is used.
 * Further tests cover null input, text that ends in the middle of the switch, and
 * CompareCharsNoCase, for which both the sign and the exact value of the result matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "stub/common/error_codes.h"
#include "stub/driver/run_mode.h"

namespace {

enum class Outcome { Interactive, Silent, Rejected };

// Rejected rows hold a null tail. That is fine only because the Rejected branch of the test never
// reads it, as building a string from null would be undefined.
struct CommandLineCase {
    const char16_t* commandLine;
    const char16_t* argumentText;
    Outcome outcome;
    const char16_t* tail; // silent mode only
};

// Whole process command lines, the argument text they yield and the run mode.
const CommandLineCase kCommandLines[] = {
    {u"boot.exe", u"", Outcome::Interactive, u""},
    {u"\"C:\\Program Files\\x\\boot.exe\"", u"", Outcome::Interactive, u""},
    {u"\"C:\\a b\\boot.exe\"-au", u"", Outcome::Interactive, u""},
    {u"boot.exe -au", u"-au", Outcome::Silent, u""},
    {u"boot.exe -AU", u"-AU", Outcome::Silent, u""},
    {u"boot.exe -aU", u"-aU", Outcome::Silent, u""},
    {u"boot.exe  \t \t-au", u"-au", Outcome::Silent, u""},
    {u"boot.exe -au  /x y", u"-au  /x y", Outcome::Silent, u"  /x y"},
    {u"boot.exe -au ", u"-au ", Outcome::Silent, u" "},
    {u"boot.exe -au\tx", u"-au\tx", Outcome::Rejected, nullptr},
    {u"boot.exe -aux", u"-aux", Outcome::Rejected, nullptr},
    {u"boot.exe -a", u"-a", Outcome::Rejected, nullptr},
    {u"boot.exe \"-au\"", u"\"-au\"", Outcome::Rejected, nullptr},
    {u"boot.exe /au", u"/au", Outcome::Rejected, nullptr},
    {u"boot.exe --au", u"--au", Outcome::Rejected, nullptr},
    {u"boot.exe x", u"x", Outcome::Rejected, nullptr},
    {u"C:\\Program Files\\boot.exe -au", u"Files\\boot.exe -au", Outcome::Rejected, nullptr},
    {u" -au", u"-au", Outcome::Silent, u""},
    // Further edges: other blanks end the name, quotes anywhere toggle, NBSP is no space.
    {u"boot.exe\r\n\x01-au", u"-au", Outcome::Silent, u""},
    {u"bo\"ot .e\"xe -Au", u"-Au", Outcome::Silent, u""},
    {u"\"unterminated -au", u"", Outcome::Interactive, u""},
    {u"boot.exe -au\u00a0", u"-au\u00a0", Outcome::Rejected, nullptr},
    {u"boot.exe -au\"", u"-au\"", Outcome::Rejected, nullptr},
    {u"boot.exe -\u0430u", u"-\u0430u", Outcome::Rejected, nullptr}, // Cyrillic a
    {u"", u"", Outcome::Interactive, u""},
};

TEST(RunMode, CommandLineTable) {
    for (const auto& c : kCommandLines) {
        const std::u16string line(c.commandLine);
        // Narrowing each unit to char garbles anything beyond one byte, which is acceptable
        // because the string only labels a failure.
        SCOPED_TRACE(std::string(line.begin(), line.end()));
        const char16_t* argumentText = SkipProgramName(c.commandLine);
        EXPECT_EQ(std::u16string(argumentText), std::u16string(c.argumentText));

        RunMode mode;
        const uint32_t error = ParseRunMode(argumentText, mode);
        switch (c.outcome) {
        case Outcome::Rejected:
            EXPECT_EQ(error, kErrorInvalidParameter);
            break;
        case Outcome::Interactive:
            EXPECT_EQ(error, kErrorSuccess);
            EXPECT_FALSE(mode.silent);
            // The tail must be a readable empty string in this mode, not null, since it is turned
            // into a string here.
            EXPECT_EQ(std::u16string(mode.tail), u"");
            break;
        case Outcome::Silent:
            EXPECT_EQ(error, kErrorSuccess);
            EXPECT_TRUE(mode.silent);
            EXPECT_EQ(std::u16string(mode.tail), std::u16string(c.tail));
            // The tail is a view into the argument text, not a copy.
            EXPECT_EQ(mode.tail, argumentText + 3);
            break;
        }
    }
}

TEST(RunMode, AbsentTextIsInteractive) {
    EXPECT_EQ(std::u16string(SkipProgramName(nullptr)), u"");
    RunMode mode;
    // Set beforehand so that the test notices if ParseRunMode merely leaves the old value in
    // place.
    mode.silent = true;
    EXPECT_EQ(ParseRunMode(nullptr, mode), kErrorSuccess);
    EXPECT_FALSE(mode.silent);
}

TEST(RunMode, ShortTextIsNotReadPastItsEnd) {
    // Exactly sized arrays: the sanitizer build catches any read beyond them.
    const char16_t dash[] = {u'-', u'\0'};
    // Index 2 holds the NUL where the switch has its third letter. The parser has to stop there,
    // because the unit behind the switch, index 3, would lie outside the array.
    const char16_t dashA[] = {u'-', u'A', u'\0'};
    RunMode mode;
    EXPECT_EQ(ParseRunMode(dash, mode), kErrorInvalidParameter);
    EXPECT_EQ(ParseRunMode(dashA, mode), kErrorInvalidParameter);
}

struct CompareCase {
    const char16_t* first;
    const char16_t* second;
    unsigned count;
    bool fold;
    int sign; // -1, 0 or 1
};

// Reduces a difference to -1, 0 or 1, so the table need not give exact distances.
int Sign(int v) {
    return (v > 0) - (v < 0);
}

// The rows with "[" and "{" differ by 0x20 just as letter cases do, yet must stay different under
// folding. In "-AUX" against "-auy" the count of 3 hides the last unit, and two equal strings with
// count 5 must end at their common NUL.
TEST(CompareCharsNoCase, Table) {
    const CompareCase cases[] = {
        {u"abc", u"xyz", 0, true, 0},       {u"", u"x", 0, false, 0},
        {u"A", u"a", 1, false, -1},         {u"A", u"a", 1, true, 0},
        {u"[", u"{", 1, true, -1},          {u"-AU", u"-au", 3, true, 0},
        {u"-AUX", u"-auy", 3, true, 0},     {u"ab", u"abc", 3, false, -1},
        {u"abc", u"ab", 3, false, 1},       {u"ab", u"ab", 5, false, 0},
        {u"\u00c4", u"\u00e4", 1, true, 0}, {u"\u00c4", u"\u00e4", 1, false, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sign(CompareCharsNoCase(c.first, c.second, c.count, c.fold)), c.sign)
            << "count " << c.count << " fold " << c.fold;
    }
}

TEST(CompareCharsNoCase, ResultIsTheLastDifference) {
    EXPECT_EQ(CompareCharsNoCase(u"b", u"a", 1, false), 1);
    EXPECT_EQ(CompareCharsNoCase(u"a", u"", 3, false), 'a');
    // Units compare unsigned.
    EXPECT_EQ(CompareCharsNoCase(u"\uffff", u"a", 1, false), 0xFFFF - 'a');
}

} // namespace
