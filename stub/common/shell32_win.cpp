#include "stub/common/shell32_win.h"

#include <shlobj.h>

#include "stub/common/system_library_win.h"
#include "stub/common/win32_util_win.h"

namespace {

// Through GetProcAddress, not through the headers' dllimport declarations: the stub must
// not import shell32 at load time, in any form the linker might write.
template <typename Function> Function BindShell32(const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(BindSystemFunction("shell32", name)));
}

// The binding's reason as the failure code, for the functions that return one: 1287 when
// the failed call left none, as for every failure without a reason.
int BindingFailure() {
    return static_cast<int>(KeepLastFailure());
}

} // namespace

int WINAPI BoundSHCreateDirectoryExW(HWND window, LPCWSTR path,
                                     const SECURITY_ATTRIBUTES* attributes) {
    auto function = BindShell32<decltype(&SHCreateDirectoryExW)>("SHCreateDirectoryExW");
    return function != nullptr ? function(window, path, attributes) : BindingFailure();
}

int WINAPI BoundSHFileOperationW(SHFILEOPSTRUCTW* operation) {
    auto function = BindShell32<decltype(&SHFileOperationW)>("SHFileOperationW");
    return function != nullptr ? function(operation) : BindingFailure();
}

BOOL WINAPI BoundShellExecuteExW(SHELLEXECUTEINFOW* record) {
    auto function = BindShell32<decltype(&ShellExecuteExW)>("ShellExecuteExW");
    if (function == nullptr) {
        KeepLastFailure();
        return FALSE;
    }
    return function(record);
}
