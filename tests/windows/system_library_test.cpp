// Binding system libraries at run time: found in System32 by full path, and every failure
// is a null result with its reason as the last-error value, never a crash.
#include <gtest/gtest.h>

#include <string>

#include "common/error_codes.h"
#include "common/shell32_win.h"
#include "common/system_library_win.h"

namespace {

std::wstring SystemDirectory() {
    wchar_t path[MAX_PATH] = {};
    GetSystemDirectoryW(path, MAX_PATH);
    return path;
}

TEST(LoadSystemLibrary, LoadsFromTheSystemDirectory) {
    HMODULE shell32 = LoadSystemLibrary(L"shell32.dll");
    ASSERT_NE(shell32, nullptr) << GetLastError();
    wchar_t path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(shell32, path, MAX_PATH), 0u);
    EXPECT_EQ(_wcsicmp(path, (SystemDirectory() + L"\\shell32.dll").c_str()), 0) << path;
}

TEST(BindSystemFunction, FailuresLeaveTheirReason) {
    const struct {
        const char* name;
        std::wstring library;
        const char* function;
        DWORD error;
    } cases[] = {
        {"no such function", L"shell32.dll", "NoSuchFunctionAnywhere", ERROR_PROC_NOT_FOUND},
        {"no such library", L"no-such-library-here.dll", "Anything", ERROR_MOD_NOT_FOUND},
        {"a name that cannot fit a path", std::wstring(MAX_PATH, L'x'), "Anything",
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
        EXPECT_NE(BindSystemFunction(L"shell32.dll", name), nullptr) << name;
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

} // namespace
