/*
 * Maps each level of one model factor to a cross-validation fold and later reports how well the
 * effects of those levels agree. crossvala reads the data records once, building level_fold and a
 * cv_effects array that holds only missing values. The caller keeps both arrays, and the effects
 * must be filled in before crossvalc runs, since a level whose first effect is missing gets no
 * row. crossvalc turns the arrays into a table and, given enough complete pairs, adds a notice
 * with their correlation. Setting kcv to 0 is how crossvala tells its caller that the directive is
 * off.
 */
#include "job/checks/cross_validation.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "job/factor_checks.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_type.hpp"

#include <cmath>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b contradiction_limit = 10;
constexpr i8b fewest_levels_for_correlation = 10; // a correlation needs more levels than this

std::string num(i8b v) {
  return to_string_integer_i8b(v);
}

// The name of the data variable read from `field`.
std::string field_name(const model_tables &mt, i8b field) {
  // INTER(3, j) counts fields from 0 while `field` counts from 1: an entry of 4 matches field 5.
  // The first matching factor gives the name, and without a match the text is, for instance,
  // "field 5".
  for (i8b j = 1; j <= mt.NFACT && is_factor(mt, j); ++j)
    if (mt.NLEV(j) >= 1 && mt.INTER(3, j) + 1 == field)
      return trimmed_text(mt.FACTOR(j));
  return "field " + num(field);
}

// Clears the caller's kcv through the reference, so the warning and the switched-off state go
// together.
void switch_off(error_handler &eh, i8b &kcv, const std::string &text) {
  eh.eht_add({.message = text, .etype = ehs_warning});
  kcv = 0;
}

// Cuts a field value to an integer toward zero; values beyond any level count read as 0.
i8b as_level(wp v) {
  // The bound is tested before the cast because converting a double outside the integer's range is
  // undefined. A NaN fails the comparison and also gives 0, while 3.9 gives 3.
  return std::abs(v) < 9e15 ? static_cast<i8b>(std::trunc(v)) : 0;
}

} // namespace

void crossvala(error_handler &eh, i8b run_number, const crossval_records &in, farray1<i8b> &level_fold,
               farray2<wp> &cv_effects, const model_tables &mt, i8b filter, i8b exclude, i8b &kcv) {
  eht_scope scope(eh, "CROSSVALA");
  // Both arrays are dropped before any early return, so results of a previous call can't survive;
  // crossvalc takes an unallocated array as zero levels.
  level_fold.deallocate();
  cv_effects.deallocate();
  if (kcv <= 0)
    return;
  constexpr std::string_view not_set = "kcv directive ignored because filter, exclude and cycle are not set";
  // Run 0 only checks the settings: it allocates nothing and reads no records.
  if (run_number == 0) {
    if (filter == 0 || exclude == 0)
      switch_off(eh, kcv, std::string(not_set));
    return;
  }
  if (run_number != 1) {
    eh.eht_add({.message = "unexpected value for ICYCLE", .etype = ehs_internal, .iv = run_number});
    return;
  }
  // Without a fold field there is nothing to map the levels to.
  if (filter <= 0 || filter > in.LBIN) {
    switch_off(eh, kcv, std::string(not_set));
    return;
  }
  // The levels must come straight from one field inside the record, because the loop below indexes
  // the row with that field number.
  if (!is_factor(mt, kcv) || mt.NLEV(kcv) != 1 || mt.INTER(3, kcv) + 1 < 1 ||
      mt.INTER(3, kcv) + 1 > in.LBIN) {
    const std::string name = is_factor(mt, kcv) ? trimmed_text(mt.FACTOR(kcv)) : "factor " + num(kcv);
    switch_off(eh, kcv, "kcv directive ignored because " + name + " is not read from one data field");
    return;
  }
  const i8b L = std::max<i8b>(mt.FLEVEL(kcv), 0);
  std::vector<wp> row;
  // The 3*L + LBIN values are L folds, 2*L effects and one row of LBIN fields; with L = 100 and
  // LBIN = 8 that is 308.
  if (!alloc_guarded(eh, 2 * L, sat_mul(3, L) + in.LBIN, sizeof(wp), [&] {
        level_fold.allocate(1, L, 1);
        cv_effects.allocate(1, 2, 1, L);
        cv_effects.fill(missing_value);
        row.assign(static_cast<std::size_t>(in.LBIN), 0.0);
      }))
    return;
  // Without records the arrays stay allocated at their initial values and kcv is kept.
  if (in.records == nullptr || in.level_order == nullptr || in.FLLKEY == nullptr)
    return;
  const i8b level_field = mt.INTER(3, kcv) + 1;
  const std::string kname = trimmed_text(mt.FACTOR(kcv));
  const std::string fname = field_name(mt, filter);
  i8b contradictions = 0;
  for (i8b r = 1; r <= in.count; ++r) {
    in.records->dst_read_row(eh, *in.level_order, row, r, in.number_of_keyed_factors, *in.FLLKEY,
                             in.level_recoding_size, in.LBIN);
    if (eh.terminate)
      return;
    // Field numbers start at 1 and the vector at 0, hence the subtraction.
    const i8b level = as_level(row[static_cast<std::size_t>(level_field - 1)]);
    const i8b fold = as_level(row[static_cast<std::size_t>(filter - 1)]);
    // Guards the index into level_fold; values that as_level turned into 0 are skipped here too.
    if (level < 1 || level > L)
      continue;
    if (level_fold(level) == 1)
      level_fold(level) = fold;
    if (level_fold(level) == fold)
      continue;
    // A level stored with fold 2 that turns up again with fold 3 lands here. The stored fold
    // stays, so later records are still compared with 2.
    eh.eht_add({.message = "invalid KCV mapping of " + kname + " to " + fname + " at data record " + num(r),
                .etype = ehs_error});
    eh.eht_add({.message = "level " + num(level) + " was previously associated with fold " +
                           num(level_fold(level)) + " and now fold " + num(fold),
                .etype = ehs_continuation});
    // The tenth contradiction ends the scan and turns kcv off, which bounds the messages; with
    // fewer, kcv keeps its value although errors were added.
    if (++contradictions >= contradiction_limit) {
      kcv = 0;
      return;
    }
  }
}

