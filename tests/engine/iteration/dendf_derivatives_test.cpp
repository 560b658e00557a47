// The derivative matrices of the absorbed fixed-effect block against a mixed model written densely:
// C_abs(theta) = X'R^-1X - X'R^-1Z (Z'R^-1Z + G^-1)^-1 Z'R^-1X, its analytic derivative and central
// differences; the absorption against a dense Schur complement; the second-order sum against the
// weighted sum written with dense matrices.
#include "engine/iteration/dendf_derivatives.hpp"

#include "../../fit/wald/gls_fixture.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "foundation/error_handler_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "matrices/tylinklist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace dendf_derivatives_test {
namespace {

using test_support::dense;
using test_support::inverse;
using test_support::multiply;

// The numerator relationship matrix of a small pedigree (parents before offspring, 0 unknown).
dense relationship(const std::vector<std::pair<int, int>> &parents) {
  const i8b q = static_cast<i8b>(parents.size());
  dense A(q);
  for (i8b i = 1; i <= q; ++i) {
    const auto [s, d] = parents[static_cast<std::size_t>(i - 1)];
    for (i8b j = 1; j < i; ++j) {
      const wp a = 0.5 * ((s > 0 ? A(j, s) : 0.0) + (d > 0 ? A(j, d) : 0.0));
      A(i, j) = A(j, i) = a;
    }
    A(i, i) = 1.0 + (s > 0 && d > 0 ? 0.5 * A(s, d) : 0.0);
  }
  return A;
}

struct random_term {
  i8b levels;
  wp theta;
  bool known; // G = theta A (the pedigree below), else theta I
};

// The model: an intercept and a 3-level factor (dense), random terms, and one sparse fixed level
// without records (a zero pivot). Equation 1 is the response.
struct mixed_model {
  i8b nobs = 40;
  i8b nfix = 4; // intercept + 3 levels
  std::vector<random_term> terms;
  i8b nd = 0, n = 0, nrand = 0;
  wp s2 = 1.3;
  dense A{0};
  dense M{0};                 // [y X Z]' R^-1 [y X Z], order n (the data part of the equations)
  std::vector<i8b> first;     // per random term: equations before its first
  std::vector<i8b> order;     // sparse equations by elimination position nd+1..n
  std::optional<dense> ginv0; // replaces the first random term's G^-1 when set

  explicit mixed_model(std::vector<random_term> t, unsigned seed) : terms(std::move(t)) {
    A = relationship({{0, 0}, {0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}, {1, 5}, {6, 7}, {4, 3}, {8, 9}});
    nd = 1 + nfix;
    i8b e = nd;
    for (const auto &r : terms) {
      first.push_back(e);
      e += r.levels;
    }
    nrand = e - nd;
    n = e + 1; // the level without records
    std::mt19937 gen(seed);
    std::uniform_real_distribution<wp> u(-1.0, 1.0);
    dense W(n); // rows of [y X Z], one observation at a time
    M = dense(n);
    for (i8b r = 0; r < nobs; ++r) {
      std::vector<wp> x(static_cast<std::size_t>(n + 1), 0.0);
      x[1] = 2.0 * u(gen) + 1.0;
      x[2] = 1.0;
      x[3 + static_cast<std::size_t>(r % 3)] = 1.0;
      for (std::size_t k = 0; k < terms.size(); ++k) {
        const i8b level = static_cast<i8b>(gen() % static_cast<unsigned>(terms[k].levels));
        x[static_cast<std::size_t>(first[k] + 1 + level)] = k == 1 ? 0.5 + 0.5 * (u(gen) + 1.0) : 1.0;
      }
      const wp w = (0.5 + 0.25 * (u(gen) + 1.0)) / s2;
      for (i8b a = 1; a <= n; ++a)
        for (i8b b = 1; b <= n; ++b)
          M(a, b) += x[static_cast<std::size_t>(a)] * w * x[static_cast<std::size_t>(b)];
    }
    for (i8b k = nd + 1; k <= n; ++k)
      order.push_back(k);
    std::shuffle(order.begin(), order.end(), gen);
  }

  // G^-1 of random term k at theta.
  dense ginv(std::size_t k, wp theta) const {
    const i8b q = terms[k].levels;
    dense G(q);
    if (terms[k].known)
      G = inverse(A);
    else
      for (i8b i = 1; i <= q; ++i)
        G(i, i) = 1.0;
    for (auto &g : G.a)
      g /= theta;
    return G;
  }
  // dG/dtheta of term k.
  dense gdot(std::size_t k) const {
    const i8b q = terms[k].levels;
    dense G(q);
    if (terms[k].known)
      return A;
    for (i8b i = 1; i <= q; ++i)
      G(i, i) = 1.0;
    return G;
  }

  // The full equations' sparse block over the random equations (the level without records left out).
  dense sparse_block(const std::vector<wp> &theta) const {
    dense C(nrand);
    for (i8b a = 1; a <= nrand; ++a)
      for (i8b b = 1; b <= nrand; ++b)
        C(a, b) = M(nd + a, nd + b);
    for (std::size_t k = 0; k < terms.size(); ++k) {
      const dense G = k == 0 && ginv0 ? *ginv0 : ginv(k, theta[k]);
      const i8b o = first[k] - nd;
      for (i8b a = 1; a <= terms[k].levels; ++a)
        for (i8b b = 1; b <= terms[k].levels; ++b)
          C(o + a, o + b) += G(a, b);
    }
    return C;
  }

  std::vector<wp> thetas() const {
    std::vector<wp> t;
    for (const auto &r : terms)
      t.push_back(r.theta);
    return t;
  }

