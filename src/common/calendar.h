// The English names of weekdays and months that time stamps carry whatever the locale: the
// server writes them, and the log reader reads them back.
#pragma once

#include <array>
#include <string_view>

namespace velmorin {

// In the order of std::tm's tm_wday (Sunday first) and tm_mon (January first).
inline constexpr std::array<std::string_view, 7> kWeekdayNames{"Sun", "Mon", "Tue", "Wed",
                                                               "Thu", "Fri", "Sat"};
inline constexpr std::array<std::string_view, 12> kMonthNames{
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace velmorin
