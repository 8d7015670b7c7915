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

// A name that stays inside the directory it is created in: 1 to 259 bytes, none below
// 0x20, no '\\', '/' or ':', and neither "." nor "..".
bool IsPlainFileName(const char* name, size_t length);
