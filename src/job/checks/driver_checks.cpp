/*
 * Derives settings and checks consistency in small steps that share the core job record; some also
 * change the model tables, the sorting keys or the variance parameters. The steps hand results on
 * through that record, so order matters: validate_model_terms finds the mv term that the
 * missing-value and grid steps look at, check_response_field sets the NYCOL used to read the data
 * summary, and set_threshold_model settles the trait count and multiplier that size_working_vector
 * multiplies. Likewise l_set_default_maxit needs NFRSTG as adjust_nfrstg leaves it, and
 * choose_solver needs the final iteration limit. Problems go to the error handler.
 */
#include "job/checks/driver_checks.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/factor_checks.hpp"
#include "job/output_files.hpp"
#include "job/structures/structure_tables.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace ondrel {

namespace {

std::string num(i8b v) {
  return to_string_integer_i8b(v);
}

// Data-summary entry `row` of field `field`, or nothing when the summary has no such field.
bool summary_value(const job_data &jd, i8b row, i8b field, wp &value) {
  const farray2<wp> &s = jd.data_summary;
  // On failure `value` stays as the caller set it, so callers must test the result before using
  // it.
  if (!s.allocated() || field < s.lbound(2) || field > s.ubound(2) || row < s.lbound(1) || row > s.ubound(1))
    return false;
  value = s(row, field);
  return true;
}

// Grows a per-trait map to n entries, contents kept.
void grow_map(error_handler &eh, farray1<i8b> &map, i8b n) {
  // A map that already has n entries is left alone, so a later call with a smaller n never shrinks
  // it.
  if (!map.allocated() || map.ubound() < n)
    reallocate_integer_i8b_1d(eh, map, {.upper = n, .keep = true, .fill = 0});
}

// The option vector holds the elements these checks read and set.
bool has_aiopt(const core_data &cdt) {
  // Tested once up front so that the callers can index the options directly.
  return cdt.AIOPT.allocated() && cdt.AIOPT.lbound() <= 1 && cdt.AIOPT.ubound() >= aiopt_size;
}

// Code 1 does not count as generalised here, for the family or the link, in either of the two
// positions.
bool generalised(const core_data &cdt) {
  return cdt.family_code[0] > 1 || cdt.family_code[1] > 1 || cdt.link_code[0] > 1 || cdt.link_code[1] > 1;
}

} // namespace

void set_trait_maps(error_handler &eh, const communication &ct, core_data &cdt, const model_tables &mt) {
  // LBIN can exceed the trait count, since one response may spread over many fields of the record.
  const i8b size = std::max(cdt.NTRAIT, cdt.LBIN);
  grow_map(eh, cdt.trait_fields, size);
  if (!eh.terminate)
    grow_map(eh, cdt.trait_factors, size);
  if (eh.terminate)
    return;
  const farray1<i8b> &responses = cdt.response_factors;
  // Map entries filled by the responses already walked; the next response's levels are written
  // from t + 1.
  i8b t = 0;
  for (i8b i = 1; responses.allocated() && i <= responses.ubound() && responses(i) >= 1; ++i) {
    const i8b f = responses(i);
    if (!is_factor(mt, f) || mt.FLEVEL(f) < 1)
      continue;
    const i8b n = mt.FLEVEL(f);
    const i8b c = mt.INTER(3, f);
    i8b filled = 0;
    // Traits beyond the maps' room have nowhere to go: the walk stops there.
    for (i8b j = 1; j <= n && t + j <= size; ++j) {
      cdt.trait_factors(t + j) = f;
      ++filled;
      // INTER(3) counts fields from 0, hence the 1 added. With c = 4 and three levels, a factor
      // with NLEV 1 maps its traits to field 5 each time, while a grouped one maps them to fields
      // 5, 6 and 7.
      if (mt.NLEV(f) == 1) {
        cdt.trait_fields(t + j) = c + 1;
        if (t + j == cdt.NTRAIT)
          break;
      } else {
        cdt.trait_fields(t + j) = c + j;
      }
    }
    t += filled;
  }
  if (cdt.NTRAIT < 2)
    return;
  for (i8b f = 1; f <= mt.NFACT && f <= mt.INTER.ubound(2); ++f)
    if (mt.INTER(1, f) == inter_trait_factor)
      return;
  eh.eht_add(
      {.message = "it is usual to include " + ct.variable_name_trait + " in the multivariate analysis model",
       .etype = ehs_warning});
}

