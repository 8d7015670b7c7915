// ExtractPayload over resource-only test modules: which files the working directory
// holds afterwards, the result, and the current directory, restored on every path. Each
// case runs under the system's enumeration and under one that, as Windows does, replaces
// the last-error value when a record stops it; and single calls fail as a real system
// does not on demand, without a last-error value among them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stub/common/error_codes.h"
#include "stub/common/win32_util_win.h"
#include "stub/payload/extraction_win.h"
#include "tests/windows/payload/test_util_win.h"

namespace {

using Content = std::map<std::string, std::string>;

struct ExtractionCase {
    const char* name;
    const wchar_t* module;
    std::vector<std::string> directoriesBefore; // made in the working directory first
    bool workDirExists;
    uint32_t result;
    Content after;
};

const ExtractionCase kCases[] = {
    {"records among other resources",
     L"payload_mixed.dll",
     {},
     true,
     0,
     {{"first.txt", "one"}, {"empty.txt", ""}, {"same.txt", "newer"}}},
    {"a record's name taken by a directory",
     L"payload_mixed.dll",
     {"empty.txt"},
     true,
     HresultFromWin32(ERROR_ACCESS_DENIED),
     {{"first.txt", "one"}, {"empty.txt", "<dir>"}}},
    {"damaged record",
     L"payload_damaged.dll",
     {},
     true,
     HresultFromWin32(ERROR_INVALID_DATA),
     {{"before.txt", "abc"}}},
    {"name with a directory part",
     L"payload_traversal.dll",
     {},
     true,
     HresultFromWin32(ERROR_INVALID_NAME),
     {{"before.txt", "abc"}}},
    {"name of a device",
     L"payload_reserved.dll",
     {},
     true,
     HresultFromWin32(ERROR_INVALID_NAME),
     {{"before.txt", "abc"}}},
    {"name with a character Windows refuses",
     L"payload_refused_character.dll",
     {},
     true,
     HresultFromWin32(ERROR_INVALID_NAME),
     {{"before.txt", "abc"}}},
    {"name with a trailing dot",
     L"payload_trailing_dot.dll",
     {},
     true,
     HresultFromWin32(ERROR_INVALID_NAME),
     {{"before.txt", "abc"}}},
    {"no record at all", L"payload_no_records.dll", {}, true, 0, {}},
    {"no RT_RCDATA resource", L"payload_no_rcdata.dll", {}, true, 0x80070715, {}},
    {"module missing",
     L"payload_missing.dll",
     {},
     true,
     HresultFromWin32(ERROR_FILE_NOT_FOUND),
     {}},
    {"working directory missing",
     L"payload_mixed.dll",
     {},
     false,
     HresultFromWin32(ERROR_FILE_NOT_FOUND),
     {}},
    {"the packer's output",
     L"payload_packed.dll",
     {},
     true,
     0,
     {{"first.txt", "written before the disk filled up\n"}, {"big.bin", BigPattern()}}},
};

void ExpectExtraction(const ExtractionCase& c) {
    ScratchFolder scratch(L"extract");
    const std::wstring workDir = scratch.path() + L"stb1234";
    if (c.workDirExists) {
        ASSERT_TRUE(CreateDirectoryW(workDir.c_str(), nullptr));
    }
    for (const auto& dir : c.directoriesBefore) {
        std::filesystem::create_directory(std::filesystem::path(workDir) / dir);
    }
    const std::wstring before = CurrentDirectory();

    const int32_t result =
        ExtractPayload(AsUtf16(TestModulePath(c.module).c_str()), AsUtf16(workDir.c_str()));

    EXPECT_EQ(static_cast<uint32_t>(result), c.result);
    EXPECT_EQ(CurrentDirectory(), before);
    if (c.workDirExists) {
        EXPECT_EQ(DirectoryContent(workDir), c.after);
    }
    // Nothing lands beside the working directory, whatever a record's name says.
    EXPECT_EQ(DirectoryContent(scratch.path()).size(), c.workDirExists ? 1u : 0u);
}

TEST(ExtractPayload, Table) {
    SavedExtractionCalls saved;
    for (const Enumeration enumeration : {Enumeration::System, Enumeration::WindowsLike}) {
        UseEnumeration(enumeration);
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + ", " + EnumerationName(enumeration));
            ExpectExtraction(c);
        }
    }
}

