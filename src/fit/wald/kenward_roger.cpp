/*
 * Computes a denominator DF and an F scale factor for the Wald test of fixed terms by the
 * Kenward-Roger moment-matching method. k7vkwd_for_wald wraps the arrays of the Wald context in
 * spans, and k7vkwd checks them, runs an optional joint pass and then the per-term pass, and hands
 * the table over. A pass first selects its variance parameters, then picks their weights, then
 * prepares the working matrices, and that order is required. It then walks the terms in model
 * order, absorbing equations from the shared working matrices before reducing a term's block to
 * two sums, A1 and A2, from which DenDF and scale follow. Row 1 of the result holds the scale and
 * row 2 the DenDF, which is also written into the Wald array.
 */
#include "fit/wald/kenward_roger.hpp"

#include "engine/structures/k7vsmi.hpp"
#include "engine/structures/k7vvaa.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "fit/wald/dendf_building_blocks.hpp"
#include "fit/wald/dendf_tables.hpp"
#include "fit/wald/k7vaovcalc.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "output/output_table_store_type.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace ondrel {

namespace {

// Absolute, not relative, tolerance. term() applies it to the quantities it would divide by (A2,
// D, d3, d2, r - 1) and to the distance of DenDF from 2.
constexpr wp kr_tol = 1e-10;

using ndf_record = std::array<wp, 4>; // NDF, DenDF, Fall, CD of the joint test

// An index outside either array gives an empty label, so a message about a term can still be built
// when the labels are incomplete.
std::string term_label(const k7vkwd_args &a, i8b k) {
  if (k < a.label_index.lbound() || k > a.label_index.ubound())
    return {};
  const i8b row = a.label_index(k);
  if (row < a.labels.lbound() || row > a.labels.ubound())
    return {};
  return std::string(rtrim_view(a.labels(row)));
}

// Dense square matrix, column-major, 1-based access.
struct square {
  i8b n = 0;
  std::vector<wp> a;
  // Also clears: assign overwrites old contents with zeros, so a reused matrix carries nothing
  // over from the previous call.
  void resize(i8b order) {
    n = order;
    a.assign(static_cast<std::size_t>(order * order), 0.0);
  }
  // With n = 3, element (2, 3) is at offset 1 + 2 * 3 = 7. There is no bounds check.
  wp &operator()(i8b i, i8b j) { return a[static_cast<std::size_t>((i - 1) + (j - 1) * n)]; }
};

// Inverts the symmetric matrix held densely in `m` (order n) in place; false when it is singular.
bool invert_symmetric(square &m) {
  blas_int n = 0, info = 0, lwork = -1;
  // An order too large for the BLAS integer type is reported in the same way as a singular matrix.
  if (!blas_int_from(m.n, n))
    return false;
  if (n == 0)
    return true;
  std::vector<blas_int> ipiv(static_cast<std::size_t>(n));
  wp query = 0.0;
  // With lwork = -1 LAPACK only returns the best workspace size in query; the matrix is not
  // touched.
  dsytrf_("L", &n, m.a.data(), &n, ipiv.data(), &query, &lwork, &info, blas_char_len);
  // At least n, because dsytri below reuses this workspace and needs n elements whatever dsytrf
  // asked for.
  lwork = std::max<blas_int>(static_cast<blas_int>(query), n);
  std::vector<wp> work(static_cast<std::size_t>(lwork));
  dsytrf_("L", &n, m.a.data(), &n, ipiv.data(), work.data(), &lwork, &info, blas_char_len);
  if (info != 0)
    return false;
  // Only the lower triangle receives the inverse. The upper one keeps its old values, so callers
  // must read elements with row >= column.
  dsytri_("L", &n, m.a.data(), &n, ipiv.data(), work.data(), &info, blas_char_len);
  return info == 0;
}

// The worker of one pass: the incremental or conditional tests of every term, or the joint test.
class kr_pass {
public:
  // The arguments, the result and the joint record are held by reference and must outlive the
  // pass. Matrices and the parameter list belong to the object, so a second pass starts from
  // unabsorbed copies.
  kr_pass(error_handler &eh, const k7vkwd_args &a, i8b n, farray2<wp> &result, ndf_record &ndf, bool joint,
          i8b joint_size)
      : eh_(eh), a_(a), n_(n), result_(result), ndf_(ndf), joint_(joint), joint_size_(joint_size) {}

  // Runs the pass; answers the largest DenDF met.
  wp run();

private:
  bool parameter_list();
  bool list_weights();
  bool derivative_store();
  bool process_numerical_column(i8b p, std::vector<wp> &out);
  void stratum_decomposition();
  bool background(i8b k);
  void absorb(i8b first, i8b last);
  void restore();
  void term(i8b k, i8b b, i8b s, i8b l, bool per_term);
  void block_of(const std::vector<wp> &P, i8b b, i8b s, std::vector<wp> &out) const;
  void algebraic_block(i8b p, i8b b, i8b s, std::vector<wp> &out);
  void store_result(i8b k, wp lambda, wp dendf);

  // Method 1 takes differences between inverses of recomputed matrices; other methods form V D V
  // from the derivative columns.
  bool numerical() const { return a_.method == 1; }
  bool is_scale(i8b p) const { return a_.scale_index > 0 && p == a_.scale_index; }
  wp value(i8b p) const { return a_.values(p); }