// Walks the terms once, gathering the mv index and whether any term has a size, then writes the
// summary sizes in a second pass because they depend on that answer for the whole model.
void validate_model_terms(error_handler &eh, core_data &cdt, const model_tables &mt) {
  cdt.sized_term_count = 0;
  const i8b nterms = term_count(mt);
  const auto size_of = [&cdt](i8b j) {
    return cdt.term_sizes.allocated() && j <= cdt.term_sizes.ubound() ? cdt.term_sizes(j) : 0;
  };
  for (i8b j = 1; j <= nterms; ++j) {
    const i8b t = mt.NEWORD(j);
    // Entries below 1 name no term and pass; only a positive number outside the factor table is an
    // error.
    if (t >= 1 && !is_factor(mt, t)) {
      eh.eht_add({.message = "issue occurred trying to set up the model, I = " + num(j) +
                             ", NEWORD(I) = " + num(t) + ", NFACT = " + num(mt.NFACT),
                  .etype = ehs_internal});
      return;
    }
    // Only an imputation size still at 0 is filled in; one already set is kept.
    if (cdt.impute >= 1 && cdt.impute_term_sizes.allocated() && j <= cdt.impute_term_sizes.ubound() &&
        cdt.impute_term_sizes(j) == 0)
      cdt.impute_term_sizes(j) = size_of(j);
    // Serves as a flag, 0 or 1, in spite of its name.
    if (size_of(j) >= 1)
      cdt.sized_term_count = 1;
    // If several terms match, the last one is kept.
    if (t >= 1 && mt.INTER(1, t) == inter_mv_estimates)
      cdt.mv_term_index = t;
  }
  const i8b n = std::max(mt.NFACT, nterms);
  if (!cdt.summary_term_sizes.allocated() || cdt.summary_term_sizes.ubound() < n)
    reallocate_integer_i8b_1d(eh, cdt.summary_term_sizes, {.upper = n, .keep = true, .fill = 0});
  if (eh.terminate)
    return;
  // Without a term of size 1 or more, negative sizes are written as 0 too: sizes 0, -1 become 0,
  // 0, whereas 3, -1 stay as they are.
  for (i8b j = 1; j <= nterms; ++j)
    cdt.summary_term_sizes(j) = cdt.sized_term_count == 0 ? 0 : size_of(j);
}

void check_response_field(error_handler &eh, core_data &cdt, const model_tables &mt) {
  // A number that is no factor gives code 0 and so NYCOL 1, which keeps the message below
  // printable without indexing INTER out of range.
  const i8b code = is_factor(mt, cdt.NYFAC) ? mt.INTER(3, cdt.NYFAC) : 0;
  // The sign of the code is ignored: -4 and 4 both give field 5.
  cdt.NYCOL = std::abs(code) + 1;
  if (cdt.NYFAC < 1 || !is_factor(mt, cdt.NYFAC) || cdt.NYCOL - 1 >= cdt.LBIN)
    eh.eht_add({.message = "invalid analysis trait number, NYFAC = " + num(cdt.NYFAC) +
                           ", NYCOL = " + num(cdt.NYCOL) + ", LBIN = " + num(cdt.LBIN),
                .etype = ehs_internal});
}

void set_missing_value_coding(core_data &cdt) {
  // A and M are references, so assignments below change the job record at once.
  i8b &A = cdt.asmv;
  i8b &M = cdt.mv_term_index;
  const i8b T = cdt.NTRAIT;
  // Taken before A can change, because the family 9 case must know the value on entry.
  const bool was_zero = A == 0;
  const bool generalised_traits =
      cdt.family_code[0] >= 2 || cdt.family_code[1] >= 2 || cdt.link_code[0] >= 2 || cdt.link_code[1] >= 2;
  if (A == 0 && T >= 2 && (generalised_traits || M > 0)) {
    A = 1;
    cdt.NTRT = 1;
  }
  // Family 9 also counts as generalised, so the block above may just have set A to 1; that is
  // undone here, while NTRT keeps its 1.
  if (was_zero && cdt.family_code[0] == 9) {
    A = 0;
    if (M == 0 && T >= 2)
      M = -1;
    return;
  }
  // Generalised traits keep the rows of their missing values as a normal multivariate analysis does: the
  // working-variate pass leaves a missing value missing and takes the record's other values; dropped,
  // the rows would pair later values with other records' traits.
  if (M == 0 && T >= 2)
    M = A == 1 && !generalised_traits ? -2 : -1;
  else if (M == 0 && T < 2 && A >= 2)
    M = -1;
}

