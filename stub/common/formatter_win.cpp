/*
 * Hands each composition to FormatMessageW through a replaceable table entry and returns its
 * result unchanged.
 */
#include "stub/common/formatter_win.h"

#include "stub/common/formatter.h"
#include "stub/common/win32_util_win.h"

static_assert(sizeof(FormatArg) == sizeof(DWORD_PTR), "argument array elements are pointer-sized");

FormatterCalls formatterCalls = {FormatMessageW};

// The argument array flag makes FormatMessageW read the last parameter as an array, hence the cast
// to va_list; const is only cast away to fit the signature.
uint32_t FormatText(char16_t* buffer, uint32_t capacity, const char16_t* format,
                    const FormatArg* args) {
    // Maximum width 0 in the flags: no line breaks are added.
    return formatterCalls.formatMessage(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                        format, 0, 0, AsWide(buffer), capacity,
                                        reinterpret_cast<va_list*>(const_cast<FormatArg*>(args)));
}
