// Working variables of direct-product structures (k7vwvr, k7vwvu, k7vwvp and the small array routines)
// checked against (I ⊗ ∂Vj/∂θ Vj⁻¹ ⊗ I) x formed densely in the test.
#include "engine/iteration/k7vwvg.hpp"
#include "engine/iteration/k7vwvp.hpp"
#include "engine/iteration/k7vwvr.hpp"
#include "engine/iteration/k7vwvu.hpp"

#include "../equations/mme_fixture.hpp"
#include "store_contents.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace ondrel {
namespace structure_working_variables_test {
namespace {

using test::at;
using test::dense;

using test::cellmap;
using test::contents;
using test::identity;
using test::kron;

std::vector<double> times(const dense &a, i8b n, const std::vector<double> &x) {
  std::vector<double> y(static_cast<std::size_t>(n), 0.0);
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j)
      y[static_cast<std::size_t>(i - 1)] += at(a, n, i, j) * x[static_cast<std::size_t>(j - 1)];
  return y;
}

dense spd(std::mt19937 &rng, i8b n) {
  dense a = test::random_matrix(rng, n, true);
  for (i8b i = 1; i <= n; ++i)
    at(a, n, i, i) += static_cast<double>(n) + 1.0;
  return a;
}

// E(i,j) + E(j,i), or E(i,i).
dense unit_pair(i8b n, i8b i, i8b j) {
  dense e(static_cast<std::size_t>(n * n), 0.0);
  at(e, n, i, j) = 1.0;
  at(e, n, j, i) = 1.0;
  return e;
}

// A structure of terms, each with its matrix V and the derivatives of its parameters, the tables k7vwvr
// reads and the oracle of every parameter's working variable.
// The equations of the kernels' view: N of them, in terms of `sizes`, all active.
equations_view active_equations(i8b N, const std::vector<i8b> &sizes, const std::vector<i8b> &codes,
                                const std::vector<i8b> &sections) {
  return {.NEQ = N,
          .NT = static_cast<i8b>(sizes.size()),
          .term_sizes = fspan1<const i8b>(sizes),
          .term_links = fspan1<const i8b>(codes),
          .term_status = fspan1<const i8b>(sections),
          .active_status = 1};
}

struct structure {
  struct term {
    i8b cls, order;
    dense V;               // the term's matrix (for the oracle)
    std::vector<dense> dV; // one per parameter
    bool form2 = false;
  };
  error_handler eh;
  ainv_mtxs work, known;
  std::vector<term> terms;
  farray2<i8b> STRUC, refs, prefs, keys;
  std::vector<double> gammas;
  farray1<linklist> cells;
  i8b used = 0, capacity = 0, offset = 3;

  i8b add_work(const std::vector<double> &values) { return test::add_values(eh, work, values); }

  // The structures as the kernels read them, with the terms' log-determinants when a test gives them.
  structures_view view(fspan1<const wp> log_dets = {}) {
    return {.STRUC = STRUC,
            .GAMREF = prefs,
            .STRREF = refs,
            .GAMMAS = fspan1<const wp>(gammas),
            .STRLDET = log_dets,
            .known = known,
            .work = work};
  }
  static std::vector<double> diagonal(const dense &a, i8b n) {
    std::vector<double> d;
    for (i8b i = 1; i <= n; ++i)
      d.push_back(at(a, n, i, i));
    return d;
  }
  // A reference triple to a as a packed triangle (kind 9), a diagonal (kind 8) or a scalar (kind 0).
  void set_ref(farray2<i8b> &r, i8b row, i8b col, const dense &a, i8b n, i8b kind) {
    std::vector<double> v = kind == 9   ? test::pack_lower(a, n)
                            : kind == 8 ? diagonal(a, n)
                                        : std::vector<double>{at(a, n, 1, 1)};
    r(row, col) = kind;
    r(row + 1, col) = 0;
    r(row + 2, col) = add_work(v) + ainv_id_flag;
  }

  i8b size() const {
    i8b n = 1;
    for (const term &t : terms)
      n *= t.order;
    return n;
  }
  i8b nparams() const {
    i8b p = 0;
    for (const term &t : terms)
      p += static_cast<i8b>(t.dV.size());
    return p;
  }

