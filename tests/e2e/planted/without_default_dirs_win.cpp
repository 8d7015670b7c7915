// The DLL search restriction's calls as on Vista SP2 and Windows 7 without KB2533623: kernel32
// has no SetDefaultDllDirectories. Linked into a copy of the end-to-end stub in place of
// the stub's own table, so that the stub runs its fallback. Test double.
#include "tests/e2e/planted/without_default_dirs_win.h"

#include "stub/common/dll_search_win.h"

DllSearchCalls dllSearchCalls = {GetModuleHandleW, GetProcAddressWithoutDefaultDirectories,
                                 SetDllDirectoryW, LoadLibraryExW};
