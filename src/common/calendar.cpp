/*
 * Converts between seconds counted from the start of 1970 and written dates and times, with
 * integer arithmetic alone and no time zone. Reading checks the shape of the text first, then each
 * field, then whether the day exists in its month, and gives nothing if a step fails. Writing goes
 * the other way: the seconds are split into a day number and a time within the day, and the day
 * number into year, month and day. Both directions hold for times before 1970, so divisions round
 * down rather than toward zero. Nothing is kept between calls.
 */
#include "common/calendar.h"

#include <algorithm>

#include "common/text.h"

namespace velmorin {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kDaysPerEra = 146097;  // 400 years
constexpr int64_t kEpochDays = 719468;   // from 0000-03-01 to 1970-01-01
constexpr int64_t kEpochWeekday = 4;     // 1970-01-01 was a Thursday

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be from 1 to 12, as it indexes the table; date_seconds tests that before it
// calls.
int64_t days_in_month(int64_t year, int64_t month) {
  constexpr std::array<int64_t, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Years counted from March, so that the leap day ends the year.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  // January and February belong to the year before. For 1970-01-01 the year becomes 1969, era 4
  // and year 369 of it, the day of the year is 306 and the day of the era 135080; 4 x 146097 +
  // 135080 - 719468 gives 0.
  year -= month <= 2;
  // Rounds down for negative years, so year -1 falls in era -1 and year_of_era stays from 0 to
  // 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // March counts as month 0. Five months from March hold 153 days, and the rounded division
  // spreads them as 31, 30, 31, 30, 31: April 1 gives 155 / 5 = 31.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * kDaysPerEra + day_of_era - kEpochDays;
}

struct CivilDate {
  int64_t year;
  int64_t month;
  int64_t day;
};

// The inverse of days_from_civil, with the same years starting in March.
CivilDate civil_from_days(int64_t days) {
  days += kEpochDays;
  const int64_t era = (days >= 0 ? days : days - (kDaysPerEra - 1)) / kDaysPerEra;
  const int64_t day_of_era = days - era * kDaysPerEra;
  // Takes out the leap days so that dividing by 365 gives the year. The last term acts only on the
  // era's final day, a February 29: 146096 - 100 + 4 - 1 is 145999, which gives year 399, where
  // 146000 would give 400.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Undoes the month formula: day 306 gives 1532 / 153 = 10, which is January, and the year is
  // then moved on by one below.
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {year_of_era + era * 400 + (month <= 2), month,
          day_of_year - (153 * shifted_month + 2) / 5 + 1};
}

// Rounds down, so second -1 belongs to day -1 and leaves 86399 seconds within that day; plain
// division would put it in day 0 with a negative time.
int64_t floor_days(int64_t seconds) {
  return (seconds >= 0 ? seconds : seconds - (kSecondsPerDay - 1)) / kSecondsPerDay;
}

// A number of exactly `digits` decimal digits, at most `limit`.
std::optional<int64_t> fixed_number(std::string_view text, std::size_t digits, int64_t limit) {
  // With the length fixed at the two or four digits that callers ask for, the value cannot
  // overflow. Signs and blanks are refused like any other character that is not a digit.
  if (text.size() != digits) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > limit) return std::nullopt;
  return value;
}

// "hh:mm" or "hh:mm:ss" as seconds into the day.
std::optional<int64_t> clock_time(std::string_view text) {
  // This length check comes first because the substr calls and the indexing below rely on it.
  // "01:02:03" gives 3723; 24:00 and a 60th second are refused.
  if (text.size() != 5 && text.size() != 8) return std::nullopt;
  const auto hours = fixed_number(text.substr(0, 2), 2, 23);
  const auto minutes = fixed_number(text.substr(3, 2), 2, 59);
  std::optional<int64_t> seconds = 0;
  if (text.size() == 8) {
    seconds = text[5] == ':' ? fixed_number(text.substr(6, 2), 2, 59) : std::nullopt;
  }
  if (text[2] != ':' || !hours || !minutes || !seconds) return std::nullopt;
  return *hours * 3600 + *minutes * 60 + *seconds;
}

}  // namespace

std::optional<int64_t> date_seconds(int64_t year, int64_t month, int64_t day) {
  // The order matters: days_in_month may be called only once the month is known to be valid.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return days_from_civil(year, month, day) * kSecondsPerDay;
}

