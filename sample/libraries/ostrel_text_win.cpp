/*
 * Sends text to standard output in the form its receiver needs, deciding on each write whether
 * that is a console. UTF-16 text and UTF-8 text bound for a console meet in WriteWide; UTF-8 text
 * for a file or pipe passes through unchanged. OSTREL_TEXT_BUILD must be defined before the header
 * is included, so that the functions are exported.
 */
#define OSTREL_TEXT_BUILD
#include "sample/libraries/ostrel_text.h"

#include <new>

namespace {

bool IsConsole(HANDLE output) {
    DWORD mode = 0;
    // The mode itself is not used: the call fails for files and pipes, and that is the answer.
    return GetConsoleMode(output, &mode) != 0;
}

DWORD WriteBytes(HANDLE output, const char* bytes, DWORD size) {
    DWORD written = 0;
    return WriteFile(output, bytes, size, &written, nullptr) ? 0 : GetLastError();
}

DWORD WriteWide(HANDLE output, const wchar_t* text, int length) {
    if (IsConsole(output)) {
        DWORD written = 0;
        return WriteConsoleW(output, text, static_cast<DWORD>(length), &written, nullptr)
                   ? 0
                   : GetLastError();
    }
    // The first call only measures, the second fills the buffer. The length is given explicitly,
    // so no NUL is counted or written.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        // Empty text also measures as 0 bytes, but that is success and not a failed conversion.
        return length == 0 ? 0 : GetLastError();
    }
    char* utf8 = new (std::nothrow) char[bytes];
    if (utf8 == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    WideCharToMultiByte(CP_UTF8, 0, text, length, utf8, bytes, nullptr, nullptr);
    const DWORD error = WriteBytes(output, utf8, static_cast<DWORD>(bytes));
    delete[] utf8;
    return error;
}

} // namespace

DWORD OstrelPrintLine(const wchar_t* text) {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const DWORD error = WriteWide(output, text, lstrlenW(text));
    // The line break is a second write, skipped when the text itself failed.
    return error != 0 ? error : WriteWide(output, L"\r\n", 2);
}

DWORD OstrelPrintUtf8(const char* text, DWORD size) {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!IsConsole(output)) {
        return WriteBytes(output, text, size);
    }
    // Each call is converted on its own, so a character's bytes must not be split between two
    // calls.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0);
    if (length <= 0) {
        return size == 0 ? 0 : GetLastError();
    }
    wchar_t* wide = new (std::nothrow) wchar_t[length];
    if (wide == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(size), wide, length);
    const DWORD error = WriteWide(output, wide, length);
    delete[] wide;
    return error;
}
