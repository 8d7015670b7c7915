#pragma once
// Creating and removing the working directory in the user's temporary folder.
#include <windows.h>

#include <shellapi.h>

#include <cstdint>

// Names the directory "<tempPath>stb<tick count in hex>" after GetTickCount and creates it
// with every missing parent. `workDir`: 261 units, zero-filled by the caller. Returns 0,
// 161 when the name does not fit, or, when the directory cannot be made, the last-error
// value (the shell's own nonzero result when it left none). The name is tried once; an
// existing directory of that name is left alone.
uint32_t CreateWorkingDirectory(const char16_t* tempPath, char16_t* workDir);

// The same for a given tick count.
uint32_t CreateWorkingDirectoryAt(const char16_t* tempPath, uint32_t tickCount, char16_t* workDir);

// Deletes the directory with its whole content, for good and without any window.
// FALSE, deleting nothing, for an empty path, one of 260 units or more, or one that ends
// in a backslash; otherwise whether the shell reports success.
bool RemoveWorkingDirectory(const char16_t* workDir);

// The shell calls behind the working directory. Tests swap entries to produce failures
// that a real system does not produce on demand. Where wine and Windows differ, or may,
// the stub relies on this:
struct WorkingDirectoryCalls {
    // Not known to differ; it cannot fail. Tests give the names of their choice through it.
    decltype(&GetTickCount) getTickCount;
    // Windows documents only the result, wine sets the last-error value too: the result
    // stands in for a last-error value of 0.
    int(WINAPI* shCreateDirectoryEx)(HWND, LPCWSTR, const SECURITY_ATTRIBUTES*);
    // Windows cannot delete a program still running from the directory (after a time-out);
    // whether wine can is not known. What remains stays: the result is not acted on.
    int(WINAPI* shFileOperation)(SHFILEOPSTRUCTW*);
};

extern WorkingDirectoryCalls workingDirectoryCalls;