  // M - M(:,s) C(s,s)^-1 M(s,:), s the random equations: the whole absorbed data part.
  dense absorbed(const std::vector<wp> &theta) const {
    const dense Ci = inverse(sparse_block(theta));
    dense R = M;
    for (i8b a = 1; a <= n; ++a)
      for (i8b b = 1; b <= n; ++b)
        R(a, b) -= through_random(M, a, Ci, b);
    return R;
  }

  // W(a, s) T W(s, b) over the random equations s of a symmetric W.
  wp through_random(const dense &W, i8b a, const dense &T, i8b b) const {
    wp s = 0.0;
    for (i8b c = 1; c <= nrand; ++c)
      for (i8b d = 1; d <= nrand; ++d)
        s += W(a, nd + c) * T(c, d) * W(nd + d, b);
    return s;
  }

  // -dC_abs/dtheta_k = -B C^-1 (dG^-1/dtheta_k) C^-1 B', B = X'R^-1Z, dG^-1 = -G^-1 Gdot G^-1.
  dense derivative(std::size_t k) const {
    const dense Gi = ginv(k, thetas()[k]);
    return derivative_from(k, Gi, gdot(k));
  }
  dense derivative_from(std::size_t k, const dense &Gi, const dense &Gdot) const {
    const dense Ci = inverse(sparse_block(thetas()));
    dense D(nrand); // dG^-1/dtheta embedded in the random block
    const dense dG = multiply(multiply(Gi, Gdot), Gi);
    const i8b o = first[k] - nd;
    for (i8b a = 1; a <= terms[k].levels; ++a)
      for (i8b b = 1; b <= terms[k].levels; ++b)
        D(o + a, o + b) = -dG(a, b);
    const dense T = multiply(multiply(Ci, D), Ci);
    dense R(nd);
    for (i8b i = 2; i <= nd; ++i)
      for (i8b j = 2; j <= nd; ++j)
        R(i, j) = -through_random(M, i, T, j);
    return R;
  }
};

// The known-matrix products of the tests: the pedigree's A on the middle index.
class dense_products : public dendf_structure_products {
public:
  explicit dense_products(const dense &A) : A_(A) {}
  void known(error_handler &, const wp *in, i8b left, i8b size, i8b right, wp *out, i8b) override {
    apply(A_, in, left, size, right, out);
  }
  void component(error_handler &, const wp *in, i8b left, i8b size, i8b right, wp *out, i8b c,
                 i8b selector) override {
    apply(by_component.at({c, selector}), in, left, size, right, out);
  }
  static void apply(const dense &G, const wp *in, i8b left, i8b size, i8b right, wp *out) {
    for (i8b b = 0; b < right; ++b)
      for (i8b a = 0; a < left; ++a)
        for (i8b i = 1; i <= size; ++i) {
          wp s = 0.0;
          for (i8b k = 1; k <= size; ++k)
            s += G(i, k) * in[a + (k - 1) * left + b * left * size];
          out[a + (i - 1) * left + b * left * size] = s;
        }
  }
  std::map<std::pair<i8b, i8b>, dense> by_component; // (component-table row, selector)
private:
  dense A_;
};

// Everything k7vkad is handed, built from the model: the data part copied by k7vkac, the factor of
// the full equations by dense elimination in the shuffled order, and the tables of the terms.
struct collection {
  const mixed_model &mm;
  i8b K = 0, r = 0, m = 0; // m: workspace order, n plus the extra rows
  farray1<wp> P, Cd;
  sparse_mtx_llist S;
  farray2<i8b> key, E, SP, comps, sections;
  farray1<wp> value, VW, scale;
  farray1<i8b> PTR, term_size, term_section, term_structure, known, constraint, ncomp;
  std::vector<std::string> names;
  farray1<i8b> AIOPT{1, 80};
  farray2<wp> DOTD;
  farray1<linklist> L;
  i8b capacity = 0;
  dendf_model model;

  explicit collection(const mixed_model &model_in, unsigned seed = 7, i8b extra = 0)
      : mm(model_in), m(model_in.n + extra) {
    const i8b nd = mm.nd;
    const i8b nt = static_cast<i8b>(mm.terms.size());
    P.allocate(1, packed_length(m), 0.0);
    Cd.allocate(1, packed_length(nd));
    for (i8b i = 1; i <= nd; ++i)
      for (i8b j = 1; j <= i; ++j)
        Cd(packed_index(i, j)) = mm.M(i, j);
    data_store();
    factor(mm.thetas());
    // Terms: intercept, factor, the random terms, the sparse fixed level.
    term_size.allocate(1, nt + 3);
    term_section.allocate(1, nt + 3, 0);
    term_structure.allocate(1, nt + 3, 0);
    term_size(1) = 1;
    term_size(2) = 3;
    for (i8b k = 1; k <= nt; ++k) {
      term_size(2 + k) = mm.terms[static_cast<std::size_t>(k - 1)].levels;
      term_structure(2 + k) = k;
    }
    term_size(nt + 3) = 1;
    names = {"mu", "A"};
    for (i8b k = 1; k <= nt; ++k)
      names.push_back("r" + std::to_string(k));
    names.push_back("z");
    comps.allocate(1, 1, 1, 5);
    comps.fill(0);
    sections.allocate(1, 3, 1, 1);
    sections.fill(0);
    parameters(nt + 1, nt + 1, seed);
    for (i8b k = 1; k <= nt; ++k)
      known(k) = mm.terms[static_cast<std::size_t>(k - 1)].known ? 1 : 0;
    AIOPT.fill(0);
    AIOPT(42) = 1;
    AIOPT(44) = 1;
  }

