// The server's time stamp ("Wed Dec 16 21:50:42 2026"), written and read back, and the calendar
// arithmetic behind it: seconds counted from 1970-01-01 00:00:00 on the clock the stamps were
// written by (the server's local time), with no time zone applied. The server writes stamps; the
// log reader reads them and shows times as "2026-12-16 21:50:42". Pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace velmorin {

// In the order of std::tm's tm_wday (Sunday first) and tm_mon (January first): English whatever
// the locale.
inline constexpr std::array<std::string_view, 7> kWeekdayNames{"Sun", "Mon", "Tue", "Wed",
                                                               "Thu", "Fri", "Sat"};
inline constexpr std::array<std::string_view, 12> kMonthNames{
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// What a stamp says when the time could not be read.
inline constexpr std::string_view kUnknownTime = "<time unknown>";
inline constexpr std::size_t kTimeStampBytes = 24;

// "Wed Dec 16 21:50:42 2026" for a calendar time; "<time unknown>" when its weekday, month or
// year (0 to 9999) cannot be written in that form.
std::string format_time_stamp(const std::tm& time);

// The seconds of a time stamp written by format_time_stamp; nothing for any other text, a date
// that does not exist or a weekday that does not fit the date included.
std::optional<int64_t> parse_time_stamp(std::string_view text);

// The calendar time of `seconds`, weekday included: what format_time_stamp is given for it.
std::tm calendar_time(int64_t seconds);

// The seconds of midnight of a date of the proleptic Gregorian calendar; nothing for a date
// that does not exist ("Feb 30").
std::optional<int64_t> date_seconds(int64_t year, int64_t month, int64_t day);

// "2026-12-16 21:50:42" for seconds, the form the log reader shows times in.
std::string clock_text(int64_t seconds);

// "2026-12-16", "2026-12-16 21:50" or "2026-12-16 21:50:42" (or with T for the space) as
// seconds; nothing for any other text.
std::optional<int64_t> parse_since(std::string_view text);

}  // namespace velmorin
