// The Windows side of OutputFile: the new file is created with CREATE_NEW beside the final
// target and MoveFileExW replaces the target with it. A console control handler removes
// every new file still open when Ctrl+C, Ctrl+Break or a closed console ends the run.
// FILE_FLAG_DELETE_ON_CLOSE would also cover a killed process, but the deletion it asks for
// cannot be taken back at the commit on the Windows versions stubtool runs on, so the file
// could never be kept.
#include <windows.h>

#include <atomic>
#include <string>

#include "stubtool/platform/file_io_platform.h"
#include "stubtool/platform/output_file.h"

namespace stubtool {

namespace fs = std::filesystem;

namespace {

// More new files than stubtool ever holds open at once.
constexpr int kLiveSlots = 16;
// New names tried before giving up: another file bearing each one is all but impossible.
constexpr int kCreateTries = 100;
// WriteFile takes at most a DWORD of bytes at once; a round step below that.
constexpr size_t kLargestWrite = 1u << 30;

std::atomic<const wchar_t*> g_liveFiles[kLiveSlots];

// Runs on a thread of its own. The new files were opened with FILE_SHARE_DELETE, so the
// deletion takes effect when the process, which the next handler ends, closes them.
BOOL WINAPI RemoveLiveFiles(DWORD) {
    for (auto& slot : g_liveFiles) {
        const wchar_t* path = slot.load();
        if (path != nullptr) {
            DeleteFileW(path);
        }
    }
    return FALSE;
}

void InstallHandlerOnce() {
    static bool installed = false;
    if (!installed) {
        installed = SetConsoleCtrlHandler(RemoveLiveFiles, TRUE) != 0;
    }
}

int TakeSlot(const wchar_t* path) {
    for (int i = 0; i < kLiveSlots; ++i) {
        const wchar_t* empty = nullptr;
        if (g_liveFiles[i].compare_exchange_strong(empty, path)) {
            return i;
        }
    }
    return -1;
}

bool IsLink(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

pe::Status SystemFailure(DWORD error) {
    return pe::Status::Fail(SystemMessage(error));
}

// The path a link ends in, from the open file it leads to.
pe::Status FinalPathOf(HANDLE file, fs::path& path) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
        if (length == 0) {
            return SystemFailure(GetLastError());
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            path = buffer;
            return pe::Status::Ok();
        }
        buffer.resize(length);
    }
}

// Opens what `target` names, through any link, only to ask what it is: a device name such
// as NUL or CON opens the device.
pe::Status ResolveTarget(const fs::path& target, fs::path& finalPath, TargetKind& kind) {
    const HANDLE file =
        CreateFileW(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD openError = GetLastError();
        if (openError != ERROR_FILE_NOT_FOUND) {
            return SystemFailure(openError);
        }
        if (IsLink(target)) {
            return pe::Status::Fail("it is a link whose target is missing");
        }
        finalPath = target;
        kind = TargetKind::Missing;
        return pe::Status::Ok();
    }
    kind = KindOfHandle(file);
    finalPath = target;
    pe::Status resolved = IsLink(target) ? FinalPathOf(file, finalPath) : pe::Status::Ok();
    CloseHandle(file);
    return resolved;
}

uint64_t NewToken() {
    static uint64_t count = 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const uint64_t seed = (uint64_t{GetCurrentProcessId()} << 40) ^
                          static_cast<uint64_t>(now.QuadPart) ^ (++count << 20);
    return seed * 0x9E3779B97F4A7C15u;
}

HANDLE Handle(intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

pe::Status WriteAll(HANDLE file, const uint8_t* bytes, size_t size) {
    while (size != 0) {
        const DWORD step = static_cast<DWORD>(size < kLargestWrite ? size : kLargestWrite);
        DWORD written = 0;
        if (!WriteFile(file, bytes, step, &written, nullptr) || written == 0) {
            return SystemFailure(GetLastError());
        }
        bytes += written;
        size -= written;
    }
    return pe::Status::Ok();
}

pe::Status MoveTo(HANDLE file, uint64_t offset) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) {
        return SystemFailure(GetLastError());
    }
    return pe::Status::Ok();
}

pe::Status CurrentPosition(HANDLE file, uint64_t& offset) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER position;
    if (!SetFilePointerEx(file, zero, &position, FILE_CURRENT)) {
        return SystemFailure(GetLastError());
    }
    offset = static_cast<uint64_t>(position.QuadPart);
    return pe::Status::Ok();
}

} // namespace

OutputFile::~OutputFile() {
    Discard();
}

pe::Status OutputFile::Open(const fs::path& target, const fs::path&) {
    TargetKind kind = TargetKind::Missing;
    pe::Status resolved = ResolveTarget(target, target_, kind);
    if (!resolved) {
        return resolved;
    }
    const std::string refusal = DescribeRefusedTarget(kind);
    if (!refusal.empty()) {
        return pe::Status::Fail(refusal);
    }
    InstallHandlerOnce();
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD createError = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < kCreateTries && createError == ERROR_FILE_EXISTS; ++attempt) {
        temporary_ = target_.parent_path() / TemporaryFileName(NewToken());
        file = CreateFileW(temporary_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        createError = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    if (file == INVALID_HANDLE_VALUE) {
        return SystemFailure(createError);
    }
    handle_ = reinterpret_cast<intptr_t>(file);
    slot_ = TakeSlot(temporary_.c_str());
    if (slot_ < 0) {
        CloseHandle(file);
        handle_ = -1;
        DeleteFileW(temporary_.c_str());
        return pe::Status::Fail("more output files are open at once than stubtool keeps track of");
    }
    return pe::Status::Ok();
}

pe::Status OutputFile::Write(const void* bytes, size_t size) {
    return WriteAll(Handle(handle_), static_cast<const uint8_t*>(bytes), size);
}

pe::Status OutputFile::WriteAt(uint64_t offset, const void* bytes, size_t size) {
    const HANDLE file = Handle(handle_);
    uint64_t end = 0;
    pe::Status written = CurrentPosition(file, end);
    if (!written) {
        return written;
    }
    written = MoveTo(file, offset);
    if (!written) {
        return written;
    }
    written = WriteAll(file, static_cast<const uint8_t*>(bytes), size);
    if (!written) {
        return written;
    }
    return MoveTo(file, end);
}

pe::Status OutputFile::Commit() {
    const HANDLE file = Handle(handle_);
    handle_ = -1;
    const bool flushed = FlushFileBuffers(file) != 0;
    const DWORD flushError = GetLastError();
    if (!CloseHandle(file) || !flushed) {
        return SystemFailure(flushed ? GetLastError() : flushError);
    }
    if (!MoveFileExW(temporary_.c_str(), target_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return SystemFailure(GetLastError());
    }
    g_liveFiles[slot_].store(nullptr);
    slot_ = -1;
    return pe::Status::Ok();
}

void OutputFile::Discard() {
    if (handle_ != -1) {
        CloseHandle(Handle(handle_));
        handle_ = -1;
    }
    if (slot_ < 0) {
        return;
    }
    DeleteFileW(temporary_.c_str());
    g_liveFiles[slot_].store(nullptr);
    slot_ = -1;
}

} // namespace stubtool