void set_grid_completion(error_handler &eh, core_data &cdt, const model_tables &mt) {
  // -1 means off and 0 on, so each early return below leaves completion off.
  cdt.grid_completion = -1;
  const i8b row = cdt.rowfactor;
  const i8b col = cdt.columnfactor;
  if (row < 1 || col < 1)
    return;
  // The negative codes from set_missing_value_coding count as no mv term here.
  if (cdt.mv_term_index < 1) {
    eh.eht_add({.message = "you must include mv in the linear model if you want to fill-out the spatial grid",
                .etype = ehs_notice});
    return;
  }
  // Each factor must take its values from the data field of its own number, the section factor too.
  const auto own_field = [&](i8b f) { return is_factor(mt, f) && mt.INTER(3, f) == f - 1; };
  if (own_field(row) && own_field(col) && (cdt.section < 1 || own_field(cdt.section)))
    cdt.grid_completion = 0;
}

void set_threshold_model(error_handler &eh, const communication &ct, core_data &cdt, model_tables &mt,
                         const job_data &jd) {
  // Written for other families as well, so that size_working_vector finds a 1 there.
  cdt.working_multiplier = cdt.family_code[0] == 9 ? 2 : 1;
  if (cdt.family_code[0] != 9)
    return;
  const i8b L = cdt.threshold_count;
  if (L == 1) {
    eh.eht_add(
        {.message = "issue in the threshold model specification, unexpected number of threshold levels (" +
                    num(L) + ")",
         .etype = ehs_error,
         .terminate = true});
    return;
  }
  // Categories read from the columns of a grouped response or from a list of variables (counts or
  // proportions) give one trait per threshold whatever values they hold; the range test below is that of
  // one field holding the category.
  const bool columns = (is_factor(mt, cdt.NYFAC) && mt.NLEV(cdt.NYFAC) >= 2) || cdt.response_count >= 2;
  // One field with enough traits already needs no change; column responses go on, and their trait
  // count is set to L even when it was larger.
  if (cdt.NTRAIT >= L && !columns)
    return;
  wp lo = 0.0;
  wp hi = 0.0;
  // Rows 1 and 3 are used as the lowest and highest value of the response field, which is why
  // NYCOL must be set first.
  const bool have = summary_value(jd, 1, cdt.NYCOL, lo) && summary_value(jd, 3, cdt.NYCOL, hi);
  // For a single field the categories must start below 2 and reach beyond L. With L = 3, values 1
  // to 4 pass and give three traits, while values 1 to 3 fail since 3 < 3 is false, ending in the
  // error below.
  if (columns || (cdt.NTRAIT == 1 && have && std::trunc(lo) < 2.0 && static_cast<wp>(L) < std::trunc(hi))) {
    const i8b was = cdt.NTRAIT;
    cdt.NTRAIT = L;
    // The maps were sized before the trait count grew to L.
    grow_map(eh, cdt.trait_fields, L);
    if (!eh.terminate)
      grow_map(eh, cdt.trait_factors, L);
    if (eh.terminate)
      return;
    // All thresholds of one field share that field, so the new traits copy the first one's
    // entries; from one trait to L = 3, entries 2 and 3 are filled.
    for (i8b t = std::max<i8b>(was, 1) + 1; t <= L && !columns; ++t) {
      cdt.trait_fields(t) = cdt.trait_fields(1);
      cdt.trait_factors(t) = cdt.trait_factors(1);
    }
    // The trait factor (the one the reader names with the trait symbol) carries the thresholds.
    for (i8b f = 1; f <= mt.NFACT && is_factor(mt, f); ++f)
      if (mt.INTER(1, f) == inter_trait_factor && equal_trimmed(mt.FACTOR(f), ct.variable_name_trait))
        mt.FLEVEL(f) = cdt.NTRAIT;
    return;
  }
  eh.eht_add({.message = "issue in the threshold model specification",
              .etype = ehs_error,
              .terminate = true,
              .id = 1});
}

