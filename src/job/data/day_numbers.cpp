#include "job/data/day_numbers.hpp"

#include <array>

namespace ondrel {

namespace {

constexpr std::array<i8b, 12> days_before_month = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool leap(i8b year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Leap days of the calendar in years 1 .. year.
i8b leap_days_through(i8b year) {
  return year / 4 - year / 100 + year / 400;
}

// The day number of 31 December of the year before `year`.
i8b days_before_year(i8b year) {
  if (year <= 1900)
    return 0;
  // The serials' 29 February 1900 adds one to every year after 1900.
  return 365 * (year - 1900) + leap_days_through(year - 1) - leap_days_through(1899) + 1;
}

} // namespace

i8b days_in_year(i8b year) {
  return leap(year) ? 366 : 365;
}

i8b day_number(i8b year, i8b month, i8b day) {
  // 1900 counts its 29 February like a leap year.
  const bool extra = month > 2 && (leap(year) || year == 1900);
  return days_before_year(year) + days_before_month[static_cast<std::size_t>(month - 1)] + (extra ? 1 : 0) +
         day;
}

i8b day_number_of_year(i8b year, i8b day) {
  // Day 60 of 1900 is 1 March, whose serial follows the 29 February that was not.
  return days_before_year(year) + day + (year == 1900 && day >= 60 ? 1 : 0);
}

} // namespace ondrel
