// The built sample setup and updater programs, started through the shell with the lines
// the stub gives them, each run with LOCALAPPDATA pointing into a scratch folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <string>

#include "sample/file_tree_win.h"
#include "stub/common/win32_util_win.h"
#include "tests/support/box_watcher_win.h"

namespace {

constexpr DWORD kProgramTimeoutMs = 60000;
constexpr const wchar_t* kSetup = L"OstrelUpdaterSetup.exe";
constexpr const wchar_t* kUpdater = L"OstrelUpdater.exe";
// The HRESULT of ERROR_INVALID_PARAMETER (87), which both programs return for a line or directory
// they refuse.
constexpr uint32_t kInvalidParameterExit = 0x80070057;

// Resolves a relative path against the test's own current directory. The started programs get
// other directories, so a relative path would mean something else to them.
std::wstring FullPath(const std::wstring& path) {
    wchar_t full[MAX_PATH] = {};
    GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    return full;
}

std::string Utf8(const std::wstring& text) {
    // The first call only asks for the size. The length is passed explicitly, so no NUL is counted
    // and `size` is exactly the string's length; an empty text gives 0 and an empty result.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &result[0], size,
                        nullptr, nullptr);
    return result;
}

// A missing file reads as an empty string, so a search in a log that does not exist yet simply
// finds nothing. Write sharing lets the file be read while a program still has it open for
// writing.
std::string ReadFileBytes(const std::wstring& path) {
    ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string bytes;
    if (!file.Valid()) {
        return bytes;
    }
    char chunk[4096];
    DWORD got = 0;
    // A successful read of 0 bytes marks the end of the file; without the second test the loop
    // would not end there.
    while (ReadFile(file.Get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
        bytes.append(chunk, got);
    }
    return bytes;
}

// Returns void because the ASSERT macros need that. A failure ends just this helper, and the
// caller goes on.
void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    ASSERT_TRUE(file.Valid());
    ASSERT_TRUE(
        WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
}

// True for files and directories alike.
bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Polls `condition` every 100 ms for up to `timeoutMs`.
template <typename Condition> bool WaitFor(Condition condition, DWORD timeoutMs) {
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x00000100
    // it is 0x200, or 512 ms.
    const DWORD start = GetTickCount();
    // The condition is tried before the clock is looked at, so it runs at least once, and one that
    // already holds returns without a sleep.
    while (!condition()) {
        if (GetTickCount() - start > timeoutMs) {
            return false;
        }
        Sleep(100);
    }
    return true;
}

// As the stub starts a payload program: ShellExecuteExW with "open", the parameters, the
// directory and SW_SHOWNORMAL. Returns the exit code, or a test failure.
::testing::AssertionResult RunLikeTheStub(const std::wstring& program,
                                          const std::wstring& parameters,
                                          const std::wstring& directory, DWORD& exitCode) {
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    // SEE_MASK_NOCLOSEPROCESS makes the call hand back the process to wait for.
    // SEE_MASK_FLAG_NO_UI keeps an error box from appearing, which would hold up the test run
    // until someone closed it.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = directory.c_str();
    info.nShow = SW_SHOWNORMAL;
    // The shell can report success without giving a process handle, and then there would be
    // nothing to wait for.
    if (!ShellExecuteExW(&info) || info.hProcess == nullptr) {
        return ::testing::AssertionFailure() << "could not start program, error " << GetLastError();
    }
    ScopedHandle process(info.hProcess);
    if (WaitForSingleObject(process.Get(), kProgramTimeoutMs) != WAIT_OBJECT_0) {
        return ::testing::AssertionFailure() << "program did not end in time";
    }
    GetExitCodeProcess(process.Get(), &exitCode);
    return ::testing::AssertionSuccess();
}

// Starts a console program in `directory` with its standard output going to `outputPath`.
::testing::AssertionResult RunWithOutput(const std::wstring& program, const std::wstring& directory,
                                         const std::wstring& outputPath, DWORD& exitCode) {
    // The TRUE makes the output file's handle inheritable. CreateProcessW must also be told to
    // pass handles on, as it is below; with either one missing, the program's output would not
    // reach the file.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    ScopedHandle output(CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output.Get();
    startup.hStdError = output.Get();
    PROCESS_INFORMATION info = {};
    // CreateProcessW may write into its command line, so it gets a modifiable string and not a
    // literal. The quotes keep a program path with spaces together as one argument.
    std::wstring commandLine = L"\"" + program + L"\"";
    if (!CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, directory.c_str(), &startup, &info)) {
        return ::testing::AssertionFailure() << "could not start program, error " << GetLastError();
    }
    // CreateProcessW hands back two handles, and the caller has to close the thread's as well,
    // though only the process is waited for.
    ScopedHandle process(info.hProcess);
    ScopedHandle thread(info.hThread);
    if (WaitForSingleObject(process.Get(), kProgramTimeoutMs) != WAIT_OBJECT_0) {
        return ::testing::AssertionFailure() << "program did not end in time";
    }
    GetExitCodeProcess(process.Get(), &exitCode);
    return ::testing::AssertionSuccess();
}

