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

bool IsForbiddenNameByte(unsigned char c) {
    return c < 0x20 || c == '\\' || c == '/' || c == ':';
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

bool IsPlainFileName(const char* name, size_t length) {
    if (length == 0 || length > kMaxRecordNameLength || IsDotName(name, length)) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (IsForbiddenNameByte(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}
