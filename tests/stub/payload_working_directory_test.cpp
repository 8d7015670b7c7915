#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stub/common/error_codes.h"
#include "stub/payload/working_directory.h"

namespace {

// A temporary path of exactly `length` units that ends in a backslash.
std::u16string TempPathOfLength(size_t length) {
    return u"C:\\" + std::u16string(length - 4, u't') + u"\\";
}

TEST(WorkingDirectoryName, TableOfTemporaryPathsAndTickCounts) {
    const struct {
        std::u16string tempPath;
        uint32_t tickCount;
        uint32_t result;
        std::u16string name; // when accepted
    } cases[] = {
        {u"C:\\T\\", 0, 0, u"C:\\T\\stb0"},
        {u"C:\\T\\", 0xFFFFFFFF, 0, u"C:\\T\\stbffffffff"},
        {u"C:\\T\\", 0x00ABCDEF, 0, u"C:\\T\\stbabcdef"},
        {u"C:\\Temp\\", 0x0012AB3F, 0, u"C:\\Temp\\stb12ab3f"},
        // Inserted text is not scanned again.
        {u"C:\\%1!s!\\", 1, 0, u"C:\\%1!s!\\stb1"},
        {TempPathOfLength(248), 0x10000000, 0, TempPathOfLength(248) + u"stb10000000"},
        {TempPathOfLength(249), 0x10000000, kErrorBadPathname, u""},
        // A short tick count leaves room for a longer temporary path.
        {TempPathOfLength(255), 0xF, 0, TempPathOfLength(255) + u"stbf"},
        {TempPathOfLength(256), 0xF, kErrorBadPathname, u""},
        // Too long even for the buffer: the formatter itself gives up.
        {TempPathOfLength(400), 0, kErrorBadPathname, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tempPath.size());
        SCOPED_TRACE(c.tickCount);
        std::vector<char16_t> workDir(kComposedPathCapacity, u'\0');
        EXPECT_EQ(ComposeWorkingDirectoryName(c.tempPath.c_str(), c.tickCount, workDir.data()),
                  c.result);
        if (c.result == kErrorSuccess) {
            EXPECT_EQ(std::u16string(workDir.data()), c.name);
        }
    }
}

TEST(DeleteList, PathFollowedByTwoNuls) {
    const std::u16string shortPath = u"C:\\T\\stb1";
    const std::u16string longest = TempPathOfLength(248) + u"stb10000000"; // 259 units
    for (const auto& path : {shortPath, longest}) {
        SCOPED_TRACE(path.size());
        // Filled with garbage first: nothing of it may survive behind the path.
        std::vector<char16_t> list(kComposedPathCapacity, u'x');
        ASSERT_TRUE(BuildDeleteList(path.c_str(), list.data()));
        std::vector<char16_t> expected(path.begin(), path.end());
        expected.resize(kComposedPathCapacity, u'\0');
        EXPECT_EQ(list, expected);
    }
}

TEST(DeleteList, Refusals) {
    const std::u16string trailing = u"C:\\T\\stb1\\";
    const std::u16string tooLong = TempPathOfLength(249) + u"stb10000000"; // 260 units
    const struct {
        const char* name;
        const char16_t* path;
    } cases[] = {{"null", nullptr},
                 {"empty", u""},
                 {"trailing backslash", trailing.c_str()},
                 {"lone backslash", u"\\"},
                 {"260 units", tooLong.c_str()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char16_t> list(kComposedPathCapacity, u'x');
        EXPECT_FALSE(BuildDeleteList(c.path, list.data()));
    }
}

const char* FaultName(NameFault fault) {
    switch (fault) {
    case NameFault::None:
        return "none";
    case NameFault::Length:
        return "length";
    case NameFault::DotName:
        return "dot name";
    case NameFault::ForbiddenByte:
        return "forbidden byte";
    case NameFault::TrailingDotOrSpace:
        return "trailing dot or space";
    case NameFault::DeviceName:
        return "device name";
    case NameFault::AboveAscii:
        return "above ASCII";
    }
    return "?";
}

TEST(NameFaults, OnlyNamesThatCreateTheFileTheyNameInTheirDirectory) {
    const std::string longest(259, 'n');
    const struct {
        std::string name;
        NameFault fault;
    } cases[] = {
        {"a.txt", NameFault::None},
        {"OstrelUpdaterSetup.exe", NameFault::None},
        {".hidden", NameFault::None},
        {"a b.txt", NameFault::None},
        {" leading.txt", NameFault::None},
        {"a.b.c", NameFault::None},
        {"\xd6\xd0\xce\xc4.dll", NameFault::None}, // ANSI bytes above 0x7F
        {longest, NameFault::None},
        {"", NameFault::Length},
        {longest + "n", NameFault::Length},
        {".", NameFault::DotName},
        {"..", NameFault::DotName},
        {"..\\x.txt", NameFault::ForbiddenByte},
        {"../x.txt", NameFault::ForbiddenByte},
        {"sub\\a.txt", NameFault::ForbiddenByte},
        {"sub/a.txt", NameFault::ForbiddenByte},
        {"C:x.txt", NameFault::ForbiddenByte},
        {"a.txt:stream", NameFault::ForbiddenByte},
        {"nul:", NameFault::ForbiddenByte},
        {"\\\\server\\share", NameFault::ForbiddenByte},
        {"tab\there", NameFault::ForbiddenByte},
        {"a\x1f", NameFault::ForbiddenByte},
        {std::string("a\0b", 3), NameFault::ForbiddenByte},
        // Characters Windows refuses in a file name.
        {"a<b.txt", NameFault::ForbiddenByte},
        {"a>b.txt", NameFault::ForbiddenByte},
        {"\"quoted\".txt", NameFault::ForbiddenByte},
        {"a|b.txt", NameFault::ForbiddenByte},
        {"what?.txt", NameFault::ForbiddenByte},
        {"*.txt", NameFault::ForbiddenByte},
        {"\x81|.txt", NameFault::ForbiddenByte}, // a trail byte of code page 936 counts too
        // Windows drops them: each would open another name than its own.
        {"readme.txt.", NameFault::TrailingDotOrSpace},
        {"readme.txt ", NameFault::TrailingDotOrSpace},
        {"readme.txt. .", NameFault::TrailingDotOrSpace},
        {"...", NameFault::TrailingDotOrSpace},
        {"nul.", NameFault::TrailingDotOrSpace},
        // Windows opens a device, in any letter case and with any extension.
        {"CON", NameFault::DeviceName},
        {"prn", NameFault::DeviceName},
        {"Aux", NameFault::DeviceName},
        {"nul.txt", NameFault::DeviceName},
        {"NUL.tar.gz", NameFault::DeviceName},
        {"nul .txt", NameFault::DeviceName},
        {"com1", NameFault::DeviceName},
        {"COM9.log", NameFault::DeviceName},
        {"lpt1", NameFault::DeviceName},
        {"Lpt9.dat", NameFault::DeviceName},
        {"COM0", NameFault::DeviceName},
        {"lpt0.txt", NameFault::DeviceName},
        // A port's number may be a superscript one to three, whose bytes depend on the code
        // page: one character that is not ASCII, of one or two bytes, counts.
        {"COM\xb9", NameFault::DeviceName}, // superscript one in code page 1252
        {"lpt\xb2.txt", NameFault::DeviceName},
        {"com\xb3", NameFault::DeviceName},
        {"COM\xa9\xf6.txt", NameFault::DeviceName}, // superscript one in code page 949
        {"lpt\xe9 .txt", NameFault::DeviceName},
        {"com\xb4", NameFault::DeviceName},
        {"CONIN$", NameFault::DeviceName},
        {"conout$.txt", NameFault::DeviceName},
        // Only the whole part before the first dot names a device.
        {"console", NameFault::None},
        {"nul_.txt", NameFault::None},
        {"xnul", NameFault::None},
        {"a.nul", NameFault::None},
        {"com10", NameFault::None},
        {"com", NameFault::None},
        {"lpt.txt", NameFault::None},
        {"COMA", NameFault::None},
        {"com\xa9\xf6\xa9", NameFault::None},
        {"com1\xb9", NameFault::None},
        {"com\xb9"
         "1",
         NameFault::None},
        {"conin", NameFault::None},
        {"auxiliary.txt", NameFault::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(FaultName(FindNameFault(c.name.data(), c.name.size())), FaultName(c.fault));
    }
}

// The build's rule adds one thing to the stub's: bytes above 0x7F only in a payload made
// for one code page.
TEST(NameFaults, TheBuildsRuleWantsAsciiUnlessMadeForOneCodePage) {
    const struct {
        std::string name;
        NameFault ascii;
        NameFault forOneCodePage;
    } cases[] = {
        {"a.txt", NameFault::None, NameFault::None},
        {"\xcb\xb5\xc3\xf7.txt", NameFault::AboveAscii, NameFault::None},
        {"a\x7f.txt", NameFault::None, NameFault::None},
        {"\x80", NameFault::AboveAscii, NameFault::None},
        // The stub's own faults come first.
        {"nul.\xe9", NameFault::DeviceName, NameFault::DeviceName},
        {"\xe9?", NameFault::ForbiddenByte, NameFault::ForbiddenByte},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(FaultName(FindBuildNameFault(c.name.data(), c.name.size(), NameBytes::Ascii)),
                     FaultName(c.ascii));
        EXPECT_STREQ(
            FaultName(FindBuildNameFault(c.name.data(), c.name.size(), NameBytes::ForOneCodePage)),
            FaultName(c.forOneCodePage));
    }
}

} // namespace
