// Day numbers of dates, as the data reader and the date transformations give them: 1 January 1900 is
// day 1 and the numbers are the spreadsheet serials, which count a 29 February 1900 that never was, so
// that from 1 March 1900 on they run one above the count of days. Otherwise the calendar is the
// Gregorian one: 2100, 2200 and 2300 are not leap years, 2000 and 2400 are.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

// The largest year a date may have: beyond it a day number would not be a date of any data.
inline constexpr i8b last_date_year = 9999;

// The days of a year of the calendar (1900 has 365).
i8b days_in_year(i8b year);

// Day `day` of month `month` (1..12) of `year` (1900..last_date_year). A day beyond the month's end
// runs on into the next months (31 February is 3 March), as the readers check only that it is 1..31.
i8b day_number(i8b year, i8b month, i8b day);

// Day `day` (1..days_in_year) of `year` (1900..last_date_year).
i8b day_number_of_year(i8b year, i8b day);

} // namespace ondrel
