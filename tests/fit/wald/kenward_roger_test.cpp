// Kenward-Roger DenDF against a dense computation of the mixed model: V = s2 (I + sum g_t Z_t Z_t'),
// the fixed-effect inverse, its derivatives and the Kenward-Roger formulas written out from the model,
// on balanced designs with known exact DenDF and on an unbalanced one; the tables and the stratum
// decomposition.
#include "fit/wald/kenward_roger.hpp"

#include "gls_fixture.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "fit/wald/dendf_tables.hpp"
#include "fit/wald/k7vaovcalc.hpp"
#include "foundation/error_handler_type.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace kenward_roger_test {
namespace {

using test_support::dense;
using test_support::inverse;
using test_support::multiply;

template <class T> farray1<T> vec(const std::vector<T> &v) {
  farray1<T> a(1, static_cast<i8b>(v.size()));
  std::copy(v.begin(), v.end(), a.data());
  return a;
}
farray1<i8b> vec(std::initializer_list<i8b> v) {
  return vec(std::vector<i8b>(v));
}

// A mixed model with fixed terms in dense-block order (term 1 the last of the model) and random terms.
struct mixed_model {
  i8b nobs = 0;
  std::vector<std::vector<std::vector<wp>>> fixed;  // fixed[k][c][r]: column c of term k
  std::vector<std::vector<std::vector<wp>>> random; // random[t][c][r]
  std::vector<wp> gamma;                            // ratio per random term
  wp s2 = 2.0;
  std::vector<wp> y;