void set_binomial_counts(core_data &cdt, const model_tables &mt, const job_data &jd) {
  cdt.binomial_counts = false;
  wp hi = 0.0;
  // A highest value of 1 leaves the flag false, as for 0/1 data or proportions; 12 sets it.
  // Without a summary entry the flag is not touched.
  if (cdt.family_code[0] == 2 && cdt.weight_column >= 1 && summary_value(jd, 3, cdt.NYCOL, hi))
    cdt.binomial_counts = hi > 1.0;
  const farray1<i8b> &r = cdt.response_factors;
  if (cdt.family_code[1] == 2 && cdt.total_column_2 >= 1 && r.allocated() && r.ubound() >= 2 &&
      is_factor(mt, r(2)) && summary_value(jd, 3, mt.INTER(3, r(2)) + 1, hi))
    cdt.binomial_counts = hi > 1.0;
}

// Closes the list up in place with one read position j and one write position `kept`. NEWORD 3, 5,
// 3, 7 becomes 3, 5, 7, 0: the second 3 is first negated, then overwritten when 7 moves down. A
// repeat with nothing after it stays negated at the end.
void drop_repeated_terms(error_handler &eh, core_data &cdt, model_tables &mt) {
  std::vector<i8b> first;
  const i8b nfact = std::max<i8b>(mt.NFACT, 0);
  if (!alloc_guarded(eh, nfact, nfact, sizeof(i8b),
                     [&] { first.assign(static_cast<std::size_t>(nfact), 0); }))
    return;
  const i8b last = std::min(mt.NFACT, mt.NEWORD.allocated() ? mt.NEWORD.ubound() : 0);
  const auto has = [](const auto &a, i8b j) { return a.allocated() && j >= a.lbound() && j <= a.ubound(); };
  i8b kept = 0;
  for (i8b j = 1; j <= last; ++j) {
    const i8b f = mt.NEWORD(j);
    if (f < 1 || f > nfact)
      continue;
    // Holds the position where factor f was first met, 0 before that; it is a reference, so the
    // assignment below records it.
    i8b &seen = first[static_cast<std::size_t>(f - 1)];
    if (seen != 0) {
      eh.eht_add({.message = "second occurrence of " + trimmed_text(mt.FACTOR(f)) +
                             " is droped from the model [" + num(seen) + ", " + num(j) + "]",
                  .etype = ehs_warning});
      mt.NEWORD(j) = -f;
      continue;
    }
    seen = j;
    // Nothing has been skipped so far, so the term already stands in its place.
    if (++kept >= j)
      continue;
    mt.NEWORD(kept) = f;
    mt.NEWORD(j) = 0;
    // The starting value must travel with its term, or the term would take over the value of the
    // one it replaces.
    if (has(mt.TERMINIT, j) && has(mt.TERMINIT, kept)) {
      mt.TERMINIT(kept) = mt.TERMINIT(j);
      mt.TERMINIT(j) = 0.0;
    }
    if (has(cdt.summary_term_sizes, j) && has(cdt.summary_term_sizes, kept))
      cdt.summary_term_sizes(kept) = cdt.summary_term_sizes(j);
    if (has(mt.TERMLINK, j) && has(mt.TERMLINK, kept))
      mt.TERMLINK(kept) = mt.TERMLINK(j);
  }
}

void check_columns_and_thresholds(error_handler &eh, const communication &ct, const core_data &cdt,
                                  const model_tables &mt) {
  if (cdt.weight_column > cdt.LBIN) {
    eh.eht_add({.message = "unexpected number of columns, NCOL = " + num(cdt.weight_column) +
                           ", LBIN = " + num(cdt.LBIN),
                .etype = ehs_error,
                .terminate = true});
    return;
  }
  if (cdt.family_code[0] != 9)
    return;
  for (i8b k = 1; k <= term_count(mt); ++k) {
    const i8b f = mt.NEWORD(k);
    if (is_factor(mt, f) && equal_trimmed(mt.FACTOR(f), ct.variable_name_trait))
      return;
  }
  eh.eht_add({.message = "the model term \"" + ct.variable_name_trait +
                         "\" must be fitted in multinomial models to model the Thresholds",
              .etype = ehs_error,
              .terminate = true});
}

