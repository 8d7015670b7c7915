#pragma once
// The formatter's one system call, FormatMessageW. Tests swap it to make a composition fail.
// Not known to differ between wine and Windows for the inserts the stub uses; a failure is
// a result of 0, which every caller treats as a text that does not fit.
#include <windows.h>

struct FormatterCalls {
    decltype(&FormatMessageW) formatMessage;
};

extern FormatterCalls formatterCalls;
