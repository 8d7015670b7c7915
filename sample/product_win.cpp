/*
 * Finds the per-user product folder and appends the sample programs' log lines to a file in it.
 * SampleLog::Write formats a message, wraps it with ComposeLogLine and hands it to
 * AppendToProductLog, which creates the folder if needed and writes UTF-8. Logging never stops the
 * caller: a line that cannot be stored goes to the debugger output instead. The path helpers
 * return Win32 errors, with 0 for success.
 */
#include "sample/product_win.h"

#include <new>

#include "sample/log_line.h"
#include "stub/common/error_codes.h"
#include "stub/common/win32_util_win.h"

namespace {

// Room for a whole command line in a message, and the line around it.
constexpr uint32_t kMessageCapacity = 0x10000;
constexpr uint32_t kLineCapacity = kMessageCapacity + 128;

uint32_t AppendUtf8(const char16_t* path, const char16_t* line, uint32_t length) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, AsWide(line), static_cast<int>(length),
                                          nullptr, 0, nullptr, nullptr);
    char* utf8 = new (std::nothrow) char[bytes > 0 ? bytes : 1];
    if (utf8 == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    WideCharToMultiByte(CP_UTF8, 0, AsWide(line), static_cast<int>(length), utf8, bytes, nullptr,
                        nullptr);
    // Append-only access: lines of programs that log at the same time do not overwrite
    // each other.
    ScopedHandle file(CreateFileW(AsWide(path), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    // OPEN_ALWAYS creates the log on first use, so a missing file is no error here.
    uint32_t error = file.Valid() ? 0 : GetLastError();
    DWORD written = 0;
    // The whole line goes out in one call; split writes would let another program's text land in
    // between.
    if (error == 0 && !WriteFile(file.Get(), utf8, static_cast<DWORD>(bytes), &written, nullptr)) {
        error = GetLastError();
    }
    delete[] utf8;
    return error;
}

uint32_t AppendToProductLog(const char16_t* line, uint32_t length) {
    char16_t folder[kSamplePathCapacity] = {};
    char16_t path[kSamplePathCapacity] = {};
    // Done for every line, so logging also works on the first run and after the folder has been
    // deleted.
    uint32_t error = CreateProductFolder(folder);
    if (error == 0) {
        error = ComposePathIn(path, folder, kLogFileName);
    }
    if (error == 0) {
        error = AppendUtf8(path, line, length);
    }
    return error;
}

LogStamp CurrentStamp() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

} // namespace

uint32_t GetProductFolder(char16_t* folder) {
    char16_t base[kSamplePathCapacity] = {};
    const DWORD length =
        GetEnvironmentVariableW(L"LOCALAPPDATA", AsWide(base), kSamplePathCapacity);
    if (length == 0) {
        return GetLastError();
    }
    // When the value does not fit, the call returns the size it needs instead of the length
    // copied, and `base` holds no usable path.
    if (length >= kSamplePathCapacity) {
        return ERROR_BAD_PATHNAME;
    }
    return ComposePathIn(folder, base, kProductFolderName);
}

uint32_t CreateProductFolder(char16_t* folder) {
    const uint32_t error = GetProductFolder(folder);
    if (error != 0) {
        return error;
    }
    // Creates first and looks at the error afterwards, so two programs starting together can both
    // succeed. Only the last level is created; the folder above it must exist.
    if (CreateDirectoryW(AsWide(folder), nullptr)) {
        return 0;
    }
    const uint32_t createError = GetLastError();
    return createError == ERROR_ALREADY_EXISTS ? 0 : createError;
}

// `path` must hold kSamplePathCapacity units. "C:\a" and "b.txt" give "C:\a\b.txt"; a result that
// does not fit is an error, never a shortened path that could name something else.
uint32_t ComposePathIn(char16_t* path, const char16_t* folder, const char16_t* name) {
    const FormatArg args[] = {WideArg(folder), WideArg(name)};
    const uint32_t length = FormatText(path, kSamplePathCapacity, u"%1!s!\\%2!s!", args);
    return length == 0 ? ERROR_BAD_PATHNAME : 0;
}

void SampleLog::Write(const char16_t* format, const FormatArg* args) {
    // Each buffer takes 128 KB or more, too much to put on the stack lightly. If either allocation
    // fails, the message is dropped; deleting a null pointer does nothing.
    char16_t* message = new (std::nothrow) char16_t[kMessageCapacity];
    char16_t* line = new (std::nothrow) char16_t[kLineCapacity];
    if (message != nullptr && line != nullptr) {
        // A message that cannot be formatted is replaced by a fixed text, so the log still shows
        // that something was reported.
        if (FormatText(message, kMessageCapacity, format, args) == 0) {
            FormatText(message, kMessageCapacity, u"(a message too long for the log)", nullptr);
        }
        const uint32_t length = ComposeLogLine(line, kLineCapacity, CurrentStamp(), program_,
                                               GetCurrentProcessId(), message);
        if (AppendToProductLog(line, length) != 0) {
            OutputDebugStringW(AsWide(line));
        }
    }
    delete[] line;
    delete[] message;
}

void SampleLog::Write(const char16_t* text) {
    // The text is passed as an argument and not as the format, so a percent sign in it, as in "50%
    // done", stays plain text.
    const FormatArg args[] = {WideArg(text)};
    Write(u"%1!s!", args);
}

// Returns the exit code it has logged, so the caller can report a failure and end with the same
// value.
int32_t SampleLog::Fail(const char16_t* what, uint32_t error) {
    const int32_t exitCode = FailureExitCode(error);
    const FormatArg args[] = {WideArg(what), NumberArg(error), NumberArg(exitCode)};
    Write(u"%1!s!: error %2!d!; exit code 0x%3!x!", args);
    return exitCode;
}

int32_t FailureExitCode(uint32_t error) {
    // An error of 0 still gives a failure code, because a failed step may have left no error
    // behind and must not end as success.
    return static_cast<int32_t>(error != 0 ? HresultFromWin32(error) : kHresultFail);
}
