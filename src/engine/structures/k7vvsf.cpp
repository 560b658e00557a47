/*
 * Evaluates every variance structure of the model in turn and leaves its log-determinant, its
 * matrix references and the derivatives of its parameters in the output arrays. One context object
 * carries the tables, the stores and the state of the current structure from step to step. The
 * log-determinants of the known relationship matrices come first; then each structure gets its
 * scale matrices, is handed to the procedure of its class, and has its scale terms added to what
 * that procedure left. This order matters: choosing a procedure needs the parameter count without
 * scales, and twins copy results from structures with lower numbers.
 */
#include "engine/structures/k7vvsf.hpp"

#include "engine/structures/giv_log_det.hpp"
#include "engine/structures/k7vown.hpp"
#include "engine/structures/k7vvfa.hpp"
#include "engine/structures/k7vvsf_identity.hpp"
#include "engine/structures/k7vvsf_power.hpp"
#include "engine/structures/k7vvsf_serial.hpp"
#include "engine/structures/k7vvsf_unstructured.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/setup_der_mtx.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/internal_error.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/to_string_utilities.hpp"
#include "model_description/directives/user_facing_names.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

// Rows 7 to 12 of the column, renumbered 1 to 6, as a view into STRREF itself and not a copy.
fspan1<i8b> k7vvsf_context::structure_pair(i8b s_) const {
  return fspan2<i8b>(STRREF).column(s_).section(7, 12);
}
// The matching six slots of a parameter; scale_terms writes GAMREF through this view.
fspan1<i8b> k7vvsf_context::parameter_pair(i8b p) const {
  return fspan2<i8b>(GAMREF).column(p).section(1, 6);
}

namespace {

// Keeps the reciprocals, roots and logarithms taken of scale variances finite: at the floor the
// root is 1e-9 and the reciprocal 1e18.
constexpr wp variance_floor = 1e-18;
constexpr i8b constraint_free = 1;
constexpr i8b constraint_fixed = 4;

std::string text_of(i8b v) {
  return to_string_integer_i8b(v);
}

// "class 8 (DIAG)": a class code with its name where it has one.
std::string class_text(i8b c) {
  // Indexed directly by class code; an empty string marks a code without a name.
  static constexpr const char *names[] = {"",     "AR", "MA", "ARMA", "",     "CORR", "power", "OWN",
                                          "DIAG", "US", "FA", "CHOL", "ANTE", "FACV", "SAR",   "XFA"};
  std::string text = "class " + text_of(c);
  // The range test must come before the lookup, since class codes may be negative for known
  // matrices: -3 gives just "class -3".
  if (c >= 1 && c <= 15 && names[c][0] != '\0')
    text += std::string(" (") + names[c] + ")";
  return text;
}

// --- Relationship log-determinants -------------------------------------------------------------------

// Stores a computed log-determinant back into the entry, where later iterations find it.
void store_back(ainv_mtx &e, i8b code, i8b n, wp d) {
  // Codes above 10 keep n extra values ahead of the matrix, and the n-th of them is the
  // log-determinant; relationship_log_det reads the same slot back. Other codes use the entry's
  // own field.
  if (code > 10)
    e.AINV(e.AINV.lbound() + n - 1) = d;
  else
    e.ldet = d;
}

// Only a notice without the terminate flag, so the callers go on and still deliver a
// log-determinant.
void not_positive_definite(error_handler &eh, std::string_view what, i8b count) {
  eh.eht_add({.message = "GIV matrix not positive definite: " + std::string(what) + " pivots ",
              .etype = ehs_notice,
              .iv = count});
}

// -log|M| of a sparse entry (the log-determinant of the relationship matrix itself) into d; false when
// the driver must return. The index holds the row starts, then the columns; both begin one element
// later when element 2 is 0 and element n + 1 exceeds element n + 2.
bool sparse_log_det(error_handler &eh, ainv_mtx &e, i8b i, i8b n, i8b offset, wp &d) {
  const i8b ni = e.LAINV.allocated() ? e.LAINV.size() : 0;
  const i8b nv = (e.AINV.allocated() ? e.AINV.size() : 0) - offset;
  if (ni < n + 1 || nv < 1) {
    add_internal_error(eh, "relationship matrix " + text_of(i) + " of order " + text_of(n) +
                               " lacks its sparse index or values");
    return false;
  }
  const i8b *index = e.LAINV.data();
  // Example for n = 3: an index starting 0, 0, 2, 3, 1 has element 2 equal to 0 and element 4 (3)
  // above element 5 (1), so the shift is 1: the row starts are 0, 2, 3 and the columns begin at
  // the 1.
  const i8b shift = n >= 2 && ni >= n + 2 && index[1] == 0 && index[n] > index[n + 1] ? 1 : 0;
  // Limited by both the index and the values, so that neither array is read past its end; a
  // recorded nnz can only lower the count.
  const i8b ncols = std::min(ni - n - shift, nv);
  const i8b nnz = e.nnz > 0 ? std::min(e.nnz, ncols) : ncols;
  std::vector<i8b> row_end;
  try {
    // The starts are copied so that the entry count can be appended as the end of the last row,
    // which gives n + 1 bounds numbered 0 to n.
    row_end.assign(index + shift, index + shift + n);
    row_end.push_back(nnz);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n + 1});
    return false;
  }
  wp ldet = 0.0;
  i8b singular = 0, negative = 0;
  k7vld7(eh, n, fspan1<const wp>(e.AINV.data() + offset, 1, nv), fspan1<const i8b>(row_end.data(), 0, n),
         fspan1<const i8b>(index + shift + n, 1, ncols), ldet, singular, negative);
  if (eh.terminate)
    return false;
  // Up to ngroups singular pivots are accepted silently: with ngroups = 2, two pass and a third
  // brings the notice. Negative pivots have no such allowance.
  if (singular > e.ngroups)
    not_positive_definite(eh, "Singular", singular);
  if (negative > 0)
    not_positive_definite(eh, "Negative", negative);
  d = -ldet;
  return true;
}

