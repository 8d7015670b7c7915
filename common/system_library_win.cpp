#include "common/system_library_win.h"

#include "common/error_codes.h"
#include "common/path_limits.h"

HMODULE LoadSystemLibrary(const wchar_t* fileName) {
    wchar_t path[kPathCapacity];
    const UINT directoryLength = GetSystemDirectoryW(path, kPathCapacity);
    if (directoryLength == 0) {
        return nullptr;
    }
    const int nameLength = lstrlenW(fileName);
    // The directory, a backslash, the name and the NUL must fit.
    if (directoryLength + 1 + static_cast<UINT>(nameLength) + 1 > kPathCapacity) {
        SetLastError(kErrorFilenameTooLong);
        return nullptr;
    }
    path[directoryLength] = L'\\';
    lstrcpynW(path + directoryLength + 1, fileName, nameLength + 1);
    // The full path keeps the library itself from being searched for; its own imports are
    // found through the default directories the stub restricted to System32 at start.
    return LoadLibraryExW(path, nullptr, 0);
}

FARPROC BindSystemFunction(const wchar_t* fileName, const char* functionName) {
    HMODULE library = LoadSystemLibrary(fileName);
    if (library == nullptr) {
        return nullptr;
    }
    return GetProcAddress(library, functionName);
}
