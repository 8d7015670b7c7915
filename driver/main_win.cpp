// The stub's wWinMain: argument text -> run mode -> installation -> exit code.
#include <windows.h>

#include "common/dll_search_win.h"
#include "common/error_codes.h"
#include "common/win32_util_win.h"
#include "driver/failure_report_win.h"
#include "driver/installation_win.h"
#include "driver/run_mode.h"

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
