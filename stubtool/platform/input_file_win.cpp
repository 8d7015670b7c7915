// The Windows side of InputFile. The path is opened only to ask what it is (a device name
// such as CON or NUL opens the device, a pipe's name connects to it without waiting), and
// read at offsets with ReadFile.
#include <windows.h>

#include "stubtool/platform/file_io_platform.h"
#include "stubtool/platform/file_kind.h"
#include "stubtool/platform/input_file.h"

namespace stubtool {

namespace {

HANDLE AsHandle(intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

} // namespace

InputFile::~InputFile() {
    Close();
}

void InputFile::Close() {
    if (handle_ != -1) {
        CloseHandle(AsHandle(handle_));
        handle_ = -1;
    }
}

pe::Status InputFile::Open(const std::filesystem::path& path) {
    Close();
    // Backup semantics, so that a directory opens and is named for what it is.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return pe::Status::Fail(SystemMessage(GetLastError()));
    }
    handle_ = reinterpret_cast<intptr_t>(file);
    std::string reason = DescribeRefusedTarget(KindOfHandle(file));
    LARGE_INTEGER size{};
    if (reason.empty() && !GetFileSizeEx(file, &size)) {
        reason = SystemMessage(GetLastError());
    }
    if (!reason.empty()) {
        Close();
        return pe::Status::Fail(reason);
    }
    size_ = static_cast<uint64_t>(size.QuadPart);
    return pe::Status::Ok();
}

int64_t InputFile::ReadSome(uint64_t offset, uint8_t* out, size_t size) const {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD wanted = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(AsHandle(handle_), out, wanted, &got, &at)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) {
            return 0;
        }
        error_ = SystemMessage(error);
        return -1;
    }
    return got;
}

} // namespace stubtool
