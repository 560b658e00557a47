/*
 * Composes report lines from the model's factor names and the matrix store and writes them to the
 * main report unit. Both entry points return at once unless output goes to files. Name and
 * response lookups go through range-checked helpers, so an index outside a list gives an empty
 * name or 0 instead of an access out of bounds.
 */
#include "job/driver/driver_report_lines.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include <cstdlib>

namespace ondrel {

namespace {

// With `full` the name is padded or cut to exactly 48 characters; otherwise trailing blanks are
// removed. An index outside the bounds gives an empty string in both cases.
std::string factor_name(const farray1<std::string> &names, i8b k, bool full) {
  if (k < names.lbound() || k > names.ubound())
    return std::string();
  std::string name = names(k);
  if (full) {
    name.resize(48, ' ');
    return name;
  }
  return std::string(rtrim_view(name));
}

i8b response(const farray1<i8b> &list, i8b k) {
  return k >= list.lbound() && k <= list.ubound() ? list(k) : 0;
}

} // namespace

void l_add_bi_uni_mult_info_line(const communication &ct, i8b response_count, i8b NYFAC,
                                 const farray1<std::string> &factor_names,
                                 const farray1<i8b> &response_list) {
  if (!ct.output_to_file)
    return;
  std::string line;
  if (response_count == 1) {
    line = " Uni" + std::string("variate analysis of ") + factor_name(factor_names, NYFAC, true);
  } else if (response_count == 2) {
    // The first name comes from NYFAC and the second from the second list entry, whose sign is
    // dropped because only its size is a factor number.
    line = " Bi" + std::string("variate analysis of ") + factor_name(factor_names, NYFAC, false) + " and " +
           factor_name(factor_names, std::abs(response(response_list, response_list.lbound() + 1)), false);
  } else if (response(response_list, response_list.lbound()) >= 1) {
    line = " Multivariate analysis of";
    // The list ends at its first entry below 1, so 3 5 0 7 names factors 3 and 5.
    for (i8b k = response_list.lbound(); k <= response_list.ubound() && response_list(k) >= 1; ++k)
      line += " " + factor_name(factor_names, response_list(k), false);
  }
  // Reached in every case; when no branch applied, an empty line is written.
  io_write_line(report_file_unit, line);
}

void l_print_some_things(i8b part_count, const ainv_mtxs &store, const communication &ct) {
  if (!ct.output_to_file || part_count < 2)
    return;
  for (i8b k = 2; k <= part_count && k <= store.nainv_ids.ubound(); ++k) {
    const i8b id = store.nainv_ids(k);
    // Part numbers that point outside the store are skipped, as are entries without rows below.
    if (id < store.m.lbound() || id > store.m.ubound())
      continue;
    const ainv_mtx &entry = store.m(id);
    if (entry.nrow <= 0)
      continue;
    const std::string name = entry.name.value_or("");
    const std::string_view trimmed = rtrim_view(name);
    // These three kinds show the first stored value; the others, and those with an empty array,
    // show `ldet`.
    const bool first_value =
        (trimmed == "Dominance" || trimmed == "Cov_AD" || trimmed == "H_Dominance") && entry.AINV.size() > 0;
    const wp value = first_value ? entry.AINV(entry.AINV.lbound()) : entry.ldet;
    io_write_line(report_file_unit, " GIV" + format_text("I0", {k - 1}) + " " + justify_string(name, 12) +
                                        format_text("I10", {entry.nrow}) +
                                        format_text("I6", {entry.storage_type}) +
                                        format_text("G14.6", {value}));
  }
}

} // namespace ondrel
