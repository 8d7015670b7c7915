#pragma once
// The working directory's name, the list form in which it is deleted, and the names a
// record may give a file inside it. Portable: the Windows operations are in _win.
#include <cstddef>
#include <cstdint>

#include "stub/common/path_limits.h"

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
    Length,  // empty, or longer than 259 bytes
    DotName, // "." or ".."
    // A byte below 0x20, '\\', '/', or one of ':', '<', '>', '"', '|', '?', '*', which
    // Windows refuses in a file name.
    ForbiddenByte,
    // Windows drops trailing dots and spaces: "readme.txt." would open "readme.txt".
    TrailingDotOrSpace,
    // Windows opens a device, whatever the extension and letter case: CON, PRN, AUX, NUL,
    // COM and LPT with a digit or one character that is not ASCII (the superscripts one to
    // three in the running code page), CONIN$, CONOUT$ (spaces before the extension do
    // not count).
    DeviceName,
    // The build's rule only: a byte above 0x7F in a payload not made for one code page.
    AboveAscii,
};

// The stub's rule: the first fault of `name` (8-bit, `length` bytes, no NUL needed), in
// the order above; never AboveAscii, since the stub reads bytes.
NameFault FindNameFault(const char* name, size_t length);

// What the name's bytes are meant to be read as. Windows reads them in the ANSI code page
// of the system the stub runs on, which the build cannot know: only ASCII reads the same
// everywhere, unless the payload is made for the systems of one code page.
enum class NameBytes { Ascii, ForOneCodePage };

// The build's rule, which the packer and `stubtool inspect --check` apply: the stub's,
// and ASCII only unless the payload is made for one code page.
NameFault FindBuildNameFault(const char* name, size_t length, NameBytes bytes);
