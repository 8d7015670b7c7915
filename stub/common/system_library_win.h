#pragma once
// Binding system libraries at run time, by their full System32 path, so that no library
// is ever looked up beside the stub (a downloaded stub shares its folder with whatever
// else was downloaded); their own imports as the DLL search restriction allows
// (stub/common/dll_search_win.h).
#include <windows.h>

// Loads the library `baseName`.dll (e.g. "shell32": an ASCII name without its extension)
// from the system directory. Null on failure, with the reason as the last-error value: the
// loader's, or 206 when the path does not fit. The module stays loaded for the rest of the
// process.
HMODULE LoadSystemLibrary(const char* baseName);

// The address of `functionName` in the system library `baseName`.dll. Null on failure,
// with the reason as the last-error value (126: no such library, 127: no such function; 0
// when the failed call left none).
FARPROC BindSystemFunction(const char* baseName, const char* functionName);

// The binding's system calls besides the load itself, which is the DLL search
// restriction's (dllSearchCalls.loadLibraryEx). Tests swap entries to make a binding fail.
// Not known to differ between wine and Windows; a failure that leaves no last-error value
// fails the bound call with 1287.
struct SystemLibraryCalls {
    decltype(&GetSystemDirectoryW) getSystemDirectory;
    FARPROC(WINAPI* getProcAddress)(HMODULE, LPCSTR);
};

extern SystemLibraryCalls systemLibraryCalls;