  // K parameters, one per slot, r the residual scale; every per-slot table afresh.
  void parameters(i8b k, i8b residual, unsigned seed) {
    K = k;
    r = residual;
    scale.allocate(1, K, 1.0);
    known.allocate(1, K, 0);
    constraint.allocate(1, K, 0);
    ncomp.allocate(1, K, 1);
    SP.allocate(1, 2, 1, K);
    SP.fill(0);
    for (i8b x = 1; x <= K; ++x)
      SP(1, x) = x;
    VW.allocate(1, packed_length(K));
    std::mt19937 gen(seed);
    std::uniform_real_distribution<wp> u(0.1, 1.0);
    for (i8b i = 1; i <= K; ++i)
      for (i8b j = 1; j <= i; ++j)
        VW(packed_index(i, j)) = i == j ? 2.0 + u(gen) : 0.3 * u(gen);
    bind();
  }

  void bind() {
    const i8b nt = static_cast<i8b>(mm.terms.size());
    model = dendf_model{.nterms = nt + 3,
                        .term_size = term_size,
                        .term_section = term_section,
                        .section = 1,
                        .term_structure = term_structure,
                        .term_name = names,
                        .scale = scale,
                        .known_matrix = known,
                        .constraint = constraint,
                        .residual_ncomp = ncomp,
                        .residual_sections = sections,
                        .nsections = 0,
                        .components = comps,
                        .SP = SP,
                        .r = r,
                        .s2 = mm.s2};
  }

  // The sparse rows of the data part in the linked store: heads key 1, elements linked after them.
  void data_store() {
    const i8b nd = mm.nd, n = mm.n;
    i8b cap = n - nd;
    for (i8b i = nd + 1; i <= n; ++i)
      for (i8b j = 1; j <= i; ++j)
        cap += mm.M(i, j) != 0.0 ? 1 : 0;
    S.sm_type = sm_linked_list;
    S.IX.allocate(1, 2, 1, cap);
    S.X.allocate(1, cap, 0.0);
    S.SIZE = cap;
    i8b used = n - nd;
    for (i8b i = nd + 1; i <= n; ++i) {
      i8b last = i - nd;
      S.IX(1, last) = 1;
      S.IX(2, last) = -1;
      for (i8b j = 1; j <= i; ++j)
        if (mm.M(i, j) != 0.0) {
          S.IX(2, last) = ++used;
          S.IX(1, used) = j;
          S.IX(2, used) = 0;
          S.X(used) = mm.M(i, j);
          last = used;
        }
    }
    S.LX = used;
  }

  // Eliminates positions n down to nd+1 of the full sparse block (the level without records gives
  // a zero pivot); two cells of dense positions come first.
  void factor(const std::vector<wp> &theta) {
    const i8b nd = mm.nd, n = mm.n, ns = n - nd;
    const dense C = mm.sparse_block(theta);
    E.allocate(1, 2, 1, n);
    E.fill(1);
    for (i8b k = 1; k <= nd; ++k)
      E(2, k) = k;
    for (i8b k = nd + 1; k <= n; ++k)
      E(2, k) = mm.order[static_cast<std::size_t>(k - nd - 1)];
    dense W(ns); // by position
    for (i8b a = 1; a <= ns; ++a)
      for (i8b b = 1; b <= ns; ++b) {
        const i8b ea = E(2, nd + a) - nd, eb = E(2, nd + b) - nd;
        W(a, b) = ea <= mm.nrand && eb <= mm.nrand ? C(ea, eb) : 0.0;
      }
    std::vector<i8b> keys{0, 0};
    std::vector<wp> vals{9.0, 9.0};
    PTR.allocate(nd, n, 0);
    PTR(nd) = 2;
    for (i8b k = ns; k >= 1; --k) {
      const wp d = W(k, k);
      keys.push_back(0);
      vals.push_back(d);
      for (i8b g = 1; g < k; ++g)
        if (W(k, g) != 0.0) {
          keys.push_back(nd + g);
          vals.push_back(W(k, g));
        }
      if (d != 0.0)
        for (i8b a = 1; a < k; ++a)
          for (i8b b = 1; b < k; ++b)
            W(a, b) -= W(a, k) * W(k, b) / d;
    }
    // Cells were appended from the last position down: lay them out by position.
    std::vector<std::pair<i8b, i8b>> spans; // (first, count) per position, from position n down
    farray2<i8b> kk(1, 2, 1, static_cast<i8b>(keys.size()));
    farray1<wp> vv(1, static_cast<i8b>(vals.size()));
    i8b at = 3;
    std::vector<i8b> start(static_cast<std::size_t>(ns + 1));
    std::vector<i8b> count(static_cast<std::size_t>(ns + 1));
    for (i8b k = ns; k >= 1; --k) {
      start[static_cast<std::size_t>(k)] = at;
      i8b c = 1;
      while (at + c <= static_cast<i8b>(keys.size()) && keys[static_cast<std::size_t>(at + c - 1)] != 0)
        ++c;
      count[static_cast<std::size_t>(k)] = c;
      at += c;
    }
    i8b pos = 2;
    kk(1, 1) = kk(1, 2) = 0;
    kk(2, 1) = kk(2, 2) = 0;
    vv(1) = vv(2) = 9.0;
    for (i8b k = 1; k <= ns; ++k) {
      for (i8b c = 0; c < count[static_cast<std::size_t>(k)]; ++c) {
        ++pos;
        kk(1, pos) = keys[static_cast<std::size_t>(start[static_cast<std::size_t>(k)] + c - 1)];
        kk(2, pos) = 0;
        vv(pos) = vals[static_cast<std::size_t>(start[static_cast<std::size_t>(k)] + c - 1)];
      }
      PTR(nd + k) = pos;
    }
    key = kk;
    value = vv;
  }