  error_handler &eh_;
  const k7vkwd_args &a_;
  i8b n_;
  farray2<wp> &result_;
  ndf_record &ndf_;
  bool joint_;
  i8b joint_size_;

  // q_ counts parameters that enter the sums, while count_ also includes the reference column of
  // the numerical method.
  i8b q_ = 0, count_ = 0, scale_pos_ = 0;
  bool scale_found_ = false;
  // In the numerical method the first entry is the reference column until derivative_store()
  // removes it; from then on positions 1..q_ are parameters in both methods.
  std::vector<i8b> L_; // list position -> parameter (1-based positions: L_[j - 1])
  std::vector<wp> Wl_; // packed inverse AI matrix by list position, order q
  std::vector<wp> V_;  // algebraic: the absorbed copy of C
  std::vector<wp> C0_; // algebraic: C with its response column cleared, for restores
  // Numerical: the processed inverses, slot 0 the reference, slot j list position j; pristine copies
  // for restores; whether each was computed.
  std::vector<std::vector<wp>> cols_, pristine_;
  std::vector<bool> computed_;
  std::vector<bool> absorbed_; // per term: absorbed from the working matrices
  // Term whose background the working matrices currently reflect; 0 before the first conditional
  // test.
  i8b last_conditional_ = 0;
  wp largest_ = 0.0;
  // Scratch of the term loop.
  square dense_;
  std::vector<wp> vb_, t_, b0_, blocks_, q_mats_, traces_;
};

// Selects the parameters that take part, in ascending order. For the numerical method with nB = 4,
// m = 2, zero switch 2 and values 0.5, 0, 1.2, the list becomes 4, 1, 3, 4: the reference,
// parameters 1 and 3, and one filler entry, so q_ is 2.
bool kr_pass::parameter_list() {
  const i8b nB = a_.nB, m = a_.m;
  // Room for m + 1 entries even when there are fewer columns, because the reference takes one
  // place and later code reads m positions. Unused places hold nB.
  const i8b len = std::max(nB, m + 1);
  if (!alloc_guarded(eh_, std::max(sat_mul(a_.nA, nB), sat_mul(m + 1, nB)), len, sizeof(i8b),
                     [&] { L_.assign(static_cast<std::size_t>(len), nB); }))
    return false;
  count_ = 0;
  if (numerical())
    L_[static_cast<std::size_t>(count_++)] = nB;
  scale_pos_ = m;
  for (i8b i = 1; i <= nB - 1; ++i) {
    const wp x = value(i);
    if (x == missing_value)
      continue;
    // A zero value is dropped when the switch is 2 or more, or when the parameter lies within the
    // term bound. Otherwise it stays in the list.
    if (x == 0.0 && (a_.zero_switch >= 2 || n_ + i <= a_.term_bound))
      continue;
    if (count_ >= len)
      break;
    L_[static_cast<std::size_t>(count_++)] = i;
    if (i == a_.scale_index) {
      // Counted with the reference in front for the numerical method; derivative_store() lowers it
      // by one when that entry goes.
      scale_pos_ = count_;
      scale_found_ = true;
    }
  }
  // The reference column of the numerical method is not a parameter: q counts parameters only.
  const i8b kept = numerical() ? count_ - 1 : count_;
  // The cap at m keeps the sums within the stated number of components even if more parameters
  // passed the tests above.
  q_ = std::min(kept, m);
  return true;
}

// The weights of list positions j, i: the inverse AI matrix at the AI rows of their parameters. A
// parameter enters the AI matrix when it is not missing and is not 0 (or lies beyond the terms); the
// zero switch drops further parameters from the list only, so positions and AI rows can differ.
bool kr_pass::list_weights() {
  const i8b off = numerical() ? 1 : 0; // the reference still heads the numerical list here
  // Row 0 means the parameter has no row in the AI matrix.
  std::vector<i8b> ai_row(static_cast<std::size_t>(a_.nB), 0);
  i8b rows = 0;
  for (i8b i = 1; i <= a_.nB - 1; ++i) {
    const wp x = value(i);
    // With n_ = 3, term bound 4 and values 0.5, 0, 1.2, parameters 1, 2, 3 get rows 1, 2, 3. Under
    // zero switch 2 the list holds only 1 and 3, so list position 2 must read AI row 3, not row 2.
    if (x != missing_value && (x != 0.0 || n_ + i > a_.term_bound))
      ai_row[static_cast<std::size_t>(i)] = ++rows;
  }
  if (!alloc_guarded(eh_, packed_length(q_), packed_length(q_), sizeof(wp),
                     [&] { Wl_.assign(static_cast<std::size_t>(packed_length(q_)), 0.0); }))
    return false;
  for (i8b j = 1; j <= q_; ++j) {
    const i8b rj = ai_row[static_cast<std::size_t>(L_[static_cast<std::size_t>(j - 1 + off)])];
    for (i8b i = 1; i <= j; ++i) {
      const i8b ri = ai_row[static_cast<std::size_t>(L_[static_cast<std::size_t>(i - 1 + off)])];
      if (rj == 0 || ri == 0)
        continue;
      const i8b pos = packed_index_sym(rj, ri);
      // Stops the pass instead of reading beyond the span when the AI matrix has fewer rows than
      // the parameters counted here.
      if (pos > a_.W.size()) {
        eh_.eht_add(
            {.message = "the inverse AI matrix is shorter than the parameters of the DenDF calculation",
             .etype = ehs_internal,
             .iv = pos});
        return false;
      }
      // pos is 1-based, so it is shifted to the span's own lower bound.
      Wl_[static_cast<std::size_t>(packed_index(j, i) - 1)] = a_.W(a_.W.lbound() - 1 + pos);
    }
  }
  return true;
}

// Inverts the recomputed coefficient matrix of column p over the equations the converged inverse keeps;
// the response column and every other equation are 0.
bool kr_pass::process_numerical_column(i8b p, std::vector<wp> &out) {
  const i8b nC = a_.nC, last = std::min(a_.last_equation, nC);
  out.assign(static_cast<std::size_t>(a_.nA), 0.0);
  std::vector<i8b> keep;
  // The diagonal of the converged inverse decides which equations exist. Using the same set for
  // each column keeps the recomputed inverses comparable element by element.
  const auto cdiag = [&](i8b e) { return std::abs(a_.C(a_.C.lbound() - 1 + packed_index(e, e))); };
  // Equation 1 is the response and is left out. Equation 2 has to pass a much larger threshold
  // than the later ones: a diagonal of 1e-15 drops equation 2 but would keep equation 3.
  if (last >= 2 && cdiag(2) >= 1e-10)
    keep.push_back(2);
  for (i8b e = 3; e <= last; ++e)
    if (cdiag(e) >= 1e-25)
      keep.push_back(e);
  const i8b k = static_cast<i8b>(keep.size());
  square m;
  m.resize(k);
  // Filling the lower triangle is enough, since the factorization is called with "L".
  for (i8b c = 1; c <= k; ++c)
    for (i8b r = c; r <= k; ++r)
      m(r, c) = a_.derivatives(
          packed_index(keep[static_cast<std::size_t>(r - 1)], keep[static_cast<std::size_t>(c - 1)]), p);
  // out is all zeros at this point; the caller leaves the column marked as not computed.
  if (!invert_symmetric(m))
    return false;
  // Scatters the compact inverse back to the original equation numbers. Dropped equations keep
  // zero rows and columns.
  for (i8b c = 1; c <= k; ++c)
    for (i8b r = c; r <= k; ++r)
      out[static_cast<std::size_t>(
          packed_index(keep[static_cast<std::size_t>(r - 1)], keep[static_cast<std::size_t>(c - 1)]) - 1)] =
          m(r, c);
  return true;
}

// Must run after list_weights(), which still expects the reference at the head of the numerical
// list. Two copies are kept of each matrix because absorption changes the working one in place and
// a conditional test may need the unabsorbed state again.
bool kr_pass::derivative_store() {
  const i8b nA = a_.nA;
  if (!numerical()) {
    if (!alloc_guarded(eh_, sat_mul(2, nA), sat_mul(2, nA), sizeof(wp), [&] {
          C0_.assign(a_.C.data(), a_.C.data() + nA);
          V_.resize(static_cast<std::size_t>(nA));
        }))
      return false;
    // Clears the response row and column, so that only the part belonging to the equations enters
    // the blocks.
    for (i8b i = 1; i <= a_.nC; ++i)
      C0_[static_cast<std::size_t>(packed_index(i, 1) - 1)] = 0.0;
    V_ = C0_;
    return true;
  }
  // Numerical: slot 0 the reference (the first list position), slots 1..q the parameters.
  if (!alloc_guarded(eh_, sat_mul(2 * (q_ + 1), nA), sat_mul(2 * (q_ + 1), nA), sizeof(wp), [&] {
        cols_.assign(static_cast<std::size_t>(q_ + 1), {});
        pristine_.assign(static_cast<std::size_t>(q_ + 1), {});
        computed_.assign(static_cast<std::size_t>(q_ + 1), false);
        for (i8b j = 0; j <= q_; ++j) {
          const i8b p = L_[static_cast<std::size_t>(j)];
          // A missing value in the first element marks a column that was not recomputed; its slot
          // stays uncomputed.
          if (a_.derivatives(1, p) == missing_value)
            continue;
          if (!process_numerical_column(p, cols_[static_cast<std::size_t>(j)])) {
            // Not fatal: term() later gives this parameter a zero derivative, or the reference
            // block if it is the scale parameter.
            eh_.eht_add(
                {.message = "singular recomputed coefficient matrix in the numerical derivatives for DenDF",
                 .etype = ehs_notice,
                 .iv = p,
                 .unique = true});
            continue;
          }
          computed_[static_cast<std::size_t>(j)] = true;
          pristine_[static_cast<std::size_t>(j)] = cols_[static_cast<std::size_t>(j)];
        }
      }))
    return false;
  // The reference entry leaves the list: positions 1..m are parameters from here on.
  L_.erase(L_.begin());
  // Refills the end so that the list keeps its length and position m stays readable.
  L_.push_back(a_.nB);
  if (scale_found_)
    --scale_pos_;
  return true;
}

// Made only in the per-term pass, with an output store, when the scale parameter occupies list
// position m, and for the numerical method or incremental tests. It has to follow
// derivative_store(), because the test on position m relies on the reference having left the list.
void kr_pass::stratum_decomposition() {
  if (a_.scale_index <= 0 || scale_pos_ < a_.m || !(numerical() || a_.kind == kr_kind_incremental) ||
      joint_ || a_.m < 1 || L_[static_cast<std::size_t>(a_.m - 1)] != a_.scale_index || a_.store == nullptr)
    return;
  const i8b pos = a_.store->otst_register_table(eh_);
  if (eh_.terminate || pos == 0)
    return;
  // The decomposition reads W by list position over all m positions.
  std::vector<wp> comps(static_cast<std::size_t>(a_.m), 0.0);
  // Weights are expanded to order m. If q_ is smaller than m, the remaining rows stay zero.
  std::vector<wp> w(static_cast<std::size_t>(packed_length(a_.m)), 0.0);
  for (i8b j = 1; j <= std::min(q_, a_.m); ++j)
    for (i8b i = 1; i <= j; ++i)
      w[static_cast<std::size_t>(packed_index(j, i) - 1)] =
          Wl_[static_cast<std::size_t>(packed_index(j, i) - 1)];
  l_stratumv(eh_, a_.store->table(pos), a_.m, fspan1<wp>(comps), fspan1<const wp>(w),
             fspan1<const i8b>(L_.data(), 1, a_.m), a_.values, a_.sigma2, n_, a_.term_bound, a_.term_code,
             a_.labels, a_.label_index, a_.term_codes, a_.waldf);
}

void kr_pass::absorb(i8b first, i8b last) {
  // An empty range is normal, for example when there is nothing in front of the tested term.
  if (first > last)
    return;
  if (!numerical()) {
    k7vkdr(eh_, fspan1<wp>(V_), a_.nA, a_.nC, first, last);
    return;
  }
  // The reference and the perturbed inverses must go through the same absorption; otherwise their
  // difference would mix a change of model with the effect of the parameter.
  for (std::size_t j = 0; j < cols_.size() && !eh_.terminate; ++j)
    if (computed_[j])
      k7vkdr(eh_, fspan1<wp>(cols_[j]), a_.nA, a_.nC, first, last);
}

void kr_pass::restore() {
  // Absorption is undone by copying the pristine matrices back, not by reversing it.
  if (!numerical())
    V_ = C0_;
  else
    for (std::size_t j = 0; j < cols_.size(); ++j)
      if (computed_[j])
        cols_[j] = pristine_[j];
  // The flags must be cleared together with the matrices, or background() would skip terms that
  // need absorbing again.
  std::fill(absorbed_.begin(), absorbed_.end(), false);
}

// The model of the test of term k: earlier terms absorbed (incremental) or the terms its background
// pattern leaves out (conditional). Both derivative forms see the same model.
bool kr_pass::background(i8b k) {
  // Equation 1 is the response, hence the extra 1. With sizes 1, 3, 2, term 3 starts at 1 + 1 + 3
  // + 1 = 6.
  const auto first_eq = [&](i8b j) {
    i8b g = 1;
    for (i8b t = 1; t < j; ++t)
      g += a_.sizes(t);
    return g + 1;
  };
  // Incremental tests need terms in ascending order, since nothing is restored between them and
  // absorbed equations accumulate. The joint pass absorbs nothing and tests its block in the full
  // model.
  if (a_.kind != kr_kind_conditional || joint_) {
    if (k > 1 && !joint_)
      absorb(2, first_eq(k) - 1);
    return !eh_.terminate;
  }
  // For the first conditional test prev is k itself, so no restore can be triggered.
  const i8b prev = last_conditional_ == 0 ? k : last_conditional_;
  bool must_restore = false;
  // A restore is needed when term k wants a term in its background that the previous test had
  // absorbed. If term 3 was left out for term 2 but belongs to the background of term 4, the
  // matrices go back to pristine before term 4.
  for (i8b j = 1; j <= n_; ++j)
    if (a_.E(j, k) != 0 && a_.E(j, prev) == 0 && absorbed_[static_cast<std::size_t>(j - 1)])
      must_restore = true;
  if (must_restore)
    restore();
  for (i8b j = 1; j <= n_ && !eh_.terminate; ++j) {
    // After this loop the absorbed terms are those with equations and a zero in column k of E.
    // E(k, k) must be nonzero, or the tested term would be absorbed itself.
    if (a_.E(j, k) != 0 || absorbed_[static_cast<std::size_t>(j - 1)] || a_.sizes(j) <= 0)
      continue;
    absorb(first_eq(j), first_eq(j) + a_.sizes(j) - 1);
    absorbed_[static_cast<std::size_t>(j - 1)] = true;
  }
  last_conditional_ = k;
  return !eh_.terminate;
}

// The packed block of rows and columns b+1..b+s of a packed matrix of order nC.
void kr_pass::block_of(const std::vector<wp> &P, i8b b, i8b s, std::vector<wp> &out) const {
  // b is the number of equations in front of the block, so b = 1 and s = 2 takes equations 2 and
  // 3.
  out.resize(static_cast<std::size_t>(packed_length(s)));
  for (i8b i = 1; i <= s; ++i)
    for (i8b j = 1; j <= i; ++j)
      out[static_cast<std::size_t>(packed_index(i, j) - 1)] =
          P[static_cast<std::size_t>(packed_index(b + i, b + j) - 1)];
}

// The block (rows and columns b+1..b+s) of V D V with D the collected matrix of parameter p; equations
// whose diagonal in V is 0 (absorbed or aliased) take no part.
void kr_pass::algebraic_block(i8b p, i8b b, i8b s, std::vector<wp> &out) {
  const i8b nC = a_.nC;
  out.assign(static_cast<std::size_t>(packed_length(s)), 0.0);
  const auto v = [&](i8b i, i8b j) { return V_[static_cast<std::size_t>(packed_index_sym(i, j) - 1)]; };
  // If the whole block is absorbed or aliased the product is zero, and the matrix multiplications
  // are skipped.
  bool any = false;
  for (i8b i = b + 1; i <= b + s; ++i)
    any = any || v(i, i) != 0.0;
  if (!any)
    return;
  // VB: columns b+1..b+s of V, rows of equations that take part.
  vb_.assign(static_cast<std::size_t>(nC * s), 0.0);
  for (i8b c = 1; c <= s; ++c)
    for (i8b r = 2; r <= nC; ++r)
      if (v(r, r) != 0.0)
        vb_[static_cast<std::size_t>((r - 1) + (c - 1) * nC)] = v(r, b + c);
  // The derivative column is stored as one packed triangle; it is mirrored because dgemm needs the
  // full square. Row and column 1, the response, stay zero.
  dense_.resize(nC);
  for (i8b c = 2; c <= nC; ++c)
    for (i8b r = c; r <= nC; ++r) {
      const wp x = a_.derivatives(packed_index(r, c), p);
      dense_(r, c) = x;
      dense_(c, r) = x;
    }
  t_.assign(static_cast<std::size_t>(nC * s), 0.0);
  std::vector<wp> q(static_cast<std::size_t>(s * s), 0.0);
  blas_int n1 = 0, n2 = 0;
  if (!blas_int_from(nC, n1) || !blas_int_from(s, n2))
    return;
  const wp one = 1.0, zero = 0.0;
  // First D times VB (nC by s), then VB' times that (s by s), which avoids forming the full nC by
  // nC product.
  dgemm_("N", "N", &n1, &n2, &n1, &one, dense_.a.data(), &n1, vb_.data(), &n1, &zero, t_.data(), &n1,
         blas_char_len, blas_char_len);
  dgemm_("T", "N", &n2, &n2, &n1, &one, vb_.data(), &n1, t_.data(), &n1, &zero, q.data(), &n2, blas_char_len,
         blas_char_len);
  for (i8b i = 1; i <= s; ++i)
    for (i8b j = 1; j <= i; ++j)
      out[static_cast<std::size_t>(packed_index(i, j) - 1)] =
          q[static_cast<std::size_t>((i - 1) + (j - 1) * s)];
}

// Also writes DenDF into the caller's Wald array, in the column chosen by the kind of test.
void kr_pass::store_result(i8b k, wp lambda, wp dendf) {
  result_(1, k) = lambda;
  result_(2, k) = dendf;
  a_.waldf(k, 2 + a_.kind) = dendf;
}

// Kenward-Roger quantities of the block b+1..b+s (l its numerator DF) and the adjustment.
void kr_pass::term(i8b k, i8b b, i8b s, i8b l, bool per_term) {
  const std::string label = term_label(a_, k);
  // DenDF stored when the moment calculation breaks down: residual DF less the number of
  // parameters used.
  const wp fallback = static_cast<wp>(a_.residual_df - q_);
  const i8b ps = packed_length(s);
  // Reference block and its inverse.
  if (numerical()) {
    if (computed_[0])
      block_of(cols_[0], b, s, b0_);
    else
      b0_.assign(static_cast<std::size_t>(ps), 0.0);
  } else {
    block_of(V_, b, s, b0_);
  }
  // b0_ is inverted in place below, while the uninverted block is still needed for the differences
  // and for the scale parameter.
  std::vector<wp> ref_block = b0_;
  if (s == 1) {
    if (b0_[0] >= 1e-20)
      b0_[0] = 1.0 / b0_[0];
    else
      eh_.eht_add(
          {.message = "Scale problem calculating DenDF for " + label, .etype = ehs_notice, .ecode = 0});
  } else {
    i8b mode = -100, order = s, nneg = 0;
    wp ldet = 0.0;
    std::vector<i8b> iw(static_cast<std::size_t>(2 * s), 0);
    k7vsmi(eh_, fspan1<wp>(b0_), ldet, fspan1<i8b>(iw.data(), 1, s), fspan1<i8b>(iw.data() + s, 1, s), mode,
           order, nneg);
    if (eh_.terminate)
      return;
    // A term may lose as many equations as it has beyond its numerator DF. With 4 equations and 3
    // DF, a returned mode of 1 is accepted and 2 leads to the fallback. The joint block belongs to
    // no single term, so the check is skipped there.
    if (per_term && mode > a_.sizes(k) - a_.numdf(k)) {
      eh_.eht_add({.message = "Rounding errors calculating DenDF for " + label,
                   .etype = ehs_notice,
                   .ecode = 0,
                   .unique = true});
      store_result(k, 1.0, fallback);
      return;
    }
  }
  // Q_j = B0^-1 D_j and the sums.
  q_mats_.assign(static_cast<std::size_t>(q_ * s * s), 0.0);
  traces_.assign(static_cast<std::size_t>(q_), 0.0);
  std::vector<wp> dj;
  for (i8b j = 1; j <= q_; ++j) {
    const i8b p = L_[static_cast<std::size_t>(j - 1)];
    if (numerical()) {
      const std::size_t slot = static_cast<std::size_t>(j);
      // The scale parameter is not differenced: its block is used as it stands and Q is divided by
      // sigma2 further down. With the reference block, s = 2 of full rank and sigma2 = 4, Q is I /
      // 4 and its trace 0.5.
      if (is_scale(p)) {
        if (computed_[slot])
          block_of(cols_[slot], b, s, dj);
        else
          dj = ref_block;
      } else if (computed_[slot] && computed_[0]) {
        block_of(cols_[slot], b, s, dj);
        // The step is relative to the parameter: a value of 0.5 and a step of 0.01 give h = 0.005
        // for the forward difference.
        const wp h = value(p) * a_.step;
        for (std::size_t e = 0; e < dj.size(); ++e)
          dj[e] = (dj[e] - ref_block[e]) / h;
      } else {
        // Without both inverses the derivative is taken as zero, so this parameter adds nothing to
        // A1 or A2.
        dj.assign(static_cast<std::size_t>(ps), 0.0);
      }
    } else if (is_scale(p)) {
      dj = ref_block;
    } else {
      algebraic_block(p, b, s, dj);
    }
    wp *qj = q_mats_.data() + static_cast<std::size_t>((j - 1) * s * s);
    k7vvab(fspan2<wp>(qj, 1, s, 1, s), fspan1<const wp>(b0_), fspan1<const wp>(dj), s);
    if (is_scale(p))
      for (i8b e = 0; e < s * s; ++e)
        qj[e] /= a_.sigma2;
    wp t = 0.0;
    // Diagonal elements of a column-major s by s matrix lie s + 1 apart.
    for (i8b e = 0; e < s; ++e)
      t += qj[e * (s + 1)];
    traces_[static_cast<std::size_t>(j - 1)] = t;
  }
  wp A1 = 0.0, A2 = 0.0;
  for (i8b j = 1; j <= q_; ++j) {
    const wp *qj = q_mats_.data() + static_cast<std::size_t>((j - 1) * s * s);
    for (i8b i = 1; i <= j; ++i) {
      const wp *qi = q_mats_.data() + static_cast<std::size_t>((i - 1) * s * s);
      const wp w = Wl_[static_cast<std::size_t>(packed_index(j, i) - 1)];
      // Only pairs with i <= j are visited, so off-diagonal pairs count twice.
      const wp f = i < j ? 2.0 : 1.0;
      wp tr = 0.0; // trace(Qj Qi) = sum over a, c of Qj(a, c) Qi(c, a)
      for (i8b c = 0; c < s; ++c)
        for (i8b r = 0; r < s; ++r)
          tr += qj[r + c * s] * qi[c + r * s];
      A1 += f * w * traces_[static_cast<std::size_t>(j - 1)] * traces_[static_cast<std::size_t>(i - 1)];
      A2 += f * w * tr;
    }
  }
  // The adjustment.
  const wp ld = static_cast<wp>(l);
  wp lambda = 1.0, dendf = fallback;
  // A2 near zero leaves nothing to match moments with, and g below divides by it.
  if (std::abs(A2) <= kr_tol) {
    eh_.eht_add({.message = "rounding errors calculating DenDF for " + label,
                 .etype = ehs_notice,
                 .ecode = 0,
                 .unique = true});
    store_result(k, lambda, dendf);
    return;
  }
  const wp g = ((ld + 1.0) * A1 - (ld + 4.0) * A2) / ((ld + 2.0) * A2);
  const wp D = 3.0 * ld + 2.0 * (1.0 - g);
  if (std::abs(D) <= kr_tol) {
    eh_.eht_add({.message = "Rounding errors calculating DenDF for " + label,
                 .etype = ehs_notice,
                 .ecode = 0,
                 .unique = true});
    store_result(k, lambda, dendf);
    return;
  }
  // Worked case for ld = 1 and A1 = A2 = 0.1: g = -1, D = 7, e = 0.9, B = 0.35, d3 = 0.8 and d2 =
  // 0.9. Then r = 0.95 / 0.8 = 1.1875, DenDF = 4 + 3 / 0.1875 = 20 and the scale is 0.9 * 20 / 18
  // = 1.
  const wp e = 1.0 - A2 / ld, B = (A1 + 6.0 * A2) / (2.0 * ld);
  const wp c1 = g / D, c2 = (ld - g) / D, c3 = (ld + 2.0 - g) / D;
  const wp d3 = 1.0 - c3 * B, d2 = 1.0 - c2 * B;
  // As d3 goes to 0, r grows without bound and DenDF tends to 4. The scale e * 4 / (4 - 2) is then
  // 2e. The same limit is used below for d2 near 0.
  if (std::abs(d3) <= kr_tol) {
    store_result(k, 2.0 * e, 4.0);
    return;
  }
  wp r = 0.0;
  // Here e * e and d2 * d2 cancel, which avoids dividing two tiny numbers. One-equation tests with
  // 1 DF land here, since A1 = A2 makes d2 equal to e. Only this branch caps DenDF at the residual
  // DF and records the uncapped value in largest_.
  if (std::abs(std::abs(d2) - e) <= kr_tol) {
    r = (1.0 + c1 * B) / d3;
    const wp mm = 4.0 + (ld + 2.0) / (r - 1.0);
    largest_ = std::max(largest_, mm);
    dendf = std::min(static_cast<wp>(a_.residual_df), mm);
  } else if (std::abs(d2) <= kr_tol) {
    store_result(k, 2.0 * e, 4.0);
    return;
  } else {
    r = e * e * (1.0 + c1 * B) / (d2 * d2 * d3);
    dendf = 4.0 + (ld + 2.0) / (r - 1.0);
  }
  // With r near 1 the quotient (ld + 2) / (r - 1) is unstable, so the F statistic is left
  // unscaled.
  if (std::abs(1.0 - r) <= kr_tol) {
    eh_.eht_add({.message = "Rounding errors calculating DenDF for " + label,
                 .etype = ehs_notice,
                 .ecode = 0,
                 .unique = true});
    lambda = 1.0;
  } else if (dendf - 2.0 > kr_tol) {
    // Reached only for DenDF above 2, where the mean of an F distribution exists; otherwise the
    // scale stays 1.
    lambda = e * dendf / (dendf - 2.0);
  }
  store_result(k, lambda, dendf);
}

wp kr_pass::run() {
  eht_scope scope(eh_, "L_FALL_LP_20");
  // The residual DF is the floor of the returned maximum, also when the pass ends early.
  largest_ = static_cast<wp>(a_.residual_df);
  if (!parameter_list() || !list_weights() || !derivative_store())
    return largest_;
  absorbed_.assign(static_cast<std::size_t>(std::max<i8b>(n_, 0)), false);
  stratum_decomposition();
  if (eh_.terminate)
    return largest_;
  if (joint_) {
    // Every term of the joint pass tests the same block of terms 1..n-1 in the full model.
    if (n_ < 1 || joint_size_ < 1)
      return largest_;
    // The block starts right after the response and its numerator DF is the sum over terms 1..n-1.
    term(1, 1, joint_size_, static_cast<i8b>(ndf_[0]), false);
    if (eh_.terminate)
      return largest_;
    for (i8b k = 2; k <= n_; ++k)
      store_result(k, result_(1, 1), result_(2, 1));
    ndf_[1] = result_(2, n_);
    // Percentage NDF * F / (NDF * F + DenDF). With NDF 3, F 4 and DenDF 24 it is 100 * 12 / 36 =
    // 33.3.
    const wp den = ndf_[0] * ndf_[2] + ndf_[1];
    ndf_[3] = den != 0.0 ? 100.0 * ndf_[0] * ndf_[2] / den : 0.0;
    return largest_;
  }
  i8b b = 1;
  for (i8b k = 1; k <= n_ && !eh_.terminate; ++k) {
    const i8b s = a_.sizes(k);
    // A term without numerator DF is not tested, but its equations still move the offset b
    // forward.
    if (a_.numdf(k) > 0) {
      if (!background(k))
        break;
      term(k, b, s, a_.numdf(k), true);
    }
    b += s;
  }
  return largest_;
}

// Arrays shorter than the counts they are read with: an internal error, nothing written.
bool inputs_fit(error_handler &eh, const k7vkwd_args &a, i8b n) {
  const auto fail = [&](const char *what) {
    eh.eht_add({.message = std::string("Kenward-Roger DenDF: ") + what, .etype = ehs_internal});
    return false;
  };
  // The sizes are checked before a pass starts because the passes index these arrays without
  // checks of their own.
  if (a.nA != packed_length(a.nC) || a.C.size() < a.nA)
    return fail("the augmented matrix does not match its order");
  if (a.numdf.size() < a.nterms || a.sizes.size() < a.nterms || a.label_index.size() < n)
    return fail("term arrays shorter than the number of terms");
  if (a.waldf.size() > 0 ? (a.waldf.extent(1) < n || a.waldf.extent(2) < 4) : n > 0)
    return fail("the Wald result array is too small");
  // With at most one component the caller needs no derivatives, so the remaining arrays may be
  // empty.
  if (a.m <= 1)
    return true;
  // The numerical method needs one more column, nB, which holds the reference.
  if (a.values.size() < a.nB - 1 || a.derivatives.extent(1) < a.nA ||
      a.derivatives.ubound(2) < (a.method == 1 ? a.nB : a.nB - 1))
    return fail("derivative columns or parameter values shorter than the parameters");
  if (a.kind == kr_kind_conditional && (a.E.extent(1) < n || a.E.extent(2) < n))
    return fail("the background pattern is smaller than the tested terms");
  return true;
}

} // namespace