// Calls that fail without a last-error value, as Windows does not promise one for every
// failure, a write that fails with a reason, and one that falls short as wine reports a
// disk that fills up part-way.
HMODULE WINAPI LoadFailsSilently(LPCWSTR, HANDLE, DWORD) {
    return nullptr;
}
DWORD WINAPI GetDirectoryFailsSilently(DWORD, LPWSTR) {
    return 0;
}
BOOL WINAPI SetDirectoryFailsSilently(LPCWSTR) {
    return FALSE;
}
BOOL WINAPI EnumerationFailsSilently(HMODULE, LPCWSTR, ENUMRESNAMEPROCW, LONG_PTR) {
    return FALSE;
}
HANDLE WINAPI CreateFailsSilently(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                  HANDLE) {
    return INVALID_HANDLE_VALUE;
}
BOOL WINAPI WriteFailsSilently(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    return FALSE;
}
BOOL WINAPI WriteFailsOnAFullDisk(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}
HRSRC WINAPI FindFailsSilently(HMODULE, LPCWSTR, LPCWSTR) {
    return nullptr;
}
HRSRC WINAPI FindRunsOutOfMemory(HMODULE, LPCWSTR, LPCWSTR) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
DWORD WINAPI SizeFailsSilently(HMODULE, HRSRC) {
    return 0;
}
HGLOBAL WINAPI LoadResourceFailsSilently(HMODULE, HRSRC) {
    return nullptr;
}
LPVOID WINAPI LockFails(HGLOBAL) {
    return nullptr;
}
BOOL WINAPI WriteFallsShort(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                            LPOVERLAPPED overlapped) {
    return WriteFile(file, data, size / 2, written, overlapped);
}

