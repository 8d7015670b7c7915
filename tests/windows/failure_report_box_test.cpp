// The real failure report: the string table linked into this program, FormatMessageW and
// a real box on the X display, read back and closed by a watcher thread.
#include <gtest/gtest.h>

#include <thread>

#include "stub/driver/failure_report_win.h"
#include "tests/support/box_watcher_win.h"

namespace {

TEST(FailureReportBox, ShowsCaptionAndMessageThenReturnsTheCode) {
    const struct {
        uint32_t code;
        const wchar_t* text;
    } cases[] = {
        {87, L"安装无法继续进行（错误码 = 0x57）。您可以返回网站并重新尝试。"},
        {0x80004005, L"安装无法继续进行（错误码 = 0x80004005）。您可以返回网站并重新尝试。"},
    };
    for (const auto& c : cases) {
        SeenBox seen;
        std::thread watcher([&seen] { seen = WatchForBox(20000); });
        const uint32_t result = FailureReport(GetModuleHandleW(nullptr), c.code);
        watcher.join();
        ASSERT_TRUE(seen.found) << "no box appeared; is DISPLAY set to a running X server?";
        EXPECT_EQ(seen.caption, L"Ostrel 更新器");
        EXPECT_EQ(seen.text, c.text);
        EXPECT_EQ(result, c.code);
    }
}

TEST(FailureReportBox, ModuleWithoutTheStringsGivesTheLoadersError) {
    // ntdll carries no string 7330: the load fails and the report returns its last error.
    HMODULE module = GetModuleHandleW(L"ntdll.dll");
    ASSERT_NE(module, nullptr);
    SetLastError(0);
    const uint32_t result = FailureReport(module, 87);
    EXPECT_NE(result, 87u);
    EXPECT_NE(result, 0u);
    EXPECT_EQ(FindWindowW(L"#32770", nullptr), nullptr);
}

} // namespace
