#pragma once
// Starts a payload program through the shell and waits for it with a time limit.
#include <windows.h>

#include <shellapi.h>

#include <cstdint>

// Starts `file` with the verb "open", `parameters` as its command line, `directory` as its
// current directory and `showCommand` as its show state, then waits up to `timeout` ms
// (INFINITE: no limit). Returns 0 when the program ended in time (its exit code is then
// written to `exitCode` when that is given), 1460 when the wait ended any other way (the
// program is left running), or the last-error value of the step that failed (1287 when it
// left none): 1223 when the user cancelled the start.
uint32_t LaunchAndWait(const char16_t* file, const char16_t* parameters, const char16_t* directory,
                       int showCommand, uint32_t timeout, uint32_t* exitCode);

// ShellExecuteExW with an invisible owner window in `record->hwnd` that lives only for this
// one call. Returns ShellExecuteExW's result; the last-error value is its reason on failure
// (1287 when the failed call left none) and 0 on success, whatever the window's destruction
// left behind.
BOOL ShellExecuteWithOwner(SHELLEXECUTEINFOW* record);

// Makes the invisible "STATIC" owner window. Null on failure, with the reason as the
// last-error value (1287 when the window creation left none).
HWND CreateOwnerWindow();

// The system calls the launcher makes. Tests swap entries to produce failures that a real
// system does not produce on demand (a cancelled start, a launch without a process handle).
// Where wine and Windows differ, or may, the stub relies on this:
struct LauncherCalls {
    // Not known to differ. Without the module handle the owner window is made all the same:
    // "STATIC" is a system class.
    decltype(&GetModuleHandleW) getModuleHandle;
    // Not known to differ; a failure that leaves no last-error value is 1287.
    HWND(WINAPI* createWindowEx)
    (DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID);
    // Not known to differ; whatever it leaves in the last-error value is not read.
    BOOL(WINAPI* destroyWindow)(HWND);
    // Windows fails a command line over 32,767 characters, wine cuts it: the sequence never
    // passes one. Older Windows refuses one over about 2,048, wine does not: that failure is
    // reported like any other. A failure that leaves no last-error value is 1287.
    BOOL(WINAPI* shellExecuteEx)(SHELLEXECUTEINFOW*);
    // Not known to differ.
    DWORD(WINAPI* waitForSingleObjectEx)(HANDLE, DWORD, BOOL);
    // Not known to differ; a failure that leaves no last-error value is 1287.
    BOOL(WINAPI* getExitCodeProcess)(HANDLE, LPDWORD);
    // Not known to differ; closes the process handle, which leaves the program running. Its
    // result is not read.
    decltype(&CloseHandle) closeHandle;
};

extern LauncherCalls launcherCalls;
