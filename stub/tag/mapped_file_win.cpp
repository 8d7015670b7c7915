#include "stub/tag/mapped_file_win.h"

#include "stub/common/win32_util_win.h"

MappedFileCalls mappedFileCalls = {
    CreateFileW, CreateFileMappingW, MapViewOfFile, GetFileSizeEx, UnmapViewOfFile, CloseHandle,
};

MappedFile::~MappedFile() {
    Close();
}

bool MappedFile::Open(const char16_t* path) {
    Close();
    if (MapWholeFile(path)) {
        return true;
    }
    const uint32_t reason = LastFailure();
    Close();
    SetLastError(reason);
    return false;
}

void MappedFile::Close() {
    if (view != nullptr) {
        mappedFileCalls.unmapViewOfFile(view);
        view = nullptr;
        viewSize = 0;
    }
    if (mapping != nullptr) {
        mappedFileCalls.closeHandle(mapping);
        mapping = nullptr;
    }
    if (file != INVALID_HANDLE_VALUE) {
        mappedFileCalls.closeHandle(file);
        file = INVALID_HANDLE_VALUE;
    }
}

// Leaves whatever it acquired before a failure for Close to release. Each call starts
// with no last-error value, so a failure that sets none is not taken for an earlier one.
bool MappedFile::MapWholeFile(const char16_t* path) {
    ClearLastError();
    file = mappedFileCalls.createFile(AsWide(path), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    ClearLastError();
    mapping = mappedFileCalls.createFileMapping(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        return false;
    }
    ClearLastError();
    view =
        static_cast<const uint8_t*>(mappedFileCalls.mapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    if (view == nullptr) {
        return false;
    }
    // The view covers the whole file, so its size fits the address space.
    LARGE_INTEGER fileSize;
    ClearLastError();
    if (!mappedFileCalls.getFileSizeEx(file, &fileSize)) {
        return false;
    }
    viewSize = static_cast<size_t>(fileSize.QuadPart);
    return true;
}
