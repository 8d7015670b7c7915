// The DLL search restriction's calls as on Vista or Windows 7 without KB2533623: kernel32
// has no SetDefaultDllDirectories. Linked into a copy of the end-to-end stub in place of
// the stub's own table, so that the stub runs its fallback. Test double.
#include "common/dll_search_win.h"

namespace {

FARPROC WINAPI GetProcAddressWithoutDefaultDirectories(HMODULE module, LPCSTR name) {
    // lstrcmpA: the stub has no C run-time library.
    if (lstrcmpA(name, "SetDefaultDllDirectories") == 0) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return GetProcAddress(module, name);
}

} // namespace

DllSearchCalls dllSearchCalls = {GetModuleHandleW, GetProcAddressWithoutDefaultDirectories,
                                 SetDllDirectoryW, LoadLibraryExW};