void size_working_vector(error_handler &eh, core_data &cdt, i8b records) {
  // Three traits with multiplier 2 and 100 records need 600 elements; a negative record count is
  // taken as 0.
  const iwb n = sat_mul(sat_mul(cdt.NTRAIT, cdt.working_multiplier), std::max<i8b>(records, 0));
  reallocate_real_wp_1d(eh, cdt.working_vector, {.upper = n, .fill = 0.0});
}

void check_sorting_classes(error_handler &eh, const model_tables &mt, i8b number_of_keyed_factors,
                           job_data &jd) {
  farray2<i8b> &key = jd.FLLKEY;
  const i8b n = std::min(number_of_keyed_factors, key.allocated() ? key.ubound(2) : 0);
  for (i8b v = 1; v <= n; ++v) {
    if (key(2, v) != 0 || key(3, v) < 1 || key(4, v) < 1)
      continue;
    // Clearing the entry switches the classes off and also keeps a second call from warning again.
    key(3, v) = 0;
    const i8b f = key(4, v);
    const std::string name = is_factor(mt, f) ? trimmed_text(mt.FACTOR(f)) : "Factor" + num(f);
    eh.eht_add({.message = "sorting classes not possible for " + name, .etype = ehs_warning});
  }
}

// Turns option 28 from a factor number into the first equation of the matching term, and puts the
// term's position in option 30. With term sizes 1, 4 and 12 and a match on the third term, these
// become 6 and 3.
void set_nesting_factor(error_handler &eh, const communication &ct, core_data &cdt, const model_tables &mt) {
  if (!has_aiopt(cdt))
    return;
  farray1<i8b> &o = cdt.AIOPT;
  // Kept apart because o(28) is overwritten in the walk, while the warning needs the number asked
  // for.
  const i8b nest = o(28);
  if (nest < 1 || term_count(mt) < 1)
    return;
  i8b p = 1;
  bool found = false;
  for (i8b k = 1; k <= term_count(mt) && !found; ++k) {
    const i8b f = mt.NEWORD(k);
    if (is_factor(mt, f)) {
      // A compound term matches by its own number or by either of its two operands.
      if (mt.NLEV(f) == 0 && (f == o(28) || mt.INTER(1, f) == o(28) || mt.INTER(2, f) == o(28))) {
        found = true;
        if (ct.output_to_file)
          io_write_line(report_file_unit, " Equation ordering: nesting on " + trimmed_text(mt.FACTOR(f)) +
                                              " " + num(mt.INTER(3, f)) + " " + num(mt.INTER(4, f)));
        o(28) = p;
        o(29) = mt.INTER(3, f);
        o(30) = k;
      } else if (mt.NLEV(f) != 0 && f == o(28)) {
        // A data factor named for nesting is recorded and the walk goes on.
        o(28) = p;
        o(30) = k;
      }
    }
    // Advanced only after the match test, so that p is the first equation of term k during the
    // test.
    if (cdt.term_sizes.allocated() && k <= cdt.term_sizes.ubound())
      p += cdt.term_sizes(k);
  }
  // A data factor leaves `found` false but sets o(30), so it gets no warning either.
  if (found || o(30) != 0)
    return;
  // Numbers beyond the factor table are named by number; the table holds no name for them.
  const std::string name = is_factor(mt, nest) ? trimmed_text(mt.FACTOR(nest)) : "Factor" + num(nest);
  eh.eht_add(
      {.message = "!NEST qualifier ignored, " + name + " was not found in the model", .etype = ehs_warning});
  o(28) = 0;
}

// Meant for the value before set_em_default, which raises anything below 1 to 5 and would make the
// note appear for every job.
void note_em_updates(error_handler &eh, const core_data &cdt) {
  if (has_aiopt(cdt) && cdt.AIOPT(33) != 0)
    eh.eht_add({.message = "allowing EM updates on US x I structures", .etype = ehs_note});
}

