// OstrelHelp.exe: opens the sample product's pages (index.html beside this program) in the
// default browser.
#include <windows.h>

#include <shellapi.h>

#include "sample/file_tree_win.h"
#include "sample/product_win.h"
#include "stub/common/win32_util_win.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int show) {
    char16_t program[kSamplePathCapacity] = {};
    char16_t directory[kSamplePathCapacity] = {};
    char16_t page[kSamplePathCapacity] = {};
    uint32_t error = GetProgramLocation(program, directory);
    if (error == 0) {
        // Runs only once the program's own folder is known, so `error` keeps the first failure of
        // the two steps.
        error = ComposePathIn(page, directory, u"index.html");
    }
    if (error != 0) {
        return FailureExitCode(error);
    }
    // ShellExecuteW reports success as a value above 32.
    const INT_PTR result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", AsWide(page), nullptr, AsWide(directory), show));
    if (result > 32) {
        return 0;
    }
    MessageBoxW(nullptr,
                L"The sample's pages could not be opened: no program is set up to show "
                L"HTML files.",
                L"Ostrel Sample", MB_OK | MB_ICONWARNING);
    // Here `result` is 0 to 32 and is treated as a Win32 error: 2, file not found, becomes
    // 0x80070002, while 0 becomes E_FAIL, so a failure never exits with 0.
    return FailureExitCode(static_cast<uint32_t>(result));
}
