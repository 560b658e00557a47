/*
 * Turns the present, average, prwts and associate lists of a predict statement into codes,
 * positions and counts in the shared request arrays. The present and average readers resolve the
 * listed names to factor numbers, look up the base slot d of each factor in block 0 of FREC, and
 * write to column s * NBASE + d, while their values are appended to PVALS at LPVALS. The prwts
 * reader names no factors: it takes its cell count from the codes and counts a present list left
 * in the same block, so that list has to be read before it. The associate reader works in IVALS,
 * and the position of its area sits in NPTABL column 1 whichever statement brought the list. Each
 * reader returns as soon as it has added an error, and its caller has to look at eh.terminate.
 */
#include "prediction/predict_lists.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "model_description/reader/model_tables.hpp"
#include "prediction/predict_term_selection.hpp"
#include "prediction/prediction_request_arrays.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// A present counter at this value or above when a list starts has run past its code groups.
inline constexpr i8b present_counter_limit = 112;
inline constexpr i8b second_present_list = 100;
// One header word and eight member slots, so this has to grow together with
// associate_members_most.
inline constexpr i8b words_per_associate_list = 9;

void error(error_handler &eh, const std::string &text, bool located = false) {
  if (located)
    eh.eht_add({.message = text, .ecode = ehc_invalid_syntax, .location = 1});
  else
    eh.eht_add({.message = text, .ecode = ehc_invalid_syntax});
}

void note(error_handler &eh, const std::string &text) {
  eh.eht_add(
      {.message = text, .etype = ehs_note, .ecode = ehc_invalid_syntax, .terminate = false, .location = 1});
}

// The factor numbers of a list's terms; false when the list could not be read.
bool term_ids(error_handler &eh, const predict_list &list, const model_tables &mt, const char *context,
              farray1<i8b> &ids) {
  predict_term_ids(eh, list.terms, mt, context, ids);
  return !eh.terminate;
}

// The "values" the list carries (the same for every factor of it); false when they cannot be read.
// What was said when they were read comes each time they are taken.
bool list_values(error_handler &eh, const predict_list &list, const std::vector<wp> *&values) {
  say(eh, list.values.said);
  values = &list.values.values;
  return !eh.terminate;
}

i8b count_of(const std::vector<wp> &values) {
  return static_cast<i8b>(values.size());
}

// Appends the values at LPVALS and moves LPVALS past them.
bool append(error_handler &eh, prediction_request_arrays &p, const std::vector<wp> &values) {
  const i8b n = count_of(values);
  if (n == 0)
    return true;
  // The last index needed is LPVALS + n - 1, because LPVALS is itself the next free slot. With
  // LPVALS = 5 and three values, slots 5 to 7 are filled and LPVALS becomes 8.
  if (!grow_pvals(eh, p, p.LPVALS + n - 1))
    return false;
  for (i8b i = 1; i <= n; ++i)
    p.PVALS(p.LPVALS + i - 1) = values[static_cast<std::size_t>(i - 1)];
  p.LPVALS += n;
  return true;
}

// An interaction names no data column of its own: a list matching it by column would take another
// factor for it.
bool interaction_node(const model_tables &mt, i8b f) {
  return f >= 1 && f <= mt.NFACT && mt.NLEV(f) == 0 && mt.INTER(1, f) > 0;
}

// Whether some model term is factor f, or lies on f's data column, and is one column wide (or f has
// no data column).
bool has_present_term(const model_tables &mt, i8b f) {
  for (i8b t = 1; t <= mt.NFACTP; ++t) {
    const i8b e = mt.NEWORD(t);
    if (e < 1 || e > mt.NFACT)
      continue;
    // Two factors on the same data column have equal INTER row 3, so a term may stand for f under
    // another factor number.
    if ((e == f || mt.INTER(3, e) == mt.INTER(3, f)) &&
        (mt.INTER(1, f) == inter_trait_factor || mt.NLEV(e) == 1))
      return true;
  }
  return false;
}

} // namespace

