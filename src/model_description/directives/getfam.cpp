/*
 * Loads one integer code per record from a text file into a growing array. The directive line
 * gives the number of header lines and the file name; after the header a helper delivers one
 * record at a time until the file ends or a value cannot be parsed, and the largest code is
 * updated as codes arrive. Once the file is open, each way out closes the unit.
 */
#include "model_description/directives/getfam.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "model_description/directives/directive_files.hpp"
#include "model_description/directives/ox_option.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <string_view>

namespace ondrel {

namespace {

constexpr std::size_t line_width = 100;

// Converting a real outside the integer's range is undefined, so the value is clamped first; the
// cast then drops the fraction, and 3.9 gives 3.
i8b truncated(wp v) {
  constexpr wp limit = 9.2e18;
  return static_cast<i8b>(std::clamp(v, -limit, limit));
}

// Reads the fields of the current record across lines until `field` values are read; the rest of the
// line of the last one is dropped. 1: a code; 0: the end of the file; -1: a value that is not a number.
int read_record(i4b unit, i8b field, std::string &text, i8b &code) {
  i8b seen = 0;
  // With `field` 3, the lines "5 7" and "9 4" form one record with code 9; the 4 is dropped and
  // the next call starts on a fresh line.
  for (;;) {
    if (io_read_line(unit, text) != io_ok)
      return 0;
    std::size_t p = 0;
    for (;;) {
      p = text.find_first_not_of(" ,\t", p);
      if (p == std::string::npos)
        break;
      const std::size_t end = std::min(text.find_first_of(" ,\t", p), text.size());
      wp value = 0.0;
      if (!free_format_real(std::string_view(text).substr(p, end - p), value))
        return -1;
      if (++seen == field) {
        code = truncated(value);
        return 1;
      }
      p = end;
    }
  }
}

} // namespace

void getfam(error_handler &eh, farray1<i8b> &family, i8b field, std::string &line, i8b &largest, i8b &count,
            i8b &error_flag) {
  family.deallocate();
  eht_scope scope(eh, "GETFAM");
  error_flag = 0;
  largest = 0;
  count = 0;
  const i8b skip = ox_option(eh, line, "!SKI!ski", 4, 0);
  if (eh.terminate)
    return;
  const std::string name = directive_file_name(line, line_width, false);
  if (name.empty()) {
    error_flag = 1;
    return;
  }
  line = name;
  line.resize(std::max(line.size(), line_width), ' ');

  i4b unit = -1;
  if (io_open_existing(unit, name) != io_ok) {
    error_flag = 1;
    return;
  }
  // Running out of lines here is not an error in itself.
  for (i8b i = 0; i < skip; ++i)
    if (io_skip_line(unit) != io_ok)
      break;
  try {
    family.allocate(1, 100, 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 100});
    io_close(unit);
    return;
  }
  const i8b k = std::max<i8b>(field, 1);
  std::string text;
  for (;;) {
    i8b code = 0;
    const int status = read_record(unit, k, text, code);
    if (status == 0)
      break;
    if (status < 0) {
      // The list would end here unnoticed, shorter than the file.
      eh.eht_add({.message = "unable to read the family code of record " + std::to_string(count + 1),
                  .etype = ehs_error});
      // The codes read before the bad record stay in the array and in `count`.
      error_flag = 1;
      break;
    }
    try {
      if (count + 1 > family.ubound())
        family.resize_upper(count + 1);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = count + 1});
      break;
    }
    family(++count) = code;
    largest = std::max(largest, code);
  }
  io_close(unit);
}

} // namespace ondrel
