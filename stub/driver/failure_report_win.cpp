/*
 * Runs the report over the real system calls: FailureReport wraps the module instance in a
 * platform object, and ShowFailureReport calls back through it for the strings, the formatting and
 * the box.
 */
#include "stub/driver/failure_report_win.h"

#include "stub/common/win32_util_win.h"
#include "stub/driver/failure_report.h"

ReportCalls reportCalls = {LoadStringW, MessageBoxW};

namespace {

class WindowsReportPlatform final : public ReportPlatform {
  public:
    explicit WindowsReportPlatform(HINSTANCE instance) : instance_(instance) {}

    int LoadText(uint32_t id, char16_t* buffer, int capacity) override {
        // Without this, a load that leaves no reason could be reported with the value of an
        // earlier failure.
        ClearLastError();
        return reportCalls.loadString(instance_, id, AsWide(buffer), capacity);
    }
    uint32_t LastError() override { return GetLastError(); }
    uint32_t Format(char16_t* buffer, uint32_t capacity, const char16_t* format,
                    const FormatArg* args) override {
        return FormatText(buffer, capacity, format, args);
    }
    void ShowBox(const char16_t* text, const char16_t* caption) override {
        reportCalls.messageBox(nullptr, AsWide(text), AsWide(caption), MB_OK);
    }

  private:
    // The module whose string table is searched for the report's texts.
    HINSTANCE instance_;
};

} // namespace

uint32_t FailureReport(HINSTANCE instance, uint32_t errorCode) {
    WindowsReportPlatform platform(instance);
    return ShowFailureReport(platform, errorCode);
}