  void run(error_handler &eh) {
    k7vkac(Cd, S, P, mm.nd, mm.n);
    const dendf_factor F{.key = key, .value = value, .PTR = PTR, .E = E};
    k7vkad(eh, P, F, DOTD, m, mm.n, mm.nd, K, model, VW, AIOPT, L, capacity);
  }

  wp dotd(i8b i, i8b j, i8b p) const { return DOTD(packed_index_sym(i, j), p); }
};

wp max_abs(const dense &D) {
  wp m = 0.0;
  for (wp x : D.a)
    m = std::max(m, std::abs(x));
  return m;
}

// DOTD(:, p) against the analytic -dC_abs/dtheta D and the central difference (C(-h) - C(+h)) / 2h;
// row and column 1 zero.
void expect_derivative(const collection &c, i8b p, const dense &D, const dense &Cu, const dense &Cl, wp h) {
  const wp scale = max_abs(D);
  ASSERT_GT(scale, 0.0);
  for (i8b i = 1; i <= c.mm.nd; ++i)
    for (i8b j = 1; j <= i; ++j) {
      if (i == 1 || j == 1) {
        EXPECT_EQ(c.dotd(i, j, p), 0.0);
        continue;
      }
      EXPECT_NEAR(c.dotd(i, j, p), D(i, j), 1e-10 * scale) << p << ": " << i << "," << j;
      EXPECT_NEAR(c.dotd(i, j, p), (Cl(i, j) - Cu(i, j)) / (2.0 * h), 1e-8 * scale)
          << p << ": " << i << "," << j;
    }
}

std::vector<random_term> one_term() {
  return {{6, 0.8, false}};
}
std::vector<random_term> two_terms() {
  return {{6, 0.8, false}, {4, 1.7, false}};
}
std::vector<random_term> three_terms() {
  return {{6, 0.8, false}, {4, 1.7, false}, {10, 0.6, true}};
}

TEST(K7vkac, CopiesTheDataPart) {
  mixed_model mm(two_terms(), 3);
  collection c(mm);
  std::fill(c.P.begin(), c.P.end(), 5.0); // sparse rows are cleared before they are written
  k7vkac(c.Cd, c.S, c.P, mm.nd, mm.n);
  for (i8b i = 1; i <= mm.n; ++i)
    for (i8b j = 1; j <= i; ++j)
      EXPECT_EQ(c.P(packed_index(i, j)), mm.M(i, j)) << i << "," << j;
}

TEST(K7vkaxp, LowerTriangleBelowTheResponse) {
  const i8b n = 4, mm = 3;
  std::vector<wp> A(n * mm), B(n * mm);
  std::iota(A.begin(), A.end(), 1.0);
  std::iota(B.begin(), B.end(), -3.0);
  farray1<wp> Q;
  Q.allocate(1, packed_length(n), 7.0);
  k7vkaxp(Q, A, B, n, mm);
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j) {
      wp s = 0.0;
      for (i8b k = 0; k < mm; ++k)
        s += A[static_cast<std::size_t>(i - 1 + k * n)] * B[static_cast<std::size_t>(j - 1 + k * n)];
      EXPECT_EQ(Q(packed_index(i, j)), j == 1 ? 7.0 : s) << i << "," << j;
    }
}

// After the absorption the workspace holds the Schur complement of the random equations (the level
// with a zero pivot passed over) and, on a random term's rows, G^-1 C^-1 Z'R^-1 X. Without the
// second-order sum only the columns of the dense block are absorbed.
TEST(K7vkad, AbsorptionIsTheSchurComplement) {
  mixed_model mm(two_terms(), 11);
  const dense R = mm.absorbed(mm.thetas());
  const wp tol = 1e-10 * max_abs(mm.M);
  {
    collection c(mm);
    c.AIOPT(44) = 0;
    error_handler eh;
    c.run(eh);
    ASSERT_FALSE(eh.terminate);
    for (i8b i = 2; i <= mm.n; ++i)
      for (i8b j = 2; j <= std::min(i, mm.nd); ++j)
        EXPECT_NEAR(c.P(packed_index(i, j)), R(i, j), tol) << i << "," << j;
  }
  collection c(mm);
  error_handler eh;
  c.run(eh);
  ASSERT_FALSE(eh.terminate);
  for (i8b i = 2; i <= mm.n; ++i)
    for (i8b j = 2; j <= i; ++j)
      EXPECT_NEAR(c.P(packed_index(i, j)), R(i, j), tol) << i << "," << j;
  // The coupling rows of the first random term: G^-1 C^-1 Z'R^-1 X.
  const dense Ci = inverse(mm.sparse_block(mm.thetas()));
  for (i8b l = 1; l <= 6; ++l)
    for (i8b j = 2; j <= mm.nd; ++j) {
      wp s = 0.0;
      for (i8b d = 1; d <= mm.nrand; ++d)
        s += Ci(l, d) * mm.M(mm.nd + d, j);
      EXPECT_NEAR(c.P(packed_index(mm.nd + l, j)), s / 0.8, tol) << l << "," << j;
    }
}

// DOTD(:, p) = -dC_abs/dtheta_p: analytic derivative and central differences, for scaled identities
// and a pedigree term through the known-matrix products.
class DotdAgainstDenseDerivative : public ::testing::TestWithParam<int> {};

