// OstrelFiles.exe: lists the files of the installed sample product with their sizes.
#include "sample/libraries/ostrel_core.h"
#include "sample/libraries/ostrel_text.h"
#include "stub/common/formatter.h"
#include "stub/common/win32_util_win.h"

namespace {

constexpr uint32_t kLineCapacity = 512;

// The entry's name and size share one line, split by a tab. The name is put in as data, so a
// percent sign in it is not read as part of the format.
void PrintEntry(const WIN32_FIND_DATAW& entry) {
    char16_t line[kLineCapacity] = {};
    // The sample's files are far below 4 GB; the low half of the size is the size.
    const FormatArg args[] = {NumberArg(entry.nFileSizeLow), WideArg(AsUtf16(entry.cFileName))};
    FormatText(line, kLineCapacity, u"%1!d!\t%2!s!", args);
    OstrelPrintLine(AsWide(line));
}

} // namespace

int wmain() {
    wchar_t folder[MAX_PATH] = {};
    wchar_t pattern[MAX_PATH] = {};
    DWORD error = OstrelProductFolder(folder);
    if (error == 0) {
        const FormatArg args[] = {WideArg(AsUtf16(folder))};
        // A return of 0 counts as failure here and becomes ERROR_BAD_PATHNAME.
        error =
            FormatText(AsUtf16(pattern), MAX_PATH, u"%1!s!\\*", args) != 0 ? 0 : ERROR_BAD_PATHNAME;
    }
    if (error != 0) {
        OstrelPrintLine(L"The product folder is unknown: LOCALAPPDATA is not set.");
        return static_cast<int>(error);
    }
    OstrelPrintLine(folder);
    WIN32_FIND_DATAW entry;
    // A successful call already fills `entry` with the first match, so the loop has to handle it
    // before it asks for the next.
    HANDLE find = FindFirstFileW(pattern, &entry);
    if (find == INVALID_HANDLE_VALUE) {
        // Fetched before the message is printed, as later calls may replace the thread's last
        // error.
        error = GetLastError();
        OstrelPrintLine(L"The sample product is not installed.");
        return static_cast<int>(error);
    }
    do {
        // The pattern also matches "." and "..", which this test drops together with real
        // subfolders.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            PrintEntry(entry);
        }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return 0;
}