  i8b nfixed() const { return static_cast<i8b>(fixed.size()); }
  i8b nrandom() const { return static_cast<i8b>(random.size()); }
  std::vector<i8b> sizes() const {
    std::vector<i8b> s;
    for (const auto &t : fixed)
      s.push_back(static_cast<i8b>(t.size()));
    return s;
  }
  i8b p() const {
    i8b n = 0;
    for (const auto &t : fixed)
      n += static_cast<i8b>(t.size());
    return n;
  }
  // The fixed columns of the listed terms, in term order.
  std::vector<const std::vector<wp> *> columns(const std::vector<i8b> &terms) const {
    std::vector<const std::vector<wp> *> cols;
    for (i8b k : terms)
      for (const auto &c : fixed[static_cast<std::size_t>(k - 1)])
        cols.push_back(&c);
    return cols;
  }
  // H = I + sum g_t Z_t Z_t' (V = s2 H), at the ratios g.
  dense H(const std::vector<wp> &g) const {
    dense h(nobs);
    for (i8b i = 1; i <= nobs; ++i)
      h(i, i) = 1.0;
    for (std::size_t t = 0; t < random.size(); ++t)
      for (const auto &z : random[t])
        for (i8b i = 1; i <= nobs; ++i)
          for (i8b j = 1; j <= nobs; ++j)
            h(i, j) += g[t] * z[static_cast<std::size_t>(i - 1)] * z[static_cast<std::size_t>(j - 1)];
    return h;
  }
  // a' M b for columns a, b.
  static wp form(const std::vector<wp> &a, const dense &M, const std::vector<wp> &b) {
    wp s = 0.0;
    for (i8b i = 1; i <= M.n; ++i)
      for (i8b j = 1; j <= M.n; ++j)
        s += a[static_cast<std::size_t>(i - 1)] * M(i, j) * b[static_cast<std::size_t>(j - 1)];
    return s;
  }
  // Z_t Z_t' as a dense matrix.
  dense zz(std::size_t t) const {
    dense m(nobs);
    for (const auto &z : random[t])
      for (i8b i = 1; i <= nobs; ++i)
        for (i8b j = 1; j <= nobs; ++j)
          m(i, j) += z[static_cast<std::size_t>(i - 1)] * z[static_cast<std::size_t>(j - 1)];
    return m;
  }
  std::vector<i8b> all_terms() const {
    std::vector<i8b> t;
    for (i8b k = 1; k <= nfixed(); ++k)
      t.push_back(k);
    return t;
  }
  std::vector<wp> ratios_perturbed(std::size_t t, wp step) const {
    std::vector<wp> g = gamma;
    g[t] *= 1.0 + step;
    return g;
  }
  // Packed augmented coefficient matrix [y'H^-1 y, .; X'H^-1 y, X'H^-1 X] of the full model at g.
  farray1<wp> coefficients(const std::vector<wp> &g) const {
    const dense Hi = inverse(H(g));
    const auto cols = columns(all_terms());
    const i8b n = p() + 1;
    farray1<wp> A(1, packed_length(n));
    A(1) = form(y, Hi, y);
    for (i8b i = 2; i <= n; ++i) {
      A(packed_index(i, 1)) = form(*cols[static_cast<std::size_t>(i - 2)], Hi, y);
      for (i8b j = 2; j <= i; ++j)
        A(packed_index(i, j)) =
            form(*cols[static_cast<std::size_t>(i - 2)], Hi, *cols[static_cast<std::size_t>(j - 2)]);
    }
    return A;
  }
  // Packed [s2, b'; b, (X'H^-1X)^-1] of the full model.
  farray1<wp> augmented_inverse() const {
    const farray1<wp> A = coefficients(gamma);
    const i8b n = p() + 1;
    dense C(p());
    for (i8b i = 1; i <= p(); ++i)
      for (i8b j = 1; j <= p(); ++j)
        C(i, j) = A(packed_index_sym(i + 1, j + 1));
    const dense Ci = inverse(C);
    farray1<wp> R(1, packed_length(n));
    R(1) = s2;
    for (i8b i = 2; i <= n; ++i) {
      wp b = 0.0;
      for (i8b j = 2; j <= n; ++j)
        b += Ci(i - 1, j - 1) * A(packed_index_sym(j, 1));
      R(packed_index(i, 1)) = b;
      for (i8b j = 2; j <= i; ++j)
        R(packed_index(i, j)) = Ci(i - 1, j - 1);
    }
    return R;
  }
  // -d(X'H^-1X)/dg_t = X'H^-1 Z_t Z_t' H^-1 X (U'U of the absorbed random rows), packed with a zero
  // response row and column.
  farray1<wp> collected_derivative(std::size_t t) const {
    const dense Hi = inverse(H(gamma));
    const dense M = multiply(multiply(Hi, zz(t)), Hi);
    const auto cols = columns(all_terms());
    const i8b n = p() + 1;
    farray1<wp> D(1, packed_length(n));
    for (i8b i = 2; i <= n; ++i)
      for (i8b j = 2; j <= i; ++j)
        D(packed_index(i, j)) =
            form(*cols[static_cast<std::size_t>(i - 2)], M, *cols[static_cast<std::size_t>(j - 2)]);
    return D;
  }
  // The inverse of the expected REML information of (g_1..g_r, s2), packed.
  std::vector<wp> inverse_information() const {
    const i8b r = nrandom();
    dense V = H(gamma);
    for (wp &x : V.a)
      x *= s2;
    const dense Vi = inverse(V);
    const auto cols = columns(all_terms());
    dense XVX(p());
    for (i8b i = 1; i <= p(); ++i)
      for (i8b j = 1; j <= p(); ++j)
        XVX(i, j) = form(*cols[static_cast<std::size_t>(i - 1)], Vi, *cols[static_cast<std::size_t>(j - 1)]);
    const dense XVXi = inverse(XVX);
    // P = V^-1 - V^-1 X (X'V^-1X)^-1 X'V^-1
    std::vector<wp> vx(static_cast<std::size_t>(nobs * p()), 0.0);
    for (i8b i = 1; i <= p(); ++i)
      for (i8b a = 1; a <= nobs; ++a) {
        wp t = 0.0;
        for (i8b c = 1; c <= nobs; ++c)
          t += Vi(a, c) * (*cols[static_cast<std::size_t>(i - 1)])[static_cast<std::size_t>(c - 1)];
        vx[static_cast<std::size_t>((a - 1) + (i - 1) * nobs)] = t;
      }
    const auto VX = [&](i8b a, i8b i) { return vx[static_cast<std::size_t>((a - 1) + (i - 1) * nobs)]; };
    dense P = Vi;
    for (i8b i = 1; i <= p(); ++i)
      for (i8b j = 1; j <= p(); ++j)
        for (i8b b = 1; b <= nobs; ++b) {
          const wp f = XVXi(i, j) * VX(b, j);
          for (i8b a = 1; a <= nobs; ++a)
            P(a, b) -= VX(a, i) * f;
        }
    std::vector<dense> dV;
    for (std::size_t t = 0; t < random.size(); ++t) {
      dense d = zz(t);
      for (wp &x : d.a)
        x *= s2;
      dV.push_back(d);
    }
    dV.push_back(H(gamma));
    dense I(r + 1);
    for (i8b i = 1; i <= r + 1; ++i)
      for (i8b j = 1; j <= r + 1; ++j) {
        const dense A = multiply(multiply(P, dV[static_cast<std::size_t>(i - 1)]),
                                 multiply(P, dV[static_cast<std::size_t>(j - 1)]));
        wp tr = 0.0;
        for (i8b a = 1; a <= nobs; ++a)
          tr += A(a, a);
        I(i, j) = 0.5 * tr;
      }
    const dense W = inverse(I);
    std::vector<wp> w;
    for (i8b i = 1; i <= r + 1; ++i)
      for (i8b j = 1; j <= i; ++j)
        w.push_back(W(i, j));
    return w;
  }
};

struct kr_expected {
  wp lambda = 0.0, dendf = 0.0;
};

// Kenward-Roger for term k tested in the model of `terms`, from the model itself: Phi = (X'V^-1X)^-1,
// P_i = d(X'V^-1X)/d theta_i, Theta = L (L'Phi L)^-1 L', W the packed weights over (g.., s2).
kr_expected dense_kenward_roger(const mixed_model &mm, const std::vector<i8b> &terms, i8b k,
                                const std::vector<wp> &W, i8b residual_df, i8b l) {
  const auto cols = mm.columns(terms);
  const i8b pc = static_cast<i8b>(cols.size());
  dense V = mm.H(mm.gamma);
  for (wp &x : V.a)
    x *= mm.s2;
  const dense Vi = inverse(V);
  dense XVX(pc);
  for (i8b i = 1; i <= pc; ++i)
    for (i8b j = 1; j <= pc; ++j)
      XVX(i, j) = mixed_model::form(*cols[static_cast<std::size_t>(i - 1)], Vi,
                                    *cols[static_cast<std::size_t>(j - 1)]);
  const dense Phi = inverse(XVX);
  // Positions of term k among the columns.
  i8b first = 0, size = mm.sizes()[static_cast<std::size_t>(k - 1)];
  for (i8b t : terms) {
    if (t == k)
      break;
    first += mm.sizes()[static_cast<std::size_t>(t - 1)];
  }
  dense B(size);
  for (i8b a = 1; a <= size; ++a)
    for (i8b b = 1; b <= size; ++b)
      B(a, b) = Phi(first + a, first + b);
  const dense Bi = inverse(B);
  dense Theta(pc);
  for (i8b a = 1; a <= size; ++a)
    for (i8b b = 1; b <= size; ++b)
      Theta(first + a, first + b) = Bi(a, b);
  std::vector<dense> dVs;
  for (std::size_t t = 0; t < mm.random.size(); ++t) {
    dense d = mm.zz(t);
    for (wp &x : d.a)
      x *= mm.s2;
    dVs.push_back(d);
  }
  dVs.push_back(mm.H(mm.gamma));
  const i8b q = static_cast<i8b>(dVs.size());
  std::vector<dense> M; // Theta Phi P_i Phi
  for (const dense &dv : dVs) {
    const dense VdV = multiply(multiply(Vi, dv), Vi);
    dense Pi(pc);
    for (i8b i = 1; i <= pc; ++i)
      for (i8b j = 1; j <= pc; ++j)
        Pi(i, j) = -mixed_model::form(*cols[static_cast<std::size_t>(i - 1)], VdV,
                                      *cols[static_cast<std::size_t>(j - 1)]);
    M.push_back(multiply(multiply(multiply(Theta, Phi), Pi), Phi));
  }
  const auto trace = [](const dense &A) {
    wp t = 0.0;
    for (i8b i = 1; i <= A.n; ++i)
      t += A(i, i);
    return t;
  };
  wp A1 = 0.0, A2 = 0.0;
  for (i8b i = 1; i <= q; ++i)
    for (i8b j = 1; j <= q; ++j) {
      const wp w = W[static_cast<std::size_t>(packed_index_sym(i, j) - 1)];
      A1 += w * trace(M[static_cast<std::size_t>(i - 1)]) * trace(M[static_cast<std::size_t>(j - 1)]);
      A2 += w * trace(multiply(M[static_cast<std::size_t>(i - 1)], M[static_cast<std::size_t>(j - 1)]));
    }
  const wp ld = static_cast<wp>(l);
  const wp B_ = (A1 + 6.0 * A2) / (2.0 * ld);
  const wp g = ((ld + 1.0) * A1 - (ld + 4.0) * A2) / ((ld + 2.0) * A2);
  const wp den = 3.0 * ld + 2.0 * (1.0 - g);
  const wp c1 = g / den, c2 = (ld - g) / den, c3 = (ld + 2.0 - g) / den;
  const wp Estar = 1.0 / (1.0 - A2 / ld);
  const wp Vstar = (2.0 / ld) * (1.0 + c1 * B_) / ((1.0 - c2 * B_) * (1.0 - c2 * B_) * (1.0 - c3 * B_));
  const wp rho = Vstar / (2.0 * Estar * Estar);
  wp m = 4.0 + (ld + 2.0) / (ld * rho - 1.0);
  const wp lambda = m / (Estar * (m - 2.0));
  if (l == 1)
    m = std::min(m, static_cast<wp>(residual_df));
  return {lambda, m};
}

// Full-rank indicator columns of a factor: levels 2..nlev against level 1 (drop_first) or all levels.
std::vector<std::vector<wp>> indicators(const std::vector<i8b> &level, i8b nlev, bool drop_first) {
  std::vector<std::vector<wp>> cols;
  for (i8b v = drop_first ? 2 : 1; v <= nlev; ++v) {
    std::vector<wp> c(level.size(), 0.0);
    for (std::size_t r = 0; r < level.size(); ++r)
      c[r] = level[r] == v ? 1.0 : 0.0;
    cols.push_back(c);
  }
  return cols;
}

// Randomised complete blocks: 4 treatments in 6 random blocks; fixed terms trt (3 equations), mu.
mixed_model block_design() {
  mixed_model mm;
  std::vector<i8b> blk, trt;
  for (i8b b = 1; b <= 6; ++b)
    for (i8b t = 1; t <= 4; ++t) {
      blk.push_back(b);
      trt.push_back(t);
    }
  mm.nobs = 24;
  mm.fixed = {indicators(trt, 4, true), {std::vector<wp>(24, 1.0)}};
  mm.random = {indicators(blk, 6, false)};
  mm.gamma = {0.8};
  mm.s2 = 1.7;
  std::mt19937 gen(3);
  std::normal_distribution<wp> nd;
  for (i8b r = 0; r < 24; ++r)
    mm.y.push_back(nd(gen));
  return mm;
}

// Split plot: 6 random blocks, 3 whole-plot treatments A on random whole plots, 4 sub-plot
// treatments B; fixed terms A:B, B, A, mu in dense-block order.
mixed_model split_plot() {
  mixed_model mm;
  std::vector<i8b> blk, wp_, a, b, ab;
  for (i8b k = 1; k <= 6; ++k)
    for (i8b i = 1; i <= 3; ++i)
      for (i8b j = 1; j <= 4; ++j) {
        blk.push_back(k);
        wp_.push_back((k - 1) * 3 + i);
        a.push_back(i);
        b.push_back(j);
      }
  mm.nobs = 72;
  std::vector<std::vector<wp>> abcols;
  for (i8b i = 2; i <= 3; ++i)
    for (i8b j = 2; j <= 4; ++j) {
      std::vector<wp> c(72, 0.0);
      for (std::size_t r = 0; r < 72; ++r)
        c[r] = (a[r] == i && b[r] == j) ? 1.0 : 0.0;
      abcols.push_back(c);
    }
  mm.fixed = {abcols, indicators(b, 4, true), indicators(a, 3, true), {std::vector<wp>(72, 1.0)}};
  mm.random = {indicators(blk, 6, false), indicators(wp_, 18, false)};
  mm.gamma = {0.6, 1.4};
  mm.s2 = 0.9;
  std::mt19937 gen(5);
  std::normal_distribution<wp> nd;
  for (i8b r = 0; r < 72; ++r)
    mm.y.push_back(nd(gen));
  return mm;
}

// An unbalanced design: the block design with records removed and a covariate.
mixed_model unbalanced() {
  mixed_model mm = block_design();
  std::vector<std::size_t> keep;
  for (std::size_t r = 0; r < 24; ++r)
    if (r != 3 && r != 9 && r != 10 && r != 17)
      keep.push_back(r);
  const auto cut = [&](std::vector<wp> &c) {
    std::vector<wp> k;
    for (std::size_t r : keep)
      k.push_back(c[r]);
    c = k;
  };
  for (auto &t : mm.fixed)
    for (auto &c : t)
      cut(c);
  for (auto &t : mm.random)
    for (auto &c : t)
      cut(c);
  cut(mm.y);
  mm.nobs = static_cast<i8b>(keep.size());
  std::vector<wp> x;
  for (i8b r = 0; r < mm.nobs; ++r)
    x.push_back(std::sin(1.0 + 0.7 * static_cast<wp>(r)));
  mm.fixed.insert(mm.fixed.begin(), std::vector<std::vector<wp>>{x});
  return mm;
}

// The arguments of one call, owning their arrays.
struct kr_call {
  const mixed_model &mm;
  i8b n = 0, r = 0, nC = 0, resid = 0;
  farray1<wp> C;
  farray2<wp> deriv, waldf;
  farray1<wp> values;
  farray1<i8b> numdf, sizes, label_index, term_codes;
  farray1<std::string> labels;
  farray2<i8b> E;
  std::vector<wp> W;
  output_table_store store;
  k7vkwd_args a;