TEST_P(DotdAgainstDenseDerivative, EveryRandomTerm) {
  const std::vector<random_term> terms = GetParam() == 1   ? one_term()
                                         : GetParam() == 2 ? two_terms()
                                                           : three_terms();
  mixed_model mm(terms, 5 + static_cast<unsigned>(GetParam()));
  collection c(mm);
  dense_products products(mm.A);
  c.model.products = &products;
  error_handler eh;
  c.run(eh);
  ASSERT_FALSE(eh.terminate);
  ASSERT_EQ(c.DOTD.lbound(2), 0);
  ASSERT_EQ(c.DOTD.ubound(2), c.K);
  ASSERT_EQ(c.DOTD.ubound(1), packed_length(mm.nd));
  EXPECT_EQ(c.AIOPT(43), static_cast<i8b>(terms.size()));
  EXPECT_EQ(c.AIOPT(42), 1);
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const i8b p = static_cast<i8b>(k) + 1;
    const dense D = mm.derivative(k);
    // Central differences of C_abs.
    std::vector<wp> up = mm.thetas(), down = up;
    const wp h = 1e-5 * up[k];
    up[k] += h;
    down[k] -= h;
    const dense Cu = mm.absorbed(up), Cl = mm.absorbed(down);
    expect_derivative(c, p, D, Cu, Cl, h);
  }
  for (i8b e = 1; e <= packed_length(mm.nd); ++e)
    EXPECT_EQ(c.DOTD(e, c.r), 0.0); // the residual scale has no term of its own
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DotdAgainstDenseDerivative, ::testing::Values(1, 2, 3));

// Column 0: the weighted second-order sum over the recorded parameters and the residual scale,
// written with dense matrices.
TEST(K7vkad, SecondOrderSumAgainstDenseSum) {
  mixed_model mm(three_terms(), 21);
  collection c(mm);
  dense_products products(mm.A);
  c.model.products = &products;
  error_handler eh;
  c.run(eh);
  ASSERT_FALSE(eh.terminate);

  const dense R = mm.absorbed(mm.thetas());
  const i8b nd = mm.nd, nt = static_cast<i8b>(mm.terms.size());
  // G_p U_p, nd x levels: the term's absorbed rows, times A for the pedigree term.
  std::vector<std::vector<wp>> gu(static_cast<std::size_t>(nt));
  for (i8b k = 0; k < nt; ++k) {
    const auto &t = mm.terms[static_cast<std::size_t>(k)];
    const i8b f = mm.first[static_cast<std::size_t>(k)];
    auto &g = gu[static_cast<std::size_t>(k)];
    g.assign(static_cast<std::size_t>(nd * t.levels), 0.0);
    for (i8b l = 1; l <= t.levels; ++l)
      for (i8b x = 2; x <= nd; ++x) {
        wp s = 0.0;
        for (i8b q = 1; q <= t.levels; ++q)
          s += (t.known ? mm.A(l, q) : (l == q ? 1.0 : 0.0)) * R(f + q, x);
        g[static_cast<std::size_t>((x - 1) + (l - 1) * nd)] = s;
      }
  }
  std::vector<dense> derivatives;
  for (i8b k = 0; k < nt; ++k)
    derivatives.push_back(mm.derivative(static_cast<std::size_t>(k)));
  const auto vw = [&](i8b i, i8b j) { return c.VW(packed_index_sym(i, j)); };
  dense S0(nd);
  for (i8b i = 1; i <= c.K; ++i)
    for (i8b j = 1; j <= i; ++j) {
      const wp w = (i == j ? 1.0 : 2.0) * vw(i, j);
      for (i8b x = 2; x <= nd; ++x)
        for (i8b y = 2; y <= nd; ++y) {
          wp add = 0.0;
          if (i == c.r && j == c.r) {
            add = R(x, y) / (mm.s2 * mm.s2);
          } else if (i == c.r || j == c.r) {
            const dense &D = derivatives[static_cast<std::size_t>((i == c.r ? j : i) - 1)];
            add = D(x, y) / mm.s2;
          } else {
            const auto &gi = gu[static_cast<std::size_t>(i - 1)], &gj = gu[static_cast<std::size_t>(j - 1)];
            const i8b fi = mm.first[static_cast<std::size_t>(i - 1)],
                      fj = mm.first[static_cast<std::size_t>(j - 1)];
            const i8b si = mm.terms[static_cast<std::size_t>(i - 1)].levels;
            const i8b sj = mm.terms[static_cast<std::size_t>(j - 1)].levels;
            for (i8b a = 1; a <= si; ++a)
              for (i8b b = 1; b <= sj; ++b)
                add += 0.5 * R(fi + a, fj + b) *
                       (gi[static_cast<std::size_t>((x - 1) + (a - 1) * nd)] *
                            gj[static_cast<std::size_t>((y - 1) + (b - 1) * nd)] +
                        gi[static_cast<std::size_t>((y - 1) + (a - 1) * nd)] *
                            gj[static_cast<std::size_t>((x - 1) + (b - 1) * nd)]);
          }
          S0(x, y) += w * add;
        }
    }
  const wp scale = max_abs(S0);
  for (i8b x = 1; x <= nd; ++x)
    for (i8b y = 1; y <= x; ++y)
      EXPECT_NEAR(c.dotd(x, y, 0), S0(x, y), 1e-10 * scale) << x << "," << y;

  // Without AIOPT(44) column 0 stays zero.
  collection d(mm);
  d.model.products = &products;
  d.AIOPT(44) = 0;
  d.run(eh);
  for (i8b e = 1; e <= packed_length(nd); ++e)
    EXPECT_EQ(d.DOTD(e, 0), 0.0);
}

dense kron(const dense &A, const dense &B) {
  dense K(A.n * B.n);
  for (i8b ia = 1; ia <= A.n; ++ia)
    for (i8b ja = 1; ja <= A.n; ++ja)
      for (i8b ib = 1; ib <= B.n; ++ib)
        for (i8b jb = 1; jb <= B.n; ++jb)
          K((ia - 1) * B.n + ib, (ja - 1) * B.n + jb) = A(ia, ja) * B(ib, jb);
  return K;
}

