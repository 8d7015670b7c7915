// A stand-in for the setup program or the updater program; one source, built once per role
// under the role's file name. It appends one record of what it was given to the log named
// by STANDIN_LOG, then, as the role's variables say (STANDIN_SETUP_... or
// STANDIN_UPDATER_...): shows a message box with the text of ..._BOX, sleeps ..._SLEEP_MS
// milliseconds, is held as STANDIN_HOLD says, and exits with ..._EXIT (decimal, possibly
// negative, or 0x-hexadecimal; default 0). Test tool.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "tests/e2e/record_format.h"

#ifndef STANDIN_ENV_PREFIX
#error "STANDIN_ENV_PREFIX names the role's variables, e.g. L\"STANDIN_SETUP_\""
#endif

namespace {

bool ReadVariable(const std::wstring& name, std::wstring* value) {
    const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0) {
        return false;
    }
    value->assign(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(name.c_str(), value->data(), size);
    value->resize(length);
    return true;
}

// "-5", "7" and "0x80070005" alike; no blanks, no plus sign, nothing outside 32 bits.
bool ParseNumber(std::wstring text, bool allowNegative, uint32_t* number) {
    const bool negative = !text.empty() && text[0] == L'-';
    if (negative) {
        text.erase(0, 1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        base = 16;
        text.erase(0, 2);
    }
    if (text.empty() || (negative && !allowNegative) || !std::iswxdigit(text[0])) {
        return false;
    }
    wchar_t* end = nullptr;
    const unsigned long long magnitude = std::wcstoull(text.c_str(), &end, base);
    if (*end != L'\0' || magnitude > (negative ? 0x80000000ull : 0xFFFFFFFFull)) {
        return false;
    }
    *number = negative ? static_cast<uint32_t>(0u - magnitude) : static_cast<uint32_t>(magnitude);
    return true;
}

// The role's numeric setting; `fallback` when it is not set.
bool ReadNumberSetting(const wchar_t* suffix, bool allowNegative, uint32_t fallback,
                       uint32_t* number) {
    std::wstring text;
    if (!ReadVariable(std::wstring(STANDIN_ENV_PREFIX) + suffix, &text)) {
        *number = fallback;
        return true;
    }
    return ParseNumber(text, allowNegative, number);
}

std::wstring OwnFileName() {
    wchar_t path[32768] = {};
    GetModuleFileNameW(nullptr, path, 32768);
    const wchar_t* slash = std::wcsrchr(path, L'\\');
    return slash != nullptr ? slash + 1 : path;
}

std::wstring CurrentDirectory() {
    wchar_t path[32768] = {};
    GetCurrentDirectoryW(32768, path);
    return path;
}

std::wstring TempPath() {
    wchar_t path[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, path);
    return path;
}

std::vector<std::wstring> FilesInCurrentDirectory() {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L"*", &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

// Appends in one write, so records of programs that run one after another never mix.
bool AppendToLog(const std::wstring& logPath, const std::string& bytes) {
    HANDLE log = CreateFileW(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const BOOL ok =
        WriteFile(log, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(log);
    return ok && written == bytes.size();
}

bool WriteRecord(const std::wstring& programName) {
    std::wstring logPath;
    if (!ReadVariable(L"STANDIN_LOG", &logPath)) {
        return true;
    }
    e2e::StandinRecord record;
    record.program = programName;
    record.processId = GetCurrentProcessId();
    record.commandLine = GetCommandLineW();
    record.currentDirectory = CurrentDirectory();
    record.tempPath = TempPath();
    record.files = FilesInCurrentDirectory();
    return AppendToLog(logPath, e2e::FormatStandinRecord(record));
}

// With STANDIN_HOLD naming a pair of events (NAME.held, NAME.release), the program
// signals the first once its record is written and then runs on until the second is set,
// so that a test can keep it running while the program that started it goes on. Bounded:
// a program not released within a minute exits with kStandinNotReleased.
uint32_t Hold(uint32_t exitCode) {
    std::wstring name;
    if (!ReadVariable(L"STANDIN_HOLD", &name)) {
        return exitCode;
    }
    HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, (name + L".held").c_str());
    HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, (name + L".release").c_str());
    uint32_t result = e2e::kStandinNotReleased;
    if (held != nullptr && release != nullptr && SetEvent(held) &&
        WaitForSingleObject(release, 60000) == WAIT_OBJECT_0) {
        result = exitCode;
    }
    if (held != nullptr) {
        CloseHandle(held);
    }
    if (release != nullptr) {
        CloseHandle(release);
    }
    return result;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    uint32_t exitCode = 0;
    uint32_t sleepMs = 0;
    if (!ReadNumberSetting(L"EXIT", true, 0, &exitCode) ||
        !ReadNumberSetting(L"SLEEP_MS", false, 0, &sleepMs)) {
        return static_cast<int>(e2e::kStandinSettingInvalid);
    }
    const std::wstring programName = OwnFileName();
    if (!WriteRecord(programName)) {
        return static_cast<int>(e2e::kStandinLogFailed);
    }
    std::wstring boxText;
    if (ReadVariable(std::wstring(STANDIN_ENV_PREFIX) + L"BOX", &boxText)) {
        MessageBoxW(nullptr, boxText.c_str(), programName.c_str(), MB_OK);
    }
    Sleep(sleepMs);
    return static_cast<int>(Hold(exitCode));
}
