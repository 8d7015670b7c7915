#pragma once
// GetProcAddress as on Vista SP2 and Windows 7 without KB2533623: kernel32 has no
// SetDefaultDllDirectories. For the tables that play such a system. Test double.
#include <windows.h>

inline FARPROC WINAPI GetProcAddressWithoutDefaultDirectories(HMODULE module, LPCSTR name) {
    // lstrcmpA: the stub has no C run-time library.
    if (lstrcmpA(name, "SetDefaultDllDirectories") == 0) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return GetProcAddress(module, name);
}
