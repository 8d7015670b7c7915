#pragma once
// Binding system libraries at run time, by their full System32 path, so that no library
// is ever looked up beside the stub (a downloaded stub shares its folder with whatever
// else was downloaded).
#include <windows.h>

// Loads `fileName` (e.g. L"shell32.dll") from the system directory. Null on failure, with
// the reason as the last-error value: the loader's, or 206 when the path does not fit.
// The module stays loaded for the rest of the process.
HMODULE LoadSystemLibrary(const wchar_t* fileName);

// The address of `functionName` in the system library `fileName`. Null on failure, with
// the reason as the last-error value (126: no such library, 127: no such function).
FARPROC BindSystemFunction(const wchar_t* fileName, const char* functionName);
