#pragma once
// The command lines the stub gives the setup and updater programs.
#include <cstdint>

#include "driver/run_mode.h"

// One buffer of this many UTF-16 units, NUL included, holds each line in turn.
constexpr uint32_t kLineCapacity = 0x10000;

// The code the call line carries after the user cancelled the setup start.
constexpr uint32_t kCancelledStartCode = 0x8042001C;

// Each writes into `line` (kLineCapacity units) and returns 0, or 13 (ERROR_INVALID_DATA)
// when the formatter fails or the line would reach 65535 units. `tag` may be null.
// Silent mode ignores the tag and appends the tail.
uint32_t ComposeInstallLine(char16_t* line, const RunMode& mode, const char* tag);
uint32_t ComposeTrampolineLine(char16_t* line, const char16_t* workDir, const char* tag);
// Checked like the others, so a line cut short is never handed to the updater program.
uint32_t ComposeCallLine(char16_t* line, const char* tag);
