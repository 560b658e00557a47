/*
 * Turns data records into a sparse design matrix, one row for each record and trait that is kept,
 * with the response in column 1 and a block of columns per model term after it. aidsgn checks its
 * inputs and runs one formation object, which holds the state of the call. run marks and plans the
 * terms, reads each record into buf and calls form_row per trait. form_row adds each term by its
 * fixed plan or through form_term, where visit walks the interaction, factor_entries appends
 * entries and combine multiplies them. Missing values met on the way decide whether the row is
 * kept, annulled or dropped, and report sums them up. The model tables are changed during
 * formation, by first-row marks in NLEV and by record counts for code -9.
 */
#include "job/design/aidsgn.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/design/design_mtx.hpp"
#include "job/design/term_columns.hpp"
#include "job/design/writedesignmat.hpp"
#include "json_access/misc_utilities.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {

namespace {

// A data value as a level or column code: truncated when it fits 32 bits, else 0, which names none.
i8b code_of_value(wp v) {
  // The cast drops the fraction toward zero, so 3.9 gives 3 and -2.7 gives -2. A NaN fails the
  // comparison and gives 0 as well.
  return std::abs(v) < 2147483648.0 ? static_cast<i8b>(v) : 0;
}

// Rounded to nine decimals, so at v = C the sine comes to about 8e-10 and not to 0.
inline constexpr wp two_pi = 6.283185308;

std::string num(i8b v) {
  return to_string_integer_i8b(v);
}

// Allocation is tested first, so the bounds of an array without storage are not asked for.
bool in_bounds(const auto &a, i8b i) {
  return a.allocated() && i >= a.lbound() && i <= a.ubound();
}

// One call of aidsgn: the inputs, the row being formed and the counters of the report.
struct formation {
  // These refer to the caller's objects, so the store, row count and weights are filled in place.
  // An object serves one call: its counters start at 0 here and run does not reset them.
  error_handler &eh;
  const aidsgn_inputs &in;
  model_tables &mt;
  design_mtx &store;
  i8b &nrows;
  farray1<wp> &row_weights;

  formation(error_handler &eh_, const aidsgn_inputs &in_, model_tables &mt_, design_mtx &store_, i8b &nrows_,
            farray1<wp> &row_weights_)
      : eh(eh_), in(in_), mt(mt_), store(store_), nrows(nrows_), row_weights(row_weights_) {}

  // Slot 0 lets a factor with field offset -1 read the trait number through value(o + 1), like a
  // data field.
  std::vector<wp> buf;                              // buf[0] the trait, buf[1..nfields] the record
  std::vector<i8b> field_missing;                   // per field: rows in which it was found missing
  std::vector<i8b> last_record;                     // per factor: last record that raised a code -9 count
  // While NLEV is -1, form_term skips the term but steps over its columns. form_row puts back 0
  // after the first row whose terms were formed, and aidsgn does so when formation stops before
  // that.
  std::vector<i8b> marked_factors;                  // term factors marked NLEV -1 for the first row
  std::vector<std::pair<wp, i8b>> earlier, current; // scratch of the interaction products
  std::vector<std::pair<i8b, wp>> bisquare_entries; // scratch of a bisquare row

  // What a term's walk comes to when nothing in it needs the walk: the mean (its one column) or a
  // factor's level read from one field. Found once; the walk stays for every other term, and for a
  // record whose level is missing or beyond the factor's columns.
  struct term_plan {
    enum class kind { walk, mean, level } how = kind::walk;
    i8b field = 0;        // level: the field holding the level
    i8b columns = 0;      // FLEVEL of the term's factor
    bool named_mu = true; // mean: the factor is the model's mu (value 1, else the trait)
  };
  // Position k - 1 belongs to term k. The plans are filled after the marks are set, because
  // plan_of leaves marked terms to the walk.
  std::vector<term_plan> plans; // per term

  term_plan plan_of(i8b k) const;
  bool form_planned_term(i8b k, i8b &offset);

  // The record and row.
  i8b r = 0, t = 0;
  // Judged after transform_response, so a transformation that gives missing makes the response
  // missing.
  bool y_missing = false;
  i8b mv_number = 0; // number of the row's missing response, 0 once the mv term used it
  bool row_mv = false;
  // Set when a term may write a column twice or out of order; merge_row then restores the
  // increasing order.
  bool row_merge = false;
  // The term.
  std::array<i8b, 4> MVINTERM{};
  // Picks the next slot of MVINTERM. Only the first four distinct fields are kept.
  i8b term_missing = 0;
  bool counting = true;
  bool term_exempt = false;
  // Counters.
  i8b missing_responses = 0;
  i8b dropped_y = 0;
  // Dropped rows that break the cycle of traits; form_row has the arithmetic.
  i8b out_of_step = 0;
  i8b dropped_or_annulled = 0;
  bool affected = false;
  i8b pow_missing = 0;
  bool missing_met_missing_y = false;
  bool covariate_missing = false;

  i8b nfact() const { return mt.NFACT; }
  i8b code(i8b f) const { return mt.INTER(1, f); }
  // A field number outside the record reads as missing instead of reaching past the buffer.
  wp value(i8b field) const {
    return field >= 0 && field < static_cast<i8b>(buf.size()) ? buf[static_cast<std::size_t>(field)]
                                                              : missing_value;
  }
  bool valid_factor(i8b f) const { return f >= 1 && f <= nfact(); }

  void stop(const std::string &text) { eh.eht_add({.message = text, .etype = ehs_error, .terminate = true}); }
  void stop_with_record(const std::string &text) {
    stop(text);
    eh.eht_add({.message = "after processing " + num(r) + " of " + num(in.nrec) + " records",
                .etype = ehs_continuation});
  }

  // A missing design value met in field `field`.
  void count_missing(i8b field) {
    if (!counting || (in.exempt_switch == 0 && term_exempt))
      return;
    // level_of and then the factor's own case can meet the same field; it counts once per term.
    for (i8b f : MVINTERM)
      if (f == field)
        return;
    // With dmv at 0 or above, a gap in a row whose response is also missing is only noted for the
    // report. With dmv below 0 it is counted, so the row can be dropped.
    if (y_missing && in.dmv >= 0) {
      missing_met_missing_y = true;
      return;
    }
    ++term_missing;
    if (term_missing <= 4)
      MVINTERM[static_cast<std::size_t>(term_missing - 1)] = field;
  }
  // Called when an indicator component is 0 for the row. The whole product is then zero, so gaps
  // in its other components do not matter, and clearing forgets those already met.
  void counting_off(bool clear) {
    counting = false;
    if (clear)
      MVINTERM.fill(0);
  }

