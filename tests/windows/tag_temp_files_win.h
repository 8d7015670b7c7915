#pragma once
// Files for the tag tests in a folder of their own under the temporary folder, removed
// with everything in it when the owner goes away. Test support only.
#include <windows.h>

#include <string>
#include <vector>

#include "stub/common/win32_util_win.h"

// Whether someone holds the file the way MappedFile does: sharing it for reading only, so
// that nobody can open it for writing meanwhile.
inline bool IsHeld(const std::wstring& path) {
    ScopedHandle writer(CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return !writer.Valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

class TempFiles {
  public:
    TempFiles() {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        folder_ = std::wstring(temp) + L"tagtest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(counter_++);
        CreateDirectoryW(folder_.c_str(), nullptr);
    }
    ~TempFiles() {
        for (const std::wstring& path : written_) {
            DeleteFileW(path.c_str());
        }
        RemoveDirectoryW(folder_.c_str());
    }
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;

    std::wstring PathOf(const wchar_t* name) const { return folder_ + L"\\" + name; }

    std::wstring Write(const wchar_t* name, const std::string& content) {
        return Write(name, std::vector<uint8_t>(content.begin(), content.end()));
    }

    std::wstring Write(const wchar_t* name, const std::vector<uint8_t>& content) {
        const std::wstring path = PathOf(name);
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        if (!content.empty()) {
            WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        }
        CloseHandle(file);
        written_.push_back(path);
        return path;
    }

  private:
    static inline int counter_ = 0;
    std::wstring folder_;
    std::vector<std::wstring> written_;
};
