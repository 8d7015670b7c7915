#include "stub/common/dll_search_win.h"

#include "stub/common/system_library_win.h"

namespace {

DWORD systemLibraryFlags = 0;

// What the stub's calls after the start load on demand on Vista SP2 and Windows 7 without
// KB2533623, where SetDefaultDllDirectories is missing: the shell's directory creation
// (SHCreateDirectoryExW) and removal (SHFileOperationW, on every failure path too),
// ShellExecuteExW, the owner window (CreateWindowExW) and MessageBoxW. The names come from
// Microsoft's guidance and the published advisories on DLL preloading. The known DLLs among
// them (clbcatq, setupapi, ole32, imm32, msctf, ...) are always taken from System32, and the
// static imports of a listed one come from System32 with it (profapi with userenv): they
// need no place here. A listed DLL's delay-loaded imports are not covered: they are looked
// up by bare name when first called, long after this. Names without ".dll", one after
// another, each ended by a NUL; an empty one ends the list. A name that a system lacks is
// skipped.
const char kOnDemandLibraries[] =
    "uxtheme\0"   // themes: the owner window and the message box (common controls 6)
    "dwmapi\0"    // the desktop window manager, asked by themed windows
    "oleacc\0"    // accessibility: SHFileOperationW's operation and MessageBoxW on Vista
    "propsys\0"   // the property system: ShellExecuteExW's file association lookup
    "cryptbase\0" // Windows 7: advapi32's cryptography base, at the first security call
    "version\0"   // file version resources, read by the shell for a program it starts
    "userenv\0"   // the user's profile folders (and with them profapi, on Windows 7)
    "apphelp\0"   // the application compatibility checks of a program start
    "ntmarta\0"   // access control lists, when the shell creates or removes a folder
    "sspicli\0"   // Windows 7: the security support provider client of advapi32
    "comres\0";   // the COM+ resources the COM+ catalogue (clbcatq) loads

void LoadOnDemandLibraries() {
    for (const char* name = kOnDemandLibraries; *name != '\0'; name += lstrlenA(name) + 1) {
        LoadSystemLibrary(name);
    }
}

} // namespace

void RestrictDllSearch() {
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    HMODULE kernel = dllSearchCalls.getModuleHandle(L"kernel32.dll");
    auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(
        kernel != nullptr ? dllSearchCalls.getProcAddress(kernel, "SetDefaultDllDirectories")
                          : nullptr));
    dllSearchCalls.setDllDirectory(L"");
    const bool system32Only = setDefault != nullptr && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Set from this call's outcome alone, whatever an earlier call left.
    systemLibraryFlags = system32Only ? 0 : LOAD_WITH_ALTERED_SEARCH_PATH;
    if (!system32Only) {
        LoadOnDemandLibraries();
    }
}

DWORD SystemLibraryLoadFlags() {
    return systemLibraryFlags;
}