  // Tables from the terms; `kind` says how matrices are held: kind 0 for scaled identities, else 9 or 8.
  void tables(const std::vector<i8b> &kinds) {
    const i8b K = static_cast<i8b>(terms.size()), P = nparams();
    STRUC.allocate(1, 15, 1, K);
    STRUC.fill(0);
    refs.allocate(7, 12, 1, K);
    refs.fill(0);
    prefs.allocate(1, 6, 1, std::max<i8b>(P, 1));
    prefs.fill(0);
    keys.allocate(1, 2, 1, std::max<i8b>(P, 1));
    keys.fill(0);
    gammas.assign(static_cast<std::size_t>(std::max<i8b>(P, 1)), 1.0);
    i8b g = 1;
    for (i8b c = 1; c <= K; ++c) {
      const term &t = terms[static_cast<std::size_t>(c - 1)];
      const i8b kind = kinds[static_cast<std::size_t>(c - 1)];
      const i8b n = t.form2 ? t.order / 2 : t.order;
      STRUC(1, c) = t.order;
      STRUC(2, c) = static_cast<i8b>(t.dV.size());
      STRUC(3, c) = t.cls;
      STRUC(4, c) = t.dV.empty() ? 0 : g;
      STRUC(15, c) = t.form2 ? 2 : 1;
      if (!t.V.empty()) {
        set_ref(refs, 7, c, t.V, n, kind);
        set_ref(refs, 10, c, test::inverse(t.V, n), n, kind);
      }
      for (const dense &d : t.dV) {
        set_ref(prefs, 1, g, d, n, kind);
        keys(1, g) = g + 1; // keys from 2: key 1 is taken by something else
        ++g;
      }
    }
  }

  // The oracle: for each parameter, (I ⊗ dV V⁻¹ ⊗ I) x.
  std::vector<std::vector<double>> oracle(const std::vector<double> &x) const {
    std::vector<std::vector<double>> out;
    const i8b K = static_cast<i8b>(terms.size());
    for (i8b j = 0; j < K; ++j) {
      const term &t = terms[static_cast<std::size_t>(j)];
      for (const dense &d : t.dV) {
        dense m = identity(1);
        i8b nm = 1;
        for (i8b c = 0; c < K; ++c) {
          const term &o = terms[static_cast<std::size_t>(c)];
          const dense f =
              c == j ? test::multiply(d, test::inverse(t.V, t.order), t.order) : identity(o.order);
          m = kron(m, nm, f, o.order);
          nm *= o.order;
        }
        out.push_back(times(m, nm, x));
      }
    }
    return out;
  }

  void run(const std::vector<double> &x, bool xfa = false, i8b mode = -1, fspan1<const wp> scale = {}) {
    cells.allocate(1, offset + size() + 4);
    used = offset + size();
    capacity = used + 4; // short: the store has to grow
    k7vwvr(eh, {cells, offset, used, capacity}, size(), 1, fspan1<const wp>(x), xfa, view(), keys,
           static_cast<i8b>(terms.size()), {}, mode, scale);
  }

  // Every parameter's column of the store equals the oracle.
  void expect_oracle(const std::vector<std::vector<double>> &want, double tol = 1e-12) {
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    const cellmap got = contents(cells, offset + size());
    for (const auto &[rk, v] : got) {
      EXPECT_GT(rk.first, offset);
      EXPECT_LE(rk.first, offset + size());
      EXPECT_GE(rk.second, 2);
      EXPECT_LE(rk.second, static_cast<i8b>(want.size()) + 1);
    }
    for (std::size_t p = 0; p < want.size(); ++p)
      for (i8b i = 1; i <= size(); ++i) {
        const auto it = got.find({offset + i, static_cast<i8b>(p) + 2});
        EXPECT_NEAR(it == got.end() ? 0.0 : it->second, want[p][static_cast<std::size_t>(i - 1)], tol)
            << "parameter " << p + 1 << " element " << i;
      }
    EXPECT_LE(used, capacity);
  }
};

std::vector<double> random_vector(std::mt19937 &rng, i8b n) {
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<double> x(static_cast<std::size_t>(n));
  for (double &e : x)
    e = u(rng);
  return x;
}

structure::term us_term(std::mt19937 &rng, i8b n, i8b cls = 9) {
  structure::term t{cls, n, spd(rng, n), {}};
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j)
      t.dV.push_back(unit_pair(n, i, j));
  return t;
}

structure::term identity_term(i8b n) {
  return {0, n, {}, {}};
}