// The same for a symmetric tridiagonal entry d₁, e₁, d₂, …, d_n of order n, by its pivots
// p₁ = d₁, p_k = d_k - e²_{k-1} / p_{k-1}.
bool tridiagonal_log_det(error_handler &eh, const ainv_mtx &e, i8b i, i8b n, i8b offset, wp &d) {
  const i8b nv = (e.AINV.allocated() ? e.AINV.size() : 0) - offset;
  if (nv < 2 * n - 1) {
    add_internal_error(eh, "relationship matrix " + text_of(i) + " of order " + text_of(n) + " holds " +
                               text_of(std::max<i8b>(nv, 0)) + " of its " + text_of(2 * n - 1) +
                               " tridiagonal values");
    return false;
  }
  const wp *v = e.AINV.data() + offset;
  wp ldet = 0.0, p = 0.0;
  i8b bad = 0;
  for (i8b k = 1; k <= n; ++k) {
    // In this zero-based layout v[2k-2] is d_k and v[2k-3] is e_{k-1}. For the values 4, 2, 3 the
    // pivots are 4 and 3 - 4/4 = 2, so d becomes -log 8. After a zero pivot the correction is
    // dropped, which avoids a division by zero.
    p = v[2 * k - 2] - (k > 1 && p != 0.0 ? v[2 * k - 3] * v[2 * k - 3] / p : 0.0);
    // A pivot that is not positive has no usable logarithm; it is left out of the sum and counted
    // for the notice.
    if (p > 0.0)
      ldet += std::log(p);
    else
      ++bad;
  }
  if (bad > 0)
    not_positive_definite(eh, "Non-positive", bad);
  d = -ldet;
  return true;
}

// The same for a dense packed entry of order n.
bool dense_log_det(error_handler &eh, ainv_mtx &e, i8b i, i8b n, i8b offset, wp &d) {
  const i8b nv = (e.AINV.allocated() ? e.AINV.size() : 0) - offset;
  if (nv < packed_length(n)) {
    add_internal_error(eh, "relationship matrix " + text_of(i) + " of order " + text_of(n) + " holds " +
                               text_of(std::max<i8b>(nv, 0)) + " of its packed values");
    return false;
  }
  wp ldet = 0.0;
  i8b singular = 0;
  k7vvsd9(eh, n, fspan1<const wp>(e.AINV.data() + offset, 1, nv), ldet, singular);
  if (eh.terminate)
    return false;
  // The same allowance of ngroups singular pivots as in the sparse case.
  if (singular > e.ngroups)
    not_positive_definite(eh, "Singular", singular);
  d = -ldet;
  return true;
}

