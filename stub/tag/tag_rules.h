#pragma once
// How long an installer tag may be: the longest whose every command line of the stub still
// reaches its program whole. The stub's lines fix it; stubtool and the download server
// refuse a longer tag by it. (What a tag may hold is the parser's: tag_parser.h.)
#include <cstdint>

#include "stub/common/path_limits.h"
#include "stub/driver/argument_lines.h"
#include "stub/driver/installation.h"

namespace tag_limits {

constexpr uint32_t NameLength(const char16_t* name) {
    uint32_t length = 0;
    while (name[length] != u'\0') {
        ++length;
    }
    return length;
}

constexpr uint32_t Longest(uint32_t first, uint32_t second) {
    return first > second ? first : second;
}

// The longest working directory a program is started from: both program paths must fit.
constexpr uint32_t kLongestWorkDir =
    kMaxPathLength - 1 - Longest(NameLength(kSetupProgramName), NameLength(kUpdaterProgramName));
constexpr uint32_t kLongestSetupPath = kLongestWorkDir + 1 + NameLength(kSetupProgramName);
constexpr uint32_t kLongestUpdaterPath = kLongestWorkDir + 1 + NameLength(kUpdaterProgramName);

// The longest whole command line that a tagged line gives its program, the tag aside:
// the trampoline line, which carries the working directory as well.
constexpr uint32_t kLongestTagFreePart = Longest(
    Longest(ProcessCommandLineLength(kLongestSetupPath, kTaggedInstallLineFixed),
            ProcessCommandLineLength(kLongestUpdaterPath, kTaggedCallLineFixed)),
    ProcessCommandLineLength(kLongestUpdaterPath, kTaggedTrampolineLineFixed + kLongestWorkDir));

} // namespace tag_limits

// The longest tag whose every line reaches its program whole, wherever the stub runs:
// 32767 - (1 + 254 + 1 + 1 + 27 + 236 + 1) = 32246 bytes (a byte widens to at most one
// character).
constexpr uint32_t kLongestDeliverableTag =
    kProcessCommandLineLimit - tag_limits::kLongestTagFreePart;

// ShellExecuteEx of older Windows (XP, Vista) held a command line to about 2,048
// characters; above this tag length some line could pass that: 2048 - 521 = 1527 bytes.
constexpr uint32_t kOlderShellCommandLineLimit = 2048;
constexpr uint32_t kLongestTagForOlderShells =
    kOlderShellCommandLineLimit - tag_limits::kLongestTagFreePart;