  kr_call(const mixed_model &m, i8b residual_df, i8b method = 6) : mm(m) {
    n = mm.nfixed();
    r = mm.nrandom();
    nC = mm.p() + 1;
    resid = residual_df;
    C = mm.augmented_inverse();
    const i8b nB = r + 2; // g_1..g_r, s2, reference
    deriv = farray2<wp>(1, packed_length(nC), 1, nB);
    if (method == 6) {
      for (i8b t = 1; t <= r; ++t) {
        const farray1<wp> D = mm.collected_derivative(static_cast<std::size_t>(t - 1));
        for (i8b e = 1; e <= packed_length(nC); ++e)
          deriv(e, t) = D(e);
      }
    } else {
      const auto put = [&](i8b col, const farray1<wp> &A) {
        for (i8b e = 1; e <= packed_length(nC); ++e)
          deriv(e, col) = A(e);
      };
      for (i8b t = 1; t <= r; ++t)
        put(t, mm.coefficients(mm.ratios_perturbed(static_cast<std::size_t>(t - 1), 1.0001 - 1.0)));
      put(r + 1, mm.coefficients(mm.gamma));
      put(nB, mm.coefficients(mm.gamma));
    }
    values = farray1<wp>(1, nB);
    for (i8b t = 1; t <= r; ++t)
      values(t) = mm.gamma[static_cast<std::size_t>(t - 1)];
    values(r + 1) = 1.0;
    values(nB) = 1.0;
    waldf = farray2<wp>(1, n + r + 1, 1, 4);
    for (i8b k = 1; k <= n; ++k)
      waldf(k, 2) = 1.5 + static_cast<wp>(k);
    numdf = farray1<i8b>(1, n + r);
    sizes = farray1<i8b>(1, n + r);
    label_index = farray1<i8b>(1, n + r);
    term_codes = farray1<i8b>(1, n + r);
    labels = farray1<std::string>(1, n + r);
    for (i8b k = 1; k <= n + r; ++k) {
      numdf(k) = k <= n ? static_cast<i8b>(mm.fixed[static_cast<std::size_t>(k - 1)].size()) : 0;
      sizes(k) = numdf(k);
      label_index(k) = k;
      labels(k) = (k <= n ? "fix" : "ran") + std::to_string(k) + "   ";
      if (k > n)
        term_codes(k) = 7;
    }
    E.allocate(1, n, 1, n);
    E.fill(1);
    W = mm.inverse_information();
    a = k7vkwd_args{.store = &store,
                    .derivatives = fspan2<const wp>(deriv),
                    .nA = packed_length(nC),
                    .nB = nB,
                    .values = fspan1<const wp>(values),
                    .waldf = fspan2<wp>(waldf),
                    .kind = kr_kind_incremental,
                    .C = fspan1<const wp>(C),
                    .numdf = fspan1<const i8b>(numdf),
                    .residual_df = resid,
                    .term_bound = n + r,
                    .nterms = n,
                    .term_codes = fspan1<const i8b>(term_codes),
                    .term_code = 7,
                    .label_index = fspan1<const i8b>(label_index),
                    .sizes = fspan1<const i8b>(sizes),
                    .last_equation = nC,
                    .nC = nC,
                    .W = fspan1<const wp>(W),
                    .m = r + 1,
                    .sigma2 = mm.s2,
                    .labels = fspan1<const std::string>(labels),
                    .method = method,
                    .zero_switch = 0,
                    .scale_index = r + 1,
                    .E = fspan2<const i8b>(E),
                    .step = 1.0001 - 1.0};
  }
  std::vector<i8b> incremental_terms(i8b k) const {
    std::vector<i8b> t;
    for (i8b j = k; j <= n; ++j)
      t.push_back(j);
    return t;
  }
};

const output_table *find_table(const output_table_store &s, const char *name) {
  const i8b pos = s.otst_find_table(name);
  return pos > 0 ? &s.table(pos) : nullptr;
}

// Balanced designs: the exact DenDF by both derivative forms, lambda 1.
TEST(KenwardRoger, BalancedDesignsGiveTheExactDenDF) {
  struct design {
    const char *name;
    mixed_model mm;
    i8b resid;
    std::vector<std::pair<i8b, wp>> exact; // term, DenDF
  };
  const std::vector<design> designs = {
      {"block design", block_design(), 15, {{1, 15.0}}},
      {"split plot", split_plot(), 45, {{1, 45.0}, {2, 45.0}, {3, 10.0}}},
  };
  for (const design &d : designs)
    for (i8b method : {6, 1}) {
      kr_call c(d.mm, d.resid, method);
      error_handler eh;
      farray2<wp> result;
      k7vkwd(eh, c.a, result);
      ASSERT_FALSE(eh.terminate) << d.name;
      const wp tol = method == 6 ? 1e-8 : 1e-3;
      for (const auto &[k, df] : d.exact) {
        EXPECT_NEAR(result(2, k), df, tol * df) << d.name << " method " << method << " term " << k;
        EXPECT_NEAR(result(1, k), 1.0, tol) << d.name << " method " << method << " term " << k;
        EXPECT_EQ(c.waldf(k, 4), result(2, k));
      }
    }
}

// An unbalanced design against the Kenward-Roger quantities formed from the model; the numerical
// derivatives agree to 1e-3.
TEST(KenwardRoger, UnbalancedIncrementalTestsMatchTheDenseComputation) {
  const mixed_model mm = unbalanced();
  const i8b resid = mm.nobs - mm.p();
  for (i8b method : {6, 1}) {
    kr_call c(mm, resid, method);
    error_handler eh;
    farray2<wp> result;
    k7vkwd(eh, c.a, result);
    ASSERT_FALSE(eh.terminate);
    for (i8b k = 1; k <= c.n; ++k) {
      const kr_expected x = dense_kenward_roger(mm, c.incremental_terms(k), k, c.W, resid, c.numdf(k));
      const wp tol = method == 6 ? 1e-8 : 1e-3;
      EXPECT_NEAR(result(2, k), x.dendf, tol * x.dendf) << "method " << method << " term " << k;
      EXPECT_NEAR(result(1, k), x.lambda, tol * x.lambda) << "method " << method << " term " << k;
    }
  }
}

// Conditional tests absorb the terms the pattern leaves out, restoring the model when a later test
// needs a term an earlier one dropped.
TEST(KenwardRoger, ConditionalTestsFollowTheBackgroundPattern) {
  const mixed_model mm = split_plot();
  kr_call c(mm, 45, 6);
  c.a.kind = kr_kind_conditional;
  // Column k: 0 drops term j from the test of k.
  const i8b pattern[4][4] = {{3, 0, 1, 0}, {1, 3, 0, 0}, {1, 1, 3, 0}, {1, 1, 1, 3}}; // [j][k]
  for (i8b j = 1; j <= 4; ++j)
    for (i8b k = 1; k <= 4; ++k)
      c.E(j, k) = pattern[j - 1][k - 1];
  for (i8b k = 1; k <= 4; ++k)
    c.waldf(k, 1) = 2.0 + static_cast<wp>(k);
  error_handler eh;
  farray2<wp> result;
  k7vkwd(eh, c.a, result);
  ASSERT_FALSE(eh.terminate);
  for (i8b k = 1; k <= 4; ++k) {
    std::vector<i8b> terms;
    for (i8b j = 1; j <= 4; ++j)
      if (pattern[j - 1][k - 1] != 0)
        terms.push_back(j);
    const kr_expected x = dense_kenward_roger(mm, terms, k, c.W, 45, c.numdf(k));
    EXPECT_NEAR(result(2, k), x.dendf, 1e-8 * x.dendf) << k;
    EXPECT_NEAR(result(1, k), x.lambda, 1e-8) << k;
    EXPECT_EQ(c.waldf(k, 3), result(2, k));
  }
  const output_table *t = find_table(c.store, "TABLE_CONDRWALD");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(*t->titles(1).txt,
            "Conditional Wald F statistics - calculation of Denominator degrees of freedom");
}

// A zero-valued parameter beyond the terms leaves the list under the zero switch but keeps its row in
// the inverse AI matrix: each list position reads the row of its own parameter.
TEST(KenwardRoger, ZeroSwitchPairsListPositionsWithTheirAIRows) {
  const mixed_model mm = block_design();
  kr_call ref(mm, 15, 6);
  error_handler eh_ref;
  farray2<wp> expected;
  k7vkwd(eh_ref, ref.a, expected);
  ASSERT_FALSE(eh_ref.terminate);

  // Parameters: g_block, a zero-valued one beyond the terms, s2; AI rows 1, 2, 3.
  kr_call c(mm, 15, 6);
  c.values = farray1<wp>(1, 4);
  c.values(1) = mm.gamma[0];
  c.values(2) = 0.0;
  c.values(3) = 1.0;
  c.values(4) = 1.0;
  c.deriv = farray2<wp>(1, packed_length(c.nC), 1, 4);
  for (i8b e = 1; e <= packed_length(c.nC); ++e)
    c.deriv(e, 1) = ref.deriv(e, 1);
  const std::vector<wp> &w = ref.W; // over (g, s2)
  c.W = {w[0], 0.3, 5.0, w[1], -0.7, w[2]};
  c.a.derivatives = fspan2<const wp>(c.deriv);
  c.a.values = fspan1<const wp>(c.values);
  c.a.W = fspan1<const wp>(c.W);
  c.a.nB = 4;
  c.a.m = 3;
  c.a.scale_index = 3;
  c.a.term_bound = c.n + 1; // the zero-valued parameter lies beyond the terms
  c.a.zero_switch = 2;
  error_handler eh;
  farray2<wp> result;
  k7vkwd(eh, c.a, result);
  ASSERT_FALSE(eh.terminate);
  for (i8b k = 1; k <= c.n; ++k) {
    EXPECT_NEAR(result(2, k), expected(2, k), 1e-10 * expected(2, k)) << k;
    EXPECT_NEAR(result(1, k), expected(1, k), 1e-10) << k;
  }
}

// m <= 1: lambda 1 and the residual DF for every tested term, nothing else written.
TEST(KenwardRoger, NoAdjustmentWithOneParameter) {
  const mixed_model mm = block_design();
  kr_call c(mm, 15, 6);
  c.a.m = 1;
  error_handler eh;
  farray2<wp> result;
  k7vkwd(eh, c.a, result);
  ASSERT_FALSE(eh.terminate);
  for (i8b k = 1; k <= 2; ++k) {
    EXPECT_EQ(result(1, k), 1.0);
    EXPECT_EQ(result(2, k), 15.0);
    EXPECT_EQ(c.waldf(k, 4), 0.0);
  }
  EXPECT_EQ(c.store.otst_find_table("TABLE_INCRWALD"), 0);
}

// The joint test of terms 1..n-1 gives the coefficient-of-determination footnote when the last tested
// term is a one-equation, one-DF term and at least three terms are tested.
TEST(KenwardRoger, JointTestFootnote) {
  const mixed_model mm = split_plot();
  kr_call c(mm, 45, 6);
  error_handler eh;
  farray2<wp> result;
  k7vkwd(eh, c.a, result);
  ASSERT_FALSE(eh.terminate);
  const output_table *t = find_table(c.store, "TABLE_INCRWALD");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->nfootnotes, 1);
  // NDF 6 + 3 + 2, Fall the NumDF-weighted mean of F-inc over terms 1..3.
  const wp fall = (6.0 * 2.5 + 3.0 * 3.5 + 2.0 * 4.5) / 11.0;
  const kr_expected joint = [&] {
    // The joint block of terms 1..3 as one term of the full model.
    mixed_model merged = mm;
    merged.fixed = {{}, mm.fixed[3]};
    for (i8b k = 0; k < 3; ++k)
      for (const auto &col : mm.fixed[static_cast<std::size_t>(k)])
        merged.fixed[0].push_back(col);
    return dense_kenward_roger(merged, {1, 2}, 1, c.W, 45, 11);
  }();
  const wp cd = 100.0 * 11.0 * fall / (11.0 * fall + joint.dendf);
  const auto f2 = [](wp x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", x);
    return std::string(buf);
  };
  EXPECT_EQ(*t->footnotes(1).txt, "Coefficient of Determination: NDF 11.00 DenDF " + f2(joint.dendf) +
                                      " Fall " + f2(fall) + " CD " + f2(cd));
  EXPECT_EQ(t->footnotes(1).sa_location, 7);
  // The per-term pass overwrote the joint values of the tested terms.
  EXPECT_NEAR(result(2, 3), 10.0, 1e-7);
}

