#include "stub/launch/launcher_win.h"

#include "stub/common/error_codes.h"
#include "stub/common/shell32_win.h"
#include "stub/common/win32_util_win.h"

LauncherCalls launcherCalls = {
    GetModuleHandleW,      CreateWindowExW,    DestroyWindow, BoundShellExecuteExW,
    WaitForSingleObjectEx, GetExitCodeProcess, CloseHandle,
};

namespace {

// The process handle comes back through SEE_MASK_NOCLOSEPROCESS; the shell shows no error
// interface of its own through SEE_MASK_FLAG_NO_UI.
constexpr ULONG kLaunchMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;

void FillLaunchRecord(SHELLEXECUTEINFOW& record, const char16_t* file, const char16_t* parameters,
                      const char16_t* directory, int showCommand) {
    ZeroMemory(&record, sizeof(record));
    record.cbSize = sizeof(record);
    record.fMask = kLaunchMask;
    record.lpVerb = L"open";
    record.lpFile = AsWide(file);
    record.lpParameters = AsWide(parameters);
    record.lpDirectory = AsWide(directory);
    record.nShow = showCommand;
}

// Waits for the started process and, when asked, reads its exit code. Only an ended
// process has an exit code worth reading, so every other wait result is a time-out.
uint32_t WaitForExit(HANDLE process, uint32_t timeout, uint32_t* exitCode) {
    if (launcherCalls.waitForSingleObjectEx(process, timeout, FALSE) != WAIT_OBJECT_0) {
        return kErrorTimeout;
    }
    if (exitCode == nullptr) {
        return kErrorSuccess;
    }
    DWORD code = 0;
    ClearLastError();
    if (!launcherCalls.getExitCodeProcess(process, &code)) {
        return KeepLastFailure();
    }
    *exitCode = code;
    return kErrorSuccess;
}

} // namespace

HWND CreateOwnerWindow() {
    HINSTANCE instance = launcherCalls.getModuleHandle(nullptr);
    ClearLastError();
    HWND owner = launcherCalls.createWindowEx(0, L"STATIC", nullptr, WS_OVERLAPPEDWINDOW,
                                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                              CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    if (owner == nullptr) {
        KeepLastFailure();
    }
    return owner;
}

BOOL ShellExecuteWithOwner(SHELLEXECUTEINFOW* record) {
    HWND owner = CreateOwnerWindow();
    if (owner == nullptr) {
        return FALSE;
    }
    record->hwnd = owner;
    ClearLastError();
    const BOOL launched = launcherCalls.shellExecuteEx(record);
    const DWORD launchError = launched ? ERROR_SUCCESS : LastFailure();
    launcherCalls.destroyWindow(owner);
    SetLastError(launchError);
    return launched;
}

uint32_t LaunchAndWait(const char16_t* file, const char16_t* parameters, const char16_t* directory,
                       int showCommand, uint32_t timeout, uint32_t* exitCode) {
    SHELLEXECUTEINFOW record;
    FillLaunchRecord(record, file, parameters, directory, showCommand);
    if (!ShellExecuteWithOwner(&record)) {
        return GetLastError();
    }
    ScopedHandle process(record.hProcess, launcherCalls.closeHandle);
    const uint32_t result = WaitForExit(process.Get(), timeout, exitCode);
    // Closing the handle leaves the program running; it must not disturb the last error.
    LastErrorKeeper keepError;
    process.Reset();
    return result;
}