// One entry of the relationship list; false when the driver must return.
bool relationship_log_det(error_handler &eh, const communication &comm, ainv_mtxs &known, farray1<wp> &RLDET,
                          i8b i, i8b ITER, i8b NSECT) {
  i8b pos = 0;
  known.amtxs_pos_integer_i8b(known.nainv_ids(i), pos);
  if (pos < 1)
    return true; // an empty slot of the list
  ainv_mtx &e = known.m(pos);
  const i8b n = e.nrow;
  const i8b stored_code = e.storage_type;
  // These entries leave RLDET(i) untouched, so it keeps the zero set on the first iteration.
  if (n == 0 || stored_code == 10 || stored_code == 20)
    return true;
  i8b code = stored_code;
  i8b offset = 0;
  wp x = e.ldet;
  // Codes from 11 up need at least their n leading values, checked here because the n-th is read
  // just below.
  const i8b needed = stored_code >= 11 ? n : 0;
  if (n < 0 || (needed > 0 && (!e.AINV.allocated() || e.AINV.size() < needed))) {
    add_internal_error(eh, "relationship matrix " + text_of(i) + " of order " + text_of(n) +
                               " does not hold the values its storage code " + text_of(stored_code) +
                               " asks for");
    return false;
  }
  // Splits a code such as 17 with n = 4: the log-determinant is the 4th value, the matrix starts
  // after 4 values, and the entry is then handled as code 7.
  if (stored_code >= 11) {
    x = e.AINV(e.AINV.lbound() + n - 1);
    offset = n;
    code -= 10;
  }
  // RLDET is zeroed on the first iteration, so a nonzero x can match only once a later iteration
  // finds the value recorded before. A zero x is never taken as known here.
  if (x != 0.0 && x == RLDET(i))
    return true; // known from an earlier iteration
  wp d = 0.0;
  switch (code) {
  case 3:
    if (!tridiagonal_log_det(eh, e, i, n, offset, d))
      return false;
    break;
  case 6:
    add_internal_error(eh, "unhandled type with value 6", 6);
    return false;
  case 7:
    // A stored value is used only if it is not missing and its size is below 5 per row: for n =
    // 100, 420 is kept, while 600 is computed anew and written back.
    if (std::abs(x) < 5.0 * static_cast<wp>(n) && !is_missing_value(x)) {
      d = x;
    } else {
      if (!sparse_log_det(eh, e, i, n, offset, d))
        return false;
      store_back(e, stored_code, n, d);
    }
    break;
  case 8: {
    const i8b first = e.AINV.lbound() + offset;
    if (!e.AINV.allocated() || e.AINV.size() < offset + n) {
      add_internal_error(eh, "relationship matrix " + text_of(i) + " holds fewer than its " + text_of(n) +
                                 " diagonal values");
      return false;
    }
    // Sums -log|v| over the nonzero elements; the diagonal 2, 0, 4 gives -log 8.
    for (i8b k = 0; k < n; ++k) {
      const wp v = e.AINV(first + k);
      if (v != 0.0)
        d -= std::log(std::abs(v));
    }
    // In the other cases the result goes to RLDET only, and the entry keeps the value it had.
    if (i != 1 && NSECT == 1)
      store_back(e, stored_code, n, d);
    break;
  }
  case 9:
    // The factorisation is tried on the first iteration only, when no value is known. Order 1000
    // is still computed; from 1001 on a warning is given and d stays 0, so the term drops out.
    if (ITER <= 1 && (is_missing_value(x) || x == 0.0)) {
      if (n > 1000) {
        std::string ldet;
        alt_directive_text(ldet, comm, "LDET");
        eh.eht_add({.message = "Log|G| of GRM is unknown and omitted from the LogL, use " + ldet +
                               " to specify its value of force its calculation",
                    .etype = ehs_warning});
      } else {
        if (!dense_log_det(eh, e, i, n, offset, d))
          return false;
        store_back(e, stored_code, n, d);
      }
    } else {
      d = x;
    }
    break;
  default: // 4, 5 and forms without a log-determinant
    break;
  }
  RLDET(i) = d;
  return true;
}