// Gives each test a fresh scratch tree: `root_` holds the working directories and an "appdata"
// folder, `product_` is where the programs are expected to install and log, and `bin_` is where
// the built programs are copied from. Tests make a working directory, run a program in it, and
// then check the exit code, the files and the log.
class SamplePrograms : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        root_ =
            std::wstring(temp) + L"ostrel-sample-test-" + std::to_wstring(GetCurrentProcessId());
        // Clears what an earlier run with the same process id may have left, since
        // CreateDirectoryW fails on an existing directory.
        RemoveTreePatiently(AsUtf16(root_.c_str()), 10000);
        ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
        const std::wstring appData = root_ + L"\\appdata";
        ASSERT_TRUE(CreateDirectoryW(appData.c_str(), nullptr));
        // Has to come before a program is started: a new process gets its copy of the environment
        // at its start. It also keeps the programs away from the real user's folder.
        ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", appData.c_str()));
        product_ = appData + L"\\OstrelSample";
        bin_ = FullPath(SAMPLE_BIN_DIR);
    }

    void TearDown() override {
        // A handed-over updater may still be ending; its file goes once it has.
        RemoveTreePatiently(AsUtf16(root_.c_str()), 30000);
    }

    // A directory named like the stub's working directory, holding `program` and two small
    // files.
    std::wstring MakeWorkDir(const wchar_t* name, const wchar_t* program) {
        const std::wstring dir = root_ + L"\\" + name;
        // EXPECT and not ASSERT, because this function returns a value and the ASSERT macros need
        // void.
        EXPECT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
        EXPECT_TRUE(
            CopyFileW((bin_ + L"\\" + program).c_str(), (dir + L"\\" + program).c_str(), FALSE));
        WriteFileBytes(dir + L"\\readme.txt", "a sample file\r\n");
        WriteFileBytes(dir + L"\\page.html", "<p>sample</p>\r\n");
        return dir;
    }

    // Reads the file anew on each call, so a WaitFor condition that uses it sees lines added in
    // the meantime.
    std::string Log() const { return ReadFileBytes(product_ + L"\\OstrelSample.log"); }

    // The log lies in the product folder, so removing the folder also empties the log, and the
    // next Log() holds just the lines of the case that follows. The program has to create the
    // folder again.
    void ForgetInstallation() { RemoveTreePatiently(AsUtf16(product_.c_str()), 10000); }

    std::wstring root_;
    std::wstring product_;
    std::wstring bin_;
};

// Runs setup once for each form of the install line from one shared working directory, which setup
// only copies from. The last case has three spaces after -silent, so the logged tail keeps the
// third one.
TEST_F(SamplePrograms, SetupInstallsFromEveryInstallLine) {
    const struct {
        const wchar_t* line;
        const char* logged;
    } cases[] = {
        {L"-install ", "interactive install without an installer tag"},
        {L"-install -extra \"abc\"", "interactive install with the installer tag [abc]"},
        {L"-install -extra \"\"", "interactive install with the installer tag []"},
        {L"-install -silent  ", "silent install; the tail after the switch is []"},
        {L"-install -silent   -x \"a b\"", "the tail after the switch is [ -x \"a b\"]"},
    };
    const std::wstring workDir = MakeWorkDir(L"stb1a2b3c", kSetup);
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.line));
        ForgetInstallation();
        // Starts as 1 so that a value nobody filled in cannot pass as success. Tests that expect a
        // failure start from 0 for the same reason.
        DWORD exitCode = 1;
        ASSERT_TRUE(RunLikeTheStub(workDir + L"\\" + kSetup, c.line, workDir, exitCode));
        EXPECT_EQ(exitCode, 0u);
        EXPECT_EQ(ReadFileBytes(product_ + L"\\readme.txt"), "a sample file\r\n");
        // Setup copies its own running program too, and the comparison covers all its bytes.
        EXPECT_EQ(ReadFileBytes(product_ + L"\\" + kSetup),
                  ReadFileBytes(workDir + L"\\" + kSetup));
        const std::string log = Log();
        // The brackets belong to the search text, so a trailing space lost on the way, as in
        // "[-install ]", would fail the test.
        EXPECT_NE(log.find("[" + Utf8(c.line) + "]"), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // Three files: the program, readme.txt and page.html from MakeWorkDir.
        EXPECT_NE(log.find("copied 3 files from " + Utf8(workDir)), std::string::npos) << log;
    }
}

