/*
 * Builds the covariance table and the eigen table of one variance structure. plug_factor_tables
 * installs the entry point, which takes the structure's column and six reference values from the
 * fit state and calls matprt. That chooses the source of the matrix: the parameter vector, or the
 * working store when a reference is marked. Either path registers a covariance table, fills its
 * cells and passes the stored packed matrix to k7veigmkl. The caller's count is raised with the
 * first table and names both, so the eigen analysis has to come second.
 */
#include "fit/reports/factor_covariance_tables.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "fit/reports/new_aidrpt.hpp"
#include "fit/reports/ondrel_output_table_names.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b unstructured_model = 9;
constexpr i8b xfa_model = 15;
constexpr i8b last_plain_model = 8; // ID .. DIAG: shown only with a scale vector
constexpr i8b dense_reference = 9;
constexpr i8b half_order = 2;
constexpr wp half_ulp = 1.1102230246251568e-16; // 2^-53

std::string model_name(const matprt_inputs &in, i8b code) {
  const fspan1<const std::string> &m = in.model_names;
  return !m.empty() && code >= m.lbound() && code <= m.ubound() ? trimmed_text(m(code)) : std::string();
}

void internal_error(error_handler &eh, const std::string &what) {
  eh.eht_add({.message = "factor covariance table: " + what, .etype = ehs_internal});
}

// A packed lower triangle by rows; (i, k) with k <= i.
struct packed {
  // Points at packed element 1 in storage owned elsewhere, which must outlive this view. Cells
  // above the diagonal are read as (k, i), with the larger index first.
  const wp *first = nullptr;
  wp operator()(i8b i, i8b k) const { return first[packed_index(i, k) - 1]; }
};

// The scaling vector of the correlations: 1/sqrt|V(i,i)|, 0 for a zero variance. False after the
// allocation failure was reported.
bool scaling(error_handler &eh, packed V, i8b n, std::vector<wp> &d) {
  try {
    d.assign(static_cast<std::size_t>(n) + 1, 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return false;
  }
  for (i8b i = 1; i <= n; ++i) {
    const wp x = V(i, i);
    d[static_cast<std::size_t>(i)] = x != 0.0 ? 1.0 / std::sqrt(std::abs(x)) : 0.0;
  }
  return true;
}

// Rows lo..hi: s2 V on and below the diagonal, correlations above; a row whose scale is not positive
// (a zero or undefined variance) holds that scale in every cell.
void variance_rows(output_table &t, packed V, const std::vector<wp> &d, i8b n, i8b lo, i8b hi, wp s2) {
  const auto dd = [&](i8b i) { return d[static_cast<std::size_t>(i)]; };
  for (i8b i = lo; i <= hi; ++i) {
    // The comparison is negated so that a NaN scale is caught too; dd(i) <= 0.0 would let it
    // through.
    if (!(dd(i) > 0.0)) {
      for (i8b k = 1; k <= n; ++k)
        t.real_col(k, i) = dd(i);
      continue;
    }
    // s2 cancels out of a correlation, so it is applied here and not above the diagonal. With
    // V(1,1) = 4, V(2,1) = 3, V(2,2) = 9 and s2 = 2, row 1 holds 8 and 3 / (2 * 3) = 0.5, and row
    // 2 holds 6 and 18.
    for (i8b k = 1; k <= i; ++k)
      t.real_col(k, i) = s2 * V(i, k);
    for (i8b k = i + 1; k <= n; ++k)
      t.real_col(k, i) = V(k, i) * dd(i) * dd(k);
  }
}

// The values of an identifier of the working store: the position of its first value, or null when
// the store does not hold `need` values for it (reported).
const wp *store_values(error_handler &eh, const ainv_mtxs *store, i8b id, i8b need) {
  i8b pos = 0, offset = 0;
  if (store != nullptr)
    store->amtxs_pos_integer_i8b(id, pos, &offset, nullptr, &eh);
  if (eh.terminate)
    return nullptr;
  if (pos < 1) {
    internal_error(eh, "matrix " + to_string_integer_i8b(id) + " is not in the working store");
    return nullptr;
  }
  const farray1<wp> &v = store->m(pos).AINV;
  // offset counts the values ahead of the wanted ones, which leaves have - offset for this matrix.
  // An unallocated array counts as empty.
  const i8b have = v.allocated() ? v.size() : 0;
  if (offset < 0 || have - offset < need) {
    internal_error(eh, "matrix " + to_string_integer_i8b(id) + " holds " +
                           to_string_integer_i8b(have - offset) + " values, " + to_string_integer_i8b(need) +
                           " are needed");
    return nullptr;
  }
  return v.data() + offset;
}

// The number of factors of an XFA structure of order n with `params` parameters (n = p + f, params =
// p(f + 1)): its own factor count when that agrees, else the smallest f from params div n on with
// (n - f)(f + 1) >= params; 0 when there is none.
i8b xfa_factors(fspan1<const i8b> S, i8b n) {
  // Two factor counts can fit the same numbers: n = 6 with 12 parameters is 4 * 3 for f = 2 and 3
  // * 4 for f = 3. The structure's own count settles it; without one the search below gives 2.
  const i8b params = S(2), own = S(6);
  if (own >= 1 && own < n && (n - own) * (own + 1) == params)
    return own;
  // Starting at params div n passes over no exact solution, since (n - f)(f + 1) / n is below f +
  // 1 for f >= 1. The division needs n >= 1, which the caller has tested.
  for (i8b f = std::max<i8b>(params / n, 0); f < n; ++f)
    if ((n - f) * (f + 1) >= params)
      return f;
  return 0;
}

} // namespace

