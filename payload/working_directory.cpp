/*
 * Composes the working directory's name, prepares a path for deletion and judges record names
 * before they become file names. It works on text alone and touches no file system.
 */
#include "payload/working_directory.h"

#include "common/error_codes.h"
#include "common/formatter.h"
#include "payload/payload_record.h"

namespace {

size_t TextLength(const char16_t* text) {
    size_t length = 0;
    while (text[length] != u'\0') {
        ++length;
    }
    return length;
}

bool IsDotName(const char* name, size_t length) {
    return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

// Control characters include NUL, which would cut the name short. A colon could name a drive or an
// alternate stream.
bool IsForbiddenNameByte(unsigned char c) {
    return c < 0x20 || c == '\\' || c == '/' || c == ':';
}

bool HasForbiddenByte(const char* name, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (IsForbiddenNameByte(static_cast<unsigned char>(name[i]))) {
            return true;
        }
    }
    return false;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `text` is folded, so `lower` must already be in lower case. Both must end together: "co"
// and "cons" do not equal "con".
bool EqualsNoCase(const char* text, size_t length, const char* lower) {
    size_t i = 0;
    for (; i < length && lower[i] != '\0'; ++i) {
        if (LowerAscii(text[i]) != lower[i]) {
            return false;
        }
    }
    return i == length && lower[i] == '\0';
}

// The digits of the numbered ports; the superscripts one to three as code page 1252 has
// them, which Microsoft's naming rules list too.
bool IsPortDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || c == 0xB9 || c == 0xB2 || c == 0xB3;
}

bool IsDeviceStem(const char* stem, size_t length) {
    static const char* const kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char* device : kDevices) {
        if (EqualsNoCase(stem, length, device)) {
            return true;
        }
    }
    // Exactly one digit may follow, so "COM1" is a device and "com10" is not.
    return length == 4 && (EqualsNoCase(stem, 3, "com") || EqualsNoCase(stem, 3, "lpt")) &&
           IsPortDigit(static_cast<unsigned char>(stem[3]));
}

// The part before the first dot, without the spaces that end it, names the device.
bool IsDeviceName(const char* name, size_t length) {
    // "NUL .txt" leaves the stem "NUL" and is a device; "console.txt" leaves "console" and is not.
    size_t stem = 0;
    while (stem < length && name[stem] != '.') {
        ++stem;
    }
    while (stem > 0 && name[stem - 1] == ' ') {
        --stem;
    }
    return IsDeviceStem(name, stem);
}

} // namespace

uint32_t ComposeWorkingDirectoryName(const char16_t* tempPath, uint32_t tickCount,
                                     char16_t* workDir) {
    const FormatArg args[] = {WideArg(tempPath), WideArg(u"stb"), NumberArg(tickCount)};
    const uint32_t length = FormatText(workDir, kComposedPathCapacity, u"%1!s!%2!s!%3!x!", args);
    if (length == 0 || length > kMaxPathLength) {
        return kErrorBadPathname;
    }
    return kErrorSuccess;
}

bool BuildDeleteList(const char16_t* path, char16_t* list) {
    if (path == nullptr || path[0] == u'\0') {
        return false;
    }
    const size_t length = TextLength(path);
    // The empty path was refused above, so length - 1 is a valid index.
    if (length > kMaxPathLength || path[length - 1] == u'\\') {
        return false;
    }
    // Clears the list to its end, so no stale text can be read as a second path. `list` must hold
    // kComposedPathCapacity units.
    for (uint32_t i = 0; i < kComposedPathCapacity; ++i) {
        list[i] = i < length ? path[i] : u'\0';
    }
    return true;
}

// The first fault found is returned. Length comes first because the trailing check reads
// name[length - 1], and ".." is reported as a dot name, not as a trailing dot.
NameFault FindNameFault(const char* name, size_t length) {
    if (length == 0 || length > kMaxRecordNameLength) {
        return NameFault::Length;
    }
    if (IsDotName(name, length)) {
        return NameFault::DotName;
    }
    if (HasForbiddenByte(name, length)) {
        return NameFault::ForbiddenByte;
    }
    if (name[length - 1] == '.' || name[length - 1] == ' ') {
        return NameFault::TrailingDotOrSpace;
    }
    if (IsDeviceName(name, length)) {
        return NameFault::DeviceName;
    }
    return NameFault::None;
}
