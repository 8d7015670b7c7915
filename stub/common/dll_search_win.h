#pragma once
// Where the stub's process takes its DLLs from. A downloaded stub starts in a folder that
// may hold other downloaded files, among them a DLL named as a system one, and Windows
// looks for a DLL in the program's own folder first unless told otherwise.
#include <windows.h>

// Restricts the DLL search, first thing: the current directory is dropped from it
// (SetDllDirectoryW(L"")), and where kernel32 has SetDefaultDllDirectories (Windows 8 and
// later, Vista SP2 and Windows 7 with KB2533623) every later search is System32 alone. Where
// it lacks it (Vista SP2 and Windows 7 without KB2533623) the program's folder stays in the
// search, so system libraries are then loaded with LOAD_WITH_ALTERED_SEARCH_PATH, and the
// libraries that the stub's later calls load on demand are loaded now from System32 by full
// path, so that a later search by name finds them already loaded.
void RestrictDllSearch();

// The flags of a system library's load by its full System32 path: 0 where the default
// directories are System32 alone, LOAD_WITH_ALTERED_SEARCH_PATH where they could not be
// restricted, so that the library's own imports are looked for in System32 before the
// program's folder.
DWORD SystemLibraryLoadFlags();

// The system calls of the DLL search restriction. A test program may define its own table
// to play a system without SetDefaultDllDirectories, with or without the fallback.
struct DllSearchCalls {
    // The handle of kernel32, which every process has loaded.
    decltype(&GetModuleHandleW) getModuleHandle;
    // Looks up SetDefaultDllDirectories in kernel32; null where Windows lacks it.
    FARPROC(WINAPI* getProcAddress)(HMODULE, LPCSTR);
    decltype(&SetDllDirectoryW) setDllDirectory;
    // Every load of a system library, by its full path.
    decltype(&LoadLibraryExW) loadLibraryEx;
};

extern DllSearchCalls dllSearchCalls;
