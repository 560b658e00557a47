/*
 * Reduces the model's terms to the distinct data factors and covariates behind them, and turns the
 * names in predict statements into marks on terms and on those base factors. find_base_factors
 * clears FREC and IVALS and sends the eligible terms through one base_factor_walk, which adds FREC
 * columns, folds repeats together and counts the result in NBASE. The list readers rely on that:
 * process_predict_iueo appends a block of one word per model term to IVALS, and
 * process_predict_parallel looks names up in FREC row 1. Both resolve their names through
 * predict_term_ids and check eh.terminate before using the result.
 */
#include "prediction/predict_term_selection.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/reader/factor_ids.hpp"
#include "model_description/reader/model_tables.hpp"
#include "prediction/prediction_request_arrays.hpp"

#include <algorithm>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// Kind codes of the factor table that the walk treats on their own.
inline constexpr i8b kind_scaled = -12;
// Row 3 of such an entry can pack two numbers: 12005 stands for entry 12 and data column 5, split
// by / 1000 and % 1000.
inline constexpr i8b kind_nested_column = -5;
inline constexpr i8b kind_units = -9;
inline constexpr i8b kind_column_range = -26;

// Entries of these kinds go straight to record, past the no-levels warning and the search for an
// earlier entry on the same column.
bool is_plain_base_kind(i8b kind) {
  return kind == -34 || kind == -24 || kind == -13 || kind == -10 || kind == -7 || kind == -3;
}
bool is_own_role_kind(i8b kind) {
  return kind == -34 || kind == -24 || kind == -13 || kind == -7 || kind == -3;
}

i8b at_or_zero(const farray1<i8b> *list, i8b k) {
  return list != nullptr && list->allocated() && k >= list->lbound() && k <= list->ubound() ? (*list)(k) : 0;
}

// The walk over the terms, with the tables it reads and the records it writes.
class base_factor_walk {
public:
  base_factor_walk(error_handler &eh, const predict_model_view &v, farray2<i8b> &FREC, i8b &NBASE)
      : eh_(eh), v_(v), mt_(*v.mt), FREC_(FREC), NBASE_(NBASE) {}

  // Walks term t; false when FREC could not grow (terminating).
  bool walk_term(i8b t) {
    bool r = term_is_random(t);
    std::vector<i8b> stack;
    i8b g = t <= mt_.NEWORD.size() ? mt_.NEWORD(t) : 0;
    bool via_reference = false;
    // Every entry is visited a bounded number of times in a sound table; a table whose links loop
    // ends the term rather than the job.
    i8b budget = 4 * (mt_.NFACT + 4);
    // Running out of budget, like reaching an entry outside 1..NFACT, ends the term with what it
    // has recorded and still returns true. With NFACT = 10 the budget is 56 steps.
    while (budget-- > 0 && entry_ok(g)) {
      const i8b kind = I(1, g);
      const bool after_reference = via_reference;
      via_reference = false;
      // A reference is followed one step only: if its target is a reference too, that target is
      // handled as an entry of its own.
      if (kind == inter_reference && !after_reference) {
        const i8b next = I(3, g);
        if (next == 0)
          break;
        g = next;
        via_reference = true;
        continue;
      }
      // Here rows 1 and 2 both point to entries. The row 2 part waits on the stack while the row 1
      // part is walked, so base factors are recorded from left to right.
      if (kind > 0 && I(2, g) > 0 && nlev(g) == 0) {
        stack.push_back(I(2, g));
        g = kind;
        continue;
      }
      if (kind == kind_scaled) {
        // Fixed or random is taken over from the term walked before this one, so the terms must be
        // walked in model order.
        r = last_term_random_;
        g = I(2, g);
        continue;
      }
      if (kind == inter_trait_factor) {
        if (!record_no_column(g, r))
          return false;
      } else {
        const bool plain = is_plain_base_kind(kind) || kind == kind_nested_column;
        if (kind == kind_nested_column && I(3, g) > 1000)
          stack.push_back(I(3, g) / 1000);
        if (!plain) {
          if (nlev(g) == 0 && I(3, g) != -1) {
            eh_.eht_add({.message = predict_factor_name(mt_, g) + " is ignored for prediction",
                         .etype = ehs_warning,
                         .ecode = ehc_invalid_syntax,
                         .terminate = false,
                         .unique = true,
                         .location = 1});
            // This leaves the whole term: parts still on the stack are dropped, while base factors
            // already recorded for it stay.
            break;
          }
          // The first entry on the data column takes over, and its own kind decides what follows.
          // As f < g, this step moves down the table and cannot circle by itself.
          if (const i8b f = same_column_before(g); kind < -3 && f != 0) {
            g = f;
            continue;
          }
        }
        if (!record(g, kind, r))
          return false;
      }
      merge_last();
      if (stack.empty())
        break;
      g = stack.back();
      stack.pop_back();
    }
    last_term_random_ = r;
    return true;
  }

private:
  error_handler &eh_;
  const predict_model_view &v_;
  const model_tables &mt_;
  farray2<i8b> &FREC_;
  i8b &NBASE_;
  // Kept across calls of walk_term for a scaled entry in the next term; false before the first
  // term.
  bool last_term_random_ = false;