// A direct product G = G1 (x) G2 of a 2 x 2 component with two parameters (its variances) and a
// 3 x 3 component c K2: its three parameters through the component products, the last component's
// levels running fastest, so that G = kron(G1, G2) on the term's levels.
TEST(K7vkad, DirectProductThroughComponentProducts) {
  dense K2(3), E11(2), E22(2);
  const wp k2[9] = {1.0, 0.2, 0.1, 0.2, 1.0, 0.3, 0.1, 0.3, 1.0};
  std::copy_n(k2, 9, K2.a.begin());
  E11(1, 1) = 1.0;
  E22(2, 2) = 1.0;
  const auto g1 = [](wp a, wp b) {
    dense G(2);
    G(1, 1) = a;
    G(2, 2) = b;
    G(1, 2) = G(2, 1) = 0.3;
    return G;
  };
  const auto g2 = [&](wp c) {
    dense G = K2;
    for (auto &x : G.a)
      x *= c;
    return G;
  };
  const std::vector<wp> pi{1.2, 0.8, 0.9};
  const auto G_of = [&](const std::vector<wp> &q) { return kron(g1(q[0], q[1]), g2(q[2])); };

  mixed_model mm({{6, 1.0, false}}, 51);
  mm.ginv0 = inverse(G_of(pi));
  collection c(mm);
  c.parameters(4, 1, 9); // slot 1 the residual scale, 2..3 the first component, 4 the second
  c.term_structure(3) = 2 * dendf_product_code_base + 1;
  c.comps.allocate(1, 2, 1, 5);
  c.comps.fill(0);
  const i8b rows[2][4] = {{2, 2, 1, 1}, {3, 1, 1, 3}}; // size, parameters, flag, first slot
  for (i8b row = 1; row <= 2; ++row)
    for (i8b f = 1; f <= 4; ++f)
      c.comps(row, f) = rows[row - 1][f - 1];
  c.bind();
  c.AIOPT(44) = 0;
  dense_products products(mm.A);
  products.by_component = {
      {{1, 0}, g1(pi[0], pi[1])}, {{1, 1}, E11}, {{1, 2}, E22}, {{2, 0}, g2(pi[2])}, {{2, 1}, K2}};
  c.model.products = &products;
  error_handler eh;
  c.run(eh);
  ASSERT_FALSE(eh.terminate);

  const dense Gi = *mm.ginv0;
  const std::vector<dense> Gdot{kron(E11, g2(pi[2])), kron(E22, g2(pi[2])), kron(g1(pi[0], pi[1]), K2)};
  for (i8b p = 2; p <= 4; ++p) {
    const dense D = mm.derivative_from(0, Gi, Gdot[static_cast<std::size_t>(p - 2)]);
    std::vector<wp> up = pi, down = pi;
    const wp h = 1e-5;
    up[static_cast<std::size_t>(p - 2)] += h;
    down[static_cast<std::size_t>(p - 2)] -= h;
    mm.ginv0 = inverse(G_of(up));
    const dense Cu = mm.absorbed(mm.thetas());
    mm.ginv0 = inverse(G_of(down));
    const dense Cl = mm.absorbed(mm.thetas());
    mm.ginv0 = Gi;
    expect_derivative(c, p, D, Cu, Cl, h);
  }
}

// One residual section of q values: parameter slot 2 the section's structure (its scale, 1.5), 3 and 4
// the two components of its product; the random term is absorbed only.
void two_component_section(collection &c, i8b q) {
  c.parameters(4, 1, 5);
  c.scale(2) = 1.5;
  c.ncomp(2) = 2;
  c.sections(1, 1) = q;
  c.sections(2, 1) = 2;
  c.sections(3, 1) = 1;
  c.comps.allocate(1, 2, 1, 5);
  c.comps.fill(0);
  const i8b rows[2][4] = {{2, 1, 1, 2}, {2, 1, 1, 3}};
  for (i8b row = 1; row <= 2; ++row)
    for (i8b f = 1; f <= 4; ++f)
      c.comps(row, f) = rows[row - 1][f - 1];
  c.bind();
  c.model.nsections = 1;
  c.term_structure(3) = 0;
  c.AIOPT(44) = 0;
}

// A residual section on extra workspace rows: a product of two 2 x 2 components with a separate
// scale h. DOTD of each component parameter is h (Gdot U)'U and that of the scale (G U)'U, U the
// absorbed extra rows of the workspace, found densely.
TEST(K7vkad, ResidualSectionOnTheExtraRows) {
  mixed_model mm({{6, 0.8, false}}, 61);
  const i8b q = 4, n = mm.n, nd = mm.nd, m = n + q;
  collection c(mm, 7, q);
  std::mt19937 gen(13);
  std::uniform_real_distribution<wp> u(-1.0, 1.0);
  dense Pm(m); // the whole workspace: the data part and the extra rows
  for (i8b i = 1; i <= m; ++i)
    for (i8b j = 1; j <= i; ++j) {
      const wp v = i <= n ? mm.M(i, j) : (j == n ? 0.0 : u(gen)); // the level without records stays empty
      Pm(i, j) = Pm(j, i) = v;
      if (i > n)
        c.P(packed_index(i, j)) = v;
    }
  two_component_section(c, q);
  dense G1(2), G2(2), D1(2), D2(2);
  G1(1, 1) = 1.1, G1(2, 2) = 0.9, G1(1, 2) = G1(2, 1) = 0.2;
  G2(1, 1) = 0.7, G2(2, 2) = 1.3, G2(1, 2) = G2(2, 1) = -0.1;
  D1(1, 2) = D1(2, 1) = 1.0;
  D2(1, 1) = 1.0;
  dense_products products(mm.A);
  products.by_component = {{{1, 0}, G1}, {{1, 1}, D1}, {{2, 0}, G2}, {{2, 1}, D2}};
  c.model.products = &products;
  c.model.residual_products = true;
  error_handler eh;
  c.run(eh);
  ASSERT_FALSE(eh.terminate);

  // U: the absorbed extra rows, columns 2..nd.
  const dense Ci = inverse(mm.sparse_block(mm.thetas()));
  dense U(std::max(q, nd)); // (level, equation)
  for (i8b l = 1; l <= q; ++l)
    for (i8b x = 2; x <= nd; ++x)
      U(l, x) = Pm(n + l, x) - mm.through_random(Pm, n + l, Ci, x);
  const auto expected = [&](const dense &G, wp h, i8b x, i8b y) {
    wp s = 0.0;
    for (i8b l = 1; l <= q; ++l)
      for (i8b k = 1; k <= q; ++k)
        s += G(l, k) * U(k, x) * U(l, y);
    return h * s;
  };
  const std::vector<std::pair<i8b, dense>> cases{{3, kron(D1, G2)}, {4, kron(G1, D2)}, {2, kron(G1, G2)}};
  for (const auto &[p, G] : cases)
    for (i8b x = 2; x <= nd; ++x)
      for (i8b y = 2; y <= x; ++y)
        EXPECT_NEAR(c.dotd(x, y, p), expected(G, p == 2 ? 1.0 : 1.5, x, y), 1e-10)
            << p << ": " << x << "," << y;
}