i8b setup_factor_covcor_table(error_handler &eh, output_table_store &otst, i8b &count, i8b n,
                              std::string_view model_name, std::string_view label) {
  const i8b pos = otst.otst_register_table(eh);
  if (eh.terminate || pos == 0)
    return 0;
  // Raised once a table position exists, so a failed registration uses up no number.
  ++count;
  std::string name;
  index_ctag(name, "TABLE_FACTOR_COVCOR", count);
  output_table &t = otst.table(pos);
  t.ott_setup(eh, name, {.nrows = n, .nreal = n, .type = ott_type_full_mtx});
  if (eh.terminate)
    return 0;
  std::string tag;
  for (i8b j = 1; j <= n && !eh.terminate; ++j) {
    index_ctag(tag, "COLUMN", j);
    t.ott_add_column(eh, 2, tag, {.fmt = "G12.4"});
  }
  if (!eh.terminate)
    t.ott_add_title(eh, "Covariance/Variance/Correlation Matrix " + trimmed_text(model_name) + " " +
                            trimmed_text(label));
  if (!eh.terminate)
    t.ott_flag_as_populated(eh);
  return eh.terminate ? 0 : pos;
}

void matprt_singular(error_handler &eh, output_table_store &otst, i8b &count, const matprt_inputs &in) {
  eht_scope scope(eh, "MATPRT_SINGULAR");
  const fspan1<const i8b> S = in.S;
  if (S(3) != unstructured_model || S(15) == half_order)
    return;
  const i8b n = S(1), p0 = S(4), np = packed_length(n);
  if (n < 1)
    return;
  // Order n takes n(n + 1) / 2 parameters from S(4) on. For n = 3 and p0 = 5 these are 5 to 10,
  // and both ends must lie in the vector.
  if (p0 < 1 || in.g.empty() || p0 < in.g.lbound() || p0 + np - 1 > in.g.ubound()) {
    internal_error(eh, "the parameters " + to_string_integer_i8b(p0) + " to " +
                           to_string_integer_i8b(p0 + np - 1) + " of an unstructured matrix of order " +
                           to_string_integer_i8b(n) + " are not in the parameter vector");
    return;
  }
  const packed V{&in.g(p0)};
  // An identity is not shown; every element is compared, so that a matrix whose first elements and
  // total look like one is still shown.
  bool identity = true;
  for (i8b i = 1; i <= n && identity; ++i)
    for (i8b k = 1; k <= i && identity; ++k)
      identity = V(i, k) == (i == k ? 1.0 : 0.0);
  // Leaving ahead of the table setup keeps the count free for the next structure.
  if (identity)
    return;
  const std::string model = model_name(in, unstructured_model);
  const i8b pos = setup_factor_covcor_table(eh, otst, count, n, model, in.label);
  if (pos == 0 || eh.terminate)
    return;
  std::vector<wp> d;
  if (!scaling(eh, V, n, d))
    return;
  variance_rows(otst.table(pos), V, d, n, 1, n, in.s2);
  k7veigmkl(eh, otst, count, fspan1<const wp>(V.first, 1, np), n, model_name(in, S(3)), in.label, in.s2);
}

