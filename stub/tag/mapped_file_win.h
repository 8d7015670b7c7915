#pragma once
// A whole file mapped read-only, for the tag reader.
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "stub/tag/tag_parser.h"

// The Windows calls MappedFile makes. Tests replace entries to make a call fail that
// cannot be made to fail for real; everything else uses the system's functions. A failure
// that leaves no last-error value is reported as 1287. Where wine and Windows differ:
struct MappedFileCalls {
    decltype(&CreateFileW) createFile;               // not known to differ
    decltype(&CreateFileMappingW) createFileMapping; // not known to differ
    decltype(&MapViewOfFile) mapViewOfFile;          // not known to differ
    decltype(&GetFileSizeEx) getFileSizeEx;          // not known to differ
    decltype(&UnmapViewOfFile) unmapViewOfFile;      // not known to differ; result not read
    decltype(&CloseHandle) closeHandle;              // not known to differ; result not read
};
extern MappedFileCalls mappedFileCalls;

// Owns the file handle, the mapping and the view: all of them while open, none while
// closed. Releases them in reverse order.
class MappedFile {
  public:
    MappedFile() = default;
    virtual ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Closes first, then opens `path` for reading while others may only read it, and maps
    // all of it. On failure the object is closed and the last-error value is the reason
    // (1287 when the failed call left none).
    bool Open(const char16_t* path);
    // Releases whatever is held; does nothing on a closed object.
    void Close();
    // The mapped bytes; an empty view while closed.
    ImageView Bytes() const { return ImageView{view, viewSize}; }

    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
    const uint8_t* view = nullptr;
    size_t viewSize = 0;

  private:
    bool MapWholeFile(const char16_t* path);
};
