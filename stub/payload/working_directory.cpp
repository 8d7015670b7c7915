#include "stub/payload/working_directory.h"

#include "stub/common/ascii_case.h"
#include "stub/common/error_codes.h"
#include "stub/common/formatter.h"
#include "stub/payload/payload_record.h"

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

// Control characters, the path separators and the characters Windows refuses in a file
// name; every ANSI code page keeps the bytes below 0x80 as ASCII.
bool IsForbiddenNameByte(unsigned char c) {
    return c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '<' || c == '>' || c == '"' ||
           c == '|' || c == '?' || c == '*';
}

bool HasForbiddenByte(const char* name, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (IsForbiddenNameByte(static_cast<unsigned char>(name[i]))) {
            return true;
        }
    }
    return false;
}

bool IsAboveAscii(unsigned char c) {
    return c > 0x7F;
}

// The number of a numbered port: an ASCII digit, or one character that is not ASCII.
// Windows also takes the superscripts one to three for a port's digit, and which bytes
// they are depends on the ANSI code page the stub runs under (0xB9 in code page 1252,
// 0xA9 0xF6 in 949), which the build cannot know: so one or two bytes above 0x7F, one
// character in every code page, count as a port's number too.
bool IsPortNumber(const char* text, size_t length) {
    const auto byte = [text](size_t i) { return static_cast<unsigned char>(text[i]); };
    if (length == 1) {
        return (byte(0) >= '0' && byte(0) <= '9') || IsAboveAscii(byte(0));
    }
    return length == 2 && IsAboveAscii(byte(0)) && IsAboveAscii(byte(1));
}

bool IsDeviceStem(const char* stem, size_t length) {
    static const char* const kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char* device : kDevices) {
        if (EqualsNoCase(stem, length, device)) {
            return true;
        }
    }
    return length > 3 && (EqualsNoCase(stem, 3, "com") || EqualsNoCase(stem, 3, "lpt")) &&
           IsPortNumber(stem + 3, length - 3);
}

// The part before the first dot, without the spaces that end it, names the device.
bool IsDeviceName(const char* name, size_t length) {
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
    if (length > kMaxPathLength || path[length - 1] == u'\\') {
        return false;
    }
    for (uint32_t i = 0; i < kComposedPathCapacity; ++i) {
        list[i] = i < length ? path[i] : u'\0';
    }
    return true;
}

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

NameFault FindBuildNameFault(const char* name, size_t length, NameBytes bytes) {
    const NameFault fault = FindNameFault(name, length);
    if (fault != NameFault::None || bytes == NameBytes::ForOneCodePage) {
        return fault;
    }
    for (size_t i = 0; i < length; ++i) {
        if (IsAboveAscii(static_cast<unsigned char>(name[i]))) {
            return NameFault::AboveAscii;
        }
    }
    return NameFault::None;
}
