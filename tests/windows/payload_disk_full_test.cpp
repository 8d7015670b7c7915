// An extraction onto a full disk: the working directory lies on a tmpfs with one free page
// that ctest mounts around this test (STUB_TINY_FS). The packed module's first file takes
// that page; the write of the second fails. Then, with a few pages freed, the 1 MiB write
// of the second runs out of space half-way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "stub/common/error_codes.h"
#include "stub/common/win32_util_win.h"
#include "stub/payload/extraction_win.h"
#include "stub/payload/working_directory_win.h"
#include "tests/windows/payload/test_util_win.h"

namespace {

// The host path as wine sees it through drive Z:.
std::wstring WinePath(const char* hostPath) {
    std::wstring path = L"Z:";
    for (const char* c = hostPath; *c != '\0'; ++c) {
        path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    }
    return path;
}

// Cuts `pages` pages off the file that fills the filesystem up.
bool FreePages(const std::wstring& fsRoot, LONGLONG pages) {
    ScopedHandle filler(CreateFileW((fsRoot + L"filler").c_str(), GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size;
    if (!filler.Valid() || !GetFileSizeEx(filler.Get(), &size)) {
        return false;
    }
    size.QuadPart -= pages * 4096;
    return SetFilePointerEx(filler.Get(), size, nullptr, FILE_BEGIN) && SetEndOfFile(filler.Get());
}

// Under the system's enumeration and under one that, as Windows does, sets 15106 when the
// failed record stops it: the reason is the full disk either way. A write that finds no
// room fails; one that runs out of room half-way wine reports as a short success, which
// the extraction takes for the failure Windows reports.
TEST(ExtractPayload, WriteFailingPartWayDeletesThatFileOnly) {
    const char* tinyFs = std::getenv("STUB_TINY_FS");
    ASSERT_NE(tinyFs, nullptr) << "run through ctest, which mounts the tiny filesystem";
    const std::wstring tempPath = WinePath(tinyFs) + L"\\";
    SavedExtractionCalls saved;
    for (const bool halfWay : {false, true}) {
        if (halfWay) {
            ASSERT_TRUE(FreePages(tempPath, 16));
        }
        for (const Enumeration enumeration : {Enumeration::System, Enumeration::WindowsLike}) {
            SCOPED_TRACE(std::string(EnumerationName(enumeration)) +
                         (halfWay ? ", room for part of the write" : ", no room left"));
            UseEnumeration(enumeration);
            char16_t workDir[261] = {};
            ASSERT_EQ(CreateWorkingDirectoryAt(AsUtf16(tempPath.c_str()), 0xD15C, workDir), 0u);
            const std::wstring before = CurrentDirectory();

            const int32_t result =
                ExtractPayload(AsUtf16(TestModulePath(L"payload_packed.dll").c_str()), workDir);

            EXPECT_EQ(static_cast<uint32_t>(result), HresultFromWin32(ERROR_DISK_FULL));
            EXPECT_EQ(CurrentDirectory(), before);
            // big.bin, whose write failed, is gone; first.txt, written before, stays.
            EXPECT_EQ(DirectoryContent(AsWide(workDir)),
                      (std::map<std::string, std::string>{
                          {"first.txt", "written before the disk filled up\n"}}));
            EXPECT_TRUE(RemoveWorkingDirectory(workDir));
        }
    }
}

} // namespace