TEST(StructureWorkingVariables, UnstructuredAndDiagonalTermsAgainstKroneckerProducts) {
  std::mt19937 rng(11);
  struct shape {
    const char *what;
    bool us_first;
    i8b us_order, other_order, cls;
  };
  for (const shape &c : {shape{"US(2) x I3", true, 2, 3, 9}, shape{"I4 x US(3)", false, 3, 4, 9},
                         shape{"US(3) x I6", true, 3, 6, 9}, shape{"DIAG(3) x I5", true, 3, 5, 8}}) {
    structure s;
    structure::term us = us_term(rng, c.us_order, c.cls);
    if (c.cls == 8) {
      us.V = identity(c.us_order);
      for (i8b i = 1; i <= c.us_order; ++i)
        at(us.V, c.us_order, i, i) = 0.5 + static_cast<double>(i);
      us.dV.clear();
      for (i8b i = 1; i <= c.us_order; ++i) {
        dense e(static_cast<std::size_t>(c.us_order * c.us_order), 0.0);
        at(e, c.us_order, i, i) = 1.0;
        us.dV.push_back(e);
      }
    }
    s.terms = c.us_first ? std::vector<structure::term>{us, identity_term(c.other_order)}
                         : std::vector<structure::term>{identity_term(c.other_order), us};
    s.tables(c.us_first ? std::vector<i8b>{c.cls, 0} : std::vector<i8b>{0, c.cls});
    std::vector<double> x = random_vector(rng, s.size());
    x[1] = 0.0; // a zero element still gives covariance cells
    s.run(x);
    SCOPED_TRACE(c.what);
    s.expect_oracle(s.oracle(x));
  }
}

// Weights per value make the residual R = S⁻¹ V S⁻¹ (S the diagonal of their square roots): its working
// variables (∂R/∂θ) R⁻¹ x = S⁻¹ (∂V/∂θ) V⁻¹ S x, none where a weight is 0. The scaled identity's order
// commutes with S; the unstructured term's parameters do not.
TEST(StructureWorkingVariables, WeightsPerValueScaleTheResidual) {
  std::mt19937 rng(17);
  structure s;
  s.terms = {identity_term(3), us_term(rng, 2)};
  s.tables({0, 9});
  const std::vector<double> x = random_vector(rng, 6), root{1.3, 0.7, 2.0, 0.0, 0.5, 1.1};
  std::vector<double> sx(6);
  for (std::size_t i = 0; i < 6; ++i)
    sx[i] = root[i] * x[i];
  std::vector<std::vector<double>> want = s.oracle(sx);
  for (std::vector<double> &w : want)
    for (std::size_t i = 0; i < 6; ++i)
      w[i] = root[i] > 0.0 ? w[i] / root[i] : 0.0;
  s.run(x, false, -1, fspan1<const wp>(root.data(), 1, 6));
  s.expect_oracle(want);
  // Unit weights leave the working variables unscaled.
  structure u;
  u.terms = s.terms;
  u.tables({0, 9});
  const std::vector<double> ones(6, 1.0);
  u.run(x, false, -1, fspan1<const wp>(ones.data(), 1, 6));
  u.expect_oracle(u.oracle(x));
}

TEST(StructureWorkingVariables, GenericRouteAgreesWithClosedForms) {
  // The same US(3) x I2 through the derivative products of the row server (class 5 reads its derivative
  // matrices from the working store) and through the closed form of class 9.
  std::mt19937 rng(5);
  const structure::term us = us_term(rng, 3);
  structure::term generic = us;
  generic.cls = 5;
  const std::vector<double> x = random_vector(rng, 6);
  cellmap a, b;
  for (int route = 0; route < 2; ++route) {
    structure s;
    s.terms = {route == 0 ? us : generic, identity_term(2)};
    s.tables({9, 0});
    s.run(x);
    ASSERT_FALSE(s.eh.terminate) << s.eh.eht_last_message();
    cellmap m;
    for (const auto &[k, v] : contents(s.cells, s.offset + s.size()))
      if (std::abs(v) > 1e-14)
        m[k] = v;
    (route == 0 ? a : b) = m;
  }
  ASSERT_EQ(a.size(), b.size());
  for (const auto &[k, v] : a)
    EXPECT_NEAR(b[k], v, 1e-12) << k.first << "," << k.second;
}

