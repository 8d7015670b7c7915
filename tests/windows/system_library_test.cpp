// Binding system libraries at run time: found in System32 by full path, and every failure
// is a null result with its reason as the last-error value, never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "stub/common/dll_search_win.h"
#include "stub/common/error_codes.h"
#include "stub/common/shell32_win.h"
#include "stub/common/system_library_win.h"

namespace {

std::wstring SystemDirectory() {
    wchar_t path[MAX_PATH] = {};
    GetSystemDirectoryW(path, MAX_PATH);
    return path;
}

TEST(LoadSystemLibrary, LoadsFromTheSystemDirectory) {
    HMODULE shell32 = LoadSystemLibrary("shell32");
    ASSERT_NE(shell32, nullptr) << GetLastError();
    wchar_t path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(shell32, path, MAX_PATH), 0u);
    EXPECT_EQ(_wcsicmp(path, (SystemDirectory() + L"\\shell32.dll").c_str()), 0) << path;
}

TEST(BindSystemFunction, FailuresLeaveTheirReason) {
    const struct {
        const char* name;
        std::string library;
        const char* function;
        DWORD error;
    } cases[] = {
        {"no such function", "shell32", "NoSuchFunctionAnywhere", ERROR_PROC_NOT_FOUND},
        {"no such library", "no-such-library-here", "Anything", ERROR_MOD_NOT_FOUND},
        {"a name that cannot fit a path", std::string(MAX_PATH, 'x'), "Anything",
         kErrorFilenameTooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(BindSystemFunction(c.library.c_str(), c.function), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST(BindSystemFunction, FindsShell32Functions) {
    for (const char* name : {"SHCreateDirectoryExW", "SHFileOperationW", "ShellExecuteExW"}) {
        EXPECT_NE(BindSystemFunction("shell32", name), nullptr) << name;
    }
}

// The bound functions behave as shell32's own: a directory is made and removed.
TEST(BoundShellFunctions, CreateAndRemoveADirectory) {
    wchar_t temp[MAX_PATH] = {};
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring dir = std::wstring(temp) + L"bound-shell-test\\nested";
    ASSERT_EQ(BoundSHCreateDirectoryExW(nullptr, dir.c_str(), nullptr), ERROR_SUCCESS);
    EXPECT_NE(GetFileAttributesW(dir.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(BoundSHCreateDirectoryExW(nullptr, dir.c_str(), nullptr), ERROR_ALREADY_EXISTS);

    std::wstring list = std::wstring(temp) + L"bound-shell-test";
    list.push_back(L'\0'); // the double NUL that ends the list
    SHFILEOPSTRUCTW operation = {};
    operation.wFunc = FO_DELETE;
    operation.pFrom = list.c_str();
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    EXPECT_EQ(BoundSHFileOperationW(&operation), 0);
    EXPECT_EQ(GetFileAttributesW(list.c_str()), INVALID_FILE_ATTRIBUTES);
}

// The restriction's fallback, as on Vista SP2 and Windows 7 without KB2533623: system
// libraries by full path with LOAD_WITH_ALTERED_SEARCH_PATH, the on-demand ones loaded at
// once. The current directory leaves the search on every system.
std::vector<std::pair<std::wstring, DWORD>>* loads = nullptr;
std::vector<std::wstring>* dllDirectories = nullptr;

HMODULE WINAPI RecordingLoad(LPCWSTR path, HANDLE file, DWORD flags) {
    loads->emplace_back(path, flags);
    return LoadLibraryExW(path, file, flags);
}

FARPROC WINAPI WithoutDefaultDirectories(HMODULE module, LPCSTR name) {
    return lstrcmpA(name, "SetDefaultDllDirectories") == 0 ? nullptr : GetProcAddress(module, name);
}

BOOL WINAPI RecordDllDirectory(LPCWSTR path) {
    dllDirectories->emplace_back(path == nullptr ? L"(null)" : path);
    return TRUE;
}

// One test, in this order: the fallback cannot be undone within a process.
TEST(RestrictDllSearch, FallsBackWhereSetDefaultDllDirectoriesIsMissing) {
    const DllSearchCalls saved = dllSearchCalls;
    std::vector<std::pair<std::wstring, DWORD>> recorded;
    std::vector<std::wstring> directories;
    loads = &recorded;
    dllDirectories = &directories;
    dllSearchCalls.loadLibraryEx = RecordingLoad;
    dllSearchCalls.setDllDirectory = RecordDllDirectory;

    RestrictDllSearch();
    EXPECT_EQ(SystemLibraryLoadFlags(), 0u);
    EXPECT_TRUE(recorded.empty()) << "loads with the default directories restricted";
    EXPECT_EQ(directories, std::vector<std::wstring>{L""});

    dllSearchCalls.getProcAddress = WithoutDefaultDirectories;
    RestrictDllSearch();
    EXPECT_EQ(SystemLibraryLoadFlags(), static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));
    LoadSystemLibrary("shell32");
    dllSearchCalls = saved;
    loads = nullptr;
    dllDirectories = nullptr;
    EXPECT_EQ(directories, (std::vector<std::wstring>{L"", L""}));

    ASSERT_GE(recorded.size(), 3u);
    const std::wstring system = SystemDirectory() + L"\\";
    EXPECT_EQ(recorded.front().first, system + L"uxtheme.dll");
    EXPECT_EQ(recorded[recorded.size() - 2].first, system + L"comres.dll");
    EXPECT_EQ(recorded.back().first, system + L"shell32.dll");
    for (const auto& [path, flags] : recorded) {
        SCOPED_TRACE(testing::PrintToString(path));
        EXPECT_EQ(path.rfind(system, 0), 0u);
        EXPECT_EQ(flags, static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));
    }
    // SHFileOperationW, on every failure path, loads oleacc on Vista.
    const auto oleacc = std::find_if(recorded.begin(), recorded.end(), [&](const auto& load) {
        return load.first == system + L"oleacc.dll";
    });
    EXPECT_NE(oleacc, recorded.end());
}

} // namespace