void matprt_non_singular(error_handler &eh, output_table_store &otst, i8b &count, const matprt_inputs &in) {
  eht_scope scope(eh, "MATPRT_NON_SINGULAR");
  const fspan1<const i8b> S = in.S, R = in.R;
  // R holds two triples, 1..3 and 4..6, of a marker and two store identifiers; the first triple
  // replaces the second when its marker is set. B names the packed matrix and A a vector of n
  // scale factors, with A below 1 meaning there is none.
  i8b A = R(5), B = R(6);
  if (R(1) == dense_reference) {
    A = R(2);
    B = R(3);
    if (S(3) <= last_plain_model && A < 1)
      return;
  }
  const i8b n = S(1) / std::max<i8b>(S(15), 1), np = packed_length(n);
  if (B < 1 || n < 1)
    return;
  // An XFA matrix holds p levels and f factor scores.
  const bool levels_and_factors = A < 1 && S(3) == xfa_model;
  // Other models get f = 0, which makes p = n below and leaves no factor rows. An XFA matrix whose
  // numbers fit no factor count is passed over without a message.
  const i8b f = levels_and_factors ? xfa_factors(S, n) : 0;
  if (levels_and_factors && f < 1)
    return;
  // Both arrays are fetched before the table is registered, so a matrix absent from the store
  // leaves no empty table behind.
  const wp *b = store_values(eh, in.store, B, np);
  const wp *a = A >= 1 && b != nullptr ? store_values(eh, in.store, A, n) : nullptr;
  if (b == nullptr || (A >= 1 && a == nullptr))
    return;
  const packed Bm{b};
  const std::string model = model_name(in, S(3));
  const i8b pos = setup_factor_covcor_table(eh, otst, count, n, model, in.label);
  if (pos == 0 || eh.terminate)
    return;
  output_table &t = otst.table(pos);
  const wp s2 = in.s2;
  if (A >= 1) {
    // With B(2,1) = 0.5, a = 2, 3 and s2 = 1, the cell below the diagonal is 0.5 * 2 * 3 = 3, and
    // the one above it shows the stored 0.5.
    for (i8b i = 1; i <= n; ++i) {
      for (i8b k = 1; k <= i; ++k)
        t.real_col(k, i) = Bm(i, k) * a[k - 1] * a[i - 1] * s2;
      for (i8b k = i + 1; k <= n; ++k)
        t.real_col(k, i) = Bm(k, i);
    }
  } else {
    std::vector<wp> d;
    if (!scaling(eh, Bm, n, d))
      return;
    const i8b p = n - f;
    variance_rows(t, Bm, d, n, 1, p, s2);
    // The factor rows: the loadings on the scale of the data, then the factors' own block.
    const wp root = std::sqrt(s2);
    // A cell with k <= p pairs a level with a factor and takes one root of s2; one with p < k <= i
    // pairs two factors and takes none. With s2 = 4 a stored 0.5 shows as 1 in the first case and
    // as 0.5 in the second.
    for (i8b i = p + 1; i <= n; ++i) {
      for (i8b k = 1; k <= i; ++k)
        t.real_col(k, i) = k <= p ? Bm(i, k) * root : Bm(i, k);
      for (i8b k = i + 1; k <= n; ++k)
        t.real_col(k, i) = Bm(k, i) * d[static_cast<std::size_t>(i)] * d[static_cast<std::size_t>(k)];
    }
  }
  k7veigmkl(eh, otst, count, fspan1<const wp>(b, 1, np), n, model, in.label, s2);
}