// The table: rows from the last tested term, no row for NumDF 0, the cap warning only above
// residual DF + 1.
TEST(KenwardRoger, IncrementalTableLayoutAndCapWarning) {
  const std::vector<std::string> labels = {"A:B   ", "B", "A", "mu"};
  const farray1<i8b> numdf = vec({6, 0, 2, 1}), sizes = vec({6, 3, 2, 1}), index = vec({1, 2, 3, 4});
  farray2<wp> waldf(1, 4, 1, 4), result(1, 2, 1, 4);
  for (i8b k = 1; k <= 4; ++k) {
    waldf(k, 2) = static_cast<wp>(k);
    result(1, k) = 1.0 + 0.1 * static_cast<wp>(k);
    result(2, k) = 10.0 * static_cast<wp>(k);
  }
  for (const wp largest : {46.0, 46.0001}) {
    output_table table;
    error_handler eh;
    l_save_incrwald_table(eh, table, 2, 6, largest, 45, 4, numdf, waldf, fspan1<const std::string>(labels),
                          index, sizes, result);
    ASSERT_FALSE(eh.terminate);
    EXPECT_EQ(*table.name, "TABLE_INCRWALD");
    ASSERT_EQ(table.nrows, 3);
    EXPECT_EQ(*table.string_col(1).elements(1).text, "mu");
    EXPECT_EQ(*table.string_col(1).elements(3).text, "A:B");
    EXPECT_EQ(table.integer_col(1, 1), 1);             // SIZE of mu
    EXPECT_DOUBLE_EQ(table.real_col(2, 1), 4.0 * 1.4); // Lambda*F of mu
    EXPECT_EQ(table.real_col(4, 2), 30.0);             // DenDF of A
    if (largest == 46.0) {
      EXPECT_EQ(table.nfootnotes, 0);
      EXPECT_EQ(eh.message_count, 0);
    } else {
      ASSERT_EQ(table.nfootnotes, 2);
      EXPECT_EQ(*table.footnotes(2).txt, "extreme values were reduced to 45, check the convergence");
      EXPECT_EQ(eh.msg(1).etype, ehs_warning);
      EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
    }
  }
  // Conditional tests by numerical derivatives carry the five MCIM footnotes.
  output_table table;
  error_handler eh;
  l_save_incrwald_table(eh, table, 1, 1, 0.0, 45, 4, numdf, waldf, fspan1<const std::string>(labels), index,
                        sizes, result);
  EXPECT_EQ(*table.name, "TABLE_CONDRWALD");
  EXPECT_EQ(table.nfootnotes, 5);
}