// A residual section whose own parameter is the residual scale at 1 (a correlation structure scaled by
// s2 alone) scales the whole of V: in the second-order sum it pairs as the residual scale, w R / s2² with
// itself and w D_j / s2 with parameter j, not through the section's rows.
TEST(K7vkad, ResidualScaleSectionInTheSecondOrderSum) {
  mixed_model mm({{6, 0.8, false}}, 61);
  const i8b q = 4, n = mm.n, nd = mm.nd;
  collection c(mm, 7, q);
  std::mt19937 gen(13);
  std::uniform_real_distribution<wp> u(-1.0, 1.0);
  for (i8b i = n + 1; i <= n + q; ++i)
    for (i8b j = 1; j <= i; ++j)
      c.P(packed_index(i, j)) = j == n ? 0.0 : u(gen);
  c.parameters(3, 2, 5); // slot 2 the section's structure and the residual scale, 3 its correlation
  c.scale(2) = 1.0;
  c.ncomp(2) = 1;
  c.sections(1, 1) = q;
  c.sections(2, 1) = 2;
  c.sections(3, 1) = 1;
  c.comps.allocate(1, 1, 1, 5);
  c.comps.fill(0);
  const i8b row[4] = {q, 1, 1, 2};
  for (i8b f = 1; f <= 4; ++f)
    c.comps(1, f) = row[f - 1];
  c.bind();
  c.model.nsections = 1;
  c.term_structure(3) = 0; // the random term is absorbed only
  c.VW.fill(0.0);
  const wp w22 = 0.7, w32 = -0.4;
  c.VW(packed_index(2, 2)) = w22;
  c.VW(packed_index(3, 2)) = w32;
  dense G(q), D(q);
  for (i8b i = 1; i <= q; ++i)
    for (i8b j = 1; j <= q; ++j) {
      const i8b l = std::abs(i - j);
      G(i, j) = std::pow(0.5, static_cast<wp>(l));
      D(i, j) = l == 0 ? 0.0 : static_cast<wp>(l) * std::pow(0.5, static_cast<wp>(l - 1));
    }
  dense_products products(mm.A);
  products.by_component = {{{1, 0}, G}, {{1, 1}, D}};
  c.model.products = &products;
  c.model.residual_products = true;
  error_handler eh;
  c.run(eh);
  ASSERT_FALSE(eh.terminate);
  const dense R = mm.absorbed(mm.thetas());
  for (i8b x = 2; x <= nd; ++x)
    for (i8b y = 2; y <= x; ++y)
      EXPECT_NEAR(c.dotd(x, y, 0), w22 * R(x, y) / (mm.s2 * mm.s2) + 2.0 * w32 * c.dotd(x, y, 3) / mm.s2,
                  1e-10 * (1.0 + std::abs(R(x, y))))
          << x << "," << y;
}

// Residual rows whose products the caller does not offer (records of several traits): the section's
// warning, AIOPT(42) marked, and its parameters' columns left at zero.
TEST(K7vkad, ResidualSectionWithoutItsProductsIsNamed) {
  mixed_model mm({{6, 0.8, false}}, 61);
  const i8b q = 4, n = mm.n;
  collection c(mm, 7, q);
  for (i8b i = n + 1; i <= n + q; ++i)
    for (i8b j = 1; j < n; ++j)
      c.P(packed_index(i, j)) = 0.1 * static_cast<wp>(i + j);
  two_component_section(c, q);
  dense_products products(mm.A);
  c.model.products = &products; // residual_products stays false
  error_handler eh;
  c.run(eh);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(c.AIOPT(42), dendf_products_not_available);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "denominator DF for residual section 1 are not implemented");
  EXPECT_EQ(eh.msg(1).ecode, ehc_not_implemented);
  for (i8b p = 2; p <= 4; ++p)
    for (i8b e = 1; e <= c.DOTD.ubound(1); ++e)
      EXPECT_EQ(c.DOTD(e, p), 0.0) << p;
}

// The edge cases: which columns stay zero, and the pedigree term without the structure products.
struct edge_case {
  const char *name;
  void (*change)(collection &);
  std::vector<i8b> zero_columns;
  i8b aiopt42;
};

