/*
 * Composes the command lines for the setup and updater programs from fixed text, the run mode, the
 * working directory and an optional tag. Every line goes through FormatLine, which turns a
 * formatter failure and an overlong result into the same error. Whether a line also fits a process
 * start is asked separately, because that depends on the length of the program's path.
 */
#include "stub/driver/argument_lines.h"

#include "stub/common/error_codes.h"
#include "stub/common/formatter.h"

namespace {

uint32_t TextLength(const char16_t* text) {
    uint32_t length = 0;
    while (text[length] != u'\0') {
        ++length;
    }
    return length;
}

// A result of 0, or one that leaves no room below the capacity minus one, is no line.
uint32_t FormatLine(char16_t* line, const char16_t* format, const FormatArg* args) {
    const uint32_t length = FormatText(line, kLineCapacity, format, args);
    // With a capacity of 65536 units, 65534 is the longest line accepted.
    if (length == 0 || length >= kLineCapacity - 1) {
        return kErrorInvalidData;
    }
    return kErrorSuccess;
}

} // namespace

uint32_t ComposeInstallLine(char16_t* line, const RunMode& mode, const char* tag) {
    if (mode.silent) {
        const FormatArg args[] = {WideArg(mode.tail)};
        return FormatLine(line, u"-install -silent  %1!s!", args);
    }
    if (tag != nullptr) {
        const FormatArg args[] = {NarrowArg(tag)};
        return FormatLine(line, u"-install -extra \"%1!hs!\"", args);
    }
    return FormatLine(line, u"-install ", nullptr);
}

uint32_t ComposeTrampolineLine(char16_t* line, const char16_t* workDir, const char* tag) {
    if (tag != nullptr) {
        const FormatArg args[] = {WideArg(workDir), NarrowArg(tag)};
        return FormatLine(line, u"-trampoline -t \"%1!s!\" -extra \"%2!hs!\"", args);
    }
    const FormatArg args[] = {WideArg(workDir)};
    return FormatLine(line, u"-trampoline -t \"%1!s!\"", args);
}

uint32_t ComposeCallLine(char16_t* line, const char* tag) {
    if (tag != nullptr) {
        // Formatted as a signed decimal, 0x8042001C becomes -2143158244.
        const FormatArg args[] = {NumberArg(kCancelledStartCode), NarrowArg(tag)};
        return FormatLine(line, u"-call -extra \"error=%1!d!&%2!hs!\"", args);
    }
    const FormatArg args[] = {NumberArg(kCancelledStartCode)};
    return FormatLine(line, u"-call -extra error=%1!d!", args);
}

bool FitsProcessCommandLine(const char16_t* programPath, const char16_t* line) {
    // For a path of 20 units the total is the line plus 24, so 32743 units is the longest line
    // that fits.
    return ProcessCommandLineLength(TextLength(programPath), TextLength(line)) <=
           kProcessCommandLineLimit;
}
