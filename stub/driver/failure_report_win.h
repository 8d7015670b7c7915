#pragma once
#include <windows.h>

#include <cstdint>

// The failure report over the real string table, FormatMessageW and MessageBoxW.
uint32_t FailureReport(HINSTANCE instance, uint32_t errorCode);

// The system calls of the report (FormatMessageW is the formatter's). Tests swap entries to
// record the box instead of showing it, and to make the calls fail. Where wine and Windows
// differ, or may, the report relies on what ReportPlatform says of each.
struct ReportCalls {
    decltype(&LoadStringW) loadString;
    decltype(&MessageBoxW) messageBox;
};

extern ReportCalls reportCalls;
