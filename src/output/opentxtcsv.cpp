/*
 * Derives a result file's name and field separator from one kind code and opens the file on a
 * given or a new unit. The separator is set before the open is tried, and a failure of the
 * settings or of the open ends in the same terminating error.
 */
#include "output/opentxtcsv.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"

namespace ondrel {

// With ext "ext", the base "run.ext" is cut to "run", giving "run.ext" for kind 0 and
// "run_ext.txt" for kind 1. The base ".ext" is kept whole, so kind 0 gives ".ext.ext".
std::string opentxtcsv_name(std::string_view base, std::string_view ext, i8b kind) {
  base = rtrim_view(base);
  // A base that is nothing but "." + ext is a name of its own, not an extension to drop.
  if (base.size() > ext.size() + 1 && base.ends_with(ext) && base[base.size() - ext.size() - 1] == '.')
    base.remove_suffix(ext.size() + 1);
  std::string name(base);
  if (kind <= 0)
    return name.append(".").append(ext);
  name.append("_").append(ext);
  return name.append(kind == 1 ? ".txt" : kind == 3 ? ".tex" : ".csv");
}

void opentxtcsv(error_handler &eh, std::string_view base, std::string_view ext, i8b kind,
                std::string &separator, std::string_view position, std::optional<i4b> unit, i4b *new_unit) {
  eht_scope scope(eh, "OPENTXTCSV");
  // The two sides are equal when both units are given or neither is; the separator is then left as
  // it came.
  if (unit.has_value() == (new_unit != nullptr)) {
    eh.eht_add({.message = "expected exactly one of unitno and newunitno", .etype = ehs_internal});
    return;
  }
  separator = kind <= 0 ? "  " : kind == 1 ? "\t   " : kind == 3 ? "& \\\\" : ", ";
  separator.resize(4, ' ');
  const std::string name = opentxtcsv_name(base, ext, kind);
  io_settings how;
  int st = io_settings_from_texts(how, "FORMATTED", "SEQUENTIAL", "WRITE", "UNKNOWN", position);
  if (st == io_ok)
    st = new_unit != nullptr ? io_open_new_unit(*new_unit, name, how) : io_open(*unit, name, how);
  if (st != io_ok)
    eh.eht_add({.message = "unable to open file " + name, .etype = ehs_error, .terminate = true});
}

} // namespace ondrel
