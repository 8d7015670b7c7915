/*
 * Checks what ShowFailureReport loads, shows and returns by running it against a fake platform, so
 * no real string table or message box is involved. Each case builds a fresh fake, bends it where
 * needed, makes the call and then reads back what was recorded. The fake composes the text with
 * FormatInserts, so the shown message is really formatted. On success the result is the code
 * passed in; when a string cannot be loaded, it is the loader's error instead.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "stub/driver/failure_report.h"

namespace {

const char16_t kCaption[] = u"Ostrel 更新器";
const char16_t kFormat[] = u"安装无法继续进行（错误码 = 0x%1!x!）。您可以返回网站并重新尝试。";

// A string table, a last-error value and a box that only records what it was shown.
class FakeReportPlatform final : public ReportPlatform {
  public:
    std::map<uint32_t, std::u16string> strings{{7330, kCaption}, {7331, kFormat}};
    uint32_t lastError = 1814;
    bool formatFails = false;
    int boxes = 0;
    std::u16string shownText;
    std::u16string shownCaption;
    std::u16string loads;

    // Logs C for the caption and M for any other id, so a test can tell the order of the loads and
    // where they stopped. An absent string gives 0; otherwise the result is the length without the
    // NUL.
    int LoadText(uint32_t id, char16_t* buffer, int capacity) override {
        loads += (id == 7330 ? u'C' : u'M');
        EXPECT_EQ(capacity, 256);
        auto found = strings.find(id);
        if (found == strings.end()) {
            return 0;
        }
        std::copy(found->second.begin(), found->second.end(), buffer);
        buffer[found->second.size()] = u'\0';
        return static_cast<int>(found->second.size());
    }
    uint32_t LastError() override { return lastError; }
    uint32_t Format(char16_t* buffer, uint32_t capacity, const char16_t* format,
                    const FormatArg* args) override {
        EXPECT_EQ(capacity, 1024u);
        return formatFails ? 0 : FormatInserts(buffer, capacity, format, args);
    }
    void ShowBox(const char16_t* text, const char16_t* caption) override {
        ++boxes;
        shownText = text;
        shownCaption = caption;
    }
};

TEST(FailureReport, ShowsTheCodeInHexAndReturnsIt) {
    const struct {
        uint32_t code;
        const char16_t* insert;
    } cases[] = {{0, u"0"},    {13, u"d"},     {87, u"57"},
                 {161, u"a1"}, {1460, u"5b4"}, {0x80004005, u"80004005"}};
    for (const auto& c : cases) {
        FakeReportPlatform platform;
        EXPECT_EQ(ShowFailureReport(platform, c.code), c.code);
        EXPECT_EQ(platform.boxes, 1);
        EXPECT_EQ(platform.shownCaption, kCaption);
        EXPECT_EQ(platform.shownText, u"安装无法继续进行（错误码 = 0x" + std::u16string(c.insert) +
                                          u"）。您可以返回网站并重新尝试。");
    }
}

TEST(FailureReport, MissingStringsGiveTheLoadersErrorAndNoBox) {
    const struct {
        const char* name;
        uint32_t missing;
        uint32_t lastError;
        const char16_t* loads;
        uint32_t exitCode;
    } cases[] = {
        {"caption missing: the message is not loaded", 7330, 1814, u"C", 1814},
        {"message missing", 7331, 1814, u"CM", 1814},
        // An empty string in a block that exists fails to load without a last-error value.
        {"message missing, no last error: no success", 7331, 0, u"CM", 1287},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReportPlatform platform;
        platform.strings.erase(c.missing);
        platform.lastError = c.lastError;
        // The code passed in is 87, so an exit code of 1814 or 1287 can only have come from the
        // failed load.
        EXPECT_EQ(ShowFailureReport(platform, 87), c.exitCode);
        EXPECT_EQ(platform.boxes, 0);
        EXPECT_EQ(platform.loads, c.loads);
    }
}

TEST(FailureReport, MessageThatCannotBeComposedShowsNoBox) {
    FakeReportPlatform platform;
    platform.formatFails = true;
    // The failed format does not replace the result: 161 comes back, not the fake's last error of
    // 1814.
    EXPECT_EQ(ShowFailureReport(platform, 161), 161u);
    EXPECT_EQ(platform.boxes, 0);
}

} // namespace
