/*
 * Writes a handler's messages as report lines on up to three units. k7vcormsg_print picks messages
 * by location and positive severity, and print_message writes each with its word from print_word,
 * adding four detail lines for an internal one. Further units are served by calling
 * k7vcormsg_print again with default arguments, so neither the location filter nor the blank line
 * choices reach them.
 */
#include "foundation/k7vcormsg.hpp"

#include "foundation/fortran_format.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"

namespace ondrel {

namespace {

// The words of the dump, except that users' and info messages are "unknown" here and continuation
// entries are always indented.
std::string_view print_word(i8b etype) {
  switch (etype) {
  case ehs_user:
  case ehs_info:
    return " Unknown: ";
  default:
    return emt_severity_word(etype, not_given);
  }
}

void print_message(const error_message &m, i4b unit) {
  const bool internal = m.etype == ehs_internal;
  io_write_line(unit, emt_report_line(print_word(m.etype), m, internal));
  if (!internal)
    return;
  const std::string pad(10, ' ');
  io_write_line(unit, pad + "ID   : " + to_string_integer_i8b(m.id));
  io_write_line(unit, pad + "CODE : " + to_string_integer_i8b(m.ecode));
  io_write_line(unit, pad + "IV   : " + to_string_integer_i8b(m.iv));
  io_write_line(unit, pad + "RV   : " + format_text("E22.15", {m.rv}));
}

} // namespace

void k7vcormsg_print(error_handler &handler, bool enabled, i4b unit, const k7vcormsg_args &a) {
  if (handler.message_count == 0 || !enabled)
    return;
  const bool blank_before = a.blank_before.value_or(true);
  bool printed = false;
  for (i8b i = 1; i <= handler.message_count; ++i) {
    const error_message &m = handler.msg(i);
    if ((a.location && *a.location != m.location) || m.etype <= 0)
      continue;
    // Held back until a message passes the filter, so a unit with nothing to print gets no stray
    // blank line.
    if (!printed && blank_before)
      io_write_line(unit, "");
    printed = true;
    print_message(m, unit);
  }
  if (printed && a.blank_after.value_or(false))
    io_write_line(unit, "");
  if (a.unit2 && *a.unit2 != unit)
    k7vcormsg_print(handler, enabled, *a.unit2);
  // With units 6, 6 and 6 the messages appear once.
  if (a.unit3 && *a.unit3 != unit && (!a.unit2 || *a.unit3 != *a.unit2))
    k7vcormsg_print(handler, enabled, *a.unit3);
  // Comes last because the loop reads the handler; a disabled call returns earlier and removes
  // nothing.
  if (!a.unit2 && !a.unit3 && a.remove.value_or(false))
    handler.eht_reset({}, a.location);
}

} // namespace ondrel