TEST(StructureWorkingVariables, ThreeTermProductWithScaledIdentityGenericAndUnstructuredTerms) {
  std::mt19937 rng(17);
  structure s;
  // θ I2 (scalar references) x C(3) with two parameters (packed derivatives) x US(2).
  structure::term scaled{0, 2, identity(2), {identity(2)}};
  const double theta = 1.7;
  for (i8b i = 1; i <= 2; ++i)
    at(scaled.V, 2, i, i) = theta;
  structure::term corr{
      5, 3, spd(rng, 3), {test::random_matrix(rng, 3, true), test::random_matrix(rng, 3, true)}};
  s.terms = {scaled, corr, us_term(rng, 2)};
  s.tables({0, 9, 9});
  const std::vector<double> x = random_vector(rng, s.size());
  s.run(x);
  s.expect_oracle(s.oracle(x));
}

TEST(StructureWorkingVariables, KnownMatrixTermsThroughTheRandomTermRoutine) {
  // A pedigree of 8 animals (A-inverse stored sparse) under θ A, and US(2) x A; the working variables of
  // a random term are (∂G/∂θ) G⁻¹ û.
  std::mt19937 rng(3);
  struct pedigree_case {
    const char *what;
    bool with_us;
  };
  for (const pedigree_case c : {pedigree_case{"theta A", false}, pedigree_case{"US(2) x A", true}}) {
    SCOPED_TRACE(c.what);
    structure s;
    // The known matrix (an A-inverse) is not read: G⁻¹ has already entered through the solutions.
    const i8b kp = s.known.amtxs_get_free_pos(s.eh);
    s.known.m(kp).storage_type = storage_diagonal;
    s.known.m(kp).nrow = 8;
    s.known.m(kp).AINV.allocate(1, 8);
    s.known.m(kp).AINV.fill(1.5);
    const double theta = 2.5;
    structure::term a{-kp, 8, identity(8), {}};
    if (c.with_us) {
      s.terms = {us_term(rng, 2), a};
      s.tables({9, 0});
    } else {
      a.dV = {identity(8)};
      for (i8b i = 1; i <= 8; ++i)
        at(a.V, 8, i, i) = theta;
      s.terms = {a};
      s.tables({0});
    }
    // The random term: the response, a fixed mean, then the term's equations.
    const i8b P = s.size(), N = 2 + P;
    std::vector<double> u = random_vector(rng, N);
    std::vector<i8b> sizes{1, P}, sections{0, 0}, codes{0, static_cast<i8b>(s.terms.size()) * 10000 + 1},
        counts{1, P};
    std::vector<double> ldets(s.terms.size(), 0.0);
    farray1<linklist> cells;
    cells.allocate(1, N);
    i8b used = 0, capacity = N;
    double log_det = 0.0;
    k7vwvg(s.eh, cells, used, capacity, s.keys, active_equations(N, sizes, codes, sections),
           s.view(fspan1<const wp>(ldets)), fspan1<wp>(u), log_det, fspan1<const i8b>(counts), false);
    ASSERT_FALSE(s.eh.terminate) << s.eh.eht_last_message();
    const std::vector<double> x(u.begin() + 2, u.end());
    const auto want = s.oracle(x);
    const cellmap got = contents(cells, N);
    for (std::size_t p = 0; p < want.size(); ++p)
      for (i8b i = 1; i <= P; ++i) {
        const auto it = got.find({2 + i, static_cast<i8b>(p) + 2});
        EXPECT_NEAR(it == got.end() ? 0.0 : it->second, want[p][static_cast<std::size_t>(i - 1)], 1e-12);
      }
    if (!c.with_us) {
      EXPECT_NEAR(got.at({3, 2}), x[0] / theta, 1e-14); // û/θ
    }
  }
}

TEST(StructureWorkingVariables, ExtendedFactorAnalyticTermInTheMiddleIsRefused) {
  // With substituted extended factor-analytic levels, the factor-analytic term must sit at an end.
  structure s;
  for (i8b t = 1; t <= 3; ++t)
    s.terms.push_back(identity_term(2));
  s.tables({0, 0, 0});
  s.STRUC(3, 2) = 15;
  s.STRUC(7, 2) = 1;
  const i8b P = s.size(), N = 1 + P;
  std::vector<double> u(static_cast<std::size_t>(N), 1.0), ldets(3, 0.0);
  std::vector<i8b> sizes{P}, sections{0}, codes{30001}, counts{P};
  farray1<linklist> cells;
  cells.allocate(1, N);
  i8b used = 0, capacity = N;
  double log_det = 0.0;
  k7vwvg(s.eh, cells, used, capacity, s.keys, active_equations(N, sizes, codes, sections),
         s.view(fspan1<const wp>(ldets)), fspan1<wp>(u), log_det, fspan1<const i8b>(counts), true);
  ASSERT_TRUE(s.eh.terminate);
  EXPECT_EQ(s.eh.eht_last_message(), "XFA component MUST be first or last in a 3 way structure");
}

