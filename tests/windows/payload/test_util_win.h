#pragma once
// Shared by the payload's Windows tests: where the test modules lie, what a directory
// holds, and private scratch folders under the temporary folder.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "stub/payload/extraction_win.h"

// The test program's own directory, where the build puts the test modules.
inline std::wstring TestModulePath(const wchar_t* file) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path().wstring() + L"\\" + file;
}

inline std::wstring CurrentDirectory() {
    wchar_t buffer[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, buffer);
    return buffer;
}

// Short contents as they are; long ones by size and FNV-1a hash, so that a failing
// comparison stays readable.
inline std::string Describe(const std::string& content) {
    if (content.size() <= 64) {
        return content;
    }
    uint32_t hash = 2166136261u;
    for (const char c : content) {
        hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    return "<" + std::to_string(content.size()) + " bytes, hash " + std::to_string(hash) + ">";
}

inline std::string FileContent(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Describe(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Each entry by name: a file's content (see Describe), or "<dir>" for a directory.
inline std::map<std::string, std::string> DirectoryContent(const std::wstring& dir) {
    std::map<std::string, std::string> content;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        content[name] = entry.is_directory() ? "<dir>" : FileContent(entry.path());
    }
    return content;
}

// The 1 MiB file of the packed test module, described as DirectoryContent shows it.
inline std::string BigPattern() {
    std::string pattern;
    for (int i = 0; i < 65536; ++i) {
        pattern += "0123456789abcdef";
    }
    return Describe(pattern);
}

// A folder of its own under the temporary folder, removed with its content at the end.
// path() ends in a backslash, as GetTempPathW's result does.
class ScratchFolder {
  public:
    explicit ScratchFolder(const wchar_t* purpose) {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        root_ = std::wstring(temp) + L"payload_" + purpose + L"_" +
                std::to_wstring(GetCurrentProcessId()) + L"\\";
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::wstring& path() const { return root_; }

  private:
    std::wstring root_;
};

// EnumResourceNamesW as Windows has behaved since Vista: when the callback stops the
// enumeration, the last-error value is 15106 (ERROR_RESOURCE_ENUM_USER_STOP), whatever the
// callback left there. wine keeps the callback's value.
struct ForwardedEnumeration {
    ENUMRESNAMEPROCW callback;
    LONG_PTR value;
    bool stopped;
};

inline BOOL CALLBACK ForwardResourceName(HMODULE module, LPCWSTR type, LPWSTR name,
                                         LONG_PTR forwarded) {
    auto* to = reinterpret_cast<ForwardedEnumeration*>(forwarded);
    const BOOL goOn = to->callback(module, type, name, to->value);
    to->stopped = !goOn;
    return goOn;
}

inline BOOL WINAPI WindowsLikeEnumResourceNames(HMODULE module, LPCWSTR type,
                                                ENUMRESNAMEPROCW callback, LONG_PTR value) {
    ForwardedEnumeration forwarded{callback, value, false};
    const BOOL finished = EnumResourceNamesW(module, type, ForwardResourceName,
                                             reinterpret_cast<LONG_PTR>(&forwarded));
    if (forwarded.stopped) {
        SetLastError(ERROR_RESOURCE_ENUM_USER_STOP);
    }
    return finished;
}

// The extraction's calls as they are on entry, restored on every way out of a test.
class SavedExtractionCalls {
  public:
    SavedExtractionCalls() : saved_(extractionCalls) {}
    ~SavedExtractionCalls() { extractionCalls = saved_; }
    SavedExtractionCalls(const SavedExtractionCalls&) = delete;
    SavedExtractionCalls& operator=(const SavedExtractionCalls&) = delete;

  private:
    ExtractionCalls saved_;
};

// The enumerations a test runs under: the system's (wine's, under wine), and one that sets
// the last-error value on a stop as Windows does.
enum class Enumeration { System, WindowsLike };

inline const char* EnumerationName(Enumeration enumeration) {
    return enumeration == Enumeration::System ? "the system's enumeration"
                                              : "an enumeration that sets 15106 on a stop";
}

inline void UseEnumeration(Enumeration enumeration) {
    extractionCalls.enumResourceNames =
        enumeration == Enumeration::System ? EnumResourceNamesW : WindowsLikeEnumResourceNames;
}