// The block design's strata: blocks (s2 + 4 s2_b, DF 5) and residual (s2, DF 15).
TEST(KenwardRoger, StratumDecompositionOfTheBlockDesign) {
  const mixed_model mm = block_design();
  kr_call c(mm, 15, 6);
  error_handler eh;
  farray2<wp> result;
  k7vkwd(eh, c.a, result);
  ASSERT_FALSE(eh.terminate);
  const output_table *t = find_table(c.store, "TABLE_STRATVAR");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->nrows, 2);
  const wp sb = mm.gamma[0] * mm.s2, se = mm.s2;
  bool saw_block = false, saw_residual = false;
  for (i8b r = 1; r <= 2; ++r) {
    const std::string label = *t->string_col(1).elements(r).text;
    const wp df = t->real_col(1, r), var = t->real_col(2, r);
    if (label == "ran3") {
      saw_block = true;
      EXPECT_NEAR(df, 5.0, 1e-8);
      EXPECT_NEAR(var, se + 4.0 * sb, 1e-10);
      EXPECT_NEAR(c.waldf(3, 1), 5.0, 1e-8);
      EXPECT_NEAR(c.waldf(3, 2), se + 4.0 * sb, 1e-10);
    } else {
      EXPECT_EQ(label, "Residual Variance");
      saw_residual = true;
      EXPECT_NEAR(df, 15.0, 1e-8);
      EXPECT_NEAR(var, se, 1e-10);
      EXPECT_NEAR(c.waldf(3, 3), 15.0, 1e-8);
      EXPECT_NEAR(c.waldf(3, 4), se, 1e-10);
    }
  }
  EXPECT_TRUE(saw_block && saw_residual);
  EXPECT_EQ(*t->titles(1).txt, "Approximate stratum variance decomposition");
}

