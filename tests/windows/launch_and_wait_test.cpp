// LaunchAndWait with real child programs (the stand-in payload programs) under wine64 and,
// through the launcher's call table, with the failures a real system does not produce on
// demand: a cancelled start, a launch without a process handle, failing window creation
// and a failing exit-code read, each also without a last-error value.
#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <thread>

#include "stub/common/error_codes.h"
#include "stub/common/win32_util_win.h"
#include "stub/driver/installation.h"
#include "stub/launch/launcher_win.h"
#include "tests/e2e/program_run_win.h"
#include "tests/support/box_watcher_win.h"

namespace {

// Loaded into the exit-code variable before a call. The rows that expect it back prove that the
// launcher left the caller's variable alone, as after a time-out or a failed read.
constexpr uint32_t kUntouched = 0xDDDDDDDD;
constexpr DWORD kRecordWaitMs = 20000;

// What the launcher did, as the wrappers around the real calls saw it.
struct Observed {
    // These counters show how far a launch got. A double counts an attempt even when it then
    // fails, so a failed window creation still gives 1 here.
    int windowsMade = 0;
    int launches = 0;
    int waits = 0;
    int exitCodeReads = 0;
    // A shallow copy: the string pointers still refer to the caller's buffers, so a test has to
    // keep those strings alive until it has compared them.
    SHELLEXECUTEINFOW record = {}; // as the shell received it
    // The owner window while the shell ran.
    bool ownerIsWindow = false;
    // Starts at the opposite of what the test expects, like ownerTitleLength and waitAlertable, so
    // an observation that never took place fails instead of passing by default.
    bool ownerVisible = true;
    HWND ownerParent = nullptr;
    LONG ownerStyle = 0;
    wchar_t ownerClass[32] = {};
    int ownerTitleLength = -1;
    // Kept only as a number to probe with HandleIsClosed. The launcher owns the handle and closes
    // it.
    HANDLE process = nullptr;     // as the shell handed it back
    // Owned by the fixture and closed in StopChild. It stays null when no real process was
    // started.
    HANDLE processCopy = nullptr; // our own, still valid after the launcher closed its one
    DWORD waitTimeout = 0;
    BOOL waitAlertable = TRUE;
    bool ownerGoneDuringWait = false;
};

// The call table holds plain function pointers, which carry no context, so the doubles find the
// running test's record through this pointer. It is set in SetUp and null again after TearDown.
Observed* observed = nullptr;

HWND WINAPI CountingCreateWindow(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style,
                                 int x, int y, int width, int height, HWND parent, HMENU menu,
                                 HINSTANCE instance, LPVOID data) {
    ++observed->windowsMade;
    return CreateWindowExW(exStyle, className, title, style, x, y, width, height, parent, menu,
                           instance, data);
}

// Has to run while the shell call is in progress, because the launcher destroys the owner before
// it starts to wait and nothing could be asked of the window afterwards.
void ObserveOwner(HWND owner) {
    observed->ownerIsWindow = IsWindow(owner);
    observed->ownerVisible = IsWindowVisible(owner);
    observed->ownerParent = GetParent(owner);
    observed->ownerStyle = GetWindowLongW(owner, GWL_STYLE);
    GetClassNameW(owner, observed->ownerClass, 32);
    observed->ownerTitleLength = GetWindowTextLengthW(owner);
}

BOOL WINAPI RecordingShellExecute(SHELLEXECUTEINFOW* record) {
    ++observed->launches;
    // Copied before the real call, which writes hInstApp and hProcess into the record. The test
    // that expects a null hInstApp depends on this order.
    observed->record = *record;
    ObserveOwner(record->hwnd);
    const BOOL launched = ShellExecuteExW(record);
    // Returns with no further system call in between, so the launcher finds the shell's own
    // last-error value.
    if (!launched) {
        return FALSE;
    }
    observed->process = record->hProcess;
    // Duplicated now because the launcher closes its handle before the test looks again. The same
    // access rights are needed so that StopChild can terminate the child and wait for it.
    DuplicateHandle(GetCurrentProcess(), record->hProcess, GetCurrentProcess(),
                    &observed->processCopy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    // Removes whatever the launch and the duplication left behind, so that a successful start
    // hands the launcher a last-error value of 0.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD WINAPI RecordingWait(HANDLE handle, DWORD timeout, BOOL alertable) {
    ++observed->waits;
    observed->waitTimeout = timeout;
    observed->waitAlertable = alertable;
    // Uses the window handle that the shell double stored, so that double must have run first. A
    // null handle would also count as gone, which is why ownerIsWindow is recorded separately.
    observed->ownerGoneDuringWait = !IsWindow(observed->record.hwnd);
    return WaitForSingleObjectEx(handle, timeout, alertable);
}

BOOL WINAPI RecordingGetExitCode(HANDLE process, LPDWORD code) {
    ++observed->exitCodeReads;
    return GetExitCodeProcess(process, code);
}

// The failures to inject.
HWND WINAPI FailingCreateWindow(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU,
                                HINSTANCE, LPVOID) {
    ++observed->windowsMade;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// Leaves hProcess alone and starts nothing, so neither process handle is recorded and StopChild
// has nothing to end.
BOOL WINAPI CancelledShellExecute(SHELLEXECUTEINFOW* record) {
    ++observed->launches;
    observed->record = *record;
    SetLastError(ERROR_CANCELLED);
    return FALSE;
}

BOOL WINAPI HandlelessShellExecute(SHELLEXECUTEINFOW* record) {
    ++observed->launches;
    observed->record = *record;
    // The shell may report success without giving a process handle. The launcher then waits on
    // null, which fails at once, and the table expects kErrorTimeout for that.
    record->hProcess = nullptr;
    return TRUE;
}

// Destroys the window but leaves a last-error value of its own behind.
BOOL WINAPI ClobberingDestroyWindow(HWND window) {
    // The window really is destroyed, so checks with IsWindow still hold. Only the last-error
    // value is spoilt, which the launcher must have saved before this call.
    const BOOL destroyed = DestroyWindow(window);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return destroyed;
}

// Never writes through the code pointer, so the caller's variable must still hold kUntouched
// afterwards.
BOOL WINAPI FailingGetExitCode(HANDLE, LPDWORD) {
    ++observed->exitCodeReads;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

// Failures that leave no last-error value: Windows does not promise one for every failure.
HWND WINAPI SilentlyFailingCreateWindow(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND,
                                        HMENU, HINSTANCE, LPVOID) {
    ++observed->windowsMade;
    return nullptr;
}

// Leaves the last-error value as it was on entry. If the launcher did not clear it first, the
// test's earlier ERROR_GEN_FAILURE would come back instead of kErrorUnidentified.
BOOL WINAPI SilentlyFailingShellExecute(SHELLEXECUTEINFOW* record) {
    ++observed->launches;
    observed->record = *record;
    return FALSE;
}

BOOL WINAPI SilentlyFailingGetExitCode(HANDLE, LPDWORD) {
    ++observed->exitCodeReads;
    return FALSE;
}

// GetHandleInformation fails for a value that is not an open handle. Ask before opening anything
// else, since Windows may give a closed value to a new handle; our duplicate has a value of its
// own and does not disturb the answer.
bool HandleIsClosed(HANDLE handle) {
    DWORD flags = 0;
    return !GetHandleInformation(handle, &flags);
}

class LaunchAndWaitTest : public testing::Test {
  protected:
    void SetUp() override {
        // Saves the whole table before any entry changes, so TearDown also restores destroyWindow,
        // which only some tests replace.
        saved_ = launcherCalls;
        observed = &seen_;
        launcherCalls.createWindowEx = CountingCreateWindow;
        launcherCalls.shellExecuteEx = RecordingShellExecute;
        launcherCalls.waitForSingleObjectEx = RecordingWait;
        launcherCalls.getExitCodeProcess = RecordingGetExitCode;

        root_ = e2e::MakeFreshDirectory(L"launch");
        ASSERT_FALSE(root_.empty());
        // The space in the name shows that the directory reaches the child whole, without being
        // split or quoted on the way.
        work_ = root_ + L"\\work dir";
        log_ = root_ + L"\\standin.log";
        setup_ = e2e::ToolPath(L"OstrelUpdaterSetup.exe");
        ASSERT_TRUE(CreateDirectoryW(work_.c_str(), nullptr));
        ASSERT_TRUE(e2e::WriteFileBytes(work_ + L"\\a.txt", "a"));
        ASSERT_TRUE(e2e::WriteFileBytes(work_ + L"\\empty.bin", ""));
        // The child inherits the environment when it is created, so the variable has to be set
        // before the first launch.
        SetEnvironmentVariableW(L"STANDIN_LOG", log_.c_str());
    }

    void TearDown() override {
        // Comes first because a running child has the working directory as its current directory,
        // which would keep RemoveTree from deleting it.
        StopChild();
        launcherCalls = saved_;
        observed = nullptr;
        SetEnvironmentVariableW(L"STANDIN_LOG", nullptr);
        SetChildSettings(nullptr, nullptr);
        e2e::RemoveTree(root_);
    }

    // The stand-in reads these when it starts; it inherits them from this process.
    static void SetChildSettings(const wchar_t* exitCode, const wchar_t* sleepMs) {
        // A null value removes the variable, which is how TearDown keeps these settings from
        // reaching later tests.
        SetEnvironmentVariableW(L"STANDIN_SETUP_EXIT", exitCode);
        SetEnvironmentVariableW(L"STANDIN_SETUP_SLEEP_MS", sleepMs);
    }

    // Ends a child that a time-out left running and forgets what the last launch did.
    void StopChild() {
        if (seen_.processCopy != nullptr) {
            // On a child that has already ended this merely fails, and the wait below returns at
            // once.
            TerminateProcess(seen_.processCopy, 0);
            // Termination is asynchronous. Without the wait the child could still hold the log
            // open when it is deleted below.
            WaitForSingleObject(seen_.processCopy, INFINITE);
            CloseHandle(seen_.processCopy);
        }
        // Assigned in place, so the observed pointer, which refers to this object, stays valid
        // from one table row to the next.
        seen_ = Observed();
        // Keeps WaitForRecord from returning the record of an earlier row.
        DeleteFileW(log_.c_str());
    }

    bool ChildHasEnded() const {
        // A time-out of 0 only polls. With no process copy the wait fails and the answer is false.
        return WaitForSingleObject(seen_.processCopy, 0) == WAIT_OBJECT_0;
    }

    // The record the child wrote when it started; it may still be starting.
    e2e::StandinRecord WaitForRecord() const {
        const DWORD start = GetTickCount();
        std::vector<e2e::StandinRecord> records;
        std::string error;
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it
        // gives 0x20, that is 32 ms.
        while (GetTickCount() - start < kRecordWaitMs) {
            // A log that is absent, unreadable or still empty only means another try, until the
            // time is up.
            if (e2e::ReadStandinLog(log_, &records, &error) && !records.empty()) {
                return records.back();
            }
            Sleep(50);
        }
        // A fatal ASSERT cannot be used in a function that returns a value, so the failure is
        // noted and an empty record goes back to the caller.
        ADD_FAILURE() << "the child wrote no record " << error;
        return e2e::StandinRecord();
    }

    LauncherCalls saved_;
    Observed seen_;
    std::wstring root_;
    std::wstring work_;
    std::wstring log_;
    std::wstring setup_;
};

TEST_F(LaunchAndWaitTest, RealProgramEndsInTimeOrIsLeftRunning) {
    const struct {
        const char* name;
        const wchar_t* exitSetting;
        const wchar_t* sleepMs;
        uint32_t timeout;
        bool askForExitCode;
        const wchar_t* parameters;
        // The launcher's own outcome, kept apart from the program's: a child that exits with 7
        // still gives 0 here.
        uint32_t result;
        // Exit codes are compared as unsigned 32-bit values, so -5 becomes 0xFFFFFFFB. kUntouched
        // marks the rows where nothing may be written.
        uint32_t exitCode;
    } cases[] = {
        {"exit code 0", L"0", L"0", 30000, true, L"-install -silent  ", 0, 0},
        {"positive exit code", L"7", L"0", 30000, true, L"-install ", 0, 7},
        {"negative exit code", L"-5", L"0", 30000, true, L"-install -extra \"abc\"", 0, 0xFFFFFFFB},
        {"HRESULT exit code", L"0x80070005", L"0", 30000, true,
         L"-trampoline -t \"C:\\a b\\stb1f\" -extra \"%1!s!\"", 0, 0x80070005},
        {"INFINITE waits for a slow program", L"3", L"1500", INFINITE, true, L"-call", 0, 3},
        {"no place for the exit code", L"4", L"0", 30000, false, L"-install ", 0, kUntouched},
        {"time-out leaves the program running", L"5", L"30000", 1000, true, L"-install ",
         kErrorTimeout, kUntouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StopChild();
        // Has to precede the launch, since the child takes its settings from the environment it
        // inherits at creation.
        SetChildSettings(c.exitSetting, c.sleepMs);
        uint32_t exitCode = kUntouched;
        const uint32_t result =
            LaunchAndWait(AsUtf16(setup_.c_str()), AsUtf16(c.parameters), AsUtf16(work_.c_str()),
                          SW_SHOWNORMAL, c.timeout, c.askForExitCode ? &exitCode : nullptr);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(exitCode, c.exitCode);
        EXPECT_EQ(seen_.waitTimeout, c.timeout);
        EXPECT_FALSE(seen_.waitAlertable);
        EXPECT_TRUE(seen_.ownerGoneDuringWait);
        // Read once, and only if the caller asked and the program ended. For a running process
        // Windows would report STILL_ACTIVE (259), which looks like a real exit code.
        EXPECT_EQ(seen_.exitCodeReads, c.askForExitCode && result == 0 ? 1 : 0);
        // Asked before WaitForRecord, which opens files and could be given the closed handle's
        // value.
        EXPECT_TRUE(HandleIsClosed(seen_.process));

        const e2e::StandinRecord record = WaitForRecord();
        // In the time-out row the child sleeps 30000 ms, longer than the 1000 ms wait and the
        // 20000 ms allowed for the record together, so it cannot have finished by itself yet.
        EXPECT_EQ(ChildHasEnded(), result == 0);
        // Compared character for character: trailing spaces, quotes and the %1!s! sequence must
        // arrive unchanged.
        EXPECT_EQ(record.Arguments(), c.parameters);
        EXPECT_EQ(record.currentDirectory, work_);
        EXPECT_EQ(record.files, (std::vector<std::wstring>{L"a.txt", L"empty.bin"}));
    }
}

TEST_F(LaunchAndWaitTest, ShellGetsTheRecordAndAnInvisibleOwnerForThatCallOnly) {
    const wchar_t parameters[] = L"-install ";
    const uint32_t result =
        LaunchAndWait(AsUtf16(setup_.c_str()), AsUtf16(parameters), AsUtf16(work_.c_str()),
                      SW_SHOWMINNOACTIVE, 30000, nullptr);
    // Fatal, because the observations below mean little if the launch did not succeed.
    ASSERT_EQ(result, 0u);
    const SHELLEXECUTEINFOW& record = seen_.record;
    EXPECT_EQ(record.cbSize, sizeof(SHELLEXECUTEINFOW));
    // SEE_MASK_NOCLOSEPROCESS (0x40), without which no process handle comes back to wait on,
    // together with SEE_MASK_FLAG_NO_UI (0x400), which stops the shell from showing its own error
    // box.
    EXPECT_EQ(record.fMask, 0x440u);
    EXPECT_STREQ(record.lpVerb, L"open");
    EXPECT_STREQ(record.lpFile, setup_.c_str());
    EXPECT_STREQ(record.lpParameters, parameters);
    EXPECT_STREQ(record.lpDirectory, work_.c_str());
    EXPECT_EQ(record.nShow, SW_SHOWMINNOACTIVE);
    EXPECT_EQ(record.lpIDList, nullptr);
    EXPECT_EQ(record.lpClass, nullptr);
    EXPECT_EQ(record.hkeyClass, nullptr);
    EXPECT_EQ(record.dwHotKey, 0u);
    EXPECT_EQ(record.hInstApp, nullptr);

    EXPECT_EQ(seen_.windowsMade, 1);
    EXPECT_TRUE(seen_.ownerIsWindow);
    // Window class names are not case-sensitive, so the spelling the system returns may differ
    // from the one asked for.
    EXPECT_EQ(_wcsicmp(seen_.ownerClass, L"Static"), 0) << seen_.ownerClass;
    EXPECT_FALSE(seen_.ownerVisible);
    EXPECT_EQ(seen_.ownerParent, nullptr);
    // WS_OVERLAPPEDWINDOW combines several bits; comparing with the mask itself demands all of
    // them, where a test for non-zero would accept any one.
    EXPECT_EQ(seen_.ownerStyle & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    EXPECT_EQ(seen_.ownerTitleLength, 0);
    EXPECT_TRUE(seen_.ownerGoneDuringWait);
}

TEST_F(LaunchAndWaitTest, InjectedFailures) {
    using CreateWindowCall = decltype(LauncherCalls::createWindowEx);
    using ShellExecuteCall = decltype(LauncherCalls::shellExecuteEx);
    using ExitCodeCall = decltype(LauncherCalls::getExitCodeProcess);
    const struct {
        const char* name;
        CreateWindowCall createWindow; // null: the real call
        ShellExecuteCall shellExecute;
        ExitCodeCall getExitCode;
        uint32_t result;
        // Together with waits this tells where the sequence stopped: 0 and 0 before the shell, 1
        // and 0 at the shell, 1 and 1 at or after the wait.
        int launches;
        int waits;
        // False only for the launch without a handle, where the result is kErrorTimeout and the
        // last-error value is left unchecked.
        bool lastErrorIsResult;
    } cases[] = {
        {"owner window cannot be made: nothing starts", FailingCreateWindow, nullptr, nullptr,
         ERROR_NOT_ENOUGH_MEMORY, 0, 0, true},
        {"user cancels the start: nothing is waited for", nullptr, CancelledShellExecute, nullptr,
         kErrorCancelled, 1, 0, true},
        {"launch without a process handle: the wait fails", nullptr, HandlelessShellExecute,
         nullptr, kErrorTimeout, 1, 1, false},
        {"exit code cannot be read", nullptr, nullptr, FailingGetExitCode, ERROR_ACCESS_DENIED, 1,
         1, true},
        {"owner window fails without a last error", SilentlyFailingCreateWindow, nullptr, nullptr,
         kErrorUnidentified, 0, 0, true},
        {"shell fails without a last error", nullptr, SilentlyFailingShellExecute, nullptr,
         kErrorUnidentified, 1, 0, true},
        {"exit code read fails without a last error", nullptr, nullptr, SilentlyFailingGetExitCode,
         kErrorUnidentified, 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StopChild();
        SetChildSettings(L"0", L"0");
        // StopChild does not reset the call table, so each row sets all three entries again;
        // otherwise the double of the row before would stay in force.
        launcherCalls.createWindowEx = c.createWindow ? c.createWindow : CountingCreateWindow;
        launcherCalls.shellExecuteEx = c.shellExecute ? c.shellExecute : RecordingShellExecute;
        launcherCalls.getExitCodeProcess = c.getExitCode ? c.getExitCode : RecordingGetExitCode;
        launcherCalls.destroyWindow = ClobberingDestroyWindow;
        uint32_t exitCode = kUntouched;
        // An earlier call's reason, which must not be taken for the failure's.
        SetLastError(ERROR_GEN_FAILURE);
        const uint32_t result =
            LaunchAndWait(AsUtf16(setup_.c_str()), u"-install ", AsUtf16(work_.c_str()),
                          SW_SHOWNORMAL, 30000, &exitCode);
        // Read straight after the call, before the checks below can make system calls that change
        // it.
        const DWORD lastError = GetLastError();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(exitCode, kUntouched);
        EXPECT_EQ(seen_.launches, c.launches);
        EXPECT_EQ(seen_.waits, c.waits);
        if (c.lastErrorIsResult) {
            EXPECT_EQ(lastError, c.result) << "a clean-up call changed the last error";
        }
        // Set only when the real shell call ran; in the other rows there is no handle to check.
        if (seen_.process != nullptr) {
            EXPECT_TRUE(HandleIsClosed(seen_.process));
        }
    }
}

TEST_F(LaunchAndWaitTest, OwnerRemovalKeepsTheLaunchLastError) {
    const struct {
        const char* name;
        decltype(LauncherCalls::shellExecuteEx) shellExecute;
        BOOL launched;
        DWORD lastError;
    } cases[] = {
        {"success leaves 0", HandlelessShellExecute, TRUE, ERROR_SUCCESS},
        {"failure leaves the shell's reason", CancelledShellExecute, FALSE, ERROR_CANCELLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launcherCalls.shellExecuteEx = c.shellExecute;
        launcherCalls.destroyWindow = ClobberingDestroyWindow;
        // An almost empty record is enough, because both doubles ignore its contents and start no
        // program. For the same reason the rows need no StopChild between them.
        SHELLEXECUTEINFOW record = {};
        record.cbSize = sizeof(record);
        SetLastError(ERROR_GEN_FAILURE);
        // The double for the success row does not touch the last-error value, so the expected 0
        // cannot come from it and ERROR_GEN_FAILURE must have been cleared on the way.
        EXPECT_EQ(ShellExecuteWithOwner(&record), c.launched);
        EXPECT_EQ(GetLastError(), c.lastError);
        // Relies on ShellExecuteWithOwner leaving the destroyed window's handle in the caller's
        // record.
        EXPECT_FALSE(IsWindow(record.hwnd)) << "the owner window outlived the call";
    }
}

TEST_F(LaunchAndWaitTest, MissingProgramGivesTheShellsErrorWithoutShowingIt) {
    // Were the shell to show its own error box, the call would block on it: a watcher
    // closes any box of this process and says so.
    std::atomic<bool> done{false};
    // Needs no atomic: only the watcher writes it, and the test reads it after join, which orders
    // the two accesses.
    bool boxShown = false;
    // No fatal check may leave the test between here and join, since destroying a joinable
    // std::thread terminates the program.
    std::thread watcher([&] {
        while (!done) {
            if (HWND box = FindBoxOfProcess(GetCurrentProcessId(), {})) {
                boxShown = true;
                PressOk(box);
            }
            Sleep(50);
        }
    });
    const std::wstring missing = work_ + L"\\NoSuchProgram.exe";
    uint32_t exitCode = kUntouched;
    const uint32_t result = LaunchAndWait(AsUtf16(missing.c_str()), u"", AsUtf16(work_.c_str()),
                                          SW_SHOWNORMAL, 30000, &exitCode);
    // Must come before join, or the watcher would loop for ever.
    done = true;
    watcher.join();
    EXPECT_EQ(result, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(boxShown);
    EXPECT_EQ(exitCode, kUntouched);
    // With no process started there is nothing to wait for, so the failure has to return before
    // the wait.
    EXPECT_EQ(seen_.waits, 0);
}

// The installation sequence with the real launcher for its starts; the other steps are
// scripted around the fixture's working directory.
class SequenceOverRealLauncher final : public InstallSteps {
  public:
    explicit SequenceOverRealLauncher(const std::wstring& workDir) : workDir_(workDir) {}

    bool removed = false;
    int reports = 0;

    uint32_t GetSelfPath(char16_t* buffer, uint32_t) override {
        return Copy(u"C:\\boot.exe", buffer);
    }
    uint32_t GetTempFolder(char16_t* buffer, uint32_t) override { return Copy(u"C:\\", buffer); }
    // The real last-error value, so the sequence sees just what the launcher left behind.
    uint32_t LastError() override { return GetLastError(); }
    uint32_t CreateWorkingDirectory(const char16_t*, char16_t* workDir) override {
        // Hands over the directory the fixture already made, so the launcher gets a directory that
        // exists.
        Copy(AsUtf16(workDir_.c_str()), workDir);
        return 0;
    }
    int32_t ExtractPayload(const char16_t*, const char16_t*) override { return 0; }
    // Null stands for no tag, so ReleaseTag has nothing to free.
    char* ReadInstallerTag(const char16_t*) override { return nullptr; }
    void ReleaseTag(char*) override {}
    uint32_t LaunchAndWait(const char16_t* file, const char16_t* parameters,
                           const char16_t* directory, int showCommand, uint32_t timeout,
                           uint32_t* exitCode) override {
        // The leading :: picks the launcher's function; without it the method would call itself
        // without end.
        return ::LaunchAndWait(file, parameters, directory, showCommand, timeout, exitCode);
    }
    bool RemoveWorkingDirectory(const char16_t*) override {
        // Only noted. The directory itself stays until the fixture's TearDown removes it.
        removed = true;
        return true;
    }
    uint32_t FailureReport(uint32_t runError) override {
        ++reports;
        // Gives the error back unchanged, so the cancelled row can expect kErrorCancelled as the
        // exit code of the whole run.
        return runError;
    }

  private:
    // Returns the length without the terminator, as the Windows path calls do: 3 for "C:\". It
    // takes no size, so the buffer must have room for the text and its NUL.
    static uint32_t Copy(const char16_t* text, char16_t* buffer) {
        uint32_t length = 0;
        for (; text[length] != u'\0'; ++length) {
            buffer[length] = text[length];
        }
        buffer[length] = u'\0';
        return length;
    }

    std::wstring workDir_;
};

// A setup start that fails without a last-error value fills no exit code: the run ends as
// after a setup program that failed with E_FAIL, without a report; a start that fails with
// a reason ends with that reason.
TEST_F(LaunchAndWaitTest, SetupStartThatFailsWithoutAReasonEndsWithEFail) {
    const struct {
        const char* name;
        decltype(LauncherCalls::shellExecuteEx) shellExecute;
        bool silent;
        uint32_t exitCode;
        int reports;
    } cases[] = {
        {"silent, no last error", SilentlyFailingShellExecute, true, kHresultFail, 0},
        {"interactive, no last error", SilentlyFailingShellExecute, false, kHresultFail, 0},
        {"interactive, cancelled", CancelledShellExecute, false, kErrorCancelled, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StopChild();
        launcherCalls.shellExecuteEx = c.shellExecute;
        // Made anew for each row, so removed and reports start from false and 0.
        SequenceOverRealLauncher steps(work_);
        RunMode mode;
        mode.silent = c.silent;
        mode.tail = u"";
        // An earlier call's reason, which must not be taken for the failure's.
        SetLastError(ERROR_GEN_FAILURE);
        EXPECT_EQ(RunInstallation(steps, mode), c.exitCode);
        // The working directory must be given up on failed starts too, not only after a successful
        // run.
        EXPECT_TRUE(steps.removed);
        EXPECT_EQ(steps.reports, c.reports);
        // Confirms that the result came from the shell double and not from a step before it; how
        // many starts are tried is left open.
        EXPECT_GE(seen_.launches, 1);
    }
}

} // namespace