void crossvalc(error_handler &eh, output_table &table, const farray2<wp> &cv_effects,
               const farray1<i8b> &level_fold, const model_tables &mt, i8b filter, i8b kcv) {
  eht_scope scope(eh, "CROSSVALC");
  if (!is_factor(mt, kcv))
    return;
  const i8b L = std::max<i8b>(mt.FLEVEL(kcv), 0);
  table.ott_setup(eh, "TABLE_KCV", {.nrows = L});
  if (eh.terminate)
    return;
  const std::string kname = trimmed_text(mt.FACTOR(kcv));
  table.ott_add_column(eh, 1, "FACTOR1", {.name = kname});
  table.ott_add_column(eh, 1, "FACTOR2", {.name = field_name(mt, filter)});
  table.ott_add_column(eh, 2, "CVEFFECT", {.name = "CVeffect", .fmt = "f12.4"});
  table.ott_add_column(eh, 2, "STNDEFFECT", {.name = "StndEffect", .fmt = "f12.4"});
  if (eh.terminate)
    return;
  // Takes the smallest of the three sizes, so neither array is read past its end when it is
  // shorter than the factor's level count or unallocated.
  const i8b levels = std::min({L, cv_effects.allocated() ? cv_effects.ubound(2) : 0,
                               level_fold.allocated() ? level_fold.ubound() : 0});
  i8b n = 0;
  wp sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0, syy = 0.0;
  for (i8b i = 1; i <= levels; ++i) {
    const wp x = cv_effects(1, i);
    if (x == missing_value)
      continue;
    const wp y = cv_effects(2, i);
    table.ott_next_row(eh);
    table.ott_set_integer_values(eh, i, level_fold(i));
    table.ott_set_real_values(eh, x, y);
    if (eh.terminate)
      return;
    // The row stays in the table, but a pair with a missing second effect must not enter the sums.
    if (y == missing_value)
      continue;
    ++n;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
  }
  // The table was set up for L rows, and skipped levels leave fewer in use.
  table.ott_resize(eh);
  if (eh.terminate || n <= fewest_levels_for_correlation)
    return;
  const wp dn = static_cast<wp>(n);
  // Sums of squares and products about the means, from running totals: x = 1, 2, 3 gives 14 - 36/3
  // = 2.
  const wp cxx = sxx - sx * sx / dn;
  const wp cxy = sxy - sx * sy / dn;
  const wp cyy = syy - sy * sy / dn;
  // When either effect hardly varies the product is near zero, and the division below would be
  // meaningless, so no notice is given.
  if (cxx * cyy <= 1e-9)
    return;
  eh.eht_add({.message = "k-fold Cross Validation for " + kname +
                         ", correlation: " + format_text("(F7.4)", {cxy / std::sqrt(cxx * cyy)}) +
                         " based on " + num(n) + " predicted values",
              .etype = ehs_notice});
}

} // namespace ondrel
