#pragma once
// The run mode, decided once from the argument text before anything else happens.
#include <cstdint>

struct RunMode {
    bool silent = false;
    // Silent mode: the argument text from its fourth character on (empty, or a space and
    // anything). A view into the process's argument text, which lives as long as the process.
    const char16_t* tail = u"";
};

// The argument text of a whole command line: the program name ends at the first blank
// (U+0001..U+0020) outside double quotes; the blanks after it are skipped too.
// A null command line counts as empty.
const char16_t* SkipProgramName(const char16_t* commandLine);

// Compares at most `count` units, stopping at the NUL of `first` or the first difference;
// with `fold`, both sides are lower-cased first. Returns the last difference (0: equal).
int CompareCharsNoCase(const char16_t* first, const char16_t* second, unsigned count, bool fold);

// Empty or absent text: interactive. "-au" in any case followed by NUL or a space: silent,
// with the tail from the fourth character on. Anything else: 87, and `mode` is untouched.
uint32_t ParseRunMode(const char16_t* argumentText, RunMode& mode);
