/*
 * Tests the naming rules of the payload's working directory with tables that sit on both sides of
 * each length limit. ComposeWorkingDirectoryName joins a temporary path and a tick count,
 * BuildDeleteList turns such a path into a list that ends in NULs, and IsPlainFileName decides
 * whether a name stays inside the directory. The longest path accepted in the tables is 259 units,
 * which with its NUL fills the 260 of MAX_PATH.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error_codes.h"
#include "payload/working_directory.h"

namespace {

// A temporary path of exactly `length` units that ends in a backslash.
std::u16string TempPathOfLength(size_t length) {
    // Three units for the drive and one for the last backslash leave length - 4 for the filler. A
    // length below 4 would wrap around to a huge count.
    return u"C:\\" + std::u16string(length - 4, u't') + u"\\";
}

TEST(WorkingDirectoryName, TableOfTemporaryPathsAndTickCounts) {
    // The name is the path, "stb" and the tick count in lower-case hexadecimal without leading
    // zeros. Eight digits allow a path of 248 units, as 248 + 3 + 8 = 259; a single digit allows
    // 255, as 255 + 3 + 1 = 259. One unit more gives 260 and is refused.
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
        // After a refusal the content of the buffer is left open, so nothing may be concluded from
        // it.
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
        // The comparison covers the whole buffer, which is stricter than two NULs: everything from
        // the end of the path to the capacity must be zero.
        std::vector<char16_t> expected(path.begin(), path.end());
        expected.resize(kComposedPathCapacity, u'\0');
        EXPECT_EQ(list, expected);
    }
}

TEST(DeleteList, Refusals) {
    // Named strings, because the table stores bare pointers into them and they must live as long
    // as it does.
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

TEST(PlainFileName, OnlyNamesThatStayInTheirDirectory) {
    const std::string longest(259, 'n');
    // The limit is again 259: one more "n" is refused. Bytes above 0x7F are negative where char is
    // signed, so a plain comparison with the control characters would wrongly refuse them. A colon
    // is refused because it can name a drive or a stream.
    const struct {
        std::string name;
        bool plain;
    } cases[] = {
        {"a.txt", true},
        {"OstrelUpdaterSetup.exe", true},
        {"...", true},
        {".hidden", true},
        {"a b.txt", true},
        {"\xd6\xd0\xce\xc4.dll", true}, // ANSI bytes above 0x7F
        {longest, true},
        {"", false},
        {longest + "n", false},
        {".", false},
        {"..", false},
        {"..\\x.txt", false},
        {"../x.txt", false},
        {"sub\\a.txt", false},
        {"sub/a.txt", false},
        {"C:x.txt", false},
        {"a.txt:stream", false},
        {"\\\\server\\share", false},
        {"tab\there", false},
        {"a\x1f", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The length is passed separately, so a NUL inside the name is seen and refused instead of
        // ending the name early at "a".
        EXPECT_EQ(IsPlainFileName(c.name.data(), c.name.size()), c.plain);
    }
}

} // namespace