  // The pointer is borrowed from the known matrices and is null when the matrix is not found, so
  // callers test it.
  const farray1<wp> *known_values(i8b id) const {
    const ainv_mtx *m = in.known != nullptr ? known_matrix(*in.known, id) : nullptr;
    return m != nullptr ? &m->AINV : nullptr;
  }
  const farray1<i8b> *known_index(i8b id) const {
    const ainv_mtx *m = in.known != nullptr ? known_matrix(*in.known, id) : nullptr;
    return m != nullptr ? &m->LAINV : nullptr;
  }
  wp known_value(i8b id, i8b k) const {
    const farray1<wp> *a = known_values(id);
    return a != nullptr && in_bounds(*a, k) ? (*a)(k) : missing_value;
  }
  // The 0 for an absent entry means zero levels to codes -33 and -35, which then add nothing.
  i8b basis_ref(i8b row, i8b j) const {
    const farray2<i8b> *R = in.basis_refs;
    if (R == nullptr || !R->allocated() || j < 1 || j > R->ubound(2) || row > R->ubound(1))
      return 0;
    return (*R)(row, j);
  }

  wp transform_response(wp y);
  bool level_of(i8b f, i8b &L);
  bool factor_entries(i8b f, i8b width_factor);
  bool other_code_entries(i8b f, i8b L);
  void form_term(i8b k, i8b &offset);
  bool form_row();
  void finish_row();
  void merge_row(i8b start);
  void report();
  void run();
};

// The code of the trait's response factor picks the formula, with o, p, q and C as its parameters.
// A trait without a valid factor keeps its value as read.
wp formation::transform_response(wp y) {
  const i8b f = in.response_factor(t);
  if (!valid_factor(f))
    return y;
  const i8b o = mt.INTER(3, f), p = mt.INTER(4, f), q = mt.INTER(2, f);
  const wp C = mt.FACONST(f);
  const i8b c = code(f);
  const bool keep_missing = is_missing_value(y);
  switch (c) {
  case 1:
    // When the first and last trait share one response factor, the field holds a category and each
    // trait becomes its indicator: a 2 among three traits gives 0, 1, 0.
    if (in.ntraits > 1 && in.response_factor(1) == in.response_factor(in.ntraits))
      return y == static_cast<wp>(t) ? 1.0 : 0.0;
    return y;
  case -27:
    if (mt.NLEV(f) <= 1)
      return y;
    // Picks one member of a group of fields: o = 10 and p = 3 read field 13. With q set, element t
    // of the known matrix gives the member number, so it can differ by trait.
    if (q == 0)
      return value(o + p);
    return value(o + code_of_value(known_value(q, t)));
  case -37: {
    if (in.ntraits <= 1)
      return y;
    const farray1<wp> *a = known_values(q);
    // 1 for the trait whose number is the group of y, else 0. The limit is cut to the array's
    // size, so p cannot claim more elements than there are.
    return a != nullptr && groupfac(y, *a, std::min(p, a->size())) == t ? 1.0 : 0.0;
  }
  case -10: {
    const i8b field = in.response_field(t);
    const farray2<wp> *T = in.field_reals;
    // Row 2 of the table holds the centre; a field outside the table is centred on 0.
    const wp centre =
        T != nullptr && T->allocated() && field >= 1 && field <= T->ubound(2) && T->ubound(1) >= 2
            ? (*T)(2, field)
            : 0.0;
    return std::abs(value(field) - centre) / 3.0;
  }
  default:
    break;
  }
  // The remaining transformations leave a missing response missing.
  if (keep_missing)
    return y;
  switch (c) {
  case -36:
    return std::abs(y);
  case -30: {
    // p is the power times 1000, so p = 500 takes y + C = 4 to 2. Powers 1, 2 and 3 are returned
    // or multiplied out and accept negative values. For other powers a value within about 1e-8 of
    // zero gives 0, and one further below gives missing.
    y += C;
    if (p == 1000)
      return y;
    if (p == 2000)
      return y * y;
    if (p == 3000)
      return y * y * y;
    if (y > 1e-8)
      return static_cast<wp>(std::pow(static_cast<rp>(y), static_cast<rp>(p) * 0.001f));
    if (y <= -9.99999993922529e-9) {
      ++pow_missing;
      return missing_value;
    }
    return 0.0;
  }
  case -15:
    return std::abs(y - static_cast<wp>(p)) < 1e-8 ? 1.0 : 0.0;
  case -23:
    return y < C ? 1.0 : 0.0;
  case -22:
    return y > C ? 1.0 : 0.0;
  case -21:
    // An argument outside the domain gives missing instead of an infinity or NaN. The same holds
    // for codes -20, -19 and -18, where exp is cut off beyond 35 either way.
    return y + C <= 0.0 ? missing_value : std::log(y + C);
  case -20:
    return y + C == 0.0 ? missing_value : 1.0 / (y + C);
  case -19:
    return std::abs(y + C) > 35.0 ? missing_value : std::exp(y + C);
  case -18:
    return y + C < 0.0 ? missing_value : std::sqrt(y + C);
  case -17:
    // C is the period in the units of y: with C = 12, y = 6 is half a turn and gives -1.
    return std::cos(two_pi * y / C);
  case -16:
    return std::sin(two_pi * y / C);
  default:
    return y;
  }
}

// The level of factor f in this row; false when formation must stop.
bool formation::level_of(i8b f, i8b &L) {
  // The trait number stands as the level unless NLEV is 1, when one data field holds it.
  L = t;
  if (mt.NLEV(f) != 1)
    return true;
  const i8b o = mt.INTER(3, f);
  const wp v = value(o + 1);
  if (is_missing_value(v)) {
    // Level 0 names no column, so a plain factor gets no entry while the gap is still counted.
    L = 0;
    count_missing(o + 1);
  } else {
    // A covariate's value can be any real: beyond the 32-bit codes it names no level. The data
    // checks have refused such a code in a factor.
    L = code_of_value(v);
  }
  // The one case in which this method fails; its callers pass the failure on as a stop.
  if (mt.INTER(2, f) == -1 && L > in.max_pedigree_id) {
    stop("recoded pedigree identifier " + num(L) + " in data record " + num(r) + " exceeds maximum (" +
         num(in.max_pedigree_id) + ")");
    return false;
  }
  return true;
}

// The value of a design function of the response table applied to v; false when it gives missing.
bool design_function(i8b c, wp v, wp C, wp &out) {
  // The result is computed before the domain is judged, so it can be infinite or NaN when false is
  // returned and must then be ignored. The default branch serves code -16.
  switch (c) {
  case -36:
    out = std::abs(v);
    return true;
  case -23:
    out = v < C ? 1.0 : 0.0;
    return true;
  case -22:
    out = v > C ? 1.0 : 0.0;
    return true;
  case -21:
    out = std::log(v + C);
    return v + C > 0.0;
  case -20:
    out = 1.0 / (v + C);
    return v + C != 0.0;
  case -19:
    out = std::exp(v + C);
    return std::abs(v + C) <= 35.0;
  case -18:
    // The max keeps a negative argument from the root; the return value reports that case.
    out = std::sqrt(std::max(v + C, 0.0));
    return v + C >= 0.0;
  case -17:
    out = std::cos(two_pi * v / C);
    return true;
  default:
    out = std::sin(two_pi * v / C);
    return true;
  }
}

// The entries of the codes without a rule of their own (data fields, covariates, con, hel, traits,
// units and the like).
bool formation::other_code_entries(i8b f, i8b L) {
  const i8b c = code(f), o = mt.INTER(3, f), p = mt.INTER(4, f), n = mt.NLEV(f), m = mt.FLEVEL(f);
  const wp C = mt.FACONST(f);
  // One column per field, with the value itself as the entry. A zero needs no entry in a sparse
  // row unless C is not 0. covariate_missing only chooses the wording in report.
  if (n == m && p >= 0) {
    for (i8b k = 1; k <= n; ++k) {
      const wp v = value(o + k);
      if (is_missing_value(v)) {
        count_missing(o + k);
        covariate_missing = true;
      } else if (v != 0.0) {
        store.dmt_set_column(eh, v, k, 0);
      } else if (C != 0.0) {
        store.dmt_set_column(eh, -C, k, 0);
      }
    }
    return true;
  }
  if (n > 1 && p >= 0) {
    // The columns are split evenly over the fields: 12 columns and 3 fields give 4 each, so code 2
    // in the second field goes to column 2 + 4 = 6. A code of 0 names no level.
    const i8b per = m / n;
    for (i8b k = 1; k <= n; ++k) {
      const wp v = value(o + k);
      if (v == 0.0)
        continue;
      if (is_missing_value(v))
        count_missing(o + k);
      else
        store.dmt_set_column(eh, 1.0, code_of_value(v) + (k - 1) * per, 0);
    }
    return true;
  }
  if (c == -6) {
    // Without a field offset the record number is the level. Record 5 gives levels 5 and 6 and
    // record 6 gives 6 and 7, so neighbouring records share one.
    const i8b L1 = o == 0 ? r : L;
    aixfac(eh, store, L1, m, 1.0, 0);
    aixfac(eh, store, L1 + 1, m, 1.0, 0);
    return true;
  }
  if (c == -8) {
    // A single column is the mean, with value 1, when the factor has the model's mu name; under
    // another name it carries the trait number.
    if (m == 1)
      store.dmt_set_column(
          eh, equal_trimmed(mt.FACTOR(f), in.ct->variable_name_mu) ? 1.0 : static_cast<wp>(t), 1, 0);
    else
      aixfac(eh, store, t, in.ntraits, 1.0, 0);
    return true;
  }
  if (c == -9) {
    if (m == 1) {
      store.dmt_set_column(eh, static_cast<wp>(r), 1, 0);
      return true;
    }
    if (p <= 0 && n <= 0) {
      aixfac(eh, store, r, m, 1.0, 0);
      return true;
    }
    // Only records at level p take part, or, when p is not positive, those with a level of 1 or
    // more.
    if ((p > 0 && L != p) || (p <= 0 && L < 1))
      return true;
    i8b &seen = last_record[static_cast<std::size_t>(f)];
    // A record can meet this factor once per trait and in several terms, yet must raise the count
    // only once.
    if (seen != r) {
      seen = r;
      // The running count kept in the tables becomes the level: counting from 0, qualifying
      // records 4, 7 and 9 get levels 1, 2 and 3.
      ++mt.INTER(2, f);
      if (mt.INTER(2, f) > m) {
        stop_with_record("misspecification of model term " + std::string(rtrim_view(mt.FACTOR(f))) +
                         ", actual number of levels exceeds the number declared [" + num(m) + "]");
        return false;
      }
    }
    // When the factor has as many levels as there are records, a selected record keeps its own
    // number; otherwise the running count packs the levels together.
    aixfac(eh, store, p > 0 && m == in.nrec ? r : mt.INTER(2, f), m, 1.0, 0);
    return true;
  }
  // The rules below need a level read from a single field, so another field count here means the
  // tables do not fit the code.
  if (n != 1) {
    stop("issue forming the design matrix (" + num(f) + ", " + num(r) + ")");
    return false;
  }
  L = std::max<i8b>(L, 0);
  // Level p gets no entry, which leaves the row zero over this factor's columns.
  if (c == -44 && L == p)
    return true;
  if (c == -2) {
    if (L >= 1 && L <= m)
      store.dmt_set_column(eh, 1.0, L, 0);
  } else if (p == -29) {
    aihelm(eh, store, L, m, 1.0, 0);
  } else {
    aixfac(eh, store, L, m, 1.0, 0);
  }
  return true;
}

// The codes that factor_entries handles by a rule of its own, before other_code_entries.
bool code_with_own_rule(i8b c) {
  static constexpr std::array<i8b, 30> codes{-42, -38, -37, -36, -35, -34, -33, -32, -31, -30,
                                             -28, -27, -26, -25, -24, -23, -22, -21, -20, -19,
                                             -18, -17, -16, -15, -13, -10, -7,  -5,  -4,  -3};
  // plan_of relies on this list. A code with a case in factor_entries but absent here could be
  // planned as a plain level, and its case would then be bypassed.
  return std::find(codes.begin(), codes.end(), c) != codes.end();
}

// Appends the entries of one factor component (columns from 1); false when formation must stop.
bool formation::factor_entries(i8b f, i8b width_factor) {
  (void)width_factor;
  const i8b c = code(f), o = mt.INTER(3, f), p = mt.INTER(4, f), q = mt.INTER(2, f), n = mt.NLEV(f),
            m = mt.FLEVEL(f);
  const wp C = mt.FACONST(f);
  i8b L = 0;
  // For a factor with one field this already counts a missing value. Cases below that count field
  // o + 1 again add nothing, as count_missing skips a field it holds.
  if (!level_of(f, L))
    return false;
  // Must follow level_of: a missing value gives level 0, which differs from a positive p, and
  // clearing then forgets that gap too.
  if (c == -15 && L != p)
    counting_off(true);
  // code_with_own_rule lists the cases of this switch: a case added here goes there too.
  switch (c) {
  case -42:
    if (L == p || L == 1)
      store.dmt_set_column(eh, 1.0, 1, 0);
    else
      counting_off(true);
    return true;
  case -15:
    if (L == p)
      store.dmt_set_column(eh, 1.0, 1, 0);
    return true;
  case -38: {
    // Without marker data the design value is treated as missing.
    const wp d = in.markers != nullptr ? snp(L, p, *in.markers) : missing_value;
    if (is_missing_value(d))
      count_missing(o + 1);
    else if (d != 0.0)
      store.dmt_set_column(eh, d, 1, 0);
    return true;
  }
  case -37: {
    const wp v = value(o + 1);
    if (is_missing_value(v)) {
      count_missing(o + 1);
      return true;
    }
    const farray1<wp> *a = known_values(q);
    const i8b g = a != nullptr ? groupfac(v, *a, std::min(p, a->size())) : 0;
    if (g >= 1)
      store.dmt_set_column(eh, 1.0, g, 0);
    return true;
  }
  case -36:
  case -23:
  case -22:
  case -21:
  case -20:
  case -19:
  case -18:
  case -17:
  case -16:
    // Field o + k feeds column k. A value outside the function's domain is counted like a missing
    // one and can cost the row in the same way.
    for (i8b k = 1; k <= m; ++k) {
      const wp v = value(o + k);
      wp out = 0.0;
      if (is_missing_value(v) || !design_function(c, v, C, out))
        count_missing(o + k);
      else
        store.dmt_set_column(eh, out, k, 0);
    }
    return true;
  case -35: {
    const i8b levels = basis_ref(3, q);
    if (L < 1 || L > levels)
      return true;
    // The recoded levels follow the first block of that matrix: with 5 levels, L = 2 reads element
    // 7.
    const wp a = known_value(basis_ref(1, q), levels + L);
    if (is_missing_value(a))
      count_missing(o + 1);
    else if (code_of_value(a) >= 1)
      store.dmt_set_column(eh, 1.0, code_of_value(a), 0);
    return true;
  }
  case -34:
  case -24:
  case -13:
  case -10:
  case -7:
  case -3:
  case -5: {
    const i8b nf = in.nfields;
    i8b use_code = c == -5 ? -5 : c;
    if (o > nf) {
      // An o beyond the field count packs two fields: 12007 stands for field 12 and field 7 + 1 =
      // 8. Both are tested before returning, so a gap in either is counted.
      const wp a = value(o / 1000), b = value(o % 1000 + 1);
      bool ok = true;
      if (is_missing_value(a)) {
        count_missing(o / 1000);
        ok = false;
      }
      if (is_missing_value(b)) {
        count_missing(o % 1000 + 1);
        ok = false;
      }
      if (!ok)
        return true;
      use_code = -5;
    } else if (is_missing_value(value(o + 1))) {
      count_missing(o + 1);
      return true;
    }
    if (in.known == nullptr || in.basis_refs == nullptr)
      return true;
    i8b nmissing = 0;
    aixspl(eh, store, use_code, m, q, *in.basis_refs, *in.known, r, L, 0, nmissing);
    return true;
  }
  case -33: {
    const i8b levels = basis_ref(3, q);
    if (L < 1 || L > levels)
      return true;
    const farray1<i8b> *idx = known_index(basis_ref(1, q));
    // The index list maps level L to a column; a level without a positive column adds nothing.
    const i8b cc = idx != nullptr && in_bounds(*idx, L) ? (*idx)(L) : 0;
    if (cc >= 1)
      store.dmt_set_column(eh, 1.0, cc, 0);
    return true;
  }
  case -32:
    if (m > 1) {
      // The field moves with the trait: with o = 4, trait 2 reads field 6.
      const wp v = value(o + t);
      if (!is_missing_value(v) && code_of_value(v) > 0)
        store.dmt_set_column(eh, 1.0, code_of_value(v), 0);
    } else {
      store.dmt_set_column(eh, value(o + t), 1, 0);
    }
    return true;
  case -31: {
    // The basis functions at the record's point (X field o + 1, Y field p).
    const wp x = value(o + 1), y = value(p);
    // A flag instead of an early return, so that both coordinates are tested and counted.
    bool ok = true;
    for (const auto &[field, v] : {std::pair{o + 1, x}, std::pair{p, y}})
      if (is_missing_value(v)) {
        count_missing(field);
        ok = false;
      }
    const std::vector<bisquare_grid> *grids = in.bisquare_grids;
    if (!ok || grids == nullptr || f > static_cast<i8b>(grids->size()))
      return true;
    bisqubasisfun(x, y, (*grids)[static_cast<std::size_t>(f - 1)], bisquare_entries);
    // Room for the whole set is asked for once, and a failure stops here before a push.
    store.dmt_reserve(eh, static_cast<i8b>(bisquare_entries.size()));
    if (eh.terminate)
      return false;
    for (const auto &[column, v] : bisquare_entries)
      store.push(v, column);
    return true;
  }
  case -30:
    for (i8b k = 1; k <= m; ++k) {
      const wp v = value(o + k);
      if (is_missing_value(v))
        continue;
      wp d = 0.0;
      // A value that cannot be raised to the power adds no entry, which amounts to zero; report
      // tells how many there were.
      if (pow_design_value(v + C, p, d))
        store.dmt_set_column(eh, d, k, 0);
      else
        ++pow_missing;
    }
    return true;
  case -28:
    // The column holds a 1 only at record p and trait q.
    if (r == p && t == q)
      store.dmt_set_column(eh, 1.0, 1, 0);
    return true;
  case -27: {
    // There are three forms: a single field whose codes subsetfac regroups, a list of member
    // fields held in known matrix q, and, when q is 0, the one member field o + p.
    if (n <= 1) {
      const wp v = value(o + 1);
      if (is_missing_value(v)) {
        count_missing(o + 1);
        return true;
      }
      const farray1<wp> *a = known_values(q);
      const i8b g = a != nullptr ? subsetfac(v, *a, p) : 0;
      if (g >= 1)
        store.dmt_set_column(eh, 1.0, g, 0);
      return true;
    }
    if (q != 0) {
      for (i8b k = 1; k <= p; ++k) {
        // Element k of matrix q is a member number: an element of 4 with o = 10 reads field 14.
        const wp v = value(o + code_of_value(known_value(q, k)));
        if (is_missing_value(v)) {
          count_missing(o + 1);
          covariate_missing = true;
          continue;
        }
        const i8b iv = code_of_value(v);
        // With as many columns as members, the values enter as covariates. Otherwise m / p is the
        // number of levels of a member, and codes outside it add nothing.
        if (m == p) {
          if (v != 0.0)
            store.dmt_set_column(eh, v, k, 0);
        } else if (p > 0 && iv >= 1 && iv <= m / p) {
          store.dmt_set_column(eh, 1.0, iv, 0);
        }
      }
      return true;
    }
    const wp v = value(o + p);
    if (is_missing_value(v)) {
      count_missing(o + 1);
      return true;
    }
    const i8b iv = code_of_value(v);
    if (m != 1) {
      if (iv >= 1 && iv <= m)
        store.dmt_set_column(eh, 1.0, iv, 0);
    } else if (v != 0.0) {
      store.dmt_set_column(eh, v, 1, 0);
    }
    return true;
  }
  case -26: {
    const wp v = value(o + 1);
    // The column is a weighted sum of two fields with weights in rows 2 and 4 of the factor's
    // column, hence the test for four rows.
    const farray2<wp> *A = in.factor_reals;
    if (is_missing_value(v) || A == nullptr || !A->allocated() || f > A->ubound(2) || A->ubound(1) < 4)
      return true;
    store.dmt_set_column(eh, (*A)(4, f) * value(o + 2) + v * (*A)(2, f), 1, 0);
    return true;
  }
  case -25: {
    const wp v = value(o + 1);
    if (is_missing_value(v)) {
      count_missing(o + 1);
      return true;
    }
    const i8b i = code_of_value(v);
    // The code picks its covariate value from the list: code 3 enters the third element. Codes
    // outside 1..p add nothing.
    if (i >= 1 && i <= p)
      store.dmt_set_column(eh, known_value(q, i), 1, 0);
    return true;
  }
  case -4:
    // A row with a missing response gets -1 at the level of its own missing-value number. Setting
    // the number to 0 keeps another such term from using it again in this row.
    if (y_missing && mv_number > 0) {
      aixfac(eh, store, mv_number, m, -1.0, 0);
      mv_number = 0;
    }
    return true;
  default:
    return other_code_entries(f, L);
  }
}

// Outcome of walking a term or a component.
enum class walk { entries, none, stop };

// Carries the partial product of a term through the recursion of visit. Entries after start belong
// to the term.
struct term_walk {
  i8b start = 0; // entries stored before the term
  i8b width = 0; // columns of the factors combined so far (0: none yet)
};

} // namespace