// Brings RLDET up to date for the whole list, stopping at the first entry that fails. An
// unallocated identifier list counts as empty.
bool relationship_log_dets(error_handler &eh, const communication &comm, ainv_mtxs &known, farray1<wp> &RLDET,
                           i8b ITER, i8b NSECT) {
  const i8b L = known.nainv_ids.allocated() ? std::min(known.NAINV, known.nainv_ids.ubound()) : 0;
  try {
    if (!RLDET.allocated() || RLDET.ubound() < L)
      RLDET.resize_upper(L);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = L});
    return false;
  }
  // Clearing must follow the resize and happen on the first iteration only: later ones compare the
  // recorded values with those in the entries to skip work.
  if (ITER <= 1)
    RLDET.fill(0.0);
  for (i8b i = 1; i <= L; ++i)
    if (!relationship_log_det(eh, comm, known, RLDET, i, ITER, NSECT) || eh.terminate)
      return false;
  return true;
}

// --- The structure loop ------------------------------------------------------------------------------

enum class step { done, failed, again, stop };

// Returns a reference, so an assignment through it changes the structure table itself.
i8b &field(k7vvsf_context &c, i8b f, i8b s) {
  return c.STRUC(f, s);
}

// Takes the class from the context, which must therefore be set before the call. Classes up to 5,
// zero and negative ones included, get the correlation text; class 9 gets the variance text and
// the number 1009.
void fail(k7vvsf_context &c) {
  const i8b k = c.class_code;
  const char *text = k <= 5    ? "Correlation structure is not positive definite"
                     : k <= 25 ? "Variance structure is not positive definite"
                               : "Failed absorbing C matrix";
  c.eh.eht_add({.message = text, .etype = ehs_error, .terminate = true, .iv = 1000 + k});
}

// Raises a scale variance below the floor; a fixed one stays fixed.
void floor_variance(k7vvsf_context &c, i8b p) {
  // Zero and negative variances are raised as well. A parameter that is not fixed takes the free
  // code, whatever code it had.
  if (c.GAMMAS(p) >= variance_floor)
    return;
  c.GAMMAS(p) = variance_floor;
  if (c.PCON(p) != constraint_fixed)
    c.PCON(p) = constraint_free;
}

// Copies the nearest earlier twin; false when there is none.
bool copy_twin(k7vvsf_context &c, i8b s) {
  // A twin has the same first parameter, order and class. Its reference rows, fields 5 to 10 and
  // log-determinant are taken over; nothing is done per parameter, as both share the same ones.
  // The search runs downwards over structures the driver has already finished.
  for (i8b t = s - 1; t >= 1; --t) {
    if (field(c, 4, t) != field(c, 4, s) || field(c, 1, t) != field(c, 1, s) ||
        field(c, 3, t) != field(c, 3, s))
      continue;
    for (i8b r = 7; r <= 12; ++r)
      c.STRREF(r, s) = c.STRREF(r, t);
    for (i8b f = 5; f <= 10; ++f)
      field(c, f, s) = field(c, f, t);
    c.STRLDET(s) = c.STRLDET(t);
    return true;
  }
  return false;
}

// A one-value or diagonal matrix in the working store; 0 when it could not be made.
i8b new_scale_matrix(k7vvsf_context &c, std::string_view name, std::optional<i8b> order,
                     std::optional<i8b> length, i8b &pos, i8b &first) {
  i8b id = 0;
  setup_der_mtx_id(c.eh, c.work, order, std::nullopt, length, &id, &pos, nullptr, &first, name);
  // Zero signals failure, and the callers test for it before they use pos or first.
  return c.eh.terminate ? 0 : id;
}