void apply_glm_dispersion(core_data &cdt, structure_tables &st) {
  // A normal model's residual variance is held only at a dispersion its family gave.
  if (!generalised(cdt) && !(cdt.dispersion_given && !cdt.dispersion_estimated))
    return;
  // Without section tables the loop is empty, and only the working dispersion is set.
  const i8b sections = std::min(st.NSECT, st.NRSECT.allocated() ? st.NRSECT.ubound(2) : 0);
  for (i8b s = 1; s <= sections; ++s) {
    const i8b g = st.NRSECT(2, s);
    if (g < 1 || g > st.GAMMAS.ubound() || g > st.GCON.ubound())
      continue;
    st.GCON(g) = cdt.dispersion_estimated ? 3 : gcon_fixed;
    st.GAMMAS(g) = cdt.dispersion;
  }
  cdt.working_dispersion = cdt.dispersion;
}

void adjust_nfrstg(core_data &cdt, const structure_tables &st) {
  const i8b N = std::min(st.NGAMMA, st.GAMMAS.allocated() ? st.GAMMAS.ubound() : 0);
  const auto absent = [&st](i8b g) { return st.GAMMAS(g) == missing_value || st.GAMMAS(g) == 0.0; };
  if (cdt.NFRSTG < 1 || cdt.NFRSTG >= N || !absent(cdt.NFRSTG))
    return;
  // Stops at N even if that parameter is absent too, so the index stays in range. Values missing,
  // 0, 0.5 move NFRSTG from 1 to 3.
  while (cdt.NFRSTG < N && absent(cdt.NFRSTG))
    ++cdt.NFRSTG;
}

void l_set_default_maxit(core_data &cdt, const structure_tables &st) {
  // -999 stands for a limit not given; any other value is left alone.
  if (cdt.maxiterations != -999)
    return;
  // The cases are tried in order, so imputation decides before the link codes do: impute 3 gives
  // 33.
  if (cdt.impute > 0)
    cdt.maxiterations = 11 * cdt.impute;
  else if (cdt.link_code[0] > 0 || cdt.link_code[1] > 0)
    cdt.maxiterations = 100;
  else if (st.NSECT <= 1)
    cdt.maxiterations = 10;
  else
    cdt.maxiterations = (st.NGAMMA - cdt.NFRSTG) / 10 + 20;
}

void choose_solver(error_handler &eh, core_data &cdt) {
  bool switched = false;
  if (cdt.blup == 1 && cdt.family_code[0] == 1 && cdt.link_code[0] == 1 && cdt.equation_count >= 100001) {
    cdt.blup = 4;
    switched = true;
  }
  if (switched || cdt.blup >= 4) {
    eh.eht_add({.message = "use  !BLUP 4  to solve the MME by PCG iteration, !BLUP i [10<i<19] for "
                           "Gauss-Seidel iteration with relaxer i/10",
                .etype = ehs_notice});
    if (cdt.maxiterations >= 101) {
      // Packs both settings into one number: the last digit keeps the solver, the rest the limit
      // rounded down to tens. Solver 4 with limit 257 becomes 254, and the limit itself drops to
      // 1.
      cdt.blup = cdt.blup % 10 + cdt.maxiterations / 10 * 10;
      cdt.maxiterations = 1;
    }
  }
  // Stored on every path, so the option agrees with blup even when nothing was switched.
  if (has_aiopt(cdt))
    cdt.AIOPT(5) = cdt.blup;
}

void release_held_parameters(const core_data &cdt, structure_tables &st) {
  // Only the presence of the hold list matters here; its contents are not read.
  if (!cdt.hold.allocated() || !st.GCON.allocated())
    return;
  const i8b last = std::min(st.NGAMMA, st.GCON.ubound());
  // Parameters before NFRSTG keep their code, even if it is 14.
  for (i8b g = std::max<i8b>(cdt.NFRSTG, st.GCON.lbound()); g <= last; ++g)
    if (st.GCON(g) == 14)
      st.GCON(g) = gcon_fixed;
}

void set_em_default(core_data &cdt) {
  if (!has_aiopt(cdt))
    return;
  cdt.AIOPT(52) = 0;
  // A value of 1 or more is kept.
  if (cdt.AIOPT(33) < 1)
    cdt.AIOPT(33) = 5;
}

} // namespace ondrel