namespace {

// The products of the factor's entries, just appended after fstart, with the term's earlier entries:
// (u v, d + (c - 1) w), the earlier factors varying fastest.
void combine(formation &fm, term_walk &tw, i8b fstart, i8b width) {
  // With 3 columns combined so far, an earlier entry in column 2 and a new one in column 4 give
  // column 2 + 3 * 3 = 11. The first component is already in place and only sets the width.
  design_mtx &s = fm.store;
  if (tw.width == 0) {
    tw.width = width;
    return;
  }
  // Both sets are copied out first, because the products overwrite the same stretch of the store.
  fm.earlier.clear();
  fm.current.clear();
  for (i8b k = tw.start + 1; k <= fstart; ++k)
    fm.earlier.emplace_back(s.values(k), s.columns(k));
  for (i8b k = fstart + 1; k <= s.nentries; ++k)
    fm.current.emplace_back(s.values(k), s.columns(k));
  s.nentries = tw.start;
  s.dmt_reserve(fm.eh, static_cast<i8b>(fm.earlier.size() * fm.current.size()));
  if (fm.eh.terminate)
    return;
  // With the earlier entries in the inner loop, increasing columns in both sets give increasing
  // columns in the product.
  for (const auto &[v, c] : fm.current)
    for (const auto &[u, d] : fm.earlier)
      s.push(u * v, d + (c - 1) * tw.width);
  tw.width *= width;
}

// Interaction nodes have NLEV 0 and name two components in INTER(1) and INTER(2). Leaves append
// entries, which combine folds into the term. The result none means a zero product; entries
// already stored for other components are then left for form_term to remove.
walk visit(formation &fm, term_walk &tw, i8b x, i8b depth) {
  model_tables &mt = fm.mt;
  // A reference stands for the factor it names (followed once more when that is a reference too). An
  // extended factor-analytic reference spans its factors' equations after the levels, so the components
  // after it step over those too.
  i8b width = 1;
  for (int hop = 0; hop < 2 && fm.valid_factor(x) && fm.code(x) == -40; ++hop) {
    if (hop == 0 && mt.INTER(2, x) == 31)
      width = mt.FLEVEL(x);
    x = mt.INTER(3, x);
  }
  // The depth limit ends a walk through components that lead back to themselves; without a loop, a
  // path cannot hold more than nfact factors.
  if (!fm.valid_factor(x) || fm.code(x) == -40 || depth > fm.nfact())
    return walk::none;
  if (mt.NLEV(x) == 0 && mt.INTER(1, x) >= 1) {
    const i8b A = mt.INTER(1, x), B = mt.INTER(2, x);
    // A negative INTER(3) is a condition: at -2, B enters only where A is at level 2, and A takes
    // no columns of its own. The test precedes the visit to B, so gaps in B do not count where it
    // fails.
    if (mt.INTER(3, x) < 0) {
      if (!fm.valid_factor(A))
        return walk::none;
      i8b L = 0;
      // Trait numbers beyond A's last level count as that level.
      if (fm.code(A) == -8)
        L = std::min(fm.t, mt.FLEVEL(A));
      else if (!fm.level_of(A, L))
        return walk::stop;
      if (L != -mt.INTER(3, x))
        return walk::none;
      if (B > 0)
        return visit(fm, tw, B, depth + 1);
      // With no second component the condition itself is the term, a single indicator column.
      const i8b fstart = fm.store.nentries;
      fm.store.dmt_set_column(fm.eh, 1.0, 1, 0);
      if (fm.eh.terminate)
        return walk::stop;
      combine(fm, tw, fstart, 1);
      return fm.eh.terminate ? walk::stop : walk::entries;
    }
    // B is visited first and so varies fastest. If it adds nothing, A is not visited and its gaps
    // are not counted.
    const walk wb = visit(fm, tw, B, depth + 1);
    if (wb != walk::entries)
      return wb;
    return visit(fm, tw, A, depth + 1);
  }
  const i8b fstart = fm.store.nentries;
  const i8b o = mt.INTER(3, x);
  // Here o + 1 can number a factor instead of a data field, and that factor then supplies the
  // level.
  const bool substitute = fm.code(x) == -2 && fm.valid_factor(o + 1) &&
                          (o >= fm.in.nfields || (mt.NLEV(x) == 0 && mt.FLEVEL(x) >= mt.FLEVEL(o + 1)));
  if (substitute) {
    i8b L = 0;
    if (!fm.level_of(o + 1, L))
      return walk::stop;
    if (L >= 1 && L <= mt.FLEVEL(x))
      fm.store.dmt_set_column(fm.eh, 1.0, L, 0);
  } else if (!fm.factor_entries(x, x)) {
    return walk::stop;
  }
  if (fm.eh.terminate)
    return walk::stop;
  if (fm.store.nentries == fstart)
    return walk::none;
  combine(fm, tw, fstart, std::max(mt.FLEVEL(x), width));
  return fm.eh.terminate ? walk::stop : walk::entries;
}

} // namespace

