#pragma once
// The working directory's name, the list form in which it is deleted, and the names a
// record may give a file inside it. Portable: the Windows operations are in _win.
#include <cstddef>
#include <cstdint>

#include "common/path_limits.h"

// "<tempPath>stb<tick count in lower-case hex>" into `workDir` (kComposedPathCapacity units).
// `tempPath` ends in a backslash, so nothing is put between it and "stb". Returns 0, or
// 161 (ERROR_BAD_PATHNAME) when the name does not fit or has 260 units or more.
uint32_t ComposeWorkingDirectoryName(const char16_t* tempPath, uint32_t tickCount,
                                     char16_t* workDir);

// Fills `list` (kComposedPathCapacity units) with `path` and two NULs, the form in which the
// shell takes a list of paths. Refuses a null or empty path, one of 260 units or more and
// one that ends in a backslash (it would name the parent's content, not the directory).
bool BuildDeleteList(const char16_t* path, char16_t* list);

// Why a name is no plain file name: one that creates exactly the file it names, inside the
// directory it is created in. The packer refuses such a name, and the stub stops with 123
// (ERROR_INVALID_NAME) before it opens anything under it.
enum class NameFault {
    None,
    Length,        // empty, or longer than 259 bytes
    DotName,       // "." or ".."
    ForbiddenByte, // a byte below 0x20, '\\', '/' or ':'
    // Windows drops trailing dots and spaces: "readme.txt." would open "readme.txt".
    TrailingDotOrSpace,
    // Windows opens a device, whatever the extension and letter case: CON, PRN, AUX, NUL,
    // COM0-COM9, LPT0-LPT9, CONIN$, CONOUT$ (spaces before the extension do not count).
    DeviceName,
};

// The first fault of `name` (8-bit, `length` bytes, no NUL needed), in the order above.
NameFault FindNameFault(const char* name, size_t length);