void matprt(error_handler &eh, output_table_store &otst, i8b &count, const matprt_inputs &in) {
  eht_scope scope(eh, "MATPRT");
  // The routines called below read S up to 15 and R up to 6 by number, so lengths and lower bounds
  // are settled here.
  if (in.S.size() < 15 || in.R.size() < 6 || in.S.lbound() != 1 || in.R.lbound() != 1) {
    internal_error(eh, "the structure column or its reference pair is short");
    return;
  }
  // The second marker counts for half-order structures alone: with R(1) = 0, R(4) = 9 and S(15) =
  // 1 the parameter path is taken.
  if (in.R(1) == dense_reference || (in.S(15) == half_order && in.R(4) == dense_reference))
    matprt_non_singular(eh, otst, count, in);
  else
    matprt_singular(eh, otst, count, in);
}

void k7veigmkl(error_handler &eh, output_table_store &otst, i8b count, fspan1<const wp> P, i8b n,
               std::string_view model_name, std::string_view label, wp s2) {
  eht_scope scope(eh, "K7VEIGMKL");
  if (n < 2)
    return;
  // n * n has to fit blas_int, and dividing avoids the overflow the product itself could cause.
  // With 32 bits, 46340 passes and 46341 does not.
  if (n > std::numeric_limits<blas_int>::max() / n || P.size() < packed_length(n)) {
    internal_error(eh, "an eigen analysis of order " + to_string_integer_i8b(n) + " is out of reach");
    return;
  }
  const std::size_t nn = static_cast<std::size_t>(n);
  std::vector<wp> M, w, t;
  try {
    M.assign(nn * nn, 0.0);
    w.assign(nn, 0.0);
    t.assign(nn, 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n * n});
    return;
  }
  // Column-major and counted from 1, as LAPACK expects. The loop fills the upper triangle, the one
  // "U" makes dsyevd_ read. The eigenvectors later replace the matrix column by column, so the
  // trace has to be summed first.
  const auto m = [&](i8b r, i8b c) -> wp & { return M[static_cast<std::size_t>((c - 1) * n + r - 1)]; };
  wp trace = 0.0;
  for (i8b i = 1; i <= n; ++i) {
    for (i8b k = 1; k <= i; ++k)
      m(k, i) = s2 * P(P.lbound() - 1 + packed_index(i, k));
    trace += m(i, i);
  }
  const blas_int N = static_cast<blas_int>(n), query = -1;
  blas_int info = 0, iquery = 0;
  wp wquery = 0.0;
  // With both lengths -1 this call is a workspace query: the wanted sizes come back in wquery and
  // iquery.
  dsyevd_("V", "U", &N, M.data(), &N, w.data(), &wquery, &query, &iquery, &query, &info, 1, 1);
  if (info != 0)
    return;
  const blas_int lwork = std::max<blas_int>(static_cast<blas_int>(wquery), 7),
                 liwork = std::max<blas_int>(iquery, 1);
  std::vector<wp> work;
  std::vector<blas_int> iwork;
  try {
    work.assign(static_cast<std::size_t>(lwork), 0.0);
    iwork.assign(static_cast<std::size_t>(liwork), 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max<i8b>(lwork, liwork)});
    return;
  }
  // The eigenvalues come back ascending in w, which the totals, the format choice and the row loop
  // below rely on. A failure leaves out the eigen table without a message.
  dsyevd_("V", "U", &N, M.data(), &N, w.data(), work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1);
  if (info != 0)
    return;
  // Orientation: the first element positive, or the largest when the first is 0.
  const blas_int one = 1;
  // The sign of an eigenvector is arbitrary, so it is fixed here: (-0.6, 0.8) becomes (0.6, -0.8),
  // and (0, -1), judged by its largest element, becomes (0, 1).
  for (i8b i = 1; i <= n; ++i) {
    wp ref = m(1, i);
    if (std::abs(ref) <= half_ulp)
      ref = m(idamax_(&N, &m(1, i), &one), i);
    if (ref < 0.0)
      for (i8b r = 1; r <= n; ++r)
        m(r, i) = -m(r, i);
    wp &wi = w[static_cast<std::size_t>(i - 1)];
    if (wi >= -half_ulp && wi < 0.0)
      wi = 0.0;
  }
  // Totals run from the largest eigenvalue down. With w = 1, 3, 6 they are 10, 9, 6, and the table
  // shows shares of 60, 30, 10 with totals 60, 90, 100.
  t[nn - 1] = w[nn - 1];
  for (std::size_t i = nn - 1; i-- > 0;)
    t[i] = w[i] + t[i + 1];

  // Registered after the analysis has succeeded, so a failed one leaves no empty table.
  const i8b pos = otst.otst_register_table(eh);
  if (eh.terminate || pos == 0)
    return;
  output_table &tab = otst.table(pos);
  std::string name;
  index_ctag(name, "TABLE_FACTOR_EIGEN", count);
  tab.ott_setup(eh, name, {.nrows = n, .nreal = n + 3, .type = ott_type_table});
  if (eh.terminate)
    return;
  tab.ott_add_column(eh, 2, "EIGEN_VALUES",
                     {.name = "Eigen values", .fmt = w[nn - 1] > 999.0 ? "F10.1" : "F10.4"});
  tab.ott_add_column(eh, 2, "EIGEN_PERCENT", {.name = "Percentage", .fmt = "F10.4"});
  tab.ott_add_column(eh, 2, "EIGEN_TOTAL", {.name = "Total %", .fmt = "F10.4"});
  std::string tag;
  for (i8b j = 1; j <= n && !eh.terminate; ++j) {
    index_ctag(tag, "EIGEN_VECTOR", j);
    const std::string head = to_string_integer_i8b(j);
    tab.ott_add_column(eh, 2, tag, {.name = head, .fmt = "F10.4"});
  }
  if (eh.terminate)
    return;
  tab.ott_add_title(eh,
                    "Eigen Analysis of " + trimmed_text(model_name) + " matrix for " + trimmed_text(label));
  // A trace of 0 leaves the shares undefined: they are shown as missing, never as infinities.
  const wp inv = trace != 0.0 ? 1.0 / trace : std::numeric_limits<wp>::quiet_NaN();
  // One row per eigenvalue, the largest first. Its eigenvector lies along the row, with element r
  // under the heading r.
  for (i8b i = n; i >= 1 && !eh.terminate; --i) {
    tab.ott_next_row(eh);
    if (eh.terminate)
      return;
    const std::size_t q = static_cast<std::size_t>(i - 1);
    tab.ott_set_real_values(eh, w[q], 100.0 * w[q] * inv, 100.0 * t[q] * inv);
    for (i8b r = 1; r <= n && !eh.terminate; ++r)
      tab.ott_set_real_values(eh, m(r, i));
  }
}

