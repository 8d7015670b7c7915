/*
 * Gives other programs the product's version, folder, log path and Chinese texts, mostly by
 * passing calls on to the shared sample helpers. OSTREL_CORE_BUILD has to be defined before the
 * header is included, or the functions would be declared as imports.
 */
#define OSTREL_CORE_BUILD
#include "sample/libraries/ostrel_core.h"

#include "sample/file_tree_win.h"
#include "sample/product_win.h"
#include "stub/common/win32_util_win.h"

namespace {

constexpr const char16_t* kStringsLibrary = u"OstrelStrings_zh-CN.dll";

// Loaded as data: the library has no code, and its strings are all we want.
HMODULE LoadStringsBesideProgram() {
    char16_t program[kSamplePathCapacity] = {};
    char16_t directory[kSamplePathCapacity] = {};
    char16_t library[kSamplePathCapacity] = {};
    if (GetProgramLocation(program, directory) != 0 ||
        ComposePathIn(library, directory, kStringsLibrary) != 0) {
        return nullptr;
    }
    // A full path is passed, so the library is taken from the program's own directory and not
    // searched for elsewhere.
    return LoadLibraryExW(AsWide(library), nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

} // namespace

const wchar_t* OstrelVersion() {
    return L"1.0 (sample)";
}

DWORD OstrelProductFolder(wchar_t* folder) {
    return GetProductFolder(AsUtf16(folder));
}

// Only composes the path; neither the folder nor the file is created here.
DWORD OstrelLogPath(wchar_t* path) {
    char16_t folder[kSamplePathCapacity] = {};
    const uint32_t error = GetProductFolder(folder);
    return error != 0 ? error : ComposePathIn(AsUtf16(path), folder, kLogFileName);
}

int OstrelChineseText(UINT id, wchar_t* buffer, int capacity) {
    HMODULE strings = LoadStringsBesideProgram();
    if (strings == nullptr) {
        return 0;
    }
    const int length = LoadStringW(strings, id, buffer, capacity);
    // The text is already in `buffer`, so the library can be released before returning.
    FreeLibrary(strings);
    return length;
}
