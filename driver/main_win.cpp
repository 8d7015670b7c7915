// The stub's wWinMain: argument text -> run mode -> installation -> exit code.
#include <windows.h>

#include "common/error_codes.h"
#include "common/win32_util_win.h"
#include "driver/failure_report_win.h"
#include "driver/installation_win.h"
#include "driver/run_mode.h"

namespace {

// A downloaded stub starts in a folder that may hold other downloaded files: DLLs are
// taken from System32 only, never from the stub's own directory or the current one.
void RestrictDllSearch() {
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel != nullptr) {
        auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesFn>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
        if (setDefault != nullptr) {
            setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
        }
    }
    SetDllDirectoryW(L"");
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR argumentText, int) {
    RestrictDllSearch();
    RunMode mode;
    if (ParseRunMode(AsUtf16(argumentText), mode) != kErrorSuccess) {
        return static_cast<int>(FailureReport(instance, kErrorInvalidParameter));
    }
    return static_cast<int>(RunInstallation(instance, mode));
}
