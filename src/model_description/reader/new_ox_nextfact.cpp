/*
 * Completes one row of the factor table for a model-function call, from the engine code and row M
 * of the first argument. new_ox_nextfact validates its input, gets the row from l_increment_nfact,
 * writes defaults and lets the switch override them by code; splines take their own path through
 * setup_spl. Some cases read INTER(4, n) or FACONST(n) before writing them, so the caller must
 * have set these beforehand. fill_xfa_entry and fill_and_entry work from the table alone and need
 * no JSON.
 */
#include "model_description/reader/new_ox_nextfact.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/not_built_yet.hpp"
#include "model_description/reader/model_tables.hpp"
#include "model_description/term_names.hpp"
#include "model_description/term_node_predicates.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace ondrel {

namespace {

// Compared with INTER(1, M): a factor of this kind passes checks that otherwise go by the number
// of data columns in NLEV(M).
inline constexpr i8b kind_trait_factor = -8;

std::string num(i8b v) {
  return to_string_integer_i8b(v);
}

struct argument_reader {
  error_handler &eh;
  const communication &ct;
  json_core &json;
  const json_value *args;

  // A missing argument array counts as 0, so the cases that test for a second or third argument
  // fall back to their defaults.
  i8b count() const { return args != nullptr ? args->child_count() : 0; }
  i8b integer(i8b position) const {
    i8b v = 0;
    get_function_argument_from_jptr(eh, ct, json, args, position, {.ival = &v, .strict_integer = false});
    return v;
  }
  wp real(i8b position) const {
    wp v = 0.0;
    get_function_argument_from_jptr(eh, ct, json, args, position, {.rval = &v, .strict_integer = false});
    return v;
  }
};

// The order of a known matrix decides the number of equations of a giv() factor.
void check_known_matrix(error_handler &eh, const communication &ct, model_tables &mt, i8b n, i8b M,
                        const ainv_mtxs *known, const std::string &name) {
  // Without a store, the row keeps the levels copied from M and the index in INTER(4, n) is not
  // advanced.
  if (known == nullptr) {
    report_not_built_yet(eh, "the check of " + name + " against the known matrices while the model is read");
    return;
  }
  // The advanced index stays in the row, so a second call would advance it again. A caller's 1
  // becomes 2, needs at least 3 entries and reads m(3).
  mt.INTER(4, n) += 1;
  const i8b entries = known->SIZE();
  if (mt.INTER(4, n) >= entries) {
    eh.eht_add({.message = "unable to find any information on the structure, check that the associated "
                           "matrices have been supplied",
                .etype = ehs_error,
                .terminate = true});
    return;
  }
  const i8b r = known->m(mt.INTER(4, n) + 1).nrow;
  const i8b levels = mt.FLEVEL(n);
  const std::string sizes = num(r) + ", factor levels: " + num(levels);
  // With sa_like, a matrix larger than the factor is mentioned only from 3 levels up: 10 levels
  // against order 12 give a notice, 2 against 12 give nothing. Otherwise any difference is
  // reported.
  if (ct.sa_like) {
    if (r == 0)
      eh.eht_add({.message = "structure not defined for model term", .etype = ehs_warning});
    else if (levels > r)
      eh.eht_add({.message = "structure is smaller than model factor, structure order: " + sizes,
                  .etype = ehs_warning});
    else if (levels >= 3 && levels < r)
      eh.eht_add({.message = "structure seems larger than model factor, structure order: " + sizes,
                  .etype = ehs_notice});
  } else if (levels != r) {
    eh.eht_add({.message = "there is a discrepancy between the number of levels for " +
                           std::string(rtrim_view(mt.FACTOR(M))) + " and the structure order",
                .etype = ehs_notice});
    eh.eht_add({.message = "number of levels = " + num(levels) + ", structure order = " + num(r),
                .etype = ehs_continuation});
  }
  // The matrix order replaces the level count even after a mismatch message: 10 levels and order
  // 12 leave FLEVEL(n) at 12.
  mt.FLEVEL(n) = r;
}

void check_term_warning(error_handler &eh, std::string_view name) {
  eh.eht_add({.message = "check definition for model term " + std::string(rtrim_view(name)),
              .etype = ehs_warning,
              .ecode = ehc_invalid_syntax,
              .terminate = false});
}

} // namespace

