// ExtractPayload over resource-only test modules: which files the working directory
// holds afterwards, the result, and the current directory, restored on every path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error_codes.h"
#include "common/win32_util_win.h"
#include "payload/extraction_win.h"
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

TEST(ExtractPayload, Table) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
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
}

} // namespace
