#include "stub/common/system_library_win.h"

#include "stub/common/dll_search_win.h"
#include "stub/common/error_codes.h"
#include "stub/common/path_limits.h"
#include "stub/common/win32_util_win.h"

SystemLibraryCalls systemLibraryCalls = {GetSystemDirectoryW, GetProcAddress};

namespace {

// Writes the ASCII `text` at `to` as UTF-16; returns the end, where no NUL is written.
wchar_t* AppendAscii(wchar_t* to, const char* text) {
    while (*text != '\0') {
        *to++ = static_cast<wchar_t>(*text++);
    }
    return to;
}

} // namespace

HMODULE LoadSystemLibrary(const char* baseName) {
    wchar_t path[kPathCapacity];
    ClearLastError();
    const UINT directoryLength = systemLibraryCalls.getSystemDirectory(path, kPathCapacity);
    if (directoryLength == 0) {
        return nullptr;
    }
    // The directory, a backslash, the name, ".dll" and the NUL must fit.
    if (directoryLength + 1 + static_cast<UINT>(lstrlenA(baseName)) + 4 + 1 > kPathCapacity) {
        SetLastError(kErrorFilenameTooLong);
        return nullptr;
    }
    *AppendAscii(AppendAscii(AppendAscii(path + directoryLength, "\\"), baseName), ".dll") = L'\0';
    // The full path keeps the library itself from being searched for. Its own imports are
    // searched for in the default directories, which are System32 alone where Windows has
    // SetDefaultDllDirectories; elsewhere they would begin with the program's folder, which
    // LOAD_WITH_ALTERED_SEARCH_PATH replaces by the library's own, System32.
    ClearLastError();
    return dllSearchCalls.loadLibraryEx(path, nullptr, SystemLibraryLoadFlags());
}

FARPROC BindSystemFunction(const char* baseName, const char* functionName) {
    HMODULE library = LoadSystemLibrary(baseName);
    if (library == nullptr) {
        return nullptr;
    }
    ClearLastError();
    return systemLibraryCalls.getProcAddress(library, functionName);
}