// A k below 1 counts as 1. For f of 10 levels and k = 2 the entry has 12; when FLEVEL(f) is -7 the
// count is taken from INTER(4, f) instead.
void fill_xfa_entry(model_tables &mt, i8b e, i8b f, i8b k) {
  const i8b q = std::max<i8b>(1, k);
  mt.FLEVEL(e) = (mt.FLEVEL(f) == -7 ? mt.INTER(4, f) : mt.FLEVEL(f)) + q;
  for (i8b row = 1; row <= 4; ++row)
    mt.INTER(row, e) = mt.INTER(row, f);
  mt.FACONST(e) = static_cast<wp>(q);
  // Must follow the copy of the four slots, since it overwrites two of them; a row whose first
  // slot is below 1 keeps the copies.
  if (mt.INTER(1, e) >= 1) {
    mt.INTER(4, e) = q;
    if (mt.NLEV(f) == 0)
      mt.INTER(3, e) = 0;
  }
  mt.NLEV(e) = mt.NLEV(f);
}

// Slots 1, 3 and 4 are left to the caller. NLEV becomes 0 even if a count was copied from f
// before.
void fill_and_entry(model_tables &mt, i8b e, i8b f) {
  mt.FLEVEL(e) = mt.FLEVEL(f);
  mt.INTER(2, e) = f;
  mt.NLEV(e) = 0;
}

// Without append this is the last existing row, which is 0 for an empty table, so callers test for
// a result below 1.
i8b l_increment_nfact(error_handler &eh, model_tables &mt, bool append) {
  if (!append)
    return mt.NFACT;
  const i8b n = mt.NFACT + 1;
  reallocate_factor_information(eh, n, mt);
  // NFACT is raised only once every array is known to reach row n, so a failed growth leaves the
  // count matching the usable rows.
  if (eh.terminate || mt.FLEVEL.size() < n || mt.FACTOR.size() < n || mt.NLEV.size() < n ||
      mt.INTER.extent(2) < n || mt.FACONST.size() < n || mt.GMCSTR.size() < n)
    return 0;
  mt.NFACT = n;
  mt.GMCSTR(n) = 1;
  return n;
}

void setup_spl(error_handler &eh, std::string_view name, model_tables &mt, i8b M, bool append,
               std::optional<i8b> knots) {
  eht_scope scope(eh, "SETUP_SPL");
  const i8b n = l_increment_nfact(eh, mt, append);
  if (n < 1)
    return;
  mt.FACTOR(n) = name;
  // The name was written straight into FACTOR, so the table has to be told before names are looked
  // up again.
  mt.mt_names_changed();
  mt.FLEVEL(n) = -3;
  mt.NLEV(n) = mt.NLEV(M);
  mt.INTER(1, n) = -3;
  mt.INTER(2, n) = 0;
  mt.INTER(3, n) = mt.INTER(3, M);
  // Without knots, slot 4 keeps what the row already held; new_ox_nextfact relies on this, as it
  // passes none.
  if (knots)
    mt.INTER(4, n) = *knots;
  mt.FACONST(n) = 0.0;
}

