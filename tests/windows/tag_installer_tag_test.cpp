// ReadInstallerTag under wine64: this test program is itself signed and tagged after it is
// linked, as a release engineer would sign and tag the stub, and reads its own tag.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "stub/common/win32_util_win.h"
#include "stub/tag/installer_tag_win.h"
#include "tests/support/tag_test_image.h"
#include "tests/windows/tag_temp_files_win.h"

namespace {

using namespace tagtest;

// Reads installer tags back from signed images: the running test program itself, copies of it, and
// small images built in memory and written to temporary files. ReadTag wraps each call that may
// return text, so the result is freed when the test ends. The tests that use the program's own
// bytes depend on it having been signed and tagged with OWN_INSTALLER_TAG before it runs. Failure
// cases expect a null result, whatever the cause.
std::wstring OwnPath() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// If the file can't be opened, the size stays 0 and the result is an empty vector. The final
// resize drops bytes that were not read, so a short read doesn't leave trailing zeros.
std::vector<uint8_t> OwnFileBytes() {
    ScopedHandle file(CreateFileW(OwnPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    GetFileSizeEx(file.Get(), &size);
    std::vector<uint8_t> bytes(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    bytes.resize(read);
    return bytes;
}

// The caller owns the returned array and must free it with delete[], which this pointer type does.
// A null result stays null and can be compared directly.
std::unique_ptr<char[]> ReadTag(const std::wstring& path) {
    return std::unique_ptr<char[]>(ReadInstallerTag(AsUtf16(path.c_str())));
}

TEST(ReadInstallerTag, ReadsTheTagOfThisSignedProgram) {
    const std::wstring path = OwnPath();
    const auto first = ReadTag(path);
    ASSERT_NE(first, nullptr) << "was this program signed and tagged after linking?";
    EXPECT_STREQ(first.get(), OWN_INSTALLER_TAG);
    // Nothing is kept between calls.
    const auto second = ReadTag(path);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second.get(), first.get());
}

TEST(ReadInstallerTag, LeavesTheFileClosed) {
    TempFiles files;
    // A copy is checked because Windows keeps the running program's own file mapped for as long as
    // it runs.
    const std::wstring copy = files.Write(L"copy.exe", OwnFileBytes());
    const auto text = ReadTag(copy);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), OWN_INSTALLER_TAG);
    EXPECT_FALSE(IsHeld(copy));
}

TEST(ReadInstallerTag, UsesTheCertificateFieldOfItsOwnLayout) {
    // Both layouts' fields point at tagged entries; this 64-bit build must take e_lfanew + 168.
    std::vector<uint8_t> image = PeHeaders(CertificateField::Pe32, kEntryOffset);
    const size_t plusEntry = 0x400;
    // The headers were built with only the PE32 field set to kEntryOffset; this fills the PE32+
    // field with a second offset, 0x400.
    PutLe(image, DirectoryOf(CertificateField::Pe32Plus), plusEntry, 4);
    PutSignature(image, kEntryOffset, 0);
    // Each tag starts 16 bytes into its entry and is given with its text length, 4 here and 5 for
    // "pe32+". The differing texts reveal which field was followed.
    PutTag(image, kEntryOffset + 16, "Otag", 4, "pe32");
    PutSignature(image, plusEntry, 0);
    PutTag(image, plusEntry + 16, "Otag", 5, "pe32+");
    TempFiles files;
    const auto text = ReadTag(files.Write(L"both.exe", image));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "pe32+");
}

TEST(ReadInstallerTag, NoTag) {
    TempFiles files;
    const std::wstring unsignedImage =
        files.Write(L"unsigned.exe", PeHeaders(CertificateField::Pe32Plus, 0));
    const std::wstring empty = files.Write(L"empty.exe", "");
    const std::wstring written = files.Write(L"written.exe", OwnFileBytes());
    // Stays open until the test ends. It shares reading and writing, so a refusal comes from the
    // reader not sharing the file with a writer.
    ScopedHandle writer(CreateFileW(written.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(writer.Valid());
    // Shows that the same bytes do give a tag when nobody is writing, so the null result for the
    // copy is caused by the open writer.
    ASSERT_NE(ReadTag(OwnPath()), nullptr);

    // Kept apart from the table because its rows hold std::wstring, which can't represent a null
    // path.
    EXPECT_EQ(ReadInstallerTag(nullptr), nullptr);
    const struct {
        const char* name;
        std::wstring path;
    } cases[] = {
        {"unsigned image", unsignedImage},
        {"zero-length file", empty},
        {"missing file", files.PathOf(L"missing.exe")},
        {"tagged file open for writing elsewhere", written},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadTag(c.path), nullptr);
    }
}

} // namespace
