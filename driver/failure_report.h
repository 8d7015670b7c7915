#pragma once
// The failure report: a message box with the error code in hexadecimal. Its decisions
// are made over four replaceable operations so that each outcome can be tested.
#include <cstdint>

#include "common/formatter.h"

class ReportPlatform {
  public:
    virtual ~ReportPlatform() = default;
    // LoadStringW: the length copied, 0 on failure. An empty or missing string in a block
    // that exists leaves no last-error value.
    virtual int LoadText(uint32_t id, char16_t* buffer, int capacity) = 0;
    // The thread's last-error value, read right after a failed load; 0 when it left none.
    virtual uint32_t LastError() = 0;
    virtual uint32_t Format(char16_t* buffer, uint32_t capacity, const char16_t* format,
                            const FormatArg* args) = 0;
    // MessageBoxW with no owner and MB_OK; its result does not matter.
    virtual void ShowBox(const char16_t* text, const char16_t* caption) = 0;
};

constexpr int kReportStringCapacity = 256;
constexpr uint32_t kReportMessageCapacity = 1024;

// Returns the exit code: errorCode, or the loader's last-error value when string 7330 or
// 7331 is missing, 1287 when it left none (then no box is shown). A message that cannot be
// composed shows no box.
uint32_t ShowFailureReport(ReportPlatform& platform, uint32_t errorCode);
