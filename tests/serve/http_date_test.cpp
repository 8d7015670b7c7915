/*
 * Checks the conversion between seconds since 1970 and HTTP date text in both directions. Fixed
 * tables pin the text written, the three forms that are read and the near misses that must give no
 * value. A last sweep feeds the formatter's output to the parser, so the two must agree over the
 * years 0 to 9999.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "serve/http_date.h"

namespace {

using serve::FormatHttpDate;
using serve::ParseHttpDate;

// 9075 whole days and 31777 seconds after the start of 1970; those seconds are 8 h 49 min 37 s.
constexpr int64_t kNov6th1994 = 784111777; // 08:49:37

TEST(HttpDate, FormatsImfFixdate) {
    // The rows sit where calendar arithmetic turns. -1 must round down to the day before 1970 at
    // 23:59:59, not towards zero; 2000 has a leap day and 2100 has none; INT64_MAX must pass
    // without overflow and writes a year of twelve digits.
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {kNov6th1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
        {INT64_MAX, "Sun, 04 Dec 292277026596 15:30:07 GMT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatHttpDate(c.seconds), c.text);
    }
}

TEST(HttpDate, ParsesAllThreeForms) {
    // Outer spaces and tabs are dropped, and the one-digit day of the third form may be padded
    // with a space or a zero. The day name has to be a known one but is not compared with the
    // date.
    const struct {
        const char* text;
        std::optional<int64_t> seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6th1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6th1994},
        {"Sun Nov  6 08:49:37 1994", kNov6th1994},
        {"Sun Nov 06 08:49:37 1994", kNov6th1994},
        {" Sun, 06 Nov 1994 08:49:37 GMT\t", kNov6th1994},
        {"Mon, 06 Nov 1994 08:49:37 GMT", kNov6th1994}, // a day name of the wrong day
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"Sat, 01 Jan 0000 00:00:00 GMT", -62167219200},
        // Two-digit years: 70 to 99 are of the 1900s, 00 to 69 of the 2000s.
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Tuesday, 31-Dec-69 23:59:59 GMT", 3155759999},
        {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
        {"Tuesday, 29-Feb-00 00:00:00 GMT", 951782400},
        {"Fri Dec 31 23:59:59 1999", 946684799},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseHttpDate(c.text), c.seconds) << c.text;
    }
}

TEST(HttpDate, RefusesWhatIsNotADate) {
    // Each form keeps its own separators and year width, so mixtures of two forms fail. Names and
    // GMT are case-sensitive, days are checked against the month and leap year, second 60 is
    // refused, and a trailing CR LF is not trimmed as a tab is.
    const char* const texts[] = {
        "",
        "GMT",
        "784111777",
        "Sun, 06 Nov 1994 08:49:37",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Nov 1994 08:49:37 gmt",
        "Sun, 06 Nov 1994 08:49:37 GMT x",
        "Sun, 06 nov 1994 08:49:37 GMT",
        "sun, 06 Nov 1994 08:49:37 GMT",
        "Xyz, 06 Nov 1994 08:49:37 GMT",
        "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 94 08:49:37 GMT",
        "Sun,06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 8:49:37 GMT",
        "Sun, 06 Nov 1994 08:49 GMT",
        "Sun, 06 Nov +994 08:49:37 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, 31 Nov 1994 08:49:37 GMT",
        "Sun, 32 Jan 1994 08:49:37 GMT",
        "Sun, 29 Feb 1900 08:49:37 GMT",
        "Sun, 29 Feb 1995 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:37 GMT",
        "Sun, 06 Nov 1994 08:49:60 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT\r\n",
        "Sun, 06-Nov-94 08:49:37 GMT",
        "Sunday, 06-Nov-1994 08:49:37 GMT",
        "Sunday, 06 Nov 94 08:49:37 GMT",
        "Sunday, 31-Apr-94 08:49:37 GMT",
        "Sun Nov 6 08:49:37 1994",
        "Sun Nov  6 08:49:37 94",
        "Sun Nov  6 08:49:37 1994 GMT",
        "Sun Nov  0 08:49:37 1994",
        "Sun Feb 30 08:49:37 1994",
    };
    for (const char* text : texts) {
        EXPECT_EQ(ParseHttpDate(text), std::nullopt) << text;
    }
}

TEST(HttpDate, ReadsBackWhatItWrites) {
    // A step of no whole number of days: dates all over the years 0 to 9999, at many times
    // of day.
    for (int64_t seconds = -62167219200; seconds <= 253402300799; seconds += 99991777) {
        EXPECT_EQ(ParseHttpDate(FormatHttpDate(seconds)), seconds) << seconds;
    }
}

} // namespace