TEST(K7vkad, EdgeCases) {
  const std::vector<edge_case> cases = {
      {"scale zero", [](collection &c) { c.scale(2) = 0.0; }, {2}, 1},
      {"fixed parameter", [](collection &c) { c.constraint(1) = 4; }, {1}, 1},
      {"constraint 6", [](collection &c) { c.constraint(2) = 6; }, {2}, 1},
      {"constraint 7", [](collection &c) { c.constraint(3) = 7; }, {3}, 1},
      {"constraint 5 kept", [](collection &c) { c.constraint(1) = 5; }, {}, 1},
      {"other section", [](collection &c) { c.term_section(3) = 2; }, {1}, 1},
      {"no products", [](collection &c) { c.model.products = nullptr; }, {3}, dendf_products_not_available},
  };
  mixed_model mm(three_terms(), 31);
  dense_products products(mm.A);
  for (const auto &ec : cases) {
    SCOPED_TRACE(ec.name);
    collection c(mm);
    c.model.products = &products;
    c.AIOPT(44) = 0;
    ec.change(c);
    error_handler eh;
    c.run(eh);
    ASSERT_FALSE(eh.terminate);
    EXPECT_EQ(c.AIOPT(42), ec.aiopt42);
    for (i8b p = 1; p <= 3; ++p) {
      const bool zero = std::find(ec.zero_columns.begin(), ec.zero_columns.end(), p) != ec.zero_columns.end();
      wp m = 0.0;
      for (i8b e = 1; e <= c.DOTD.ubound(1); ++e)
        m = std::max(m, std::abs(c.DOTD(e, p)));
      EXPECT_EQ(m == 0.0, zero) << "column " << p;
    }
    if (ec.aiopt42 < 0) {
      ASSERT_EQ(eh.message_count, 1);
      EXPECT_EQ(eh.msg(1).message, "denominator DF for r3 are not implemented");
      EXPECT_EQ(eh.msg(1).ecode, ehc_not_implemented);
      EXPECT_EQ(eh.msg(1).etype, ehs_warning);
    }
  }
}

TEST(K7vkad, NoSparseEquations) {
  // n = nd: k7vkac copies the dense block only; the derivatives are all zero.
  mixed_model mm({}, 41);
  collection c(mm);
  const i8b nd = mm.nd;
  farray1<wp> P;
  P.allocate(1, packed_length(nd), 0.0);
  k7vkac(c.Cd, c.S, P, nd, nd);
  for (i8b e = 1; e <= packed_length(nd); ++e)
    EXPECT_EQ(P(e), c.Cd(e));
  const farray1<wp> before = P;
  farray1<i8b> PTR;
  PTR.allocate(nd, nd, 2);
  const dendf_factor F{.key = c.key, .value = c.value, .PTR = PTR, .E = c.E};
  c.model.nterms = 2;
  error_handler eh;
  k7vkad(eh, P, F, c.DOTD, nd, nd, nd, c.K, c.model, c.VW, c.AIOPT, c.L, c.capacity);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(P, before);
  for (i8b p = 1; p <= c.K; ++p)
    for (i8b e = 1; e <= packed_length(nd); ++e)
      EXPECT_EQ(c.DOTD(e, p), 0.0);
}

// Malformed arguments are internal errors that leave at once, never reads outside the arrays.
TEST(K7vkad, InconsistentArgumentsAreAnInternalError) {
  struct bad {
    const char *name;
    void (*change)(collection &);
  };
  const std::vector<bad> cases = {
      {"workspace too small", [](collection &c) { c.P.allocate(1, 3, 0.0); }},
      {"order below the equations", [](collection &c) { c.m = c.mm.n - 1; }},
      {"factor cells past the end", [](collection &c) { c.PTR(c.mm.n) = c.value.ubound() + 1; }},
      {"factor cells out of order", [](collection &c) { c.PTR(c.mm.nd + 2) = c.PTR(c.mm.nd + 1) - 1; }},
      {"parameter past K", [](collection &c) { c.SP(1, 1) = c.K + 1; }},
      {"structure past the tables", [](collection &c) { c.term_structure(3) = c.K + 1; }},
      {"terms past the equations", [](collection &c) { c.term_size(3) += 5; }},
  };
  mixed_model mm(one_term(), 43);
  for (const auto &b : cases) {
    SCOPED_TRACE(b.name);
    collection c(mm);
    b.change(c);
    error_handler eh;
    c.run(eh);
    EXPECT_TRUE(eh.terminate);
    EXPECT_EQ(eh.msg(eh.message_count).etype, ehs_internal);
  }
}

TEST(DendfWorkspace, SetUpOrNotice) {
  farray1<i8b> AIOPT;
  AIOPT.allocate(1, 80, 0);
  farray1<wp> P;
  error_handler eh;
  EXPECT_FALSE(dendf_workspace_setup(eh, AIOPT, 5, P)); // not asked for
  EXPECT_FALSE(P.allocated());
  AIOPT(42) = 1;
  EXPECT_TRUE(dendf_workspace_setup(eh, AIOPT, 5, P));
  EXPECT_EQ(P.size(), 15);
  EXPECT_FALSE(dendf_workspace_setup(eh, AIOPT, 10000, P));
  EXPECT_EQ(AIOPT(42), 0);
  EXPECT_FALSE(eh.terminate);
  ASSERT_EQ(eh.message_count, 2);
  EXPECT_EQ(eh.msg(1).message, "Failed to allocate workspace for calculation of Denominator ");
  EXPECT_EQ(eh.msg(1).etype, ehs_notice);
  EXPECT_EQ(eh.msg(2).message, "Degrees of Freedom by algebraic derivatives. ");
  EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
}

} // namespace
} // namespace dendf_derivatives_test
} // namespace ondrel