std::string format_time_stamp(const std::tm& time) {
  // Weekday and month are checked before they index the name tables, and the year is held to at
  // most four digits so that the stamp keeps its fixed width.
  if (time.tm_wday < 0 || time.tm_wday > 6 || time.tm_mon < 0 || time.tm_mon > 11 ||
      time.tm_year + 1900 < 0 || time.tm_year + 1900 > 9999) {
    return std::string(kUnknownTime);
  }
  const std::string_view weekday = kWeekdayNames[static_cast<std::size_t>(time.tm_wday)];
  const std::string_view month = kMonthNames[static_cast<std::size_t>(time.tm_mon)];
  return format_text("%.*s %.*s %02d %02d:%02d:%02d %04d", static_cast<int>(weekday.size()),
                     weekday.data(), static_cast<int>(month.size()), month.data(), time.tm_mday,
                     time.tm_hour, time.tm_min, time.tm_sec, time.tm_year + 1900);
}

std::optional<int64_t> parse_time_stamp(std::string_view text) {
  // The length is checked before any position is read. "Thu Jan 01 00:00:00 1970" passes and gives
  // 0.
  if (text.size() != kTimeStampBytes || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' ||
      text[19] != ' ') {
    return std::nullopt;
  }
  const auto weekday = std::find(kWeekdayNames.begin(), kWeekdayNames.end(), text.substr(0, 3));
  const auto month = std::find(kMonthNames.begin(), kMonthNames.end(), text.substr(4, 3));
  const auto day = fixed_number(text.substr(8, 2), 2, 31);
  const auto time = clock_time(text.substr(11, 8));
  const auto year = fixed_number(text.substr(20, 4), 4, 9999);
  if (weekday == kWeekdayNames.end() || month == kMonthNames.end() || !day || !time || !year) {
    return std::nullopt;
  }
  const auto date = date_seconds(*year, month - kMonthNames.begin() + 1, *day);
  if (!date) return std::nullopt;
  // The division is exact, as the date is a whole number of days. The remainder can be negative
  // before 1970, so 7 is added: day -5 gives -1 and then 6, a Saturday.
  const int64_t weekday_of_date = ((*date / kSecondsPerDay + kEpochWeekday) % 7 + 7) % 7;
  // A weekday that does not fit the date is refused, so an accepted stamp is the one
  // format_time_stamp writes for the same second.
  if (weekday - kWeekdayNames.begin() != weekday_of_date) return std::nullopt;
  return *date + *time;
}

// Fills the date, weekday and clock fields; tm_yday and tm_isdst stay 0 and carry no meaning here.
std::tm calendar_time(int64_t seconds) {
  const int64_t days = floor_days(seconds);
  const int64_t in_day = seconds - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  std::tm time{};
  time.tm_year = static_cast<int>(date.year - 1900);
  time.tm_mon = static_cast<int>(date.month - 1);
  time.tm_mday = static_cast<int>(date.day);
  time.tm_wday = static_cast<int>(((days + kEpochWeekday) % 7 + 7) % 7);
  time.tm_hour = static_cast<int>(in_day / 3600);
  time.tm_min = static_cast<int>(in_day / 60 % 60);
  time.tm_sec = static_cast<int>(in_day % 60);
  return time;
}

std::string clock_text(int64_t seconds) {
  const int64_t days = floor_days(seconds);
  const int64_t in_day = seconds - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  return format_text("%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(date.year),
                     static_cast<long long>(date.month), static_cast<long long>(date.day),
                     static_cast<long long>(in_day / 3600),
                     static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
}

std::optional<int64_t> parse_since(std::string_view text) {
  // A date alone means midnight. Anything after the tenth character must be a blank or a T
  // followed by a full clock time, so a trailing T by itself is refused.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = fixed_number(text.substr(0, 4), 4, 9999);
  const auto month = fixed_number(text.substr(5, 2), 2, 12);
  const auto day = fixed_number(text.substr(8, 2), 2, 31);
  std::optional<int64_t> time = 0;
  if (text.size() > 10) {
    time = text[10] == ' ' || text[10] == 'T' ? clock_time(text.substr(11)) : std::nullopt;
  }
  if (!year || !month || !day || !time) return std::nullopt;
  // The day was only held to 31 above; this is where February 30 is turned away.
  const auto date = date_seconds(*year, *month, *day);
  if (!date) return std::nullopt;
  return *date + *time;
}

}  // namespace velmorin