// The scale matrices OSCALE and OSCINV; false when the driver must return (reported).
bool scale_matrices(k7vvsf_context &c, i8b s, i8b p0, i8b q, i8b n) {
  // Field 5 is the count of parameters that are not scale variances; it starts at all q and is
  // lowered below when scales are found.
  field(c, 5, s) = q;
  c.OSCALE = 0;
  c.OSCINV = 0;
  const i8b pL = p0 + q - 1;
  const i8b k = c.class_code;
  i8b spos = 0, sfirst = 0, ipos = 0, ifirst = 0;
  // One common scale variance, held as the last parameter. With p0 = 5, q = 2 and a value of 4 in
  // parameter 6, field 5 becomes 1, OSCALE holds 4 and OSCINV 0.25.
  if (field(c, 13, s) > 0 && k != 7) {
    if (pL < 1 || pL > c.NGAMMA || field(c, 13, s) > c.NGAMMA) {
      add_internal_error(c.eh, "structure " + text_of(s) + " has a scale parameter at " +
                                   text_of(std::max(pL, field(c, 13, s))) + ", outside the " +
                                   text_of(c.NGAMMA) + " variance parameters");
      return false;
    }
    field(c, 5, s) = q - 1;
    floor_variance(c, pL);
    const i8b sid = new_scale_matrix(c, "OSCALE", std::nullopt, 1, spos, sfirst);
    const i8b iid = sid ? new_scale_matrix(c, "OSCINV", std::nullopt, 1, ipos, ifirst) : 0;
    if (!iid)
      return false;
    c.work.m(spos).AINV(sfirst) = c.GAMMAS(pL);
    c.work.m(ipos).AINV(ifirst) = 1.0 / c.GAMMAS(pL);
    // The sign tells the row server which form it has: a negative identifier means one value, a
    // positive one a diagonal.
    c.OSCALE = -sid;
    c.OSCINV = -iid;
    return true;
  }
  // Only classes 1 to 6 can carry a variance per level, and then they need more than n parameters.
  if (q <= n || k < 1 || k > 6)
    return true;
  if (k == 5) {
    // A band of 1 .. n - 2 lags is marked, not told by its count: with a variance a level it has
    // n + 1 .. 2n - 2 parameters, which may be the count of a general correlation.
    const bool band = field(c, 6, s) == 2 && q >= n + 1 && q <= 2 * n - 2;
    // A general correlation without variances. For n = 4 its count is 6, the same as for a band of
    // 2 lags plus 4 variances, and only the mark in field 6 separates the two.
    if (!band && (q == 1 || q == n * (n - 1) / 2))
      return true;
    // With n variances included the accepted counts are, for n = 4, 5 (one correlation), 7 (one
    // per lag) and 10 (one per pair), besides a marked band.
    if (q != n + 1 && q != 2 * n - 1 && q != n * (n + 1) / 2 && !band) {
      c.eh.eht_add({.message = "size of structure seems wrong, nrow = " + text_of(n) +
                               ", gammas count = " + text_of(q),
                    .etype = ehs_error,
                    .terminate = true});
      return false;
    }
  }
  const i8b sid = new_scale_matrix(c, "OSCALE", n, std::nullopt, spos, sfirst);
  const i8b iid = sid ? new_scale_matrix(c, "OSCINV", n, std::nullopt, ipos, ifirst) : 0;
  if (!iid)
    return false;
  c.OSCALE = sid;
  c.OSCINV = iid;
  // The variances are the last n parameters. With p0 = 3, q = 5 and n = 4, field 5 is 1 and the
  // loop visits parameters 4 to 7.
  field(c, 5, s) = q - n;
  for (i8b r = 1; r <= n; ++r) {
    const i8b p = p0 + q - n + r - 1;
    floor_variance(c, p);
    // The diagonal holds roots because it is applied on both sides of the matrix: a variance of 4
    // is stored as 2 and its inverse as 0.5. The floor must be applied first.
    const wp root = std::sqrt(c.GAMMAS(p));
    c.work.m(spos).AINV(sfirst + r - 1) = root;
    c.work.m(ipos).AINV(ifirst + r - 1) = 1.0 / root;
  }
  return true;
}