TEST(ExtractPayload, FailuresAsWindowsMayGiveThem) {
    using Calls = ExtractionCalls;
    const struct {
        const char* name;
        void (*inject)(Calls&);
        uint32_t result;
        Content after;
    } cases[] = {
        {"module cannot be loaded, no last error",
         [](Calls& c) { c.loadLibraryEx = LoadFailsSilently; },
         HresultFromWin32(kErrorUnidentified),
         {}},
        {"current directory cannot be read, no last error",
         [](Calls& c) { c.getCurrentDirectory = GetDirectoryFailsSilently; },
         HresultFromWin32(kErrorUnidentified),
         {}},
        {"working directory cannot be entered, no last error",
         [](Calls& c) { c.setCurrentDirectory = SetDirectoryFailsSilently; },
         HresultFromWin32(kErrorUnidentified),
         {}},
        {"enumeration fails by itself, no last error",
         [](Calls& c) { c.enumResourceNames = EnumerationFailsSilently; },
         HresultFromWin32(kErrorUnidentified),
         {}},
        {"file cannot be created, no last error",
         [](Calls& c) { c.createFile = CreateFailsSilently; },
         HresultFromWin32(kErrorUnidentified),
         {}},
        {"write fails, no last error: its file goes",
         [](Calls& c) { c.writeFile = WriteFailsSilently; },
         HresultFromWin32(kErrorUnidentified),
         {}},
        {"write fails on a full disk: its file goes",
         [](Calls& c) { c.writeFile = WriteFailsOnAFullDisk; },
         HresultFromWin32(ERROR_DISK_FULL),
         {}},
        {"write falls short: a full disk, its file goes",
         [](Calls& c) { c.writeFile = WriteFallsShort; },
         HresultFromWin32(ERROR_DISK_FULL),
         {}},
        // A listed resource that cannot be reached stops the extraction: skipped, its file
        // would be missing from a run that goes on as if it were complete.
        {"listed resource not found, no last error",
         [](Calls& c) { c.findResource = FindFailsSilently; },
         HresultFromWin32(kErrorUnidentified),
         {}},
        {"listed resource not found for want of memory",
         [](Calls& c) { c.findResource = FindRunsOutOfMemory; },
         HresultFromWin32(ERROR_NOT_ENOUGH_MEMORY),
         {}},
        {"resource size unreadable, no last error",
         [](Calls& c) { c.sizeofResource = SizeFailsSilently; },
         HresultFromWin32(kErrorUnidentified),
         {}},
        {"resource cannot be loaded, no last error",
         [](Calls& c) { c.loadResource = LoadResourceFailsSilently; },
         HresultFromWin32(kErrorUnidentified),
         {}},
        {"resource cannot be locked, which never sets a last error",
         [](Calls& c) { c.lockResource = LockFails; },
         HresultFromWin32(kErrorUnidentified),
         {}},
    };
    SavedExtractionCalls saved;
    const ExtractionCalls system = extractionCalls;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        extractionCalls = system;
        UseEnumeration(Enumeration::WindowsLike);
        c.inject(extractionCalls);
        ScratchFolder scratch(L"inject");
        const std::wstring workDir = scratch.path() + L"stb1234";
        ASSERT_TRUE(CreateDirectoryW(workDir.c_str(), nullptr));
        const std::wstring before = CurrentDirectory();
        // An earlier call's reason, which must not be taken for the failure's.
        SetLastError(ERROR_GEN_FAILURE);

        const int32_t result = ExtractPayload(AsUtf16(TestModulePath(L"payload_mixed.dll").c_str()),
                                              AsUtf16(workDir.c_str()));

        EXPECT_EQ(static_cast<uint32_t>(result), c.result);
        EXPECT_EQ(CurrentDirectory(), before);
        EXPECT_EQ(DirectoryContent(workDir), c.after);
    }
}

// Every name the extraction hands to CreateFileA.
std::vector<std::string>* openedNames = nullptr;

HANDLE WINAPI RecordingCreateFile(LPCSTR name, DWORD access, DWORD share,
                                  LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                  HANDLE model) {
    openedNames->push_back(name);
    return CreateFileA(name, access, share, security, disposition, flags, model);
}

// An unsafe name stops the extraction before anything is opened under it, even where the
// system would refuse it by itself (as Windows and wine refuse "what?.txt"), so no file
// comes after the records before it.
TEST(ExtractPayload, UnsafeNamesAreNeverOpened) {
    SavedExtractionCalls saved;
    extractionCalls.createFile = RecordingCreateFile;
    for (const wchar_t* module : {L"payload_traversal.dll", L"payload_reserved.dll",
                                  L"payload_refused_character.dll", L"payload_trailing_dot.dll"}) {
        SCOPED_TRACE(std::filesystem::path(module).string());
        std::vector<std::string> names;
        openedNames = &names;
        ScratchFolder scratch(L"unsafe");
        const std::wstring workDir = scratch.path() + L"stb1234";
        ASSERT_TRUE(CreateDirectoryW(workDir.c_str(), nullptr));
        const int32_t result =
            ExtractPayload(AsUtf16(TestModulePath(module).c_str()), AsUtf16(workDir.c_str()));
        openedNames = nullptr;
        EXPECT_EQ(static_cast<uint32_t>(result), HresultFromWin32(ERROR_INVALID_NAME));
        EXPECT_EQ(names, std::vector<std::string>{"before.txt"});
    }
}

// The current directory around the extraction, whatever its length. A process started
// from a deep folder (where long paths are enabled) has a current directory of MAX_PATH
// characters or more; Windows sets it back where long paths are enabled for the process
// and refuses otherwise. The doubles play such a folder and such a refusal, and a parent
// whose access was taken away meanwhile.
struct DirectoryScript {
    bool deep = false; // the current directory is DeepFolder()
    bool restoreRefused = false;
    bool parentRefused = false;
    std::wstring workDir;
    std::vector<std::wstring> sets; // every SetCurrentDirectoryW, in order
};
DirectoryScript* directoryScript = nullptr;