void process_predict_present(error_handler &eh, const predict_list &list, i8b &present_count, i8b s,
                             const predict_model_view &v, prediction_request_arrays &p) {
  eht_scope scope(eh, "PROCESS_PREDICT_PRESENT");
  const model_tables &mt = *v.mt;
  farray1<i8b> ids;
  if (!term_ids(eh, list, mt, "in predict present statement", ids))
    return;
  if (present_count >= present_counter_limit) {
    eh.eht_add({.message = "failed parsing the predict present statement", .etype = ehs_internal});
    return;
  }
  // A second list restarts the counter at 100, so its codes are -101, -102 and so on. That keeps
  // them out of the range -99 to -1, which process_predict_prwts takes as the first list.
  if (present_count > 0)
    present_count = second_present_list;
  // Block 0 holds the base records and block s starts after s * NBASE columns. With NBASE = 3,
  // base slot 1 of statement 2 is column 7.
  const i8b off = s * p.NBASE;
  for (i8b i = 1; i <= ids.size(); ++i) {
    const i8b f = ids(i);
    if (interaction_node(mt, f)) {
      error(eh,
            predict_factor_name(mt, f) + " in predict present statement is an interaction, name its factors",
            true);
      return;
    }
    // Slots count from 1, so 0 means not found, and the first match ends the search. A match needs
    // the factor's data column plus one in row 2, a positive sum of rows 3 to 5, and a model term
    // that carries the factor.
    i8b d = 0;
    if (mt.NFACTP >= 1)
      for (i8b k = 1; k <= p.NBASE && d == 0; ++k)
        if (p.FREC(2, k) == mt.INTER(3, f) + 1 && p.FREC(3, k) + p.FREC(4, k) + p.FREC(5, k) > 0 &&
            has_present_term(mt, f))
          d = k;
    if (d == 0) {
      error(eh, predict_factor_name(mt, f) + " in predict present statement, is not a term in the model",
            true);
      return;
    }
    const i8b c = off + d;
    // Non-zero covers both uses of row 4: a negative present code and the positive weight position
    // an average list writes. A factor can therefore enter the averaging of one statement once.
    if (p.FREC(4, c) != 0) {
      error(eh, predict_factor_name(mt, f) + " is already in a predict average or present list");
      return;
    }
    ++present_count;
    p.FREC(4, c) = -present_count;
    p.FREC(5, c) = 0;

    // The entry whose levels are used. A record without data column holds level counts in its rows,
    // and a negative row is a count of data columns: neither names an entry, so its own factor does.
    const i8b own = p.FREC(1, d);
    const bool counts_only = own >= 1 && own <= mt.NFACT && mt.INTER(1, own) == inter_trait_factor;
    // Row 4 of the base record is preferred, then row 5, then row 3. With rows 3, 4 and 5 holding
    // 2, 0 and 7, g becomes 7. When both row 4 and row 5 are zero the factor is reported as a
    // covariate.
    i8b g = p.FREC(4, d) != 0 ? p.FREC(4, d) : p.FREC(5, d) != 0 ? p.FREC(5, d) : p.FREC(3, d);
    if (p.FREC(4, d) == 0 && p.FREC(5, d) == 0)
      note(eh, predict_factor_name(mt, counts_only ? own : g) +
                   " is a covariate. zero is treated as not present");
    if (counts_only || g < 1 || g > mt.NFACT)
      g = own;

    const std::vector<wp> *values = nullptr;
    if (!list_values(eh, list, values))
      return;
    const std::vector<wp> &given = *values;
    if (count_of(given) >= 1) {
      // Row 2 was cleared when the statement began, so a position here was set earlier in the same
      // statement. Those values stay, and the ones given with this list are dropped with a note.
      if (p.FREC(2, c) >= 1) {
        note(eh, "prediction levels for " + predict_factor_name(mt, g) + " have already been specified.");
        continue;
      }
      // The start is saved first because append moves LPVALS past the new values.
      const i8b first = p.LPVALS;
      if (!append(eh, p, given))
        return;
      p.FREC(2, c) = first;
      p.FREC(3, c) = count_of(given);
      continue;
    }
    if (p.FREC(2, c) >= 1)
      continue;
    const i8b m = mt.FLEVEL(g);
    if (m >= 1 && !grow_pvals(eh, p, p.LPVALS + m - 1))
      return;
    // An earlier statement that holds m values for the same base slot lends its position, and
    // PVALS is not filled again. If statement 1 has four values at 12 to 15 and m = 4, row 2 here
    // becomes 12. The match is made on the count.
    bool shared = false;
    for (i8b t = 1; t < s && !shared; ++t)
      if (p.FREC(3, t * p.NBASE + d) == m) {
        p.FREC(2, c) = p.FREC(2, t * p.NBASE + d);
        p.FREC(3, c) = m;
        shared = true;
      }
    if (shared)
      continue;
    // With no other source the values are the level numbers themselves. For m = 3 and LPVALS = 10,
    // slots 10 to 12 receive 1, 2, 3 and LPVALS becomes 13.
    for (i8b k = 1; k <= m; ++k)
      p.PVALS(p.LPVALS + k - 1) = static_cast<wp>(k);
    p.FREC(2, c) = p.LPVALS;
    // The lower bound of 0 keeps a negative level count from moving the fill pointer back over
    // stored values.
    p.LPVALS += std::max<i8b>(m, 0);
    p.FREC(3, c) = m;
  }
}

