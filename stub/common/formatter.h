#pragma once
// The insert formatter behind every text the stub composes. The Windows build hands
// the work to FormatMessageW; the portable one follows the same rules so the logic
// that uses it can be built and checked anywhere.
#include <cstdint>

// One element of the argument array: pointer-sized, as FormatMessageW reads it.
using FormatArg = uintptr_t;

inline FormatArg WideArg(const char16_t* text) {
    return reinterpret_cast<FormatArg>(text);
}
inline FormatArg NarrowArg(const char* text) {
    return reinterpret_cast<FormatArg>(text);
}
inline FormatArg NumberArg(uint32_t value) {
    return static_cast<FormatArg>(value);
}

// Formats `format` into `buffer` (capacity in UTF-16 units, NUL included).
// Understands exactly the inserts "%n!s!", "%n!hs!", "%n!d!" and "%n!x!", where n counts
// from 1 into `args`; inserted text is never scanned again. Returns the length written
// without the NUL, or 0 when text and NUL do not fit or the format holds anything else
// after a percent sign.
uint32_t FormatInserts(char16_t* buffer, uint32_t capacity, const char16_t* format,
                       const FormatArg* args);

// The formatter the product uses: FormatMessageW (FORMAT_MESSAGE_FROM_STRING |
// FORMAT_MESSAGE_ARGUMENT_ARRAY) on Windows, FormatInserts elsewhere. Same contract.
uint32_t FormatText(char16_t* buffer, uint32_t capacity, const char16_t* format,
                    const FormatArg* args);