// The procedure of the class; nullptr when the class fails at once. For a SAR structure of
// another order and order 1, retry is set: it is evaluated again as an identity.
k7vvsf_procedure procedure_of(const k7vvsf_procedures &t, k7vvsf_context &c, bool &retry) {
  // This count comes from field 5 and excludes scale variances, so scale_matrices must have run.
  const i8b order = c.ncorr;
  switch (c.class_code) {
  case 1:
    return order == 1 ? t.ar1 : order == 2 ? t.ar2 : order == 3 ? t.ar3 : nullptr;
  case 2:
    return order == 1 ? t.ma1 : t.ma2_or_arma;
  case 3:
    return t.ma2_or_arma;
  case 4:
    return nullptr;
  case 5:
    return t.uniform_banded_or_general_correlation;
  case 6:
    return t.power;
  case 7:
    return t.own;
  case 8:
    return t.unstructured_diagonal;
  case 9:
    return t.unstructured_multivariate;
  case 10:
  case 13:
    return t.factor_analytic_xfa;
  case 11:
    return t.ldl_on_variance_scale;
  case 12:
    return t.ldl_on_information_scale;
  case 14:
    if (order == 1)
      return t.sar1;
    if (order == 2)
      return t.sar2;
    // evaluate reacts by setting the class in the table to 0, which selects the identity procedure
    // on the next call.
    retry = c.n == 1;
    return nullptr;
  case 15:
    return t.reduced_rank_xfa;
  default:
    return c.class_code <= 0 ? t.identify_or_fixed : nullptr;
  }
}

// The scale parameters' references, log|V| terms and derivatives.
void scale_terms(k7vvsf_context &c, i8b s, i8b q, i8b k) {
  // Runs after the class procedure, since it adds to the log-determinant and copies the references
  // as that procedure left them.
  const fspan1<i8b> pair = c.structure_pair(s);
  const auto take_pair = [&](i8b p) {
    const fspan1<i8b> to = c.parameter_pair(p);
    for (i8b r = 1; r <= 6; ++r)
      to(r) = pair(r);
  };
  const i8b n = c.n;
  if (field(c, 13, s) > 0 && k != 7) {
    const i8b p = field(c, 13, s);
    take_pair(p);
    // From log|gR| = n log g + log|R|: with n = 5 and g = 2 the derivative is 2.5 and 5 log 2 is
    // added.
    c.DLDET(p) = static_cast<wp>(n) / c.GAMMAS(p);
    c.STRLDET(s) += static_cast<wp>(n) * std::log(std::abs(c.GAMMAS(p)));
    return;
  }
  // With a variance per level each one adds its own logarithm once. The loop is empty when field 5
  // equals q, that is, when there are no scales.
  for (i8b p = c.p0 + field(c, 5, s); p <= c.p0 + q - 1; ++p) {
    take_pair(p);
    c.DLDET(p) = 1.0 / c.GAMMAS(p);
    c.STRLDET(s) += std::log(std::abs(c.GAMMAS(p)));
  }
}

