/*
 * Turns a time stamp, program name, process ID and message into one line of log text. PutStamp
 * lays out the time in a small local array, and FormatText then joins the parts in the caller's
 * buffer.
 */
#include "sample/log_line.h"

#include "stub/common/formatter.h"

namespace {

// Writes `value` as exactly `width` decimal digits, zero-padded, and returns the end.
char16_t* PutDigits(char16_t* at, unsigned value, int width) {
    // Works from the right, since the remainder gives the lowest digit first. 7 in two digits
    // becomes "07"; digits beyond the width are dropped, so 123 would become "23".
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    }
    return at + width;
}

// "YYYY-MM-DD hh:mm:ss" into `text`, which holds 20 units.
void PutStamp(char16_t* text, const LogStamp& stamp) {
    // Each call returns the place after its digits, where the separator goes. The 19 characters
    // and the NUL fill the 20 units exactly.
    char16_t* at = PutDigits(text, stamp.year, 4);
    *at++ = u'-';
    at = PutDigits(at, stamp.month, 2);
    *at++ = u'-';
    at = PutDigits(at, stamp.day, 2);
    *at++ = u' ';
    at = PutDigits(at, stamp.hour, 2);
    *at++ = u':';
    at = PutDigits(at, stamp.minute, 2);
    *at++ = u':';
    at = PutDigits(at, stamp.second, 2);
    *at = u'\0';
}

} // namespace

uint32_t ComposeLogLine(char16_t* buffer, uint32_t capacity, const LogStamp& stamp,
                        const char16_t* program, uint32_t processId, const char16_t* message) {
    char16_t stampText[20];
    PutStamp(stampText, stamp);
    // The order here must match the numbers %1 to %4 in the format.
    const FormatArg args[] = {WideArg(stampText), WideArg(program), NumberArg(processId),
                              WideArg(message)};
    return FormatText(buffer, capacity, u"%1!s! %2!s![%3!d!]: %4!s!\r\n", args);
}
