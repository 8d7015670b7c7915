/*
 * Loads two strings, formats the error code into one and shows the box, stopping at the first step
 * that fails. Only a failed load replaces the caller's code.
 */
#include "stub/driver/failure_report.h"

#include "res/resource_ids.h"
#include "stub/common/error_codes.h"

uint32_t ShowFailureReport(ReportPlatform& platform, uint32_t errorCode) {
    char16_t caption[kReportStringCapacity] = {};
    if (platform.LoadText(IDS_REPORT_CAPTION, caption, kReportStringCapacity) == 0) {
        return FailureCode(platform.LastError());
    }
    char16_t format[kReportStringCapacity] = {};
    if (platform.LoadText(IDS_REPORT_MESSAGE, format, kReportStringCapacity) == 0) {
        return FailureCode(platform.LastError());
    }
    char16_t message[kReportMessageCapacity] = {};
    const FormatArg args[] = {NumberArg(errorCode)};
    if (platform.Format(message, kReportMessageCapacity, format, args) == 0) {
        // The original code is kept here; the formatter's own failure is dropped.
        return errorCode;
    }
    platform.ShowBox(message, caption);
    return errorCode;
}