TEST_F(SamplePrograms, SetupReportsAFailedCopyWithANegativeCode) {
    const std::wstring workDir = MakeWorkDir(L"stb4d", kSetup);
    // A directory where a file has to go makes that copy fail.
    ASSERT_TRUE(CreateDirectoryW(product_.c_str(), nullptr));
    // The name is taken by a directory, so the copy of readme.txt must fail whatever rights the
    // user has.
    ASSERT_TRUE(CreateDirectoryW((product_ + L"\\readme.txt").c_str(), nullptr));
    DWORD exitCode = 0;
    ASSERT_TRUE(RunLikeTheStub(workDir + L"\\" + kSetup, L"-install ", workDir, exitCode));
    // The exit code arrives as an unsigned DWORD. The cast brings back the sign, which is set for
    // every failure HRESULT, such as 0x80070005.
    EXPECT_LT(static_cast<int32_t>(exitCode), 0);
    const std::string log = Log();
    EXPECT_NE(log.find("could not copy [readme.txt]"), std::string::npos) << log;
    EXPECT_NE(log.find("the installation is incomplete"), std::string::npos) << log;
}

// The decimal and hexadecimal forms are the same 32 bits: 4294967296 - 2143158244 is 2151809052,
// or 0x8042001c. The last two cases keep a given tag, even an empty one, apart from no tag.
TEST_F(SamplePrograms, UpdaterRecordsTheCall) {
    const struct {
        const wchar_t* line;
        const char* logged;
    } cases[] = {
        {L"-call -extra error=-2143158244", "error -2143158244 (0x8042001c), no installer tag"},
        {L"-call -extra \"error=-2143158244&abc\"",
         "error -2143158244 (0x8042001c), installer tag [abc]"},
        {L"-call -extra \"error=-2143158244&\"",
         "error -2143158244 (0x8042001c), installer tag []"},
    };
    const std::wstring workDir = MakeWorkDir(L"stb5", kUpdater);
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.line));
        ForgetInstallation();
        DWORD exitCode = 1;
        ASSERT_TRUE(RunLikeTheStub(workDir + L"\\" + kUpdater, c.line, workDir, exitCode));
        EXPECT_EQ(exitCode, 0u);
        const std::string log = Log();
        EXPECT_NE(log.find(std::string("recorded a cancelled setup start: ") + c.logged),
                  std::string::npos)
            << log;
        EXPECT_TRUE(Exists(workDir)) << "the call line must leave the working directory alone";
    }
}

TEST_F(SamplePrograms, UpdaterTakesOverAndRemovesTheWorkingDirectory) {
    const struct {
        const wchar_t* dirName;
        const wchar_t* tagPart;
        const char* logged;
    } cases[] = {
        {L"stbfe01", L" -extra \"abc\"", " with the installer tag [abc]"},
        {L"stbfe02", L"", " without an installer tag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.dirName));
        ForgetInstallation();
        // Made anew for each case, under its own name, because a successful run removes it.
        const std::wstring workDir = MakeWorkDir(c.dirName, kUpdater);
        // For the first case this gives -trampoline -t "...\stbfe01" -extra "abc"; for the second
        // the line ends after the directory's closing quote.
        const std::wstring line = L"-trampoline -t \"" + workDir + L"\"" + c.tagPart;
        DWORD exitCode = 1;
        // Waits just for the program started here. The removal is done after the handover and can
        // finish later, which is why the checks below poll.
        ASSERT_TRUE(RunLikeTheStub(workDir + L"\\" + kUpdater, line, workDir, exitCode));
        EXPECT_EQ(exitCode, 0u);
        EXPECT_TRUE(WaitFor([&] { return !Exists(workDir); }, 40000)) << Log();
        // Polled on its own, because the directory can be gone a moment before the line about it
        // is in the log.
        EXPECT_TRUE(WaitFor(
            [&] { return Log().find("removed the working directory") != std::string::npos; },
            10000))
            << Log();
        // Read after both waits, so the handover and takeover lines, which come before the
        // removal, are there to be found.
        const std::string log = Log();
        EXPECT_NE(log.find("handed over to " + Utf8(product_) + "\\OstrelUpdater.exe"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("took over from " + Utf8(workDir) + c.logged), std::string::npos) << log;
        EXPECT_TRUE(Exists(product_ + L"\\OstrelUpdater.exe"));
    }
}

// The command line itself is well formed, but "keep-me" does not begin with "stb", so
// NamesWorkingDirectory turns it down. The surviving readme.txt shows that nothing was deleted
// before the refusal.
TEST_F(SamplePrograms, UpdaterLeavesADirectoryThatIsNoWorkingDirectory) {
    const std::wstring dir = MakeWorkDir(L"keep-me", kUpdater);
    DWORD exitCode = 0;
    ASSERT_TRUE(
        RunLikeTheStub(dir + L"\\" + kUpdater, L"-trampoline -t \"" + dir + L"\"", dir, exitCode));
    EXPECT_EQ(exitCode, kInvalidParameterExit);
    EXPECT_TRUE(Exists(dir + L"\\readme.txt"));
    EXPECT_NE(Log().find("refused to remove"), std::string::npos) << Log();
}

// Each line misses an accepted form by one detail: an unquoted tag, a space in the tag, one space
// after -silent where two are needed, an unquoted directory, or a hexadecimal error, whose x is no
// digit. The last is a valid setup line given to the updater.
TEST_F(SamplePrograms, BothRejectLinesTheStubNeverSends) {
    const struct {
        const wchar_t* program;
        const wchar_t* line;
    } cases[] = {
        {kSetup, L""},
        {kSetup, L"-install -extra abc"},
        {kSetup, L"-install -extra \"a b\""},
        {kSetup, L"-install -silent x"},
        {kUpdater, L"-trampoline -t C:\\stb1"},
        {kUpdater, L"-call -extra error=0x1c"},
        {kUpdater, L"-install "},
    };
    const std::wstring workDir = MakeWorkDir(L"stb6", kSetup);
    // MakeWorkDir copies one program, so the updater is added here and both can run from the same
    // directory.
    ASSERT_TRUE(
        CopyFileW((bin_ + L"\\" + kUpdater).c_str(), (workDir + L"\\" + kUpdater).c_str(), FALSE));
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(std::wstring(c.program) + L" " + c.line));
        ForgetInstallation();
        DWORD exitCode = 0;
        ASSERT_TRUE(RunLikeTheStub(workDir + L"\\" + c.program, c.line, workDir, exitCode));
        EXPECT_EQ(exitCode, kInvalidParameterExit);
        EXPECT_NE(Log().find("rejected the command line"), std::string::npos) << Log();
        // The log shows that the product folder was created, so the missing file means that
        // nothing was copied into it.
        EXPECT_FALSE(Exists(product_ + L"\\readme.txt"));
    }
}

