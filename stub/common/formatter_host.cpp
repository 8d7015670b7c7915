/*
 * Forwards to the portable formatter, so its result passes through unchanged.
 */
#include "stub/common/formatter.h"

uint32_t FormatText(char16_t* buffer, uint32_t capacity, const char16_t* format,
                    const FormatArg* args) {
    return FormatInserts(buffer, capacity, format, args);
}