namespace {

void formation::form_term(i8b k, i8b &offset) {
  const i8b f = in.terms(k);
  MVINTERM.fill(0);
  term_missing = 0;
  counting = true;
  // The exempt list runs parallel to the terms; a term past its end is not exempt.
  term_exempt = in.exempt.size() >= k && in.exempt(in.exempt.lbound() + k - 1) == 1;
  i8b term_offset = offset;
  // Moved on before the first return, so that a skipped term still leaves later terms in their own
  // columns.
  offset += mt.FLEVEL(f);
  if (mt.NLEV(f) == -1)
    return;
  // The first term is preceded by explicit zeros for a triangle of columns: a leading size of 3
  // gives 3 * 4 / 2 = 6, and the response's column makes the last argument 7. The term's own
  // entries can fall on the same columns, hence the merge.
  if (k == 1 && in.leading_switch >= 1 && in.leading_size >= 1) {
    store.dmt_set_columns_real_wp_scalar(eh, 0.0, 2, in.leading_size * (in.leading_size + 1) / 2 + 1, 0);
    row_merge = true;
    if (eh.terminate)
      return;
  }
  i8b entry_factor = f;
  wp scale = 1.0;
  if (code(f) == -12) {
    // An and() term adds into the last columns of the term before it.
    term_offset -= mt.FLEVEL(f);
    offset = term_offset + mt.FLEVEL(f);
    entry_factor = mt.INTER(2, f);
    // The multiplier is held as digits and a number of decimals: 25 and 1 give 2.5.
    scale =
        static_cast<wp>(static_cast<rp>(mt.INTER(3, f)) * std::pow(10.0f, -static_cast<rp>(mt.INTER(4, f))));
    row_merge = true;
  }
  term_walk tw{.start = store.nentries};
  const walk w = visit(*this, tw, entry_factor, 0);
  if (w == walk::stop || eh.terminate)
    return;
  // Removes what earlier components stored before a later one made the product zero.
  if (w == walk::none)
    store.nentries = tw.start;
  // Every entry must fall in the term's own columns; beyond them it would land in the next term's.
  const i8b m = mt.FLEVEL(f);
  for (i8b e = tw.start + 1; e <= store.nentries; ++e) {
    if (store.columns(e) < 1 || store.columns(e) > m) {
      stop_with_record("misspecification of model term " + std::string(rtrim_view(mt.FACTOR(f))) +
                       ", actual number of levels exceeds the number declared [" + num(m) + "]");
      return;
    }
    store.values(e) *= scale;
    // offset starts at 1 for the response, so column 1 of the first term lands in column 2 of the
    // row.
    store.columns(e) += term_offset;
  }
  if (in.dmv == -2 && in.exempt_switch == 0 && term_exempt)
    return;
  if (MVINTERM[0] == 0)
    return;
  // Counts are per term, so a field missing in two terms adds 2 in the same row. The trait slot 0
  // is not counted as a field.
  for (i8b field : MVINTERM)
    if (field >= 1 && field <= in.nfields)
      ++field_missing[static_cast<std::size_t>(field)];
  row_mv = true;
}

// The walk's outcome for term k, where it depends on the tables alone: the conditions below are those
// under which form_term, visit, factor_entries and other_code_entries come to one entry of the mean, or
// to aixfac of the level in one field. Formation changes the tables only for the terms left to the walk
// (first-row marks, codes -9).
formation::term_plan formation::plan_of(i8b k) const {
  const i8b f = in.terms(k);
  term_plan plan;
  // A marked term changes behaviour once its mark is lifted, and a leading term also writes its
  // block of zeros, so neither fits a fixed plan.
  if (!valid_factor(f) ||
      std::find(marked_factors.begin(), marked_factors.end(), f) != marked_factors.end() ||
      (k == 1 && in.leading_switch >= 1 && in.leading_size >= 1))
    return plan;
  const i8b c = code(f), n = mt.NLEV(f), m = mt.FLEVEL(f), p = mt.INTER(4, f);
  if (c == -12 || c == -40 || c == -2 || code_with_own_rule(c) || m < 1)
    return plan;
  if (c == -8 && n == 0 && m == 1) {
    plan.how = term_plan::kind::mean;
    plan.columns = m;
    plan.named_mu = equal_trimmed(mt.FACTOR(f), in.ct->variable_name_mu);
    return plan;
  }
  // Each exclusion belongs to a branch that does more than enter one level: n == m reads
  // covariates, p of -29 goes to aihelm, code -44 leaves a level out, and an INTER(2) of -1 needs
  // the pedigree check.
  if (n != 1 || (n == m && p >= 0) || c == -6 || c == -8 || c == -9 || c == -44 || p == -29 ||
      mt.INTER(2, f) == -1)
    return plan;
  plan.how = term_plan::kind::level;
  plan.field = mt.INTER(3, f) + 1;
  plan.columns = m;
  return plan;
}

// Term k by its plan; false when it is left to form_term (offset unchanged).
bool formation::form_planned_term(i8b k, i8b &offset) {
  const term_plan &plan = plans[static_cast<std::size_t>(k - 1)];
  if (plan.how == term_plan::kind::walk)
    return false;
  if (plan.how == term_plan::kind::mean) {
    store.dmt_set_column(eh, plan.named_mu ? 1.0 : static_cast<wp>(t), 1 + offset, 0);
    offset += plan.columns;
    return true;
  }
  const wp v = value(plan.field);
  // Left to the walk so that the gap is counted and can affect the row.
  if (is_missing_value(v))
    return false;
  const i8b L = code_of_value(v);
  if (L > plan.columns)
    return false;
  // A level below 1 adds no entry, but the term's columns are still stepped over.
  if (L >= 1)
    store.dmt_set_column(eh, 1.0, L + offset, 0);
  offset += plan.columns;
  return true;
}

// Entries after the response in increasing column order, equal columns merged into their sum.
void formation::merge_row(i8b start) {
  // Entry start + 1 is the response and stays in place. Columns 5, 3, 5 with values 1, 2, 4 become
  // column 3 with 2 and column 5 with 5.
  const i8b first = start + 2;
  if (first > store.nentries)
    return;
  current.clear();
  for (i8b e = first; e <= store.nentries; ++e)
    current.emplace_back(store.values(e), store.columns(e));
  std::stable_sort(current.begin(), current.end(),
                   [](const auto &a, const auto &b) { return a.second < b.second; });
  i8b e = first - 1;
  for (const auto &[v, c] : current) {
    // e is the last entry written; the first test keeps a term's entry from being added to the
    // response.
    if (e >= first && store.columns(e) == c) {
      store.values(e) += v;
      continue;
    }
    ++e;
    store.values(e) = v;
    store.columns(e) = c;
  }
  store.nentries = e;
}

// One design row of record r and trait t; false when formation must stop.
bool formation::form_row() {
  // Set before the response and the terms are formed, as both can read the trait through field 0.
  buf[0] = static_cast<wp>(t);
  const i8b field = in.response_field(t);
  wp y = field >= 1 && field <= in.nfields ? value(field) : 0.0;
  y = transform_response(y);
  y_missing = is_missing_value(y);
  mv_number = 0;
  if (y_missing) {
    if (in.mvf >= 1) {
      // This number picks the row's level in factor mvf, so it must stay within that factor's
      // columns.
      mv_number = ++missing_responses;
      if (mv_number > mt.FLEVEL(in.mvf)) {
        stop("missing value miscount forming the design matrix (" + num(nrows) + ", " + num(mv_number) +
             ", " + num(in.mvf) + ", " + num(mt.FLEVEL(in.mvf)) + ")");
        return false;
      }
    } else if (in.mvf != -1) {
      ++dropped_y;
      // Whole records dropped keep in step: with two traits, the first drop falls on trait 1 and
      // the second on trait 2. If only trait 2 of a record is dropped first, 1 % 2 differs from 2
      // % 2 and the row is counted.
      if (in.ntraits > 1 && dropped_y % in.ntraits != t % in.ntraits)
        ++out_of_step;
      // Nothing has been stored and nrows has not moved, so the row needs no undoing.
      return true;
    }
  }
  ++nrows;
  const i8b start = store.nentries;
  // Holds the number of entries before the row, whose own entries begin at start + 1.
  store.row_starts(nrows) = start;
  wp weight = 1.0;
  i8b wfield = in.weight_field;
  if (t == 2 && in.alt_weight_field > 0 && (in.mvf >= 1 || in.mvf == -2))
    wfield = in.alt_weight_field;
  if (wfield > 0) {
    weight = value(wfield);
    if (is_missing_value(weight))
      weight = 0.0;
  }
  // With K = 3 the weight of row 2 goes to element 6; the elements between keep the 0 they were
  // allocated with.
  row_weights(std::max<i8b>(in.K, 1) * nrows) = weight;
  store.dmt_set_column(eh, y, 1, 0);
  if (eh.terminate)
    return false;
  row_mv = false;
  row_merge = false;
  i8b offset = 1;
  for (i8b k = 1; k <= in.terms.size(); ++k) {
    if (!form_planned_term(k, offset))
      form_term(k, offset);
    if (eh.terminate)
      return false;
  }
  // The marks cover the first row whose terms are formed. A row dropped for its response returned
  // earlier and leaves them for the next.
  for (i8b f : marked_factors)
    mt.NLEV(f) = 0;
  if (row_mv && in.dmv < 1) {
    // Here the row stays and only its response becomes missing, so each record still has one row
    // per trait.
    if (in.mvf == -1 && in.ntraits > 1) {
      if (!y_missing)
        affected = true;
      store.values(start + 1) = missing_value;
    } else {
      // Taking back the two counts removes the row; the next row kept writes over its start,
      // entries and weight.
      --nrows;
      store.nentries = start;
      // A number that no mv term has used is given back, for the next missing response.
      if (mv_number > 0) {
        --missing_responses;
        mv_number = 0;
      }
      affected = true;
      if (in.ntraits > 1 && (dropped_or_annulled + 1) % in.ntraits != t % in.ntraits)
        ++out_of_step;
    }
    ++dropped_or_annulled;
    // A removed row is finished, while an annulled one still goes through merging and the order
    // check.
    if (store.nentries == start)
      return true;
  }
  if (row_merge)
    merge_row(start);
  // Stored rows must have strictly increasing columns. Starting at start + 2 also compares the
  // first term entry with the response's column.
  for (i8b e = start + 2; e <= store.nentries; ++e) {
    if (store.columns(e) <= store.columns(e - 1)) {
      eh.eht_add({.message = "design matrix Problem: send job to the developers",
                  .etype = ehs_internal,
                  .terminate = true});
      return false;
    }
  }
  return true;
}

// dmv sets the outcome: at 0, gaps in the design are an error; below 0, the rows concerned were
// dropped or annulled; above 0, the gaps stood as zeros.
void formation::report() {
  const auto add = [&](const std::string &text, i8b etype, bool terminate = false) {
    eh.eht_add({.message = text, .etype = etype, .terminate = terminate});
  };
  const auto cont = [&](const std::string &text, bool terminate = false) {
    add(text, ehs_continuation, terminate);
  };
  i8b total = 0;
  std::string list;
  const i8b last_factor = std::min(nfact(), in.nfields);
  bool any = false;
  for (i8b f = 1; f <= in.nfields; ++f)
    any = any || field_missing[static_cast<std::size_t>(f)] > 0;
  if (!any) {
    if (missing_met_missing_y) {
      add("missing values were detected in the design variables and were treated as zeros", ehs_warning);
      cont("they were all associated with missing values in the response variable");
    }
  } else {
    for (i8b f = 1; f <= last_factor; ++f) {
      const i8b first = mt.INTER(3, f) + 1;
      // A factor is listed by its first field; its total then runs over NLEV fields, cut at the
      // end of the record.
      if (first < 1 || first > in.nfields || field_missing[static_cast<std::size_t>(first)] <= 0)
        continue;
      for (i8b k = 0; k < std::max<i8b>(mt.NLEV(f), 1) && first + k <= in.nfields; ++k)
        total += field_missing[static_cast<std::size_t>(first + k)];
      list += std::string(rtrim_view(mt.FACTOR(f))) + " ";
    }
    const bool fail = in.dmv == 0 || (missing_met_missing_y && in.missing_with_missing_y_is_error);
    add(num(total) + " missing value(s) detected in the design variables: " + list,
        fail ? ehs_error : ehs_notice, fail);
    if (missing_met_missing_y)
      cont("not counting instances where the response (Y) was also missing");
    if (in.dmv == 0) {
      cont("you should set the missing value options if you wish missing values handled differently", true);
    } else if (in.dmv < 0) {
      if (in.mvf == -1 && in.ntraits > 1 && affected)
        cont("the analysis records involved have been annulled by converting the response (Y) to a missing "
             "value.");
      else if (affected)
        cont("the analysis records involved have been excluded from analysis");
      if (dropped_or_annulled > 0)
        add(num(dropped_or_annulled) + " records were dropped because of missing values in design variables",
            ehs_warning);
      if (in.ntraits > 1) {
        add("it is not safe to remove missing values with a multivariate analysis because the residual "
            "structure "
            "(units.Traits) may be destroyed",
            ehs_warning);
        cont("whole data records should be deleted instead");
      }
    } else {
      cont(covariate_missing
               ? "they were treated as zeros, this may be reasonable if all covariates involved are centred"
               : "they were treated as zeros");
    }
    if (dropped_y > 0)
      add(num(dropped_y) + " analysis records were dropped because the response variable was missing",
          ehs_notice);
    if (out_of_step > 0) {
      add("dropped records were not evenly distributed across the traits", ehs_warning);
      cont("this will miss-align the residuals to any multivariate R structure that might be fitted [" +
           num(out_of_step) + "]");
      if (dropped_y > 0)
        cont("include the model term \"mv\" to restore the balance by estimating these missing values");
    }
  }
  if (pow_missing > 0)
    add("in " + num(pow_missing) +
            " instances the pow() terms have generated missing values which are treated as zero",
        ehs_warning);
}

// The set-up has a fixed order: storage, then marks, then plans that depend on the marks, then the
// records. report comes last because it reads the final counters.
void formation::run() {
  nrows = 0;
  const i8b nrec = std::max<i8b>(in.nrec, 0), ntraits = std::max<i8b>(in.ntraits, 1);
  // Products of sizes saturate, so that one that overflows reaches the allocation as a size that
  // cannot be had.
  const i8b rows = sat_mul(nrec, ntraits), weights = sat_mul(std::max<i8b>(in.K, 1), rows);
  try {
    buf.assign(static_cast<std::size_t>(std::max<i8b>(in.nfields, 0) + 1), 0.0);
    field_missing.assign(static_cast<std::size_t>(std::max<i8b>(in.nfields, 0) + 1), 0);
    last_record.assign(static_cast<std::size_t>(nfact() + 1), 0);
    row_weights.deallocate();
    // The zero fill is needed, since form_row writes only one weight in each group of K.
    row_weights.allocate(1, weights, 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = weights});
    return;
  }
  // A first guess at the entries: the response and one per term in every row.
  store.dmt_setup(eh, rows, sat_mul(rows, in.terms.size() + 1), true);
  if (eh.terminate)
    return;
  // A term whose interaction holds a reference without one gives nothing in the first row.
  for (i8b k = 1; k <= in.terms.size(); ++k) {
    const i8b f = in.terms(k);
    if (mt.NLEV(f) != 0)
      continue;
    std::vector<i8b> stack{f};
    // Walks the term's components with an explicit stack; the limit of 64 steps ends a circular
    // definition.
    for (std::size_t guard = 0; !stack.empty() && guard < 64; ++guard) {
      const i8b x = stack.back();
      stack.pop_back();
      if (!valid_factor(x))
        continue;
      if (code(x) == -40 && mt.INTER(3, x) == 0 && mt.NLEV(x) == 0) {
        mt.NLEV(f) = -1;
        marked_factors.push_back(f);
        break;
      }
      if (mt.NLEV(x) == 0 && mt.INTER(1, x) >= 1) {
        stack.push_back(mt.INTER(1, x));
        stack.push_back(mt.INTER(2, x));
      }
    }
  }
  try {
    plans.resize(static_cast<std::size_t>(in.terms.size()));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = in.terms.size()});
    return;
  }
  for (i8b k = 1; k <= in.terms.size(); ++k)
    plans[static_cast<std::size_t>(k - 1)] = plan_of(k);
  // r and t are members, so the helpers and the stop messages see the current record and trait.
  for (r = 1; r <= nrec; ++r) {
    // The span starts at buf[1], so field i lands in buf[i] and slot 0 stays free for the trait.
    in.records->dst_read_row(eh, *in.level_order, std::span<wp>(buf.data() + 1, buf.size() - 1), r,
                             in.number_of_keyed_factors, *in.FLLKEY, in.level_recoding_size, in.nfields);
    if (eh.terminate)
      return;
    for (t = 1; t <= ntraits; ++t)
      if (!form_row())
        return;
  }
  for (i8b k = 1; k <= in.terms.size(); ++k) {
    const i8b f = in.terms(k);
    if (code(f) == -9 && mt.INTER(2, f) > mt.FLEVEL(f)) {
      stop("inconsistent number of levels declared for " + std::string(rtrim_view(mt.FACTOR(f))) +
           num(mt.FLEVEL(f)) + " levels declared but " + num(mt.INTER(2, f)) + " are present");
      return;
    }
  }
  report();
  if (eh.terminate)
    return;
  // Dropped rows leave the array longer than the matrix, so it is cut to the rows kept.
  if (store.row_starts.size() != nrows) {
    reallocate_integer_i8b_1d(eh, store.row_starts, {.upper = nrows, .keep = true});
    if (eh.terminate)
      return;
  }
  if (in.write_design) {
    if (in.ct->sa_like)
      writedesignmat(eh, nrows, in.design_columns, store.nentries, store.values, store.columns,
                     store.row_starts, in.design_file_base);
    else
      store_design_mtx_table(eh, *in.otst, nrows, store.nentries, store.values, store.columns,
                             store.row_starts);
    if (eh.terminate)
      return;
  }
  // The rows must be a whole multiple of the records: 100 records with two traits and 3 rows
  // dropped leave 197, and 197 % 100 is 97, which stops the job.
  if (nrows >= 2 && in.dmv < 0 && in.generalised && nrec > 0 && nrows % nrec != 0) {
    stop("the option to remove missing values may not be used with GL(M)M models");
    eh.eht_add({.message = "full records with missing values in the design variables should be dropped",
                .etype = ehs_continuation});
  } else if (nrows == 1) {
    stop("only 1 record included in the design matrix");
  } else if (nrows == 0) {
    stop("no records included in the design matrix");
  }
}

} // namespace

