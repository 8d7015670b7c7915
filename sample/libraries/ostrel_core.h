#pragma once
// OstrelCore.dll: what the sample product's programs need to know about the product.
#include <windows.h>

#ifdef OSTREL_CORE_BUILD
#define OSTREL_CORE_API extern "C" __declspec(dllexport)
#else
#define OSTREL_CORE_API extern "C" __declspec(dllimport)
#endif

// Every path these functions give fits MAX_PATH units, NUL included.

// The product's version text.
OSTREL_CORE_API const wchar_t* OstrelVersion();

// The per-user product folder, %LOCALAPPDATA%\OstrelSample. Returns a Win32 error.
OSTREL_CORE_API DWORD OstrelProductFolder(wchar_t* folder);

// The log file that the setup and updater programs append to. Returns a Win32 error.
OSTREL_CORE_API DWORD OstrelLogPath(wchar_t* path);

// String `id` of OstrelStrings_zh-CN.dll, which lies beside the calling program, into
// `buffer`. Returns the length, 0 when the library or the string is missing.
OSTREL_CORE_API int OstrelChineseText(UINT id, wchar_t* buffer, int capacity);
