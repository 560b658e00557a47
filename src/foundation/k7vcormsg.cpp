#include "foundation/k7vcormsg.hpp"

#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"

namespace ondrel {

namespace {

std::string_view print_word(i8b etype) {
  switch (etype) {
  case ehs_note:
    return "    Note: ";
  case ehs_notice:
    return "  Notice: ";
  case ehs_warning:
    return " Warning: ";
  case ehs_error:
    return "   Error: ";
  case ehs_internal:
    return "Internal: ";
  case ehs_continuation:
    return "        : ";
  default:
    return " Unknown: ";
  }
}

void print_message(const error_message &m, i4b unit) {
  std::string line(print_word(m.etype));
  const bool internal = m.etype == ehs_internal;
  if (internal && !is_blank(m.routine)) {
    line.append(rtrim_view(m.message)).append(" (error thrown in ").append(rtrim_view(m.routine)).append(")");
  } else {
    line.append(m.message);
  }
  io_write_line(unit, line);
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
    if (!printed && blank_before)
      io_write_line(unit, "");
    printed = true;
    print_message(m, unit);
  }
  if (printed && a.blank_after.value_or(false))
    io_write_line(unit, "");
  if (a.unit2 && *a.unit2 != unit)
    k7vcormsg_print(handler, enabled, *a.unit2);
  if (a.unit3 && *a.unit3 != unit && (!a.unit2 || *a.unit3 != *a.unit2))
    k7vcormsg_print(handler, enabled, *a.unit3);
  if (!a.unit2 && !a.unit3 && a.remove.value_or(false))
    handler.eht_reset({}, a.location);
}

} // namespace ondrel