// Through the Wald test driver: the adapter maps the driver's arrays onto the arguments.
TEST(KenwardRoger, PlugsIntoTheWaldDriver) {
  const mixed_model mm = block_design();
  kr_call c(mm, 15, 6);
  wald_context ctx;
  wald_test_arrays &w = ctx.arrays;
  const i8b nfix = 2, r = 1;
  w.CAUG = c.C;
  w.NEQD = c.nC;
  w.NFIX = nfix;
  w.NFACT = nfix + r;
  w.NGAMMA = nfix + r + 1;
  w.NSECT = 1;
  w.NTRT = 1;
  w.NUMDF = c.numdf;
  w.TERMNEQ = c.sizes;
  w.INCSS.allocate(1, nfix + r, 1.0);
  w.TLABIX = c.label_index;
  w.TLABEL = c.labels;
  w.GAMMA.allocate(1, w.NGAMMA, missing_value);
  w.GAMMA(3) = mm.gamma[0];
  w.GAMMA(4) = 1.0;
  w.GCON = farray1<i8b>(1, w.NGAMMA);
  w.WALDF = farray2<wp>(1, nfix + r + 1, 1, 4);
  w.DFRED.allocate(1, nfix + r, 1, nfix + r);
  w.DFRED.fill(1);
  w.KENWRD = kenwrd_algebraic;
  ctx.scale_index = 4;
  ctx.residual_scale = mm.s2;
  ctx.rhs = farray2<wp>(1, w.NEQD, 1, 1);
  ctx.alias.allocate(1, w.NEQD, 1.0);
  ctx.ncomponents = 2;
  ctx.aiinv = vec(c.W);
  ctx.AIOPT = farray1<i8b>(1, 80);
  ctx.DOTD = farray2<wp>(1, packed_length(c.nC), 0, 2);
  for (i8b e = 1; e <= packed_length(c.nC); ++e)
    ctx.DOTD(e, 1) = c.deriv(e, 1);
  ctx.store = &c.store;
  ctx.residual_df = 15;
  ctx.term_bound = nfix + r;
  ctx.term_codes = c.term_codes;
  ctx.term_code = 7;
  ctx.fixed_equations = c.nC - 1;
  ctx.callees.k7vkwd = k7vkwd_for_wald;
  error_handler eh;
  k7vaovcalc(eh, ctx);
  ASSERT_FALSE(eh.terminate);
  EXPECT_NEAR(w.WALDF(1, 4), 15.0, 1e-7);
  ASSERT_TRUE(ctx.dendf.allocated());
  EXPECT_NEAR(ctx.dendf(1, 1), 1.0, 1e-8);
  EXPECT_NE(c.store.otst_find_table("TABLE_INCRWALD"), 0);
}

} // namespace
} // namespace kenward_roger_test
} // namespace ondrel