void process_predict_average(error_handler &eh, const predict_list &list, i8b s, const predict_model_view &v,
                             prediction_request_arrays &p) {
  eht_scope scope(eh, "PROCESS_PREDICT_AVERAGE");
  const model_tables &mt = *v.mt;
  farray1<i8b> ids;
  if (!term_ids(eh, list, mt, "in predict average statement", ids) || ids.size() < 1)
    return;
  const i8b off = s * p.NBASE;
  for (i8b i = 1; i <= ids.size(); ++i) {
    i8b f = ids(i);
    if (f < 1 || f > mt.NFACT) {
      error(eh, "invalid argument to the predict average statement");
      return;
    }
    // A reference entry holds the number of the factor it stands for in INTER row 3. It is
    // followed one step, and the result is range checked again before it indexes the tables.
    if (mt.INTER(1, f) == inter_reference) {
      f = mt.INTER(3, f);
      if (f < 1 || f > mt.NFACT) {
        error(eh, "invalid argument to the predict average statement");
        return;
      }
    }
    if (interaction_node(mt, f)) {
      error(eh,
            predict_factor_name(mt, f) + " in predict average statement is an interaction, name its factors",
            true);
      return;
    }
    // This search runs to the end, so the last matching slot is taken, whereas the present reader
    // stops at the first.
    i8b d = 0;
    for (i8b k = 1; k <= p.NBASE; ++k)
      if (p.FREC(2, k) == mt.INTER(3, f) + 1)
        d = k;
    if (d == 0) {
      error(eh,
            predict_factor_name(mt, f) +
                " in the predict average statement, is not a classifying factor in the model",
            true);
      return;
    }
    const i8b c = off + d;
    if (p.FREC(4, c) != 0) {
      error(eh, predict_factor_name(mt, f) + " is already in a predict average, present or via lists");
      return;
    }
    const std::vector<wp> *weights = nullptr;
    if (!list_values(eh, list, weights))
      return;
    const i8b first = p.LPVALS;
    if (!append(eh, p, *weights))
      return;
    // The position is written even when no weights were given. LPVALS starts at 1, so row 4
    // becomes non-zero and a second mention of the factor is still caught, while row 5 = 0 tells
    // that there are no weights.
    p.FREC(4, c) = first;
    p.FREC(5, c) = count_of(*weights);
  }
}

void process_predict_prwts(error_handler &eh, const predict_list &list, i8b s, prediction_request_arrays &p) {
  eht_scope scope(eh, "PROCESS_PREDICT_PRWTS");
  say(eh, list.values.said);
  if (eh.terminate)
    return;
  const std::vector<wp> &given = list.values.values;
  const i8b n = count_of(given);
  // The cells of the first present list; a product too large to hold is refused by the allocation.
  constexpr i8b cap = std::numeric_limits<i8b>::max() / 4;
  // The cell count is the product of row 3 over the factors with codes -99 to -1. Present factors
  // with 2 and 3 values give l = 6. Without a present list before this one l stays 1, and a factor
  // with no values makes it 0, so both end in the error below.
  const i8b off = s * p.NBASE;
  i8b l = 1;
  for (i8b c = off + 1; c <= off + p.NBASE; ++c) {
    const i8b code = p.FREC(4, c);
    const i8b m = p.FREC(3, c);
    if (code >= -99 && code <= -1)
      l = m > 0 && l > cap / m ? cap : l * m;
  }
  if (p.NBASE < 1 || l < 2) {
    error(eh, "there is a problem with the predict present statement");
    return;
  }
  // Slot w is kept for the count and the weights follow it. With w = 10 and l = 6, slot 10 holds
  // 6, the weights fill 11 to 16, NPTABL gets 11 and LPVALS becomes 17.
  const i8b w = p.LPVALS;
  if (!grow_pvals(eh, p, w + l))
    return;
  for (i8b i = 1; i <= std::min(n, l); ++i)
    p.PVALS(w + i) = given[static_cast<std::size_t>(i - 1)];
  // Too few and too many weights both bring the warning. Extra weights were already cut off at l
  // by the copy above. With n = 4 and l = 6, cells 5 and 6 receive -4.
  if (n != l) {
    eh.eht_add({.message = "expected " + to_string_integer_i8b(l) +
                           " values supplied with the predict prwts statement, but only " +
                           to_string_integer_i8b(n) + " were supplied",
                .etype = ehs_warning,
                .ecode = ehc_invalid_syntax,
                .terminate = false,
                .location = 1});
    for (i8b i = n + 1; i <= l; ++i)
      p.PVALS(w + i) = static_cast<wp>(-n);
  }
  p.NPTABL(nptabl_prwts, s) = w + 1;
  p.PVALS(w) = static_cast<wp>(l);
  p.LPVALS = w + l + 1;
}