// One evaluation of structure s.
step evaluate(k7vvsf_context &c, const k7vvsf_procedures &t, i8b s) {
  c.s = s;
  c.class_code = field(c, 3, s);
  i8b n = field(c, 1, s);
  // A halved structure works on half its recorded order, 10 becoming 5; any other value of field
  // 15 is normalised to 1.
  c.halved = field(c, 15, s) == 2;
  if (c.halved)
    n = field(c, 1, s) / 2;
  else
    field(c, 15, s) = 1;
  field(c, 7, s) = 0;
  c.n = n;
  if (n < 1)
    return step::failed;
  const i8b p0 = field(c, 4, s);
  const i8b q = field(c, 2, s);
  c.p0 = p0;
  c.nparam = q;
  c.minus_field9 = -field(c, 9, s);
  c.corr_form = field(c, 6, s) == 1;
  c.short_band = field(c, 6, s) == 2;
  // The whole range p0 to p0 + q - 1 must lie within NGAMMA: p0 = 4 and q = 3 with NGAMMA = 5 is
  // refused because it reaches 6.
  if (p0 >= 1) {
    if (q < 0 || p0 + q - 1 > c.NGAMMA) {
      add_internal_error(c.eh, "structure " + text_of(s) + " has parameters " + text_of(p0) + " to " +
                                   text_of(p0 + q - 1) + ", outside the " + text_of(c.NGAMMA) +
                                   " variance parameters");
      return step::stop;
    }
    c.x = c.GAMMAS(p0);
  } else {
    // Without parameters a positive class drops to 0, the identity, while a negative one keeps its
    // known matrix.
    c.class_code = std::min<i8b>(c.class_code, 0);
    c.x = 1.0;
  }
  const i8b k = c.class_code;
  if (!scale_matrices(c, s, p0, q, n))
    return step::stop;
  c.ncorr = field(c, 5, s);
  bool retry = false;
  const k7vvsf_procedure proc = procedure_of(t, c, retry);
  if (retry) {
    field(c, 3, s) = 0;
    return step::again;
  }
  if (!proc)
    return step::failed;
  i8b idks = 0;
  proc(c, idks);
  // A raised terminate flag outranks whatever code the procedure returned.
  if (c.eh.terminate)
    return step::stop;
  // Codes 0 and 130 finish with the scale terms added, 333 finishes without them, 100 asks for
  // another call, 160 leads to the failure message, and 140 ends the driver with no further
  // message.
  switch (idks) {
  case 0:
    if (k == 6 || k == 7)
      return step::failed; // their data entry was not found
    [[fallthrough]];
  case 130:
    scale_terms(c, s, c.nparam, k); // a procedure may have rewritten the count (FA's first iteration)
    return step::done;
  case 100:
    return step::again;
  case 140:
    return step::stop;
  case 160:
    return step::failed;
  case 333:
    return step::done;
  default:
    add_internal_error(c.eh, "unexpected value for idks, idks=" + text_of(idks), idks);
    return step::stop;
  }
}

// Checks the array bounds before anything is indexed. Arrays with no required length may be
// unallocated; only the first problem found is reported.
bool input_fits(k7vvsf_context &c) {
  const auto short_of = [](const auto &a, i8b need) {
    return need > 0 && (!a.allocated() || a.ubound() < need);
  };
  std::string what;
  if (c.NSTRUC > 0 && (!c.STRUC.allocated() || c.STRUC.lbound(1) > 1 || c.STRUC.ubound(1) < 15 ||
                       c.STRUC.lbound(2) > 1 || c.STRUC.ubound(2) < c.NSTRUC))
    what = "the structure table holds fewer than 15 fields of " + text_of(c.NSTRUC) + " structures";
  else if (short_of(c.GAMMAS, c.NGAMMA) || short_of(c.PCON, c.NGAMMA))
    what =
        "the variance parameters or their constraint codes hold fewer than " + text_of(c.NGAMMA) + " values";
  else if (c.AIOPT.lbound() > 1 || c.AIOPT.ubound() < 80)
    what = "the option and status vector holds fewer than 80 values";
  if (what.empty())
    return true;
  add_internal_error(c.eh, what);
  return false;
}

// The out arrays, zeroed; false on allocation failure (reported).
bool fresh_outputs(k7vvsf_context &c) {
  // Negative counts are treated as zero and give empty arrays.
  const i8b ns = std::max<i8b>(c.NSTRUC, 0), np = std::max<i8b>(c.NGAMMA, 0);
  try {
    c.GAMREF.allocate(1, 6, 1, np);
    c.STRREF.allocate(7, 12, 1, ns);
    c.STRLDET.allocate(1, ns);
    c.DLDET.allocate(1, np);
    // PTYPE is only enlarged when too short and is not zeroed with the other arrays.
    if (!c.PTYPE.allocated() || c.PTYPE.ubound() < np)
      c.PTYPE.resize_upper(np);
  } catch (const std::bad_alloc &) {
    c.eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max(c.NSTRUC, c.NGAMMA)});
    return false;
  }
  c.GAMREF.fill(0);
  c.STRREF.fill(0);
  c.STRLDET.fill(0.0);
  c.DLDET.fill(0.0);
  return true;
}

} // namespace

