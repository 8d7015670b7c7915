#pragma once
// OstrelText.dll: text output for the sample product's console programs.
#include <windows.h>

#ifdef OSTREL_TEXT_BUILD
#define OSTREL_TEXT_API extern "C" __declspec(dllexport)
#else
#define OSTREL_TEXT_API extern "C" __declspec(dllimport)
#endif

// Writes `text` and a line break to standard output: as UTF-16 to a console, as UTF-8 to
// a file or pipe. Returns a Win32 error.
OSTREL_TEXT_API DWORD OstrelPrintLine(const wchar_t* text);

// Writes `size` bytes of UTF-8 text to standard output, converted for a console.
// Returns a Win32 error.
OSTREL_TEXT_API DWORD OstrelPrintUtf8(const char* text, DWORD size);