void aidsgn(error_handler &eh, const aidsgn_inputs &in, model_tables &mt, design_mtx &store, i8b &nrows,
            farray1<wp> &row_weights) {
  eht_scope scope(eh, "AIDSGN");
  // Formation uses these pointers without testing them and reads one response entry per trait, so
  // they are checked once here. Optional inputs such as the known matrices are tested where they
  // are used.
  if (in.ct == nullptr || in.otst == nullptr || in.records == nullptr || in.level_order == nullptr ||
      in.FLLKEY == nullptr || in.response_factor.size() < in.ntraits ||
      in.response_field.size() < in.ntraits || in.mvf > mt.NFACT) {
    eh.eht_add({.message = "the design matrix was asked for without its records or response list",
                .etype = ehs_internal});
    return;
  }
  for (i8b k = 1; k <= in.terms.size(); ++k) {
    const i8b f = in.terms(in.terms.lbound() + k - 1);
    // The tables are later indexed directly by this number, so one outside 1..NFACT must not get
    // through.
    if (f < 1 || f > mt.NFACT) {
      eh.eht_add(
          {.message = "model term " + num(k) + " names no factor (" + num(f) + ")", .etype = ehs_internal});
      return;
    }
  }
  formation fm{eh, in, mt, store, nrows, row_weights};
  fm.run();
  // The first-row marks never outlive formation.
  for (i8b f : fm.marked_factors)
    if (mt.NLEV(f) == -1)
      mt.NLEV(f) = 0;
}

} // namespace ondrel
