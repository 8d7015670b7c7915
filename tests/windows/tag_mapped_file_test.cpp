// MappedFile over real files under wine64, and with single Windows calls made to fail
// through its replaceable call table.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "stub/common/error_codes.h"
#include "stub/common/win32_util_win.h"
#include "stub/tag/mapped_file_win.h"
#include "tests/windows/tag_temp_files_win.h"

namespace {

// Checks that a MappedFile opens, replaces and releases its file handle, mapping and view without
// leaking any of them. The first tests use real files and ask IsHeld whether a file is still open.
// The later ones swap the global mappedFileCalls table for recording functions, which log handles
// and views in one shared record and can make a chosen step fail. After Close or a failed Open,
// the object must be back in the state tested here, with its last-error value still giving the
// real reason.
void ExpectClosed(const MappedFile& mapped) {
    EXPECT_EQ(mapped.file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(mapped.mapping, nullptr);
    EXPECT_EQ(mapped.view, nullptr);
    EXPECT_EQ(mapped.viewSize, 0u);
}

// A MappedFile local to a test body is destroyed before files_, so its file is already released
// when the temporary files object goes away.
class MappedFileTest : public ::testing::Test {
  protected:
    TempFiles files_;
};

TEST_F(MappedFileTest, OpenMapsTheWholeFileReadOnly) {
    // 5003 bytes is more than one 4096-byte page and not a multiple of it. The "end" therefore
    // lies on the second page, and a size rounded up to whole pages would fail the check.
    const std::string content = std::string(5000, 'x') + "end";
    const std::wstring path = files_.Write(L"whole.bin", content);
    MappedFile mapped;
    ASSERT_TRUE(mapped.Open(AsUtf16(path.c_str())));
    EXPECT_NE(mapped.file, INVALID_HANDLE_VALUE);
    EXPECT_NE(mapped.mapping, nullptr);
    ASSERT_NE(mapped.view, nullptr);
    ASSERT_EQ(mapped.viewSize, content.size());
    EXPECT_EQ(std::memcmp(mapped.view, content.data(), content.size()), 0);
    EXPECT_EQ(mapped.Bytes().data, mapped.view);
    EXPECT_TRUE(IsHeld(path));
}

TEST_F(MappedFileTest, OpeningAgainReleasesTheEarlierFile) {
    const std::wstring first = files_.Write(L"first.bin", "first");
    const std::wstring second = files_.Write(L"second.bin", "second!");
    MappedFile mapped;
    ASSERT_TRUE(mapped.Open(AsUtf16(first.c_str())));
    // There is no Close in between: Open itself must let go of the first file.
    ASSERT_TRUE(mapped.Open(AsUtf16(second.c_str())));
    EXPECT_FALSE(IsHeld(first));
    EXPECT_TRUE(IsHeld(second));
    // "second!" has 7 bytes and "first" has 5, so a size left over from the first file would be
    // noticed.
    ASSERT_EQ(mapped.viewSize, 7u);
    EXPECT_EQ(std::memcmp(mapped.view, "second!", 7), 0);

    // A failed open releases what was held before it, too.
    EXPECT_FALSE(mapped.Open(AsUtf16(files_.PathOf(L"missing.bin").c_str())));
    EXPECT_FALSE(IsHeld(second));
    ExpectClosed(mapped);
}

TEST_F(MappedFileTest, CloseTwiceAndDestructionRelease) {
    const std::wstring path = files_.Write(L"close.bin", "data");
    MappedFile mapped;
    ASSERT_TRUE(mapped.Open(AsUtf16(path.c_str())));
    mapped.Close();
    ExpectClosed(mapped);
    EXPECT_FALSE(IsHeld(path));
    // Closing an already closed object must change nothing, since the destructor may also run
    // after an explicit Close.
    mapped.Close();
    ExpectClosed(mapped);
    {
        // No Close is called here, so only the destructor can release the file.
        MappedFile scoped;
        ASSERT_TRUE(scoped.Open(AsUtf16(path.c_str())));
        EXPECT_TRUE(IsHeld(path));
    }
    EXPECT_FALSE(IsHeld(path));
}

TEST_F(MappedFileTest, FilesThatCannotBeMappedLeaveItClosed) {
    const std::wstring empty = files_.Write(L"empty.bin", "");
    const std::wstring written = files_.Write(L"written.bin", "data");
    // The writer is open before MappedFile tries. It permits others to read and write, so the
    // sharing violation arises because MappedFile does not accept a concurrent writer.
    ScopedHandle writer(CreateFileW(written.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(writer.Valid());
    const struct {
        const char* name;
        std::wstring path;
        DWORD error; // 0: any
    } cases[] = {
        {"missing file", files_.PathOf(L"missing.bin"), ERROR_FILE_NOT_FOUND},
        {"zero-length file", empty, 0},
        {"file open for writing elsewhere", written, ERROR_SHARING_VIOLATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MappedFile mapped;
        // Cleared so that a nonzero value afterwards must come from Open, even in the row that
        // accepts any error.
        SetLastError(0);
        EXPECT_FALSE(mapped.Open(AsUtf16(c.path.c_str())));
        const DWORD error = GetLastError();
        EXPECT_NE(error, 0u);
        if (c.error != 0) {
            EXPECT_EQ(error, c.error);
        }
        ExpectClosed(mapped);
    }
    // A zero-length file can be opened but Windows refuses to map it, so a file handle existed and
    // had to be closed on the way out.
    EXPECT_FALSE(IsHeld(empty));
}

// Records every handle and view MappedFile acquires and releases, and fails one call.
enum class Step { None, CreateFile, CreateFileMapping, MapViewOfFile, GetFileSizeEx };

struct CallRecord {
    Step failAt = Step::None;
    DWORD failure = 0; // the last-error value the failing call leaves; 0: it sets none
    std::vector<const void*> acquired; // in order: file, mapping, view
    std::vector<const void*> released; // in order of release
};
// Global because the replacements are plain functions with the Windows signatures and have no
// parameter to carry test state. Each test starts from a fresh record.
CallRecord record;

constexpr DWORD kInjectedError = ERROR_NOT_ENOUGH_MEMORY;

// With a failure of 0 the last-error value is left untouched, which imitates a call that fails
// without giving a reason.
bool FailsHere(Step step) {
    if (record.failAt != step) {
        return false;
    }
    if (record.failure != 0) {
        SetLastError(record.failure);
    }
    return true;
}

// On an injected failure this returns the value the real call uses for failure, and records
// nothing since nothing was acquired. CreateFileW signals failure with INVALID_HANDLE_VALUE,
// whereas the mapping and view calls use null.
HANDLE WINAPI RecordCreateFile(LPCWSTR name, DWORD access, DWORD share,
                               LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                               HANDLE templateFile) {
    if (FailsHere(Step::CreateFile)) {
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = CreateFileW(name, access, share, security, disposition, flags, templateFile);
    record.acquired.push_back(file);
    return file;
}

HANDLE WINAPI RecordCreateFileMapping(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                                      DWORD sizeHigh, DWORD sizeLow, LPCWSTR name) {
    if (FailsHere(Step::CreateFileMapping)) {
        return nullptr;
    }
    HANDLE mapping = CreateFileMappingW(file, security, protect, sizeHigh, sizeLow, name);
    record.acquired.push_back(mapping);
    return mapping;
}

LPVOID WINAPI RecordMapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                                  SIZE_T size) {
    if (FailsHere(Step::MapViewOfFile)) {
        return nullptr;
    }
    LPVOID view = MapViewOfFile(mapping, access, offsetHigh, offsetLow, size);
    record.acquired.push_back(view);
    return view;
}

// Acquires nothing, so it adds nothing to the record; it only offers a point of failure while
// file, mapping and view are all held.
BOOL WINAPI RecordGetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    if (FailsHere(Step::GetFileSizeEx)) {
        return FALSE;
    }
    return GetFileSizeEx(file, size);
}

BOOL WINAPI RecordUnmapViewOfFile(LPCVOID view) {
    record.released.push_back(view);
    return UnmapViewOfFile(view);
}

BOOL WINAPI RecordCloseHandle(HANDLE handle) {
    record.released.push_back(handle);
    // A clean-up call that changes the last-error value must not hide the real reason.
    const BOOL closed = CloseHandle(handle);
    SetLastError(ERROR_INVALID_FUNCTION);
    return closed;
}

// The swap is done in the fixture because TearDown runs even after a fatal assertion, so the real
// calls come back for later tests.
class MappedFileCallsTest : public MappedFileTest {
  protected:
    void SetUp() override {
        saved_ = mappedFileCalls;
        record = CallRecord{};
        // Filled by position, so the entries must follow the order of the fields in
        // MappedFileCalls.
        mappedFileCalls = {RecordCreateFile,    RecordCreateFileMapping, RecordMapViewOfFile,
                           RecordGetFileSizeEx, RecordUnmapViewOfFile,   RecordCloseHandle};
    }
    void TearDown() override { mappedFileCalls = saved_; }

    MappedFileCalls saved_{};
};

// Takes its argument by value, so the record being compared is not itself reordered.
std::vector<const void*> Reversed(std::vector<const void*> items) {
    std::reverse(items.begin(), items.end());
    return items;
}

TEST_F(MappedFileCallsTest, CloseReleasesViewMappingAndFileInReverseOrder) {
    const std::wstring path = files_.Write(L"order.bin", "data");
    MappedFile mapped;
    ASSERT_TRUE(mapped.Open(AsUtf16(path.c_str())));
    ASSERT_EQ(record.acquired.size(), 3u);
    // All three must stay held until Close, including the file handle, even though a view would
    // remain valid without it.
    EXPECT_TRUE(record.released.empty());
    mapped.Close();
    // Acquired as file, mapping, view; released as view, mapping, file.
    EXPECT_EQ(record.released, Reversed(record.acquired));
}

TEST_F(MappedFileCallsTest, AFailedStepReleasesEverythingAndKeepsItsError) {
    const std::wstring path = files_.Write(L"fail.bin", "data");
    const struct {
        const char* name;
        Step failAt;
        // How many resources were already held when the step failed. A failing GetFileSizeEx comes
        // last, after all 3.
        size_t acquired;
    } cases[] = {
        {"CreateFileW", Step::CreateFile, 0},
        {"CreateFileMappingW", Step::CreateFileMapping, 1},
        {"MapViewOfFile", Step::MapViewOfFile, 2},
        {"GetFileSizeEx", Step::GetFileSizeEx, 3},
    };
    for (const auto& c : cases) {
        // A failure that sets no last-error value is reported as 1287, not as whatever an
        // earlier call left.
        for (const DWORD failure : {kInjectedError, DWORD{0}}) {
            SCOPED_TRACE(std::string(c.name) + ", failing with " + std::to_string(failure));
            // Reset for each of the eight runs, or handles from an earlier run would be counted
            // again.
            record = CallRecord{};
            record.failAt = c.failAt;
            record.failure = failure;
            MappedFile mapped;
            SetLastError(ERROR_GEN_FAILURE);
            EXPECT_FALSE(mapped.Open(AsUtf16(path.c_str())));
            // RecordCloseHandle overwrites the last-error value, so Open has to save its reason
            // before cleaning up and set it again afterwards. Neither ERROR_GEN_FAILURE from above
            // nor ERROR_INVALID_FUNCTION from the clean-up may come through.
            EXPECT_EQ(GetLastError(), failure != 0 ? failure : kErrorUnidentified);
            ExpectClosed(mapped);
            EXPECT_EQ(record.acquired.size(), c.acquired);
            // When CreateFileW fails both lists must be empty, which also proves that the invalid
            // handle is not passed to CloseHandle.
            EXPECT_EQ(record.released, Reversed(record.acquired));
            EXPECT_FALSE(IsHeld(path));
        }
    }
}

} // namespace