TEST(StructureWorkingVariables, ExtendedFactorAnalyticLevelsFoldedFromTheFactors) {
  // An extended factor-analytic term of 3 levels and 1 factor (ψ₂ = 0; its own working variables are not
  // asked here) first with US(2), last after I(2), and alone. The level with ψ = 0 gets λ₂ f̂ in every slot
  // (the substitution u₂ = λ₂ f), the log-determinant loses the partner's share of that level, and the
  // partner's working variables are formed from the folded solutions.
  std::mt19937 rng(23);
  const std::vector<double> psi{0.5, 0.0, 0.7}, lam{1.1, 0.8, -0.6};
  struct fold_case {
    const char *what;
    i8b q;
    bool xfa_first;
  };
  for (const fold_case &c : {fold_case{"XFA x US(2)", 2, true}, fold_case{"I(2) x XFA", 2, false},
                             fold_case{"XFA alone", 1, true}}) {
    SCOPED_TRACE(c.what);
    structure s;
    structure::term xfa = identity_term(4);
    xfa.cls = 15;
    if (c.q == 1)
      s.terms = {xfa};
    else if (c.xfa_first)
      s.terms = {xfa, us_term(rng, 2)};
    else
      s.terms = {identity_term(2), xfa};
    s.tables(c.q == 1 ? std::vector<i8b>{0}
                      : (c.xfa_first ? std::vector<i8b>{0, 9} : std::vector<i8b>{0, 0}));
    const i8b x = c.xfa_first ? 1 : c.q, other = c.q == 1 ? 0 : (c.xfa_first ? 2 : 1);
    s.STRUC(6, x) = 1;
    s.STRUC(7, x) = 1;
    s.STRUC(4, x) = static_cast<i8b>(s.gammas.size()) + 1; // ψ then λ after the other parameters
    s.gammas.insert(s.gammas.end(), psi.begin(), psi.end());
    s.gammas.insert(s.gammas.end(), lam.begin(), lam.end());
    const i8b P = s.size(), N = 1 + P, slots = P / 4;
    std::vector<double> u = random_vector(rng, N);
    const std::vector<double> before = u;
    std::vector<double> ldets(static_cast<std::size_t>(c.q), 0.0);
    for (std::size_t k = 0; k < ldets.size(); ++k)
      ldets[k] = 0.3 + 0.25 * static_cast<double>(k);
    std::vector<i8b> sizes{P}, sections{0}, codes{c.q * 10000 + 1}, counts{P};
    farray1<linklist> cells;
    cells.allocate(1, N);
    i8b used = 0, capacity = N;
    double log_det = 0.0;
    k7vwvg(s.eh, cells, used, capacity, s.keys, active_equations(N, sizes, codes, sections),
           s.view(fspan1<const wp>(ldets)), fspan1<wp>(u), log_det, fspan1<const i8b>(counts), true);
    ASSERT_FALSE(s.eh.terminate) << s.eh.eht_last_message();
    // Level a (1..4, the factor 4) in slot j.
    auto eq = [&](i8b a, i8b j) { return 1 + (c.xfa_first ? (a - 1) * slots + j : (j - 1) * 4 + a); };
    for (i8b a = 1; a <= 4; ++a)
      for (i8b j = 1; j <= slots; ++j) {
        const auto e = static_cast<std::size_t>(eq(a, j) - 1);
        const double want = a == 2 ? lam[1] * before[static_cast<std::size_t>(eq(4, j) - 1)] : before[e];
        EXPECT_NEAR(u[e], want, 1e-14) << "level " << a << " slot " << j;
      }
    // Σ_c (P / n_c) ld(c), less the partner's log-determinant for the substituted level.
    double want_ld = 0.0;
    for (i8b k = 1; k <= c.q; ++k)
      want_ld += static_cast<double>(P / s.STRUC(1, k)) * ldets[static_cast<std::size_t>(k - 1)];
    if (other != 0)
      want_ld -= ldets[static_cast<std::size_t>(other - 1)];
    EXPECT_NEAR(log_det, want_ld, 1e-14);
    if (c.q == 2 && c.xfa_first) {
      // The US(2) working variables (I ⊗ dV V⁻¹) û of the folded solutions, under keys 2..4; the factor's
      // equations have no data and get none.
      s.terms[0].V = identity(4);
      std::vector<double> folded(u.begin() + 1, u.end());
      for (i8b j = 1; j <= slots; ++j)
        folded[static_cast<std::size_t>(eq(4, j) - 2)] = 0.0;
      const auto want = s.oracle(folded);
      const cellmap got = contents(cells, N);
      ASSERT_EQ(want.size(), 3U);
      for (std::size_t p = 0; p < want.size(); ++p)
        for (i8b i = 1; i <= P; ++i) {
          const auto it = got.find({1 + i, static_cast<i8b>(p) + 2});
          EXPECT_NEAR(it == got.end() ? 0.0 : it->second, want[p][static_cast<std::size_t>(i - 1)], 1e-12);
        }
    }
  }
}

