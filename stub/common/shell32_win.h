#pragma once
// The three shell32 functions the stub calls, bound at their first call rather than at
// load time: binding shell32 at load would make the loader resolve shell32's own imports
// before the stub has restricted the DLL search path. Each takes and returns what the
// shell32 function does; when shell32 or the function cannot be bound the call fails as
// that function fails, with the binding's reason as the last-error value (1287 when the
// failed call left none).
#include <windows.h>

#include <shellapi.h>

int WINAPI BoundSHCreateDirectoryExW(HWND window, LPCWSTR path,
                                     const SECURITY_ATTRIBUTES* attributes);
int WINAPI BoundSHFileOperationW(SHFILEOPSTRUCTW* operation);
BOOL WINAPI BoundShellExecuteExW(SHELLEXECUTEINFOW* record);