  bool entry_ok(i8b g) const { return g >= 1 && g <= mt_.NFACT; }
  i8b I(i8b row, i8b g) const { return mt_.INTER(row, g); }
  i8b nlev(i8b g) const { return mt_.NLEV(g); }
  bool term_is_random(i8b t) const {
    const farray1<wp> *rv = v_.random_values;
    return rv != nullptr && rv->allocated() && t >= rv->lbound() && t <= rv->ubound() && (*rv)(t) != 0.0;
  }
  // The first entry f < g on the same data column as g, 0 when none (or g is the first entry).
  i8b same_column_before(i8b g) const {
    for (i8b f = 1; f < g; ++f)
      if (I(3, f) == I(3, g))
        return f;
    return 0;
  }

  // A new base column, zeroed; false when FREC could not grow.
  bool new_column() {
    ++NBASE_;
    // The walk grows FREC by one column only when the columns already allocated are used up. On
    // failure NBASE steps back, so it counts just the columns that exist.
    if (FREC_.extent(2) < NBASE_) {
      try {
        FREC_.resize_columns(NBASE_);
      } catch (const std::bad_alloc &) {
        eh_.eht_add({.ecode = ehc_alloc_fail, .terminate = true, .iv = frec_rows * NBASE_});
        --NBASE_;
        return false;
      }
    }
    for (i8b row = 1; row <= frec_rows; ++row)
      FREC_(row, NBASE_) = 0;
    return true;
  }

  // Files the entry under the first trait factor entry of the table, so that repeats merge. Row 2
  // stays 0 for want of a data column, and the role row holds FLEVEL instead of an entry number: 3
  // in a fixed term gives row 4 = 3, in a random term row 5 = 3.
  bool record_no_column(i8b g, bool r) {
    if (!new_column())
      return false;
    i8b first = g;
    for (i8b f = 1; f <= g; ++f)
      if (I(1, f) == inter_trait_factor) {
        first = f;
        break;
      }
    FREC_(1, NBASE_) = first;
    const i8b L = mt_.FLEVEL(g);
    if (r)
      FREC_(5, NBASE_) = L;
    else if (L == 1)
      FREC_(3, NBASE_) = 1;
    else
      FREC_(4, NBASE_) = L;
    return true;
  }

  // The entry that stands for g's data column: the first earlier entry on that single column, or the
  // first earlier entry spanning several columns that the column range g covers.
  i8b standing_entry(i8b g, i8b kind) const {
    // An earlier f on column 5 with 4 levels covers columns 5 to 8, so it stands for a column
    // range g on column 7. The % 1000 lets a packed 12005 find a single-column entry on 5.
    for (i8b f = 1; f < g; ++f) {
      if (I(3, f) == I(3, g) % 1000 && nlev(f) == 1)
        return f;
      if (nlev(f) >= 2 && kind == kind_column_range && I(3, f) <= I(3, g) && I(3, g) < I(3, f) + nlev(f))
        return f;
    }
    return g;
  }

  // Row 1 gets the standing entry, which merge_last compares, while a role row keeps g itself or
  // its negated level count. Row 2 is the column plus one: 5 and 12005 both give 6.
  bool record(i8b g, i8b kind, bool r) {
    if (!new_column())
      return false;
    const i8b h = standing_entry(g, kind);
    FREC_(1, NBASE_) = h;
    FREC_(2, NBASE_) = (I(3, h) + 1) % 1000;
    const i8b term_row = r ? 5 : 4;
    // The order of the tests matters. Two or more levels win over the kind and are stored negated,
    // so 4 levels in a fixed term give row 4 = -4, which cannot be taken for an entry number. A
    // units entry with fewer levels sets no role at all.
    if (nlev(g) >= 2)
      FREC_(term_row, NBASE_) = -nlev(g);
    else if (is_own_role_kind(kind))
      FREC_(6, NBASE_) = g;
    else if (kind == kind_nested_column)
      FREC_(term_row, NBASE_) = g;
    else if (kind == kind_units)
      ;
    else if (mt_.FLEVEL(g) == 1 && I(4, g) >= 0)
      FREC_(3, NBASE_) = g;
    else
      FREC_(term_row, NBASE_) = g;
    return true;
  }