TEST(StructureWorkingVariables, CholeskyTermInTheSecondHalfForm) {
  // CHOL(3) held at order 6 in the second-half form, next to an identity: w = -x, levels 4..6 carry
  // L D L' with parameters D(1), L(2,1), D(2), L(3,1), L(3,2), D(3) in packed order.
  const std::vector<double> p{1.3, 0.4, 0.8, -0.6, 0.25, 2.0}; // packed: D1; L21 D2; L31 L32 D3
  const i8b n = 3, m = 6, A = 2;
  auto V_of = [&](const std::vector<double> &q) {
    dense L = identity(n), D(static_cast<std::size_t>(n * n), 0.0);
    at(D, n, 1, 1) = q[0];
    at(L, n, 2, 1) = q[1];
    at(D, n, 2, 2) = q[2];
    at(L, n, 3, 1) = q[3];
    at(L, n, 3, 2) = q[4];
    at(D, n, 3, 3) = q[5];
    dense Lt(static_cast<std::size_t>(n * n));
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= n; ++j)
        at(Lt, n, i, j) = at(L, n, j, i);
    return test::multiply(test::multiply(L, D, n), Lt, n);
  };
  structure s;
  s.terms = {structure::term{11, m, {}, {}, true}, identity_term(A)};
  s.tables({9, 0});
  // Six parameters, keys 2..7; the oracle below is formed directly.
  s.STRUC(2, 1) = 6;
  s.STRUC(4, 1) = 1;
  s.keys.allocate(1, 2, 1, 6);
  s.prefs.allocate(1, 6, 1, 6);
  s.prefs.fill(0);
  for (i8b g = 1; g <= 6; ++g)
    s.keys(1, g) = g + 1;
  s.refs(7, 1) = 9;
  s.refs(9, 1) = s.add_work(p) + ainv_id_flag;
  std::mt19937 rng(23);
  const std::vector<double> x = random_vector(rng, m * A);
  s.run(x);
  // Oracle: the derivative of L D L' by central differences with step 0.5 (exact: L D L' is at most
  // quadratic in each parameter), placed at levels 4..6, applied to -x.
  std::vector<std::vector<double>> want;
  for (int k = 0; k < 6; ++k) {
    std::vector<double> hi = p, lo = p;
    hi[static_cast<std::size_t>(k)] += 0.5;
    lo[static_cast<std::size_t>(k)] -= 0.5;
    const dense Vh = V_of(hi), Vl = V_of(lo);
    dense full(static_cast<std::size_t>(m * m), 0.0);
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= n; ++j)
        at(full, m, 3 + i, 3 + j) = at(Vh, n, i, j) - at(Vl, n, i, j);
    std::vector<double> mx(x);
    for (double &e : mx)
      e = -e;
    want.push_back(times(kron(full, m, identity(A), A), m * A, mx));
  }
  s.expect_oracle(want);
}

