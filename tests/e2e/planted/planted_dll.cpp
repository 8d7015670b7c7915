// A DLL planted beside a program under the name of a system DLL. Loading it is the fault
// the planted-DLL runs look for: it records the load and ends the process at once, before
// anything could use its (missing) exports. Test tool.
#include <windows.h>

#include "tests/e2e/planted/planted_dll.h"

namespace {

void RecordLoad() {
    wchar_t markerPath[MAX_PATH] = {};
    if (GetEnvironmentVariableW(kPlantedDllMarkerVariable, markerPath, MAX_PATH) == 0) {
        return;
    }
    wchar_t program[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    char line[MAX_PATH * 3 + 1] = {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, program, static_cast<int>(length), line,
                                          MAX_PATH * 3, nullptr, nullptr);
    line[bytes] = '\n';
    HANDLE marker = CreateFileW(markerPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(marker, line, static_cast<DWORD>(bytes + 1), &written, nullptr);
    CloseHandle(marker);
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        RecordLoad();
        TerminateProcess(GetCurrentProcess(), kPlantedDllExitCode);
    }
    return TRUE;
}
