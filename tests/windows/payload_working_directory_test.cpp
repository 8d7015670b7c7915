// CreateWorkingDirectory and RemoveWorkingDirectory on the real file system.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "stub/common/error_codes.h"
#include "stub/common/win32_util_win.h"
#include "stub/payload/working_directory_win.h"
#include "tests/windows/payload/test_util_win.h"

namespace fs = std::filesystem;

namespace {

// Runs directory creation and removal against real folders under a ScratchFolder, then checks both
// the result code and what is left on disk. Creation tests hand in a zero-filled buffer that
// receives the path. Most go through CreateWorkingDirectoryAt, which takes the number used in the
// name as an argument, so the test knows the name beforehand. The shell failure test replaces an
// entry in the global workingDirectoryCalls table, which later tests share, and so has to put it
// back before it ends.
std::vector<char16_t> WorkDirBuffer() {
    return std::vector<char16_t>(261, u'\0');
}

// The cast works because wchar_t is 16 bits wide on Windows. Reading stops at the first NUL, so an
// untouched buffer gives an empty string.
std::wstring Text(const std::vector<char16_t>& buffer) {
    return std::wstring(reinterpret_cast<const wchar_t*>(buffer.data()));
}

// Accepts "stb" followed by one to eight lowercase hex digits without a leading zero, hence the
// sizes 4 to 11. "stb0" passes because a lone zero is the whole number, while "stb0a" and "stbABC"
// fail.
bool IsTickCountName(const std::wstring& name) {
    if (name.size() < 4 || name.size() > 11 || name.compare(0, 3, L"stb") != 0 ||
        (name.size() > 4 && name[3] == L'0')) {
        return false;
    }
    for (size_t i = 3; i < name.size(); ++i) {
        if (!std::iswdigit(name[i]) && (name[i] < L'a' || name[i] > L'f')) {
            return false;
        }
    }
    return true;
}

TEST(CreateWorkingDirectory, MakesAnEmptyDirectoryNamedAfterTheTickCount) {
    ScratchFolder scratch(L"create");
    // The parent is missing as well: it is made too.
    const std::wstring tempPath = scratch.path() + L"nested\\";
    auto workDir = WorkDirBuffer();
    ASSERT_EQ(CreateWorkingDirectory(AsUtf16(tempPath.c_str()), workDir.data()), 0u);
    const std::wstring path = Text(workDir);
    // Has to be fatal: substr below throws if the path is shorter than tempPath.
    ASSERT_EQ(path.compare(0, tempPath.size(), tempPath), 0) << path;
    EXPECT_TRUE(IsTickCountName(path.substr(tempPath.size()))) << path;
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));
}