TEST(StructureWorkingVariables, TermsWithoutParametersModesAndLinkage) {
  std::mt19937 rng(29);
  const std::vector<double> x = random_vector(rng, 6);
  {
    // No parameters anywhere: nothing added, no error.
    structure s;
    s.terms = {identity_term(2), identity_term(3)};
    s.tables({0, 0});
    s.run(x);
    ASSERT_FALSE(s.eh.terminate);
    EXPECT_TRUE(contents(s.cells, s.offset + 6).empty());
  }
  {
    // XFA x G mode processes only marked extended factor-analytic terms: a US term adds nothing.
    structure s;
    s.terms = {us_term(rng, 2), identity_term(3)};
    s.tables({9, 0});
    s.run(x, false, 0);
    ASSERT_FALSE(s.eh.terminate);
    EXPECT_TRUE(contents(s.cells, s.offset + 6).empty());
  }
  {
    // The linkage asks for an extended factor-analytic term at the other end.
    structure s;
    structure::term corr{5, 2, spd(rng, 2), {identity(2)}};
    s.terms = {corr, identity_term(3)};
    s.tables({9, 0});
    s.run(x, true, -1);
    ASSERT_TRUE(s.eh.terminate);
    EXPECT_EQ(s.eh.eht_last_message(), " XFA x G WV error in WVR");
    EXPECT_EQ(s.eh.msg(s.eh.message_count).iv, 2015);
  }
  {
    // Several traits: units x US traits, three records of two traits, the second record with trait 2
    // only: w = blockdiag(record's pattern inverse) x, then (I ⊗ dΣ) w for each Σ parameter.
    structure s;
    s.terms = {identity_term(3), us_term(rng, 2)};
    s.tables({0, 9});
    const dense &S = s.terms[1].V, Si = test::inverse(S, 2);
    const dense second{0.0, 0.0, 0.0, 1.0 / at(S, 2, 2, 2)};
    std::vector<i8b> table{3, 0, 9, 0, s.add_work(test::pack_lower(Si, 2)) + ainv_id_flag,
                           1, 0, 9, 0, s.add_work(test::pack_lower(second, 2)) + ainv_id_flag};
    const std::vector<i8b> patterns{1, 2, 1};
    s.cells.allocate(1, 8);
    s.used = 6;
    s.capacity = 8; // short: the store has to grow
    s.offset = 0;
    k7vwvr(s.eh, {s.cells, 0, s.used, s.capacity}, 6, 1, fspan1<const wp>(x), false, s.view(), s.keys, 2,
           {.ntrait = 2,
            .npattern = 2,
            .pattern_numbers = fspan1<const i8b>(patterns),
            .pattern_table = fspan2<const i8b>(table.data(), 1, 5, 1, 2)},
           -1);
    dense B(36, 0.0);
    for (i8b r = 0; r < 3; ++r)
      for (i8b i = 1; i <= 2; ++i)
        for (i8b j = 1; j <= 2; ++j)
          at(B, 6, 2 * r + i, 2 * r + j) = at(r == 1 ? second : Si, 2, i, j);
    const std::vector<double> w = times(B, 6, x);
    std::vector<std::vector<double>> want;
    for (const dense &d : s.terms[1].dV)
      want.push_back(times(kron(identity(3), 3, d, 2), 6, w));
    s.expect_oracle(want);
  }
}

// --- k7vwvu directly ------------------------------------------------------------------------------------

TEST(ClosedFormWorkingVariables, SecondHalfFormAndZeros) {
  error_handler eh;
  farray1<linklist> cells;
  cells.allocate(1, 4);
  i8b used = 4, capacity = 4;
  {
    // m = 4 with the form flag: (3,3), (4,3), (4,4) under keys 7, 8, 9, from -w.
    std::vector<double> w{1.0, 2.0, 3.0, 0.0};
    k7vwvu(eh, {cells, 0, used, capacity}, 7, 1, 4, 1, fspan1<wp>(w), 9, {}, {}, true);
    ASSERT_FALSE(eh.terminate);
    cellmap got = contents(cells, 4);
    EXPECT_EQ(got.size(), 3u); // no cell for the zero variance element
    EXPECT_EQ(got.at({3, 7}), -3.0);
    EXPECT_EQ(got.at({4, 8}), -3.0);
    EXPECT_EQ(got.at({3, 8}), 0.0); // a covariance keeps its zero
    EXPECT_FALSE(got.count({4, 9}));
  }
  {
    // m = 1, class 9: one working variable, no covariance.
    farray1<linklist> c1;
    c1.allocate(1, 3);
    i8b u1 = 3, cap1 = 3;
    std::vector<double> w{1.0, -2.0, 0.5};
    k7vwvu(eh, {c1, 0, u1, cap1}, 1, 1, 1, 3, fspan1<wp>(w), 9, {}, {}, false);
    ASSERT_FALSE(eh.terminate);
    EXPECT_EQ(contents(c1, 3), (cellmap{{{1, 1}, 1.0}, {{2, 1}, -2.0}, {{3, 1}, 0.5}}));
  }
}

