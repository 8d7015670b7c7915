#pragma once
// The failure report: a message box with the error code in hexadecimal. Its decisions
// are made over four replaceable operations so that each outcome can be tested.
#include <cstdint>

#include "stub/common/formatter.h"

// Where wine and Windows differ, or may, the report relies on what each entry says.
class ReportPlatform {
  public:
    virtual ~ReportPlatform() = default;
    // LoadStringW: the length copied, 0 on failure. Windows loads an empty string of a block
    // that exists as 0 characters without a last-error value; whether wine does is not known.
    virtual int LoadText(uint32_t id, char16_t* buffer, int capacity) = 0;
    // The thread's last-error value, read right after a failed load; 0 when it left none,
    // which the report gives as 1287.
    virtual uint32_t LastError() = 0;
    // FormatMessageW; not known to differ for the one "%1!x!" insert of the message.
    virtual uint32_t Format(char16_t* buffer, uint32_t capacity, const char16_t* format,
                            const FormatArg* args) = 0;
    // MessageBoxW with no owner and MB_OK; its result does not matter. Not known to differ.
    virtual void ShowBox(const char16_t* text, const char16_t* caption) = 0;
};

constexpr int kReportStringCapacity = 256;
constexpr uint32_t kReportMessageCapacity = 1024;

// Returns the exit code: errorCode, or the loader's last-error value when string 7330 or
// 7331 is missing, 1287 when it left none (then no box is shown). A message that cannot be
// composed shows no box.
uint32_t ShowFailureReport(ReportPlatform& platform, uint32_t errorCode);
