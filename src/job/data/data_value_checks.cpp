/*
 * Builds one rule per data field from the model's tables, holds a record's values against those
 * rules, and after reading holds a factor's largest code against a bound that depends on the
 * number of records. set_up has to run first, since the other two methods walk the `fields` it
 * fills. check_record leaves a factor's largest code and its record there, and check_levels reads
 * them once the final record count is known. Both report through the error handler and return
 * false at the first value they refuse.
 */
#include "job/data/data_value_checks.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/data/job_data.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace ondrel {

namespace {

constexpr i8b variable_marker = 7500;
// INTER(1, t) of a giv() term; its INTER(4, t) is 2 or more once its matrix was found.
constexpr i8b known_matrix_term = -2;
constexpr wp largest_code = static_cast<wp>(std::numeric_limits<i4b>::max());
constexpr wp smallest_identifier = static_cast<wp>(std::numeric_limits<i4b>::min());

// Values as a host would write them: integers whole, others to 17 digits.
std::string shown(wp v) {
  // The 1e18 limit keeps the cast inside a 64-bit integer; infinities fail the first test and are
  // printed by snprintf. So 12.0 reads 12 and 0.5 reads 0.5.
  if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 1.0e18)
    return to_string_integer_i8b(static_cast<i8b>(v));
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

} // namespace

void data_value_checks::set_up(const model_tables &mt, const job_data &jd, bool decoded) {
  fields.clear();
  // Stops at the first variable without the marker; it and later ones get no rule.
  for (i8b v = 1; v <= jd.factor_marker.size() && v <= mt.NFACT && jd.factor_marker(v) == variable_marker;
       ++v) {
    field f;
    f.name = std::string(rtrim_view(mt.FACTOR(v)));
    f.declared_levels = mt.FLEVEL(v);
    f.declared = static_cast<std::size_t>(v) > jd.levels_declared.size() ||
                 jd.levels_declared[static_cast<std::size_t>(v - 1)];
    // `fields` already holds the fields of earlier variables, so p is this one's first position:
    // after variables of 1 and 3 fields, p is 5.
    const i8b p = static_cast<i8b>(fields.size()) + 1;
    const i8b slot = p <= jd.field_factor_slot.size() ? jd.field_factor_slot(p) : 0;
    // The pedigree declares the identities a pedigree field may code.
    if (slot == slot_pedigree && jd.pedigree.n > 0) {
      f.declared_levels = std::max(f.declared_levels, jd.pedigree.n);
      f.declared = true;
    }
    // A variate's level count is its field count (1, or its group).
    if (f.declared_levels == std::max<i8b>(mt.NLEV(v), 1))
      f.k = kind::variate;
    else if (decoded && (slot >= 1 || slot == slot_pedigree))
      f.k = kind::identifier; // pedigree identities too: their codes come from the decoding
    else
      f.k = kind::factor;
    // A group gets one copy per field, so that check_record can pair value j with rule j; a level
    // count of 0 still gives one.
    for (i8b k = 1; k <= std::max<i8b>(mt.NLEV(v), 1); ++k)
      fields.push_back(f);
  }
  // A factor that a known-matrix term reads has the matrix's order (the term's levels) declared.
  const i8b terms = mt.INTER.allocated() ? std::min(mt.NFACT, mt.INTER.ubound(2)) : 0;
  for (i8b t = 1; t <= terms; ++t) {
    if (mt.INTER(1, t) != known_matrix_term || mt.INTER(4, t) < 2)
      continue;
    const i8b first = mt.INTER(3, t) + 1;
    for (i8b p = first; p < first + std::max<i8b>(mt.NLEV(t), 1); ++p)
      if (p >= 1 && p <= static_cast<i8b>(fields.size()) &&
          fields[static_cast<std::size_t>(p - 1)].k == kind::factor) {
        field &f = fields[static_cast<std::size_t>(p - 1)];
        // The count is never lowered: a larger one already held for the factor is kept.
        f.declared_levels = std::max(f.declared_levels, mt.FLEVEL(t));
        f.declared = true;
      }
  }
}

bool data_value_checks::check_record(error_handler &eh, std::span<const wp> values, i8b record,
                                     bool identifiers_only) {
  const std::size_t n = std::min(values.size(), fields.size());
  for (std::size_t j = 0; j < n; ++j) {
    const wp x = values[j];
    // Missing values leave before the tests, so they never count towards a factor's largest code.
    if (std::isnan(x) || is_missing_value(x))
      continue;
    field &f = fields[j];
    if (identifiers_only && f.k != kind::identifier)
      continue;
    std::string problem;
    // Infinity is tested first because it equals its own truncation and would pass as whole. Of
    // finite values, a factor refuses 2.5 and -1, while an identifier accepts -1.
    if (!std::isfinite(x))
      problem = "is not a finite number";
    else if (f.k == kind::variate && std::abs(x) > largest_variate_magnitude)
      problem = "is beyond the largest magnitude a variate may have (1e100)";
    else if (f.k != kind::variate && x != std::trunc(x))
      problem = "is not a whole number, as a factor's code must be";
    else if (f.k == kind::factor && (x < 0.0 || x > largest_code))
      problem = "is outside the codes a factor may have (0 to 2147483647)";
    else if (f.k == kind::identifier && (x < smallest_identifier || x > largest_code))
      problem = "is outside the identifiers a factor may have (32-bit integers)";
    if (!problem.empty()) {
      eh.eht_add({.message = "variable " + f.name + ": the value " + shown(x) + " in record " +
                             to_string_integer_i8b(record) + " " + problem,
                  .ecode = ehc_invalid_input});
      return false;
    }
    // Strictly greater, so the record kept is the first that held the largest code.
    if (f.k == kind::factor && x > f.largest) {
      f.largest = x;
      f.largest_record = record;
    }
  }
  return true;
}

bool data_value_checks::check_levels(error_handler &eh, i8b records_read) const {
  const i8b records = std::max<i8b>(records_read, 0);
  for (const field &f : fields) {
    if (f.k != kind::factor || f.declared_levels < 1)
      continue;
    // Declared 30 with 10 records gives 60, so code 60 passes and 61 is refused. Undeclared with
    // 80000 records gives 160000, with 24 records the floor of 100000. Doubling in wp avoids
    // integer overflow.
    const wp bound = f.declared ? 2.0 * static_cast<wp>(std::max(f.declared_levels, records))
                                : std::max(2.0 * static_cast<wp>(records), static_cast<wp>(undeclared_level_bound));
    if (f.largest <= bound)
      continue;
    const std::string head = "factor " + f.name + ": level " + shown(f.largest) + " in record " +
                             to_string_integer_i8b(f.largest_record) + " is above ";
    const std::string n = to_string_integer_i8b(records);
    eh.eht_add({.message = f.declared ? head + "the " + to_string_integer_i8b(f.declared_levels) +
                                            " levels declared and the " + n +
                                            " records read (a code may reach twice the larger of the two)"
                                      : head + "twice the " + n + " records read and the " +
                                            to_string_integer_i8b(undeclared_level_bound) +
                                            " levels a factor may have without a declared number of levels",
                .ecode = ehc_invalid_input});
    return false;
  }
  return true;
}

} // namespace ondrel