// --- k7vwvp and the small array routines ----------------------------------------------------------------

TEST(StructureProducts, ScalarZeroAndReplacedDiagonal) {
  structure s;
  s.STRUC.allocate(1, 15, 1, 1);
  s.STRUC.fill(0);
  const std::vector<double> x{1, 2, 3, 4, 5, 6};
  std::vector<double> y(6, -1.0);
  const i8b zero[3] = {0, 0, 0};
  k7vwvp(s.eh, fspan1<const wp>(x), 2, 3, 1, fspan1<wp>(y), fspan1<const i8b>(zero, 1, 3), s.STRUC, s.work, 0,
         0, s.known, 1.0);
  EXPECT_EQ(y, std::vector<double>(6, 0.0));
  const i8b scalar[3] = {0, 0, s.add_work({2.5}) + ainv_id_flag};
  k7vwvp(s.eh, fspan1<const wp>(x), 2, 3, 1, fspan1<wp>(y), fspan1<const i8b>(scalar, 1, 3), s.STRUC, s.work,
         0, 0, s.known, 1.0);
  EXPECT_EQ(y, (std::vector<double>{2.5, 5, 7.5, 10, 12.5, 15}));
  // M = [[0, 1, 0], [1, 2, 0], [0, 0, 0]] packed: the zero diagonal (1,1) is not listed and stays; the
  // empty row 3 comes back as its zero diagonal, which the replacement takes.
  const i8b packed[3] = {9, 0, s.add_work({0.0, 1.0, 2.0, 0.0, 0.0, 0.0}) + ainv_id_flag};
  for (const double replacement : {0.0, 4.0}) {
    k7vwvp(s.eh, fspan1<const wp>(x), 1, 3, 2, fspan1<wp>(y), fspan1<const i8b>(packed, 1, 3), s.STRUC,
           s.work, 0, 0, s.known, replacement);
    ASSERT_FALSE(s.eh.terminate) << s.eh.eht_last_message();
    const double r = replacement;
    EXPECT_EQ(y, (std::vector<double>{2, 1 + 4, 3 * r, 5, 4 + 10, 6 * r}));
  }
}

TEST(StructureProducts, FactorLevelArrays) {
  // k7vwvn: the last k columns of each panel zeroed; k = 0 changes nothing.
  std::vector<double> w{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}; // (2, 3, 2)
  k7vwvn(fspan1<wp>(w), 2, 3, 2, 0);
  EXPECT_EQ(w[11], 12.0);
  k7vwvn(fspan1<wp>(w), 2, 3, 2, 1);
  EXPECT_EQ(w, (std::vector<double>{1, 2, 3, 4, 0, 0, 7, 8, 9, 10, 0, 0}));
  // k7vwvo: only slabs whose flag is exactly 0 are copied.
  std::vector<double> y(12, 0.0);
  const std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, flags{0.0, 0.5, 0.0};
  k7vwvo(fspan1<wp>(y), fspan1<const wp>(x), 2, 3, 2, fspan1<const wp>(flags), 3);
  EXPECT_EQ(y, (std::vector<double>{1, 2, 0, 0, 5, 6, 7, 8, 0, 0, 11, 12}));
  // k7vwvf: coefficients (2, 0:1) = [[0, 0.5], [1, 2]]: position 1 (leading 0) takes 0.5 x vector 3.
  const std::vector<double> coef{0.0, 1.0, 0.5, 2.0};
  std::vector<double> m1{1, 1, 2, 2, 6, 8}; // (L = 2, count + K = 3)
  k7vwvf(fspan1<const wp>(coef), fspan1<wp>(m1), 1, 1, 0, 2, 2);
  EXPECT_EQ(m1, (std::vector<double>{3, 4, 2, 2, 6, 8}));
  std::vector<double> m2{1, 2, 6, 1, 2, 8}; // (L = 3, F = 2), rows
  k7vwvf(fspan1<const wp>(coef), fspan1<wp>(m2), 2, 1, 2, 3, 2);
  EXPECT_EQ(m2, (std::vector<double>{3, 2, 6, 4, 2, 8}));
  std::vector<double> m3 = m2;
  k7vwvf(fspan1<const wp>(coef), fspan1<wp>(m3), 3, 1, 2, 3, 2);
  EXPECT_EQ(m3, m2);
}

} // namespace
} // namespace structure_working_variables_test
} // namespace ondrel