  // A base factor met before takes the roles the new record adds; the new record goes.
  void merge_last() {
    // Only roles still 0 are filled: row 4 from a fixed term and row 5 from a later random one end
    // up together, but a second row 4 value is discarded. Row 1 values therefore stay distinct
    // among the base columns.
    for (i8b j = 1; j < NBASE_; ++j) {
      if (FREC_(1, j) != FREC_(1, NBASE_))
        continue;
      for (i8b row = 3; row <= 6; ++row)
        if (FREC_(row, j) == 0)
          FREC_(row, j) = FREC_(row, NBASE_);
      // The column goes back to the statement blocks, which expect it zero.
      for (i8b row = 1; row <= frec_rows; ++row)
        FREC_(row, NBASE_) = 0;
      --NBASE_;
      return;
    }
  }
};

} // namespace

std::span<const std::string> predict_factor_names(const model_tables &mt) {
  const i8b n = mt.FACTOR.allocated() ? std::min(mt.NFACT, mt.FACTOR.size()) : 0;
  return {mt.FACTOR.data(), static_cast<std::size_t>(std::max<i8b>(n, 0))};
}

std::string predict_factor_name(const model_tables &mt, i8b e) {
  return e >= 1 && e <= mt.FACTOR.size() ? std::string(rtrim_view(mt.FACTOR(e))) : std::string();
}

void predict_term_ids(error_handler &eh, std::span<const predict_term> terms, const model_tables &mt,
                      std::optional<std::string_view> context, farray1<i8b> &ids) {
  // Under the name of the job's formula reader, whose messages these have always been.
  eht_scope scope(eh, "GET_TERM_IDS_FROM_FORMULA_JPTR");
  ids.deallocate();
  const i8b n = static_cast<i8b>(terms.size());
  // The array is sized for the whole list before any name is resolved, so after an unknown name
  // its size does not tell how many entries were filled.
  if (!alloc_guarded(eh, n, n, sizeof(i8b), [&] { ids.allocate(1, n); }))
    return;
  i8b i = 0;
  for (const predict_term &term : terms) {
    say(eh, term.said);
    const i8b k = get_term_id_or_report(eh, term.name, mt.NFACT, predict_factor_names(mt), context);
    if (k == 0)
      break;
    ids(++i) = k;
  }
}

void find_base_factors(error_handler &eh, const predict_model_view &v, i8b NPRED, farray2<i8b> &FREC,
                       farray1<i8b> &IVALS, i8b &NBASE) {
  eht_scope scope(eh, "FIND_BASE_FACTORS");
  FREC.deallocate();
  IVALS.deallocate();
  NBASE = 0;
  const model_tables &mt = *v.mt;
  const i8b m = std::max<i8b>({mt.NFACTP, mt.NFACT, 0});
  try {
    IVALS.allocate(1, m);
    // The number of base factors is not known yet, so m stands in for it; the walk and the resize
    // at the end add columns where this is too few.
    FREC.allocate(1, frec_rows, 1, std::max<i8b>(m * (NPRED + 1), 0));
  } catch (const std::bad_alloc &) {
    FREC.deallocate();
    IVALS.deallocate();
    eh.eht_add({.ecode = ehc_alloc_fail, .terminate = true, .iv = m * (NPRED + 2)});
    return;
  }
  base_factor_walk walk(eh, v, FREC, NBASE);
  for (i8b t = 1; t <= mt.NFACTP; ++t) {
    const i8b sub = at_or_zero(v.SUBMDS, t);
    if (sub > 0 && sub != v.sub_model)
      continue;
    if (!walk.walk_term(t))
      return;
  }
  // With 5 base factors, NPRED = 3 and NFACT = 10, this asks for 25 columns.
  const i8b need = NBASE * NPRED + mt.NFACT;
  if (FREC.extent(2) < need) {
    try {
      FREC.resize_columns(need);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .terminate = true, .iv = frec_rows * need});
    }
  }
}

