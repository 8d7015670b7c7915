// The benchmark's baseline: the least work that puts the payload's files into a fresh
// directory and runs the setup program from there. It maps its own file, writes each file
// of its overlay with one WriteFile straight from the view into a new directory in the
// temporary folder, starts the setup program there with the silent line and waits for it.
// The exit code is the setup program's, or the last-error value of the step that failed.
// Benchmark tool.
#include <windows.h>

#include <cwchar>

#include "bench/baseline_overlay.h"
#include "stub/common/win32_util_win.h"
#include "stub/driver/installation.h"

namespace {

constexpr wchar_t kSetupArguments[] = L"-install -silent ";

// Unmaps the view on every way out.
class ScopedView {
  public:
    explicit ScopedView(const void* view) : view_(view) {}
    ~ScopedView() {
        if (view_ != nullptr) {
            UnmapViewOfFile(view_);
        }
    }
    ScopedView(const ScopedView&) = delete;
    ScopedView& operator=(const ScopedView&) = delete;
    const uint8_t* Bytes() const { return static_cast<const uint8_t*>(view_); }

  private:
    const void* view_;
};

// `directory` and `name` joined by a backslash; false when it does not fit.
bool JoinPath(const wchar_t* directory, const wchar_t* name, wchar_t* path) {
    return std::swprintf(path, kPathCapacity, L"%ls\\%ls", directory, name) > 0;
}

// A new directory "bl<tick count>" in the temporary folder; the next count if taken.
DWORD CreateFreshDirectory(wchar_t* directory) {
    wchar_t temp[kPathCapacity] = {};
    if (GetTempPathW(kPathCapacity, temp) == 0) {
        return GetLastError();
    }
    for (DWORD tick = GetTickCount();; ++tick) {
        if (std::swprintf(directory, kPathCapacity, L"%lsbl%lx", temp,
                          static_cast<unsigned long>(tick)) < 0) {
            return ERROR_BAD_PATHNAME;
        }
        if (CreateDirectoryW(directory, nullptr)) {
            return ERROR_SUCCESS;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return GetLastError();
        }
    }
}

DWORD WriteOneFile(const wchar_t* directory, const bench::OverlayFile& file) {
    wchar_t name[bench::kMaxOverlayNameLength + 1] = {};
    for (size_t i = 0; i < file.nameLength; ++i) {
        name[i] = static_cast<unsigned char>(file.name[i]);
    }
    wchar_t path[kPathCapacity] = {};
    if (!JoinPath(directory, name, path) || file.size > MAXDWORD) {
        return ERROR_BAD_PATHNAME;
    }
    ScopedHandle output(
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output.Valid()) {
        return GetLastError();
    }
    DWORD written = 0;
    if (!WriteFile(output.Get(), file.data, static_cast<DWORD>(file.size), &written, nullptr)) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

DWORD WriteOverlayFiles(const uint8_t* image, uint64_t size, const wchar_t* directory) {
    bench::OverlayReader overlay;
    if (!overlay.Open(image, size)) {
        return ERROR_BAD_FORMAT;
    }
    bench::OverlayFile file;
    uint32_t written = 0;
    for (; overlay.Next(&file); ++written) {
        if (const DWORD error = WriteOneFile(directory, file); error != ERROR_SUCCESS) {
            return error;
        }
    }
    return written == overlay.FileCount() ? ERROR_SUCCESS : ERROR_BAD_FORMAT;
}

// Maps this program's own file and writes the overlay's files into `directory`.
DWORD ExtractOwnOverlay(const wchar_t* directory) {
    wchar_t self[kPathCapacity] = {};
    if (GetModuleFileNameW(nullptr, self, kPathCapacity) == 0) {
        return GetLastError();
    }
    ScopedHandle file(CreateFileW(self, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size = {};
    if (!file.Valid() || !GetFileSizeEx(file.Get(), &size)) {
        return GetLastError();
    }
    ScopedHandle mapping(CreateFileMappingW(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping.Valid()) {
        return GetLastError();
    }
    ScopedView view(MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0));
    if (view.Bytes() == nullptr) {
        return GetLastError();
    }
    return WriteOverlayFiles(view.Bytes(), static_cast<uint64_t>(size.QuadPart), directory);
}

DWORD RunSetupProgram(const wchar_t* directory) {
    wchar_t program[kPathCapacity] = {};
    if (!JoinPath(directory, AsWide(kSetupProgramName), program)) {
        return ERROR_BAD_PATHNAME;
    }
    wchar_t commandLine[2 * kPathCapacity] = {};
    std::swprintf(commandLine, 2 * kPathCapacity, L"\"%ls\" %ls", program, kSetupArguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program, commandLine, nullptr, nullptr, FALSE, 0, nullptr, directory,
                        &startup, &process)) {
        return GetLastError();
    }
    CloseHandle(process.hThread);
    ScopedHandle child(process.hProcess);
    DWORD exitCode = 0;
    if (WaitForSingleObject(child.Get(), INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(child.Get(), &exitCode)) {
        return GetLastError();
    }
    return exitCode;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t directory[kPathCapacity] = {};
    if (const DWORD error = CreateFreshDirectory(directory); error != ERROR_SUCCESS) {
        return static_cast<int>(error);
    }
    if (const DWORD error = ExtractOwnOverlay(directory); error != ERROR_SUCCESS) {
        return static_cast<int>(error);
    }
    return static_cast<int>(RunSetupProgram(directory));
}