void new_ox_nextfact(error_handler &eh, const communication &ct, json_core &json, const json_value *args,
                     std::string_view fun_name, std::string_view name, i8b code, i8b M, i8b k,
                     model_tables &mt, i8b variable_count, const ainv_mtxs *known, bool append) {
  eht_scope scope(eh, "NEW_OX_NEXTFACT");
  const std::string fname(rtrim_view(name));
  // Every later read of row M depends on this range check.
  if (M < 1 || M > mt.NFACT) {
    eh.eht_add({.message = "invalid function call in model (" + fname + ")", .ecode = ehc_invalid_syntax});
    return;
  }
  // Comes before the append below because setup_spl appends its own row; the other order would add
  // two.
  if (code == -3)
    return setup_spl(eh, name, mt, M, append);
  if (code == 0) {
    eh.eht_add(
        {.message = "was not expecting to handle interactions in NEW_OX_NEXTFACT", .etype = ehs_internal});
    return;
  }
  const i8b n = l_increment_nfact(eh, mt, append);
  if (n < 1)
    return;
  const argument_reader arg{eh, ct, json, args};
  const i8b c = arg.count();
  // Defaults for every code that gets here. FLEVEL holds the code itself until a case puts a count
  // there.
  mt.FLEVEL(n) = code;
  mt.NLEV(n) = mt.NLEV(M);
  mt.INTER(1, n) = code;
  switch (code) {
  case 1:
  case -10:
    mt.INTER(3, n) = M - 1;
    // Slot 3 normally points to M counted from zero, so M = 4 gives 3. If M's first slot is not
    // positive, both slots are copied from M instead.
    if (mt.INTER(1, M) <= 0) {
      mt.INTER(1, n) = mt.INTER(1, M);
      mt.INTER(3, n) = mt.INTER(3, M);
    }
    if (c >= 2)
      mt.FACONST(n) = arg.real(2);
    if (code == -10)
      mt.FLEVEL(n) = 1;
    break;
  case -1:
  case -29:
    // One equation fewer than M: 5 levels give 4. Slot 1 now holds that count, so the code moves
    // to slot 4.
    mt.FLEVEL(n) = mt.INTER(1, n) = mt.FLEVEL(M) - 1;
    mt.INTER(3, n) = mt.INTER(3, M);
    mt.INTER(4, n) = code;
    mt.NLEV(n) = 1;
    break;
  case -2:
    mt.FLEVEL(n) = mt.FLEVEL(M);
    mt.INTER(2, n) = mt.INTER(2, M);
    mt.INTER(3, n) = mt.INTER(3, M);
    // Runs after FLEVEL is set, because the check compares that value with the matrix order and
    // then replaces it.
    if (mt.INTER(4, n) > 0)
      check_known_matrix(eh, ct, mt, n, M, known, fname);
    break;
  case -5:
  case -7:
  case -13:
  case -33:
  case -24:
  case -31:
    mt.INTER(3, n) = mt.INTER(3, M);
    if (c >= 3) {
      const i8b v = arg.integer(3);
      if (v > 0)
        mt.INTER(2, n) = v;
    }
    // With no data columns only a trait factor is accepted, and it is referred to by a negative
    // number: M = 4 gives -5.
    if (mt.NLEV(M) == 0) {
      if (mt.INTER(1, M) == kind_trait_factor)
        mt.INTER(3, n) = -(M + 1);
      else
        eh.eht_add({.message = "invalid function call in model", .ecode = ehc_invalid_syntax});
    }
    break;
  case -9:
    mt.FLEVEL(n) = c >= 3 ? arg.integer(3) : 0;
    mt.INTER(3, n) = mt.INTER(3, M);
    mt.NLEV(n) = 1;
    break;
  case -11:
    fill_xfa_entry(mt, n, M, k);
    break;
  case -12:
    fill_and_entry(mt, n, M);
    break;
  case -15: {
    mt.FLEVEL(n) = 1;
    const i8b level = mt.INTER(4, n);
    // The upper bound is tested only from 3 levels up. With 5 levels, 6 draws a warning and 0 does
    // not; with 2 levels only a negative value does. Reading goes on either way.
    if ((mt.NLEV(M) == 1 || mt.INTER(1, M) == kind_trait_factor) &&
        (level < 0 || (mt.FLEVEL(M) >= 3 && level > mt.FLEVEL(M))))
      eh.eht_add({.message = "check definition for model term " + fname + " " + num(level) +
                             " is outside [0, " + num(mt.FLEVEL(M)) + "]",
                  .etype = ehs_warning,
                  .ecode = ehc_invalid_syntax,
                  .terminate = false});
    mt.INTER(2, n) = mt.FLEVEL(M);
    mt.INTER(3, n) = mt.INTER(3, M);
    break;
  }
  case -16:
  case -17:
  case -18:
  case -19:
  case -20:
  case -21:
  case -22:
  case -23:
    mt.INTER(3, n) = mt.INTER(3, M);
    // One equation per data column, and at least one for a factor without columns.
    mt.FLEVEL(n) = std::max<i8b>(1, mt.NLEV(M));
    if (mt.INTER(1, M) != kind_trait_factor && mt.NLEV(M) != 1)
      check_term_warning(eh, fname);
    mt.INTER(4, n) = 0;
    // A "greater or equal" threshold sits just below the value given, "less or equal" just above.
    if (code == -22 && equal_trimmed(fun_name, "ge"))
      mt.FACONST(n) -= 2e-10;
    // The name as written decides, since the code alone does not tell the two forms apart. For
    // "le" a value of 5 becomes 5.0000000002; under another name it stays exact.
    if (code == -23 && equal_trimmed(fun_name, "le"))
      mt.FACONST(n) += 2e-10;
    break;
  case -26:
    if (c >= 3)
      mt.FACONST(n) = arg.real(3);
    mt.NLEV(n) = 1;
    mt.INTER(2, n) = M;
    mt.FLEVEL(n) = 1;
    mt.INTER(3, n) = mt.INTER(3, M);
    break;
  case -27:
    // The range test also rules out division by zero below. With 12 levels over 3 columns, k from
    // 1 to 3 selects a column and leaves 4 levels.
    if (k >= 1 && k <= mt.NLEV(M)) {
      mt.INTER(4, n) = k;
      mt.INTER(2, n) = 0;
      mt.FLEVEL(n) = mt.FLEVEL(M) / mt.NLEV(M);
      mt.INTER(3, n) = mt.INTER(3, M);
    } else {
      eh.eht_add({.message = "invalid function call in model (" + fname + ")", .ecode = ehc_invalid_syntax});
    }
    break;
  case -30: {
    mt.NLEV(n) = mt.NLEV(M);
    mt.INTER(3, n) = mt.INTER(3, M);
    mt.FLEVEL(n) = mt.NLEV(M);
    // Read before FACONST is overwritten with the offset. The power is kept in thousandths,
    // truncated towards zero: 0.5 becomes 500.
    const wp p = mt.FACONST(n);
    if (p != 0.0) {
      mt.INTER(4, n) = static_cast<i8b>(std::trunc(1000.0 * p));
    } else {
      // x to the power 0 is read as log(x), the limit of the Box-Cox family.
      mt.INTER(1, n) = -21;
      mt.INTER(2, n) = mt.FLEVEL(M);
    }
    // The offset is 0 unless given; the power the reader left here is not one.
    mt.FACONST(n) = c >= 3 ? arg.real(3) : 0.0;
    break;
  }
  case -32:
    // Testing NLEV(M) first keeps the remainder from dividing by zero. 12 levels over 3 columns
    // give 4, unless the name is a p() call, which takes variable_count.
    if (mt.NLEV(M) != 0 && mt.FLEVEL(M) % mt.NLEV(M) == 0) {
      mt.FLEVEL(n) = is_model_fun(ct, fname, "p") ? variable_count : mt.FLEVEL(M) / mt.NLEV(M);
      mt.INTER(2, n) = mt.FLEVEL(M);
      mt.INTER(3, n) = mt.INTER(3, M);
      mt.NLEV(n) = 0;
    } else {
      eh.eht_add({.message = "invalid argument for " + fname, .ecode = ehc_invalid_syntax});
      eh.eht_add({.message = std::string(rtrim_view(mt.FACTOR(M))) + " does not contain " +
                             num(variable_count) + "variables.",
                  .etype = ehs_continuation});
    }
    break;
  case -36:
    mt.FLEVEL(n) = mt.NLEV(M) == mt.FLEVEL(M) ? mt.NLEV(M) : 1;
    mt.NLEV(n) = mt.NLEV(M);
    mt.INTER(3, n) = mt.INTER(3, M);
    break;
  case -38:
    mt.FLEVEL(n) = 1;
    mt.INTER(3, n) = mt.INTER(3, M);
    break;
  case -39:
    break;
  default:
    // These codes only need slot 3 from M. Others that reach this point, such as -4 or 2, keep the
    // defaults and whatever slot 3 held.
    if (code == -6 || code == -8 || code == -14 || code == -25 || code == -28 || code == -34 || code == -35 ||
        code == -37 || code <= -40)
      mt.INTER(3, n) = mt.INTER(3, M);
    break;
  }
}

} // namespace ondrel
