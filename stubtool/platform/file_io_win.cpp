// The Windows side of file_io: paths are UTF-16, messages the system's own.
#include <windows.h>

#include <cstdio>
#include <string>

#include "stubtool/platform/file_io.h"
#include "stubtool/platform/file_io_platform.h"
#include "stubtool/platform/file_kind.h"

namespace stubtool {

// Falls back to the number when the system has no text for the code, so a failure never comes with
// an empty reason.
std::string SystemMessage(unsigned long error) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence
    // the cast; LocalFree releases it. IGNORE_INSERTS leaves marks such as %1 alone, as no
    // arguments are given.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // A UTF-16 unit takes at most 3 bytes in UTF-8, so 4 for each is room enough.
    std::string message(4 * length, '\0');
    message.resize(static_cast<size_t>(
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), message.data(),
                            static_cast<int>(message.size()), nullptr, nullptr)));
    LocalFree(text);
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) {
        message.pop_back();
    }
    return message.empty() ? "Windows error " + std::to_string(error) : message;
}

pe::Status LastWriteFileTime(const std::filesystem::path& path, uint64_t& fileTime) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return pe::Status::Fail(SystemMessage(GetLastError()));
    }
    // The high half is widened before the shift, which would not fit in 32 bits: high 1 and low 2
    // give 4294967298.
    fileTime =
        (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
    return pe::Status::Ok();
}

TargetKind KindOfHandle(void* file) {
    switch (GetFileType(file)) {
    case FILE_TYPE_CHAR:
        return TargetKind::Device;
    case FILE_TYPE_PIPE:
        return TargetKind::Fifo;
    // Directories count as disk files too, so the attributes below tell them apart.
    case FILE_TYPE_DISK:
        break;
    default:
        return TargetKind::Other;
    }
    BY_HANDLE_FILE_INFORMATION information;
    // A handle that cannot be queried becomes Other and is refused.
    if (!GetFileInformationByHandle(file, &information)) {
        return TargetKind::Other;
    }
    return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? TargetKind::Directory
                                                                          : TargetKind::Regular;
}

} // namespace stubtool