TEST(CreateWorkingDirectory, ExistingDirectoryIsAnErrorAndLeftAlone) {
    ScratchFolder scratch(L"exists");
    // 0xABC is written as "abc", so this is exactly the directory the call below will try to make.
    const fs::path existing = scratch.path() + L"stbabc";
    fs::create_directory(existing);
    std::ofstream(existing / "left-over.txt") << "earlier run";
    auto workDir = WorkDirBuffer();
    EXPECT_EQ(CreateWorkingDirectoryAt(AsUtf16(scratch.path().c_str()), 0xABC, workDir.data()),
              static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(DirectoryContent(existing.wstring()),
              (std::map<std::string, std::string>{{"left-over.txt", "earlier run"}}));
    // No second name was tried.
    EXPECT_EQ(DirectoryContent(scratch.path()).size(), 1u);
}

// The parent is padded to an exact length, so the scratch path may have at most 248 units; the
// subtraction is unsigned and would wrap beyond that.
TEST(CreateWorkingDirectory, NameTooLongCreatesNothing) {
    ScratchFolder scratch(L"long");
    // 249 units with the backslash: with eight hex digits the name reaches 260 units.
    const std::wstring tempPath =
        scratch.path() + std::wstring(248 - scratch.path().size(), L'p') + L"\\";
    ASSERT_EQ(tempPath.size(), 249u);
    auto workDir = WorkDirBuffer();
    // 0x10000000 is the smallest number with eight hex digits: 249 + 3 for "stb" + 8 = 260 units.
    EXPECT_EQ(CreateWorkingDirectoryAt(AsUtf16(tempPath.c_str()), 0x10000000, workDir.data()),
              kErrorBadPathname);
    // The long parent is missing too, so the length must be refused before any parent is made.
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

// Microsoft documents only the shell's result; a failure may leave the last-error value
// alone. These fail without making anything.
int WINAPI CreateFailsWithResultOnly(HWND, LPCWSTR, const SECURITY_ATTRIBUTES*) {
    return ERROR_ALREADY_EXISTS;
}
int WINAPI CreateFailsWithBoth(HWND, LPCWSTR, const SECURITY_ATTRIBUTES*) {
    // Differs from the returned code, so the test can tell which of the two was reported.
    SetLastError(ERROR_ACCESS_DENIED);
    return ERROR_PATH_NOT_FOUND;
}

TEST(CreateWorkingDirectory, ShellFailureWithoutALastErrorGivesTheShellsResult) {
    const struct {
        const char* name;
        decltype(WorkingDirectoryCalls::shCreateDirectoryEx) create;
        uint32_t result;
    } cases[] = {
        {"no last-error value: the shell's result", CreateFailsWithResultOnly,
         ERROR_ALREADY_EXISTS},
        {"a last-error value: that value", CreateFailsWithBoth, ERROR_ACCESS_DENIED},
    };
    // The checks in the loop are non-fatal, so a failing row still reaches the line that restores
    // the table.
    const WorkingDirectoryCalls saved = workingDirectoryCalls;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        workingDirectoryCalls.shCreateDirectoryEx = c.create;
        ScratchFolder scratch(L"shell");
        auto workDir = WorkDirBuffer();
        // An earlier call's reason, which must not be taken for the shell's.
        SetLastError(ERROR_GEN_FAILURE);
        // ERROR_GEN_FAILURE is in neither row, so a stale last-error value would show up as a
        // mismatch.
        EXPECT_EQ(CreateWorkingDirectoryAt(AsUtf16(scratch.path().c_str()), 0x5E11, workDir.data()),
                  c.result);
    }
    workingDirectoryCalls = saved;
}

TEST(RemoveWorkingDirectory, RemovesTheWholeTreeWithoutAWindow) {
    ScratchFolder scratch(L"remove");
    const fs::path workDir = scratch.path() + L"stb5";
    fs::create_directories(workDir / "sub" / "deeper");
    std::ofstream(workDir / "setup.exe") << "MZ";
    std::ofstream(workDir / "sub" / "page.html") << "<p>";
    std::ofstream(workDir / "sub" / "deeper" / "empty.txt").close();
    EXPECT_TRUE(RemoveWorkingDirectory(AsUtf16(workDir.wstring().c_str())));
    EXPECT_FALSE(fs::exists(workDir));
    // "#32770" is the window class of system dialog boxes. The search covers top-level windows of
    // every process, so another program's open dialog would fail this check as well.
    EXPECT_EQ(FindWindowW(L"#32770", nullptr), nullptr);
}

TEST(RemoveWorkingDirectory, RefusalsDeleteNothing) {
    ScratchFolder scratch(L"refuse");
    const std::wstring workDir = scratch.path() + L"stb6";
    fs::create_directory(workDir);
    std::ofstream(fs::path(workDir) / "kept.txt") << "x";
    const std::wstring trailing = workDir + L"\\";
    // Pads to 259 units and adds one more, giving 260 whatever the length of the scratch path.
    const std::wstring tooLong = trailing + std::wstring(259 - trailing.size(), L'x') + L"y";
    const struct {
        const char* name;
        const wchar_t* path;
    } cases[] = {{"null", nullptr},
                 {"empty", L""},
                 {"trailing backslash", trailing.c_str()},
                 {"260 units", tooLong.c_str()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory exists throughout, so the trailing backslash row is refused for its form
        // and not because its target is missing.
        EXPECT_FALSE(RemoveWorkingDirectory(AsUtf16(c.path)));
        EXPECT_TRUE(fs::exists(fs::path(workDir) / "kept.txt"));
    }
}

// Having nothing to delete does not count as success; the caller gets false.
TEST(RemoveWorkingDirectory, MissingDirectoryIsAFailure) {
    ScratchFolder scratch(L"missing");
    const std::wstring workDir = scratch.path() + L"stb7";
    EXPECT_FALSE(RemoveWorkingDirectory(AsUtf16(workDir.c_str())));
}

} // namespace
