// The control of the fallback: a system without SetDefaultDllDirectories, and the stub's
// system libraries loaded as they were before the fallback, by full path but without
// LOAD_WITH_ALTERED_SEARCH_PATH, so that their imports are searched for in the program's
// folder first. Linked into a copy of the end-to-end stub in place of the stub's own table.
// Test double.
#include "tests/e2e/planted/without_default_dirs_win.h"

#include "stub/common/dll_search_win.h"

namespace {

HMODULE WINAPI LoadLibraryWithoutAlteredSearch(LPCWSTR path, HANDLE file, DWORD flags) {
    return LoadLibraryExW(path, file, flags & ~static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));
}

} // namespace

DllSearchCalls dllSearchCalls = {GetModuleHandleW, GetProcAddressWithoutDefaultDirectories,
                                 SetDllDirectoryW, LoadLibraryWithoutAlteredSearch};