// The table is built once, on first use, and shared by all callers that pass none of their own.
const k7vvsf_procedures &k7vvsf_class_procedures() {
  static const k7vvsf_procedures table{
      .identify_or_fixed = l_identify_or_fixed,
      .ar1 = l_ar1,
      .ar2 = l_ar2,
      .ar3 = l_ar3,
      .ma1 = l_ma1,
      .ma2_or_arma = l_ma2_or_arma,
      .uniform_banded_or_general_correlation = l_uniform_banded_or_general_correlation,
      .power = l_power,
      .own = l_own,
      .unstructured_diagonal = l_unstructured_diagonal,
      .unstructured_multivariate = l_unstructured_multivariate,
      .factor_analytic_xfa = l_factor_analytic_xfa,
      .ldl_on_variance_scale = l_ldl_on_variance_scale,
      .ldl_on_information_scale = l_ldl_on_information_scale,
      .sar1 = l_sar1,
      .sar2 = l_sar2,
      .reduced_rank_xfa = l_reduced_rank_xfa,
  };
  return table;
}

void k7vvsf(error_handler &eh, const communication &comm, const variance_structures_view &v,
            fspan1<const i8b> AIOPT, i8b NTRAIT, i8b NSECT, bool &zero_element, i8b ITER, i8b &NREPAIR,
            wp known1_count, const k7vvsf_class_inputs &more, const k7vvsf_procedures *procedures) {
  eht_scope scope(eh, "K7VVSF");
  k7vvsf_context c{eh,       comm,     v.NSTRUC, v.STRUC,      v.GAMMAS, v.GAMMA0, v.NGAMMA,     v.work,
                   v.GAMREF, v.STRREF, v.known,  v.RLDET,      v.PCON,   v.PTYPE,  v.STRLDET,    v.DLDET,
                   AIOPT,    NTRAIT,   NSECT,    zero_element, ITER,     NREPAIR,  known1_count, more};
  const k7vvsf_procedures &table = procedures ? *procedures : k7vvsf_class_procedures();

  v.work.amtxs_empty(eh);
  // The checks come first, because the allocations and loops below rely on the counts matching the
  // arrays.
  if (!input_fits(c) || !fresh_outputs(c))
    return;
  NREPAIR = 0;
  zero_element = false;
  c.identity_type = NTRAIT == 1 && NSECT < 2 ? 2 : 1;

  if (!relationship_log_dets(eh, comm, v.known, v.RLDET, ITER, NSECT))
    return;

  // Codes from 12 up keep their last digit, so 14 becomes 4 and counts as fixed in floor_variance;
  // this must precede the structure loop. At the iteration given in option 64 code 8 is freed, and
  // an 18 passes through 8 to 1 in the same pass.
  for (i8b p = 1; p <= v.NGAMMA; ++p) {
    if (v.PCON(p) >= 12)
      v.PCON(p) %= 10;
    if (ITER == AIOPT(64) && v.PCON(p) == 8)
      v.PCON(p) = 1;
  }

  // Ascending order is required: copy_twin takes results from lower-numbered structures.
  for (i8b s = 1; s <= v.NSTRUC; ++s) {
    step r = step::again;
    // A procedure that keeps asking to be called again would spin for ever: it gets a bounded number
    // of calls, then the fit ends naming its class.
    for (i8b calls = 0; r == step::again; ++calls) {
      // The count starts afresh for each structure.
      if (calls == k7vvsf_max_calls) {
        add_internal_error(c.eh,
                           "the variance structure " + text_of(s) + " of " + class_text(v.STRUC(3, s)) +
                               " asked to be evaluated again " + text_of(calls) + " times",
                           v.STRUC(3, s));
        return;
      }
      if (v.STRUC(11, s) == -1) { // its parameters were handled with its twin
        if (s > 1 && copy_twin(c, s)) {
          r = step::done;
          break;
        }
        // evaluate has not run for this structure, so the class is set here for the message in
        // fail.
        c.class_code = v.STRUC(3, s);
        r = step::failed;
        break;
      }
      r = evaluate(c, table, s);
    }
    // Only a failed step still needs its message; a stop returns as it is, and the structures
    // after it are not evaluated.
    if (r == step::failed)
      fail(c);
    if (r != step::done)
      return;
  }
}

} // namespace ondrel