void k7vkwd(error_handler &eh, const k7vkwd_args &a, farray2<wp> &result) {
  // Released first, so after a failed allocation or check the caller finds an unallocated result,
  // not an old one.
  if (result.allocated())
    result.deallocate();
  eht_scope scope(eh, "K7VKWD");
  // The terms lying wholly in the dense block.
  i8b n = std::min(a.nterms, a.sizes.size());
  // Drops terms from the end until the rest fit beside the response. With nC = 6 and sizes 1, 3, 2
  // the total of 6 is not below 6, so n becomes 2.
  for (; n > 0; --n) {
    i8b total = 0;
    for (i8b k = 1; k <= n; ++k)
      total += a.sizes(k);
    if (total < a.nC)
      break;
  }
  const i8b cols = std::max<i8b>({a.nterms, a.term_bound, 0});
  farray2<wp> work;
  if (!alloc_guarded(eh, 2 * cols, sat_mul(2, cols), sizeof(wp), [&] { work.allocate(1, 2, 1, cols); }))
    return;
  if (!inputs_fit(eh, a, n))
    return;
  // With one component at most, DenDF is the residual DF and the scale 1. The Wald array and the
  // output store are not touched on this path.
  if (a.m <= 1) {
    for (i8b k = 1; k <= n; ++k) {
      work(1, k) = 1.0;
      work(2, k) = static_cast<wp>(a.residual_df);
    }
    result = std::move(work);
    return;
  }
  ndf_record ndf{};
  // Collects the DF-weighted mean F of terms 1..n-1: 2 DF with F 3 and 1 DF with F 6 give 12 / 3 =
  // 4. The max below avoids dividing by zero when there are no DF.
  for (i8b k = 1; k <= n - 1; ++k) {
    ndf[0] += static_cast<wp>(a.numdf(k));
    ndf[2] += static_cast<wp>(a.numdf(k)) * a.waldf(k, 2);
  }
  ndf[2] /= std::max(ndf[0], 1.0);
  const bool joint = n >= 3 && a.numdf(n) == 1 && a.sizes(n) <= 1;
  std::string cd_text;
  if (joint) {
    i8b joint_size = 0;
    for (i8b k = 1; k <= n - 1; ++k)
      joint_size += a.sizes(k);
    // Runs before the per-term pass because both write to the same entries; the per-term results
    // then replace the joint ones for the tested terms, and the joint DenDF survives in ndf.
    kr_pass(eh, a, n, work, ndf, true, joint_size).run();
    cd_text = "Coefficient of Determination: NDF " + to_string_real_wp(ndf[0], "F0.2") + " DenDF " +
              to_string_real_wp(ndf[1], "F0.2") + " Fall " + to_string_real_wp(ndf[2], "F0.2") + " CD " +
              to_string_real_wp(ndf[3], "F0.2");
  }
  wp largest = static_cast<wp>(a.residual_df);
  if (!eh.terminate)
    largest = kr_pass(eh, a, n, work, ndf, false, 0).run();
  if (!eh.terminate && a.store != nullptr) {
    const i8b pos = a.store->otst_register_table(eh);
    if (!eh.terminate && pos > 0) {
      output_table &table = a.store->table(pos);
      l_save_incrwald_table(eh, table, a.kind, a.method, largest, a.residual_df, n, a.numdf, a.waldf,
                            a.labels, a.label_index, a.sizes, work);
      if (joint && !eh.terminate)
        table.ott_add_footnote(eh, cd_text, {}, 7);
    }
  }
  // Handed over even if a pass set terminate, so the caller must check the error handler before
  // using the values.
  result = std::move(work);
}