void plug_factor_tables(aidrpt_builders &b) {
  b.matprt = [](error_handler &eh, output_table_store &otst, const aidrpt_state &s, i8b k,
                std::string_view label, i8b &count) {
    // The address of STRUC(1, k) is taken further down, so k and rows 1 to 15 are tested first.
    if (k < s.STRUC.lbound(2) || k > s.STRUC.ubound(2) || s.STRUC.lbound(1) > 1 || s.STRUC.ubound(1) < 15) {
      internal_error(eh, "structure " + to_string_integer_i8b(k) + " is not in the structure table");
      return;
    }
    // The reference pair; a structure the working store holds nothing for has none.
    i8b refs[6] = {0, 0, 0, 0, 0, 0};
    // Rows 7..12 of STRREF become R(1..6). If the column is not there the zeros stay, no marker is
    // set, and matprt takes the parameter path.
    const fspan2<const i8b> &R = s.STRREF;
    if (!R.empty() && k >= R.lbound(2) && k <= R.ubound(2) && R.lbound(1) <= 7 && R.ubound(1) >= 12)
      for (i8b j = 1; j <= 6; ++j)
        refs[j - 1] = R(6 + j, k);
    const matprt_inputs in{.store = s.fit_matrices,
                           .g = s.GAMMAS,
                           .S = fspan1<const i8b>(&s.STRUC(1, k), 1, s.STRUC.ubound(1)),
                           .R = fspan1<const i8b>(refs, 1, 6),
                           .model_names = s.model_names,
                           .label = label,
                           .s2 = s.sigma2};
    matprt(eh, otst, count, in);
  };
}

} // namespace ondrel