void setup_ivals_iueo(error_handler &eh, const predict_list &list, i8b block, farray1<i8b> &IVALS, i8b mode,
                      const predict_model_view &v, std::string_view list_name, bool &skip) {
  eht_scope scope(eh, "SETUP_IVALS_IUEO");
  skip = false;
  const model_tables &mt = *v.mt;
  farray1<i8b> ids;
  predict_term_ids(eh, list.terms, mt, {}, ids);
  if (eh.terminate)
    return;
  for (i8b i = 1; i <= ids.size(); ++i) {
    const i8b e = ids(i);
    bool own = false, in_sub_model = false;
    // A match inside a sub-model does not end the search, because the same entry may also be a
    // term of the model itself.
    for (i8b t = 1; t <= mt.NFACTP && !own; ++t) {
      if (mt.NEWORD(t) != e)
        continue;
      if (at_or_zero(v.SUBMDS, t) == 0) {
        IVALS(block + t) = mode;
        own = true;
      } else {
        in_sub_model = true;
      }
    }
    if (own)
      continue;
    std::string message = "in predict " + std::string(list_name) + " statement, " +
                          predict_factor_name(mt, e) + " is not a term in the model";
    if (in_sub_model)
      message += ", although it is part of one";
    eh.eht_add({.message = message,
                .etype = ehs_warning,
                .ecode = ehc_invalid_syntax,
                .terminate = false,
                .location = 1});
    // The warning does not terminate, so the caller learns of the stop through this flag. Modes
    // set for earlier names stay in the block.
    skip = true;
    return;
  }
}

void process_predict_iueo(error_handler &eh, const predict_statement &statement, const predict_list &list,
                          std::string_view list_name, i8b &block_position, const predict_model_view &v,
                          i8b &LIVALS, farray1<i8b> &IVALS, bool &skip) {
  eht_scope scope(eh, "PROCESS_PREDICT_IUEO");
  skip = false;
  // Returning here claims no block: block_position and LIVALS keep their values.
  if (list_name == "onlyuse" && statement.has_except) {
    report_json_error(eh, {.key = "onlyuse",
                           .path = "predict",
                           .kind = json_error_value_ignored,
                           .etype = ehs_warning,
                           .terminate = false});
    return;
  }
  // Start value of every term and the mode of the named ones.
  i8b start = 0, mode = -1;
  // Unnamed and named terms get -1 and 1 for "onlyuse", 1 and -1 for "except", 0 and 1 for "use",
  // and 0 and -1 for other list names.
  if (list_name == "onlyuse") {
    start = -1;
    mode = 1;
  } else if (list_name == "except") {
    start = 1;
  } else if (list_name == "use") {
    mode = 1;
  }
  const i8b NFACTP = v.mt->NFACTP;
  try {
    if (IVALS.size() < LIVALS + NFACTP)
      IVALS.resize_upper(LIVALS + NFACTP);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .terminate = true, .iv = LIVALS + NFACTP});
    return;
  }
  // With LIVALS = 10 and 4 terms, the block is words 11 to 14 and LIVALS becomes 14. The start
  // values must go in before setup_ivals_iueo, which overwrites only the named terms.
  block_position = LIVALS;
  LIVALS += NFACTP;
  for (i8b t = 1; t <= NFACTP; ++t)
    IVALS(block_position + t) = start;
  setup_ivals_iueo(eh, list, block_position, IVALS, mode, v, list_name, skip);
}

void process_predict_parallel(error_handler &eh, const predict_list &list, const predict_model_view &v,
                              i8b *nptabl_column, farray2<i8b> &FREC, i8b off, i8b NBASE) {
  eht_scope scope(eh, "PROCESS_PREDICT_PARALLEL");
  const model_tables &mt = *v.mt;
  farray1<i8b> ids;
  predict_term_ids(eh, list.terms, mt, "in predict parallel statement", ids);
  if (eh.terminate)
    return;
  if (ids.size() == 0) {
    nptabl_column[nptabl_parallel - 1] = -1;
    return;
  }
  // The first name marks its column with 1 and later names use -1, even if the first one matched
  // no base factor.
  i8b mark = 1;
  for (i8b i = 1; i <= ids.size(); ++i) {
    for (i8b k = 1; k <= NBASE; ++k) {
      // Names are compared with the first NBASE columns, but the mark goes into the statement's
      // own block at off + k.
      if (FREC(1, k) != ids(i))
        continue;
      FREC(7, off + k) = mark;
      if (i == 1)
        nptabl_column[nptabl_parallel - 1] = k;
      break;
    }
    mark = -1;
  }
}

} // namespace ondrel