void k7vkwd_for_wald(error_handler &eh, wald_context &ctx, i8b kind, i8b ncols, i8b fixed_scale,
                     wp relative_step) {
  wald_test_arrays &w = ctx.arrays;
  const i8b nA = packed_length(w.NEQD);
  const i8b nvp = w.NGAMMA - w.NFIX;
  // Limits the parameter span to what GAMMA holds after its first NFIX entries, even if more
  // derivative columns are announced.
  const i8b values_ub = std::min(ncols, nvp);
  const i8b dcols_ub = ctx.DOTD.allocated() ? ctx.DOTD.ubound(2) : 0;
  // The spans are views of the context's arrays, so DenDF values written through waldf land
  // directly in WALDF. An unallocated DOTD gives an empty span, which is accepted only when the
  // component count makes derivatives unnecessary. The last equation is raised by 1 to count the
  // response.
  k7vkwd_args a{
      .store = ctx.store,
      .derivatives = ctx.DOTD.allocated() ? fspan2<const wp>(ctx.DOTD.data(), 1, ctx.DOTD.ubound(1),
                                                             ctx.DOTD.lbound(2), dcols_ub)
                                          : fspan2<const wp>(),
      .nA = nA,
      .nB = ncols,
      .values = fspan1<const wp>(w.GAMMA.allocated() ? w.GAMMA.data() + w.NFIX : nullptr, 1, values_ub),
      .waldf = fspan2<wp>(w.WALDF),
      .kind = kind,
      .C = fspan1<const wp>(w.CAUG),
      .numdf = fspan1<const i8b>(w.NUMDF),
      .residual_df = ctx.residual_df,
      .term_bound = ctx.term_bound,
      .nterms = w.NFIX,
      .term_codes = fspan1<const i8b>(ctx.term_codes),
      .term_code = ctx.term_code,
      .label_index = fspan1<const i8b>(w.TLABIX),
      .sizes = fspan1<const i8b>(w.TERMNEQ),
      .last_equation = ctx.fixed_equations + 1,
      .nC = w.NEQD,
      .W = fspan1<const wp>(ctx.aiinv),
      .m = ctx.ncomponents,
      .sigma2 = ctx.residual_scale,
      .labels = fspan1<const std::string>(w.TLABEL),
      .method = w.KENWRD,
      .zero_switch = ctx.dendf_zero_switch,
      .scale_index = fixed_scale,
      .E = fspan2<const i8b>(w.DFRED),
      .step = relative_step,
  };
  k7vkwd(eh, a, ctx.dendf);
}

} // namespace ondrel
