/*
 * Pins down which command lines two parsers take and refuse, which paths count as working
 * directories, and how a log line is laid out. Table rows are parsed into a fresh argument struct;
 * a null return means the line was accepted, and anything else is the reason for refusing it.
 * Accepted rows then have their fields compared, while refused rows are checked just for having a
 * reason. The path check and the log composer are called directly, apart from the parsers.
 */
#include <gtest/gtest.h>

#include <string>

#include "sample/log_line.h"
#include "sample/sample_args.h"

namespace {

// Copies by length, so the view needs no terminator, and gives gtest a string whose contents it
// can compare.
std::u16string Text(TextView view) {
    return std::u16string(view.text, view.length);
}

// Narrows a line for failure messages: units from 0x80 up become '?', so U+00E9 prints as one
// question mark. A null pointer gives an empty string, which matters because the lists of refused
// lines end with nullptr.
std::string Printable(const char16_t* text) {
    std::string result;
    for (const char16_t* p = text; p != nullptr && *p != u'\0'; ++p) {
        result += *p < 0x80 ? static_cast<char>(*p) : '?';
    }
    return result;
}

struct SetupCase {
    const char16_t* line;
    bool silent;
    bool hasTag;
    const char16_t* tag;
    const char16_t* tail;
};

// Spacing is exact. One space must follow -install and two must follow -silent; what comes after
// those two is kept unchanged as the tail, so three spaces before -x leave a tail of one space and
// -x. An empty quoted tag still sets hasTag, which tells it apart from no tag.
TEST(SampleSetupArgs, AcceptsTheInstallLines) {
    const SetupCase cases[] = {
        {u"-install ", false, false, u"", u""},
        {u"-install -extra \"abc\"", false, true, u"abc", u""},
        {u"-install -extra \"\"", false, true, u"", u""},
        {u"-install -extra \"%1!s!&\u00e9\"", false, true, u"%1!s!&\u00e9", u""},
        {u"-install -silent  ", true, false, u"", u""},
        {u"-install -silent   -x", true, false, u"", u" -x"},
        // The tail is free text: nothing in it is parsed.
        {u"-install -silent   \"a b\" -extra \"q\"", true, false, u"", u" \"a b\" -extra \"q\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Printable(c.line));
        SetupArgs args;
        const char* reason = ParseSetupArgs(c.line, args);
        // The message is streamed only when the assertion fails, and reason is not null then.
        ASSERT_EQ(reason, nullptr) << reason;
        EXPECT_EQ(args.silent, c.silent);
        EXPECT_EQ(args.hasTag, c.hasTag);
        EXPECT_EQ(Text(args.tag), c.tag);
        EXPECT_EQ(Text(args.tail), c.tail);
    }
}

// Mostly near misses of the accepted lines: no space or two after -install, other letter case, a
// tag without quotes or with a space inside, text behind the closing quote, fewer than two spaces
// after -silent.
TEST(SampleSetupArgs, RejectsEverythingElse) {
    const char16_t* const lines[] = {
        u"",
        u"-install",
        u"-install  ",
        u"-INSTALL ",
        u" -install ",
        u"-install -x",
        u"-install -extra abc",
        u"-install -extra \"abc",
        u"-install -extra \"a b\"",
        u"-install -extra \"abc\" ",
        u"-install -extra \"abc\"x",
        u"-install -silent ",
        u"-install -silent",
        u"-install -Silent  ",
        u"-trampoline -t \"C:\\stb1\"",
        nullptr,
    };
    for (const char16_t* line : lines) {
        SetupArgs args;
        EXPECT_NE(ParseSetupArgs(line, args), nullptr) << Printable(line);
    }
}

struct UpdaterCase {
    const char16_t* line;
    UpdaterAction action;
    const char16_t* workDir;
    int32_t error;
    bool hasTag;
    const char16_t* tag;
};

constexpr auto kTrampoline = UpdaterAction::Trampoline;
constexpr auto kCall = UpdaterAction::Call;

// Without a tag, error= stands unquoted; with one, the number, an & and the tag share one pair of
// quotes. An & with nothing behind it gives an empty tag with hasTag set. The last two rows are
// the limits of int32_t.
TEST(SampleUpdaterArgs, AcceptsTheTrampolineAndCallLines) {
    const UpdaterCase cases[] = {
        {u"-trampoline -t \"C:\\Temp\\stb1f2e3d\"", kTrampoline, u"C:\\Temp\\stb1f2e3d", 0, false,
         u""},
        {u"-trampoline -t \"C:\\Temp\\stb1f2e3d\" -extra \"abc\"", kTrampoline,
         u"C:\\Temp\\stb1f2e3d", 0, true, u"abc"},
        {u"-trampoline -t \"C:\\a b\\stb1\" -extra \"\"", kTrampoline, u"C:\\a b\\stb1", 0, true,
         u""},
        {u"-call -extra error=-2143158244", kCall, u"", -2143158244, false, u""},
        {u"-call -extra \"error=-2143158244&abc\"", kCall, u"", -2143158244, true, u"abc"},
        {u"-call -extra \"error=-2143158244&\"", kCall, u"", -2143158244, true, u""},
        // The first & ends the number; the tag may hold more of them.
        {u"-call -extra \"error=0&a&b\"", kCall, u"", 0, true, u"a&b"},
        {u"-call -extra error=2147483647", kCall, u"", 2147483647, false, u""},
        {u"-call -extra error=-2147483648", kCall, u"", INT32_MIN, false, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Printable(c.line));
        UpdaterArgs args;
        const char* reason = ParseUpdaterArgs(c.line, args);
        ASSERT_EQ(reason, nullptr) << reason;
        EXPECT_EQ(args.action, c.action);
        EXPECT_EQ(Text(args.workDir), c.workDir);
        EXPECT_EQ(args.error, c.error);
        EXPECT_EQ(args.hasTag, c.hasTag);
        EXPECT_EQ(Text(args.tag), c.tag);
    }
}

// 2147483648 and -2147483649 lie one past the limits of int32_t and must be refused, not wrapped.
// The two forms of -call do not mix: quotes without an & fail, and so does an & without quotes.
TEST(SampleUpdaterArgs, RejectsEverythingElse) {
    const char16_t* const lines[] = {
        u"",
        u"-trampoline -t C:\\stb1",
        u"-trampoline -t \"\"",
        u"-trampoline -t \"C:\\stb1",
        u"-trampoline -t \"C:\\stb1\" ",
        u"-trampoline -t \"C:\\stb1\" -extra abc",
        u"-trampoline -t \"C:\\stb1\" -extra \"a b\"",
        u"-trampoline -t \"C:\\stb1\" -extra \"abc",
        u"-trampoline  -t \"C:\\stb1\"",
        u"-call -extra error=",
        u"-call -extra error=-",
        u"-call -extra error=2147483648",
        u"-call -extra error=-2147483649",
        u"-call -extra error=12345678901",
        u"-call -extra error=0x1c",
        u"-call -extra error=1 ",
        u"-call -extra error=1&abc",
        u"-call -extra \"error=1\"",
        u"-call -extra \"error=1&abc",
        u"-call -extra \"error=&abc\"",
        u"-call -extra \"error=1&a b\"",
        u"-call error=1",
        u"-install ",
        nullptr,
    };
    for (const char16_t* line : lines) {
        UpdaterArgs args;
        EXPECT_NE(ParseUpdaterArgs(line, args), nullptr) << Printable(line);
    }
}

// The last component must be stb followed by one to eight lowercase hexadecimal digits, and the
// path must be absolute, with a drive and backslash or a server and share. C:stb1 fails because it
// is relative to the drive's current directory.
TEST(SampleUpdaterArgs, OnlyWorkingDirectoriesMayBeRemoved) {
    const struct {
        const char16_t* path;
        bool removable;
    } cases[] = {
        {u"C:\\Temp\\stb1f2e3d", true},
        {u"C:\\Temp\\stb0", true},
        {u"C:\\Temp\\stbffffffff", true},
        {u"c:\\stb1", true},
        {u"\\\\server\\share\\stb12", true},
        {u"C:\\Temp\\stb", false},
        {u"C:\\Temp\\stb123456789", false},
        {u"C:\\Temp\\stb1F", false},
        {u"C:\\Temp\\stb1g", false},
        {u"C:\\Temp\\STB1", false},
        {u"C:\\Temp\\xstb1", false},
        {u"C:\\Temp\\stb1\\", false},
        {u"C:\\", false},
        {u"stb1", false},
        {u"Temp\\stb1", false},
        {u"C:stb1", false},
        {u"\\stb1", false},
    };
    for (const auto& c : cases) {
        // The string owns the characters TextView points to, so it must outlive the call below.
        const std::u16string path(c.path);
        EXPECT_EQ(NamesWorkingDirectory(TextView{path.data(), path.size()}), c.removable)
            << Printable(c.path);
    }
}

TEST(SampleLogLine, StampIsZeroPaddedAndTheMessageIsNotScanned) {
    char16_t line[128] = {};
    const LogStamp stamp{2024, 5, 1, 9, 3, 7};
    const uint32_t length =
        ComposeLogLine(line, 128, stamp, u"OstrelUpdater.exe", 1234, u"tag [%1!s!]");
    EXPECT_EQ(std::u16string(line),
              u"2024-05-01 09:03:07 OstrelUpdater.exe[1234]: tag [%1!s!]\r\n");
    // The returned length counts the closing \r\n but not the terminator.
    EXPECT_EQ(length, std::u16string(line).size());
    // The date, the time and the space after them already take 20 units, so a buffer of 20 cannot
    // hold the line, and the result is 0 rather than a cut length.
    EXPECT_EQ(ComposeLogLine(line, 20, stamp, u"OstrelUpdater.exe", 1, u"x"), 0u);
}

} // namespace