TEST_F(SamplePrograms, ProductProgramsFindTheirLibrariesAndChineseTexts) {
    const std::wstring installed = root_ + L"\\installed";
    ASSERT_TRUE(CreateDirectoryW(installed.c_str(), nullptr));
    uint32_t copied = 0;
    char16_t failed[MAX_PATH] = {};
    // The programs run from a copy of the whole build folder, so their libraries lie beside them
    // as in an installed product.
    ASSERT_EQ(CopyFolderFiles(AsUtf16(bin_.c_str()), AsUtf16(installed.c_str()), copied, failed),
              0u);

    DWORD exitCode = 1;
    const std::wstring output = root_ + L"\\info.txt";
    ASSERT_TRUE(RunWithOutput(installed + L"\\OstrelInfo.exe", installed, output, exitCode));
    EXPECT_EQ(exitCode, 0u);
    const std::string printed = ReadFileBytes(output);
    EXPECT_NE(printed.find("Version: 1.0 (sample)"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Product folder: " + Utf8(product_)), std::string::npos) << printed;
    // The program's output is compared as UTF-8 bytes, so the expected Chinese name is converted
    // the same way.
    EXPECT_NE(printed.find(Utf8(L"Ostrel \u793A\u4F8B\u4EA7\u54C1")), std::string::npos) << printed;

    // Started directly and not through RunLikeTheStub, which would wait for the program to end
    // while its message box waits for OK.
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    const std::wstring sample = installed + L"\\OstrelSample.exe";
    info.lpFile = sample.c_str();
    info.nShow = SW_SHOWNORMAL;
    ASSERT_TRUE(ShellExecuteExW(&info));
    ScopedHandle process(info.hProcess);
    HWND box = nullptr;
    // The condition also stores the window it finds in `box`, so once the wait succeeds the handle
    // is ready for the steps below.
    ASSERT_TRUE(WaitFor(
        [&] { return (box = FindBoxOfProcess(GetProcessId(process.Get()), {})) != nullptr; },
        20000))
        << "no box appeared; is DISPLAY set to a running X server?";
    // The box must be read before OK is pressed, because it closes then and its texts are gone.
    const SeenBox seen = ReadBox(box);
    PressOk(box);
    EXPECT_EQ(seen.caption, L"Ostrel Sample");
    EXPECT_NE(seen.text.find(L"This is a sample product"), std::wstring::npos);
    EXPECT_NE(seen.text.find(L"\u8FD9\u662F\u4E00\u4E2A\u793A\u4F8B\u4EA7\u54C1"),
              std::wstring::npos);
    // Shows that the program ends by itself once its box is closed.
    EXPECT_EQ(WaitForSingleObject(process.Get(), kProgramTimeoutMs), WAIT_OBJECT_0);
}

} // namespace
