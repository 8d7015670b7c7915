/*
 * Converts between seconds since 1970 and HTTP date texts by its own calendar arithmetic, without
 * the C library's time functions or any time zone. Formatting splits the seconds into a day number
 * and a second of the day, then turns the day number into a date and a weekday. Parsing trims the
 * text and tries three strict forms in turn, each with a fresh cursor from the start; whichever
 * matches passes its fields through one range check before they become seconds.
 */
#include "serve/http_date.h"

#include "serve/http_text.h"

namespace serve {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilDate {
    int64_t year = 0;
    int month = 1; // 1 to 12
    int day = 1;   // 1 to 31
};

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, and back: the
// calendar counted in eras of 400 years, each 146097 days, with years starting in March so
// that the leap day ends the year.
int64_t DaysFromCivil(const CivilDate& date) {
    // January and February count as months 10 and 11 of the year before, which puts a leap day at
    // the very end of a counted year.
    const int64_t year = date.month <= 2 ? date.year - 1 : date.year;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // falls in era -1 as its year 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t monthFromMarch = date.month > 2 ? date.month - 3 : date.month + 9;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0, 31, 61, 92 and
    // so on. For 6 November, m is 8 and the result is 245 + 6 - 1 = 250.
    const int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + date.day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1994-11-06 the era is 4 and
    // the day of the era 144155, so the result is 584388 + 144155 - 719468 = 9075.
    return era * 146097 + dayOfEra - 719468;
}

// Undoes DaysFromCivil step by step, so the constants of the two must stay in agreement: 9075
// leads back to era 4, year 394 of it, day 250 and month 8 from March, which is 1994-11-06.
CivilDate CivilFromDays(int64_t days) {
    const int64_t shifted = days + 719468;
    const int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const int64_t dayOfEra = shifted - era * 146097;
    // Takes out the leap days passed so far, so that dividing by 365 gives the year. The last term
    // matters only on an era's final day, 146096, which is a 29 February: it keeps that day in
    // year 399 instead of starting year 400.
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    CivilDate date;
    date.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    date.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    date.year = yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

// 0 for Sunday; 1970-01-01 was a Thursday.
int WeekdayFromDays(int64_t days) {
    // The remainder of a negative number is negative or zero, hence the correction below: day -5
    // gives -1, then 6, a Saturday.
    const int64_t weekday = (days + 4) % 7;
    return static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
}

bool IsLeapYear(int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The month must be 1 to 12, as it indexes the table; the parsers call ToSeconds only after
// Reader::Month has succeeded, which ensures it.
int DaysInMonth(int64_t year, int month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Pads with zeros to `width` digits, not counting a minus sign; longer numbers are written in
// full.
void AppendNumber(std::string& out, int64_t value, size_t width) {
    if (value < 0) {
        out += '-';
    }
    // Negating as unsigned also works for the smallest int64_t, whose magnitude does not fit in
    // the signed type.
    const uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const std::string digits = std::to_string(magnitude);
    if (digits.size() < width) {
        out.append(width - digits.size(), '0');
    }
    out += digits;
}

// A cursor over the text being parsed: each step takes a piece or fails. Day names are
// read for their form only, not held against the date.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool AtEnd() const { return text_.empty(); }

    bool Literal(std::string_view expected) {
        // substr shortens itself to what is left, so a text that is too short just compares
        // unequal. On failure nothing is consumed, which lets Name try one candidate after
        // another.
        if (text_.substr(0, expected.size()) != expected) {
            return false;
        }
        text_.remove_prefix(expected.size());
        return true;
    }

    // Exactly `count` digits.
    bool Digits(size_t count, int& value) {
        if (text_.size() < count) {
            return false;
        }
        // Starting from zero and consuming only on success allows a second attempt at the same
        // place; after a failure `value` may hold a part of the number.
        value = 0;
        for (size_t i = 0; i < count; ++i) {
            if (text_[i] < '0' || text_[i] > '9') {
                return false;
            }
            value = value * 10 + (text_[i] - '0');
        }
        text_.remove_prefix(count);
        return true;
    }

    // One of `names`: its index, or -1.
    template <size_t N> int Name(const char* const (&names)[N]) {
        for (size_t i = 0; i < N; ++i) {
            if (Literal(names[i])) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    bool Month(int& month) {
        // Name's -1 for no match becomes 0, which no month has.
        month = Name(kMonthNames) + 1;
        return month != 0;
    }

    // "HH:MM:SS"
    bool Time(TimeOfDay& time) {
        return Digits(2, time.hour) && Literal(":") && Digits(2, time.minute) && Literal(":") &&
               Digits(2, time.second);
    }

  private:
    std::string_view text_;
};

// The fields have the right number of digits by now but may still be out of range: 31 April or
// hour 24 gives none. The day is checked against its month and year, so 29 February passes only in
// leap years.
std::optional<int64_t> ToSeconds(const CivilDate& date, const TimeOfDay& time) {
    if (date.day < 1 || date.day > DaysInMonth(date.year, date.month)) {
        return std::nullopt;
    }
    if (time.hour > 23 || time.minute > 59 || time.second > 59) {
        return std::nullopt;
    }
    return DaysFromCivil(date) * kSecondsPerDay + time.hour * 3600 + time.minute * 60 + time.second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> ParseImfFixdate(std::string_view text) {
    Reader reader(text);
    int year = 0;
    CivilDate date;
    TimeOfDay time;
    if (!(reader.Name(kDayNames) >= 0 && reader.Literal(", ") && reader.Digits(2, date.day) &&
          reader.Literal(" ") && reader.Month(date.month) && reader.Literal(" ") &&
          reader.Digits(4, year) && reader.Literal(" ") && reader.Time(time) &&
          reader.Literal(" GMT") && reader.AtEnd())) {
        return std::nullopt;
    }
    date.year = year;
    return ToSeconds(date, time);
}

// "Sunday, 06-Nov-94 08:49:37 GMT". Two-digit years from 70 on are of the 1900s, those
// before of the 2000s.
std::optional<int64_t> ParseRfc850(std::string_view text) {
    Reader reader(text);
    int year = 0;
    CivilDate date;
    TimeOfDay time;
    if (!(reader.Name(kLongDayNames) >= 0 && reader.Literal(", ") && reader.Digits(2, date.day) &&
          reader.Literal("-") && reader.Month(date.month) && reader.Literal("-") &&
          reader.Digits(2, year) && reader.Literal(" ") && reader.Time(time) &&
          reader.Literal(" GMT") && reader.AtEnd())) {
        return std::nullopt;
    }
    date.year = year < 70 ? 2000 + year : 1900 + year;
    return ToSeconds(date, time);
}

// "Sun Nov  6 08:49:37 1994": the day is two digits or a space and one digit.
std::optional<int64_t> ParseAsctime(std::string_view text) {
    Reader reader(text);
    int year = 0;
    CivilDate date;
    TimeOfDay time;
    // For " 6" the two-digit attempt stops at the space without consuming it, and the alternative
    // then takes the space and the single digit.
    if (!(reader.Name(kDayNames) >= 0 && reader.Literal(" ") && reader.Month(date.month) &&
          reader.Literal(" ") &&
          (reader.Digits(2, date.day) || (reader.Literal(" ") && reader.Digits(1, date.day))) &&
          reader.Literal(" ") && reader.Time(time) && reader.Literal(" ") &&
          reader.Digits(4, year) && reader.AtEnd())) {
        return std::nullopt;
    }
    date.year = year;
    return ToSeconds(date, time);
}

} // namespace

std::string FormatHttpDate(int64_t seconds) {
    int64_t days = seconds / kSecondsPerDay;
    int64_t secondOfDay = seconds % kSecondsPerDay;
    // Rounds down for times before 1970: -1 second becomes day -1 and second 86399, written as
    // "Wed, 31 Dec 1969 23:59:59 GMT".
    if (secondOfDay < 0) {
        --days;
        secondOfDay += kSecondsPerDay;
    }
    const CivilDate date = CivilFromDays(days);
    std::string text = kDayNames[WeekdayFromDays(days)];
    text += ", ";
    AppendNumber(text, date.day, 2);
    text += ' ';
    text += kMonthNames[date.month - 1];
    text += ' ';
    AppendNumber(text, date.year, 4);
    text += ' ';
    AppendNumber(text, secondOfDay / 3600, 2);
    text += ':';
    AppendNumber(text, secondOfDay / 60 % 60, 2);
    text += ':';
    AppendNumber(text, secondOfDay % 60, 2);
    text += " GMT";
    return text;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
    text = TrimOptionalWhitespace(text);
    // The condition tests whether there is a value, not whether it is nonzero, so 1970-01-01
    // 00:00:00 counts as a result.
    if (std::optional<int64_t> seconds = ParseImfFixdate(text)) {
        return seconds;
    }
    if (std::optional<int64_t> seconds = ParseRfc850(text)) {
        return seconds;
    }
    return ParseAsctime(text);
}

} // namespace serve