std::wstring SystemDirectory() {
    wchar_t path[MAX_PATH] = {};
    GetSystemDirectoryW(path, MAX_PATH);
    return path;
}

std::wstring DeepFolder() {
    std::wstring path = L"C:\\deep";
    while (path.size() < 300) {
        path += L"\\folder";
    }
    return path;
}

DWORD WINAPI ScriptedGetCurrentDirectory(DWORD size, LPWSTR buffer) {
    if (!directoryScript->deep) {
        return GetCurrentDirectoryW(size, buffer);
    }
    const std::wstring path = DeepFolder();
    if (size <= path.size()) {
        return static_cast<DWORD>(path.size() + 1);
    }
    path.copy(buffer, path.size());
    buffer[path.size()] = L'\0';
    return static_cast<DWORD>(path.size());
}

BOOL WINAPI ScriptedSetCurrentDirectory(LPCWSTR path) {
    DirectoryScript& script = *directoryScript;
    script.sets.push_back(path);
    if (path == std::wstring(L"..") && script.parentRefused) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (path == script.workDir || path == std::wstring(L"..") || path == SystemDirectory()) {
        return SetCurrentDirectoryW(path);
    }
    if (script.restoreRefused) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    // The deep folder exists only in this script: setting it back is taken for done.
    return path == DeepFolder() ? TRUE : SetCurrentDirectoryW(path);
}

TEST(ExtractPayload, CurrentDirectoryOfAnyLengthNeverStaysTheWorkingDirectory) {
    const std::wstring before = CurrentDirectory();
    const struct {
        const char* name;
        bool deep;
        bool restoreRefused;
        bool parentRefused;
    } cases[] = {
        {"saved directory set back", false, false, false},
        {"saved directory that cannot be set back", false, true, false},
        {"deep folder set back", true, false, false},
        {"deep folder that cannot be set back", true, true, false},
        {"neither the saved directory nor the parent", false, true, true},
    };
    SavedExtractionCalls saved;
    extractionCalls.getCurrentDirectory = ScriptedGetCurrentDirectory;
    extractionCalls.setCurrentDirectory = ScriptedSetCurrentDirectory;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch(L"current");
        DirectoryScript script;
        script.deep = c.deep;
        script.restoreRefused = c.restoreRefused;
        script.parentRefused = c.parentRefused;
        script.workDir = scratch.path() + L"stb1234";
        directoryScript = &script;
        ASSERT_TRUE(CreateDirectoryW(script.workDir.c_str(), nullptr));

        const int32_t result = ExtractPayload(AsUtf16(TestModulePath(L"payload_mixed.dll").c_str()),
                                              AsUtf16(script.workDir.c_str()));
        const std::wstring after = CurrentDirectory();
        SetCurrentDirectoryW(before.c_str());
        directoryScript = nullptr;

        // The installation goes on, whatever the directory's length.
        EXPECT_EQ(result, 0);
        EXPECT_EQ(DirectoryContent(script.workDir).size(), 3u);
        std::vector<std::wstring> sets = {script.workDir, c.deep ? DeepFolder() : before};
        if (c.restoreRefused) {
            sets.push_back(L"..");
        }
        if (c.parentRefused) {
            sets.push_back(SystemDirectory());
        }
        EXPECT_EQ(script.sets, sets);
        // Never the working directory, which Windows could then not remove.
        if (c.parentRefused) {
            EXPECT_EQ(after, SystemDirectory());
        } else if (c.restoreRefused) {
            EXPECT_EQ(after + L"\\", scratch.path());
        } else if (!c.deep) {
            EXPECT_EQ(after, before);
        }
    }
}

} // namespace
