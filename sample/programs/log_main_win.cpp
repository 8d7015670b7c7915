// OstrelLog.exe: prints the log that the sample setup and updater programs write.
#include <new>

#include "sample/libraries/ostrel_core.h"
#include "sample/libraries/ostrel_text.h"

namespace {

// The sample's log stays small; a bigger file is shown from its start.
constexpr DWORD kMaxShownBytes = 1 << 20;

DWORD PrintFile(HANDLE file) {
    char* bytes = new (std::nothrow) char[kMaxShownBytes];
    if (bytes == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD size = 0;
    DWORD error = ReadFile(file, bytes, kMaxShownBytes, &size, nullptr) ? 0 : GetLastError();
    if (error == 0) {
        error = OstrelPrintUtf8(bytes, size);
    }
    delete[] bytes;
    return error;
}

} // namespace

int wmain() {
    wchar_t path[MAX_PATH] = {};
    DWORD error = OstrelLogPath(path);
    if (error != 0) {
        OstrelPrintLine(L"The log's place is unknown: LOCALAPPDATA is not set.");
        return static_cast<int>(error);
    }
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        OstrelPrintLine(L"No log yet: the sample setup and updater programs have not run.");
        OstrelPrintLine(path);
        return static_cast<int>(error);
    }
    error = PrintFile(file);
    CloseHandle(file);
    return static_cast<int>(error);
}
