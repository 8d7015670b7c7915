// The stub's wWinMain: argument text -> run mode -> installation -> exit code.
#include <windows.h>

#include "stub/common/dll_search_win.h"
#include "stub/common/error_codes.h"
#include "stub/common/win32_util_win.h"
#include "stub/driver/failure_report_win.h"
#include "stub/driver/installation_win.h"
#include "stub/driver/run_mode.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR argumentText, int) {
    // Before anything can load a DLL: DLLs come from System32, never from the stub's own
    // folder or the current one.
    RestrictDllSearch();
    RunMode mode;
    if (ParseRunMode(AsUtf16(argumentText), mode) != kErrorSuccess) {
        return static_cast<int>(FailureReport(instance, kErrorInvalidParameter));
    }
    return static_cast<int>(RunInstallation(instance, mode));
}
