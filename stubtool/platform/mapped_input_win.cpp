// The Windows side of MappedInput: a read-only view of a file mapping of the whole file. A
// 32-bit stubtool.exe cannot map a file larger than its free address space (about 2 GB at
// most); it then refuses the file, naming the cause, and the 64-bit one reads it.
#include <windows.h>

#include <cstdint>

#include "stubtool/platform/input_file.h"
#include "stubtool/platform/mapped_input.h"

namespace stubtool {

namespace {

std::string MappingFailure(uint64_t size, DWORD error) {
    std::string reason = "its " + std::to_string(size) +
                         " bytes cannot be mapped into memory (Windows error " +
                         std::to_string(error) + ")";
    if (sizeof(void*) == 4) {
        reason += "; a 32-bit stubtool.exe maps at most about 2 GB, the 64-bit one reads it";
    }
    return reason;
}

pe::Status MapHandle(HANDLE file, ImageView& view) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        return pe::Status::Fail("its size cannot be read (Windows error " +
                                std::to_string(GetLastError()) + ")");
    }
    const auto bytes = static_cast<uint64_t>(size.QuadPart);
    if (bytes == 0) {
        return pe::Status::Ok(); // a file mapping of an empty file cannot be made
    }
    if (bytes > SIZE_MAX) {
        return pe::Status::Fail(MappingFailure(bytes, ERROR_NOT_ENOUGH_MEMORY));
    }
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const void* mapped =
        mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    const DWORD error = GetLastError();
    if (mapping != nullptr) {
        CloseHandle(mapping); // the view keeps the mapping alive
    }
    if (mapped == nullptr) {
        return pe::Status::Fail(MappingFailure(bytes, error));
    }
    view = ImageView{static_cast<const uint8_t*>(mapped), static_cast<size_t>(bytes)};
    return pe::Status::Ok();
}

} // namespace

MappedInput::~MappedInput() {
    if (view_.data != nullptr) {
        UnmapViewOfFile(view_.data);
    }
}

// Opened as every input is, so that only a regular file is mapped; the view outlives the
// file's handle. Windows refuses to cut a file short while a view of it exists
// (ERROR_USER_MAPPED_FILE), so a mapped file cannot shrink under the reader here.
pe::Status MappedInput::Open(const std::filesystem::path& path) {
    InputFile file;
    pe::Status opened = file.Open(path);
    if (!opened) {
        return opened;
    }
    return MapHandle(reinterpret_cast<HANDLE>(file.Handle()), view_);
}

} // namespace stubtool
