#pragma once
// The command lines the stub gives the setup and updater programs.
#include <cstdint>

#include "stub/driver/run_mode.h"

// One buffer of this many UTF-16 units, NUL included, holds each line in turn.
constexpr uint32_t kLineCapacity = 0x10000;

// The code the call line carries after the user cancelled the setup start.
constexpr uint32_t kCancelledStartCode = 0x8042001C;

// What each tagged line holds besides the tag (the trampoline line: besides the tag and
// the working directory); the call line's code counts as its 11 characters.
constexpr uint32_t kTaggedInstallLineFixed = 18;
constexpr uint32_t kTaggedTrampolineLineFixed = 27;
constexpr uint32_t kTaggedCallLineFixed = 33;

// Windows gives a new process at most this many characters of command line, the quoted
// program path, a space, the line and the NUL included.
constexpr uint32_t kProcessCommandLineLimit = 32767;

// The length of a program's whole command line, its NUL included, as counted against
// kProcessCommandLineLimit.
constexpr uint32_t ProcessCommandLineLength(uint32_t pathLength, uint32_t lineLength) {
    return 1 + pathLength + 1 + 1 + lineLength + 1;
}

// Whether the program at `programPath` can be started with `line` whole. Beyond the limit
// Windows refuses the start and wine cuts the line; either way the line is not delivered.
bool FitsProcessCommandLine(const char16_t* programPath, const char16_t* line);

// Each writes into `line` (kLineCapacity units) and returns 0, or 13 (ERROR_INVALID_DATA)
// when the formatter fails or the line would reach 65535 units. `tag` may be null.
// Silent mode ignores the tag and appends the tail.
uint32_t ComposeInstallLine(char16_t* line, const RunMode& mode, const char* tag);
uint32_t ComposeTrampolineLine(char16_t* line, const char16_t* workDir, const char* tag);
// Checked like the others, so a line cut short is never handed to the updater program.
uint32_t ComposeCallLine(char16_t* line, const char* tag);
