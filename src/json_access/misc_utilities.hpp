// Small helpers shared by the set-up code and the engine: the date-and-time text of a run, the
// engine version code, the level in a grouping column, zeroing a vector, and fixed-width tags.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ondrel {

// A reading of the local clock, to the millisecond.
struct clock_reading {
  int year = 1970, month = 1, day = 1; // month 1..12
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};
// The clock get_dtetme reads is the system's local time unless a test has put another in place
// (test_hooks::set_dtetme_clock).

// "05 Mar 2024 14:07:09.123" (24 characters), and in `seconds`, when given, the seconds since
// midnight in single precision.
void get_dtetme(std::string &text, rp *seconds = nullptr);

// The engine version code.
void getversion(i8b &version);

// The level held in column trunc(col) of row(1..n), rounded to the nearest integer (halves away from
// zero); 0 when the column lies outside 1..n.
i8b groupfac(wp col, std::span<const wp> row, i8b n);
i8b groupfac(wp col, const farray1<wp> &row, i8b n);

// Zeroes the first n elements; nothing for n <= 0.
void k7vzro(std::span<wp> v, i8b n);
void k7vzro(farray1<wp> &v, i8b n);

// Copies `source` into the fixed-width `destination`, cut at its width or padded with blanks; a
// std::string destination keeps its length as the width.
void gettag(std::span<char> destination, std::string_view source);
void gettag(std::string &destination, std::string_view source);

} // namespace ondrel
