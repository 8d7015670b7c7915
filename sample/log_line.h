#pragma once
// One line of the sample product's log. Pure logic: no Windows calls.
#include <cstdint>

struct LogStamp {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
};

// "2024-05-01 09:03:07 OstrelUpdater.exe[1234]: message" and CR LF, into `buffer`
// (`capacity` units, NUL included). Returns the length without the NUL, 0 when it does
// not fit.
uint32_t ComposeLogLine(char16_t* buffer, uint32_t capacity, const LogStamp& stamp,
                        const char16_t* program, uint32_t processId, const char16_t* message);
