// The process entry of a program linked without the C run-time library (the stub): it does
// what the library's start-up did for wWinMain and nothing else. The stub needs none of the
// library's services, and its start-up alone would import msvcrt.
#include <windows.h>

#include "stub/common/win32_util_win.h"
#include "stub/driver/run_mode.h"

// The argument text by the rule of SkipProgramName, since the switch must be its very first
// thing; the show state is the default one, which the stub does not use. The process ends
// with wWinMain's result as its exit code.
extern "C" void StubEntry() {
    const char16_t* argumentText = SkipProgramName(AsUtf16(GetCommandLineW()));
    const int exitCode = wWinMain(GetModuleHandleW(nullptr), nullptr,
                                  const_cast<PWSTR>(AsWide(argumentText)), SW_SHOWDEFAULT);
    ExitProcess(static_cast<UINT>(exitCode));
}