void process_predict_associate(error_handler &eh, const predict_list &list, i8b s, i8b &h, i8b cross,
                               const predict_model_view &v, prediction_request_arrays &p) {
  eht_scope scope(eh, "PROCESS_PREDICT_ASSOCIATE");
  const model_tables &mt = *v.mt;
  // A reference into column 1, so a list found in any statement records its area for the whole
  // job. It stays valid below because IVALS is the array that gets reallocated, not NPTABL.
  i8b &area = p.NPTABL(nptabl_associate, 1);
  i8b base = 0;
  const bool first_list = area < 1;
  if (!first_list) {
    // One more list is taken, in statement 1 only; further lists are passed over.
    if (h != 0 || s != 1)
      return;
    // The first list's header was written with h = 0, so it is simply its member count. Adding it
    // to the area position puts the new members right behind the first ones.
    h = p.IVALS(area);
    base = area + h;
  } else {
    eh.eht_add({.message = "this predict associate list applies to all predictions",
                .etype = ehs_notice,
                .location = 1});
    area = p.LIVALS + 1;
    base = area;
  }
  farray1<i8b> ids;
  if (!term_ids(eh, list, mt, "in predict associate statement", ids))
    return;
  const i8b n = ids.size();
  if (n < 2) {
    error(eh, "the predict associate statement requires more than one member");
    return;
  }
  // The area has room for eight members in all; more would run into the words after it.
  if (h + n > associate_members_most) {
    // The claim is undone before the error: a first list gives up its area, a second one clears h
    // again.
    if (first_list)
      area = 0;
    else
      h = 0;
    error(eh, "the predict associate lists name more than 8 factors", true);
    return;
  }
  p.LIVALS += words_per_associate_list;
  const i8b need = std::max(p.LIVALS, base + n);
  if (!p.IVALS.allocated() || p.IVALS.ubound() < need) {
    reallocate_integer_i8b_1d(eh, p.IVALS, {.upper = need, .keep = true, .exact = false, .fill = 0});
    if (eh.terminate)
      return;
  }
  // The area holds factor numbers for now, since the ordering below compares level counts by
  // factor number. Each member needs at least two levels and a width of one column.
  for (i8b t = 1; t <= n; ++t) {
    const i8b f = ids(t);
    if (mt.FLEVEL(f) < 2 || mt.NLEV(f) != 1) {
      error(eh, "invalid term " + predict_factor_name(mt, f) + " in associate statement", true);
      return;
    }
    p.IVALS(base + t) = f;
  }
  // With cross = 0 the members are sorted by rising level count. Otherwise they stay as given, and
  // a drop in level count is an error, except before the last member when cross is -1 or names
  // that factor, where a nesting notice is given instead.
  for (i8b t = 2; t <= n; ++t) {
    const i8b ft = p.IVALS(base + t);
    const i8b before = p.IVALS(base + t - 1);
    if ((cross == ft || cross == -1) && t < n) {
      if (mt.FLEVEL(before) > mt.FLEVEL(ft))
        eh.eht_add({.message = "levels of " + predict_factor_name(mt, p.IVALS(base + t + 1)) +
                               " are assumed nested within combinations of " +
                               predict_factor_name(mt, before) + " and " + predict_factor_name(mt, ft),
                    .etype = ehs_notice,
                    .location = 1});
    } else if (cross == 0) {
      // Insertion step of a stable sort by the number of levels.
      i8b k = t;
      // Levels 12, 3, 6 become 3, 12, 6 at t = 2 and 3, 6, 12 at t = 3. The strict comparison
      // leaves members with equal counts in their given order.
      while (k > 1 && mt.FLEVEL(p.IVALS(base + k - 1)) > mt.FLEVEL(ft)) {
        p.IVALS(base + k) = p.IVALS(base + k - 1);
        --k;
      }
      p.IVALS(base + k) = ft;
    } else if (mt.FLEVEL(before) > mt.FLEVEL(ft)) {
      error(eh,
            "unable to process cross association, maybe the associate factors are not in order of increasing "
            "size",
            true);
      return;
    }
  }
  // Once the order is settled, each factor number is replaced by its base slot, which is what the
  // check of the outer factor in read_statement expects.
  for (i8b t = 1; t <= n; ++t) {
    const i8b f = p.IVALS(base + t);
    i8b d = 0;
    for (i8b k = 1; k <= p.NBASE && d == 0; ++k)
      if (p.FREC(2, k) == mt.INTER(3, f) + 1)
        d = k;
    if (d == 0) {
      error(eh,
            "the term " + predict_factor_name(mt, f) +
                " in the predict associate statement, is not in the model",
            true);
      return;
    }
    p.IVALS(base + t) = d;
  }
  // A first list of two members leaves header 2. A second list of three then leaves 3 + 10 * 2 =
  // 23, from which both counts can be read back.
  p.IVALS(area) = n + 10 * h;
}

} // namespace ondrel
