// The residual scores of multivariate units against the trace parts -1/2 tr(P dV) of a dense REML fit
// over the present values, and with the quadratic parts against central differences of the dense REML
// log-likelihood.
#include "engine/iteration/score_drivers.hpp"
#include "foundation/error_handler_type.hpp"
#include "score_driver_fixture.hpp"
#include "score_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace ondrel {
namespace multi_trait_scores_test {
namespace {

using namespace score_driver_test;

constexpr i8b t = 3, units = 12, N = t * units;
// Presence per unit (trait 1 the highest bit) and the group of each unit.
const std::array<i8b, units> bits{7, 5, 3, 7, 5, 7, 3, 0, 7, 5, 3, 7};
const std::array<i8b, units> group{1, 2, 3, 4, 1, 2, 3, 4, 1, 3, 2, 4};
bool present(i8b v) {
  return ((bits[static_cast<std::size_t>((v - 1) / t)] >> (t - 1 - (v - 1) % t)) & 1) != 0;
}

// Σ of section s (0 or 1) from its six packed parameters starting at theta index `first`.
mat sigma(const theta &th, std::size_t first) {
  mat S(t, t);
  std::size_t k = first;
  for (i8b i = 1; i <= t; ++i)
    for (i8b j = 1; j <= i; ++j, ++k)
      S(i, j) = S(j, i) = th[k];
  return S;
}

// Units split into sections at `split` (units 1..split, then the rest; split = units: one section).
// theta: group variance, one scale per section, six Σ parameters per section.
struct multi_scores {
  i8b split;
  std::size_t nsect;
  lmm all, kept; // every value (missing responses marked), and the present values only
  theta th;
  std::vector<i8b> unit_pattern, table;
  std::vector<std::vector<i8b>> pattern_bits; // per section, in order of first appearance

  multi_scores(i8b s, const theta &values) : split(s), nsect(s < units ? 2 : 1), th(values) {
    i8b n_kept = 0;
    for (i8b v = 1; v <= N; ++v)
      n_kept += present(v) ? 1 : 0;
    all.X = mat(N, t);
    all.Z = mat(N, 4);
    kept.X = mat(n_kept, t);
    kept.Z = mat(n_kept, 4);
    i8b row = 0;
    for (i8b v = 1; v <= N; ++v) {
      const i8b u = (v - 1) / t + 1, i = (v - 1) % t + 1;
      const double y = 1.0 + 0.37 * static_cast<double>(u) - 0.21 * static_cast<double>(i * i) +
                       0.13 * static_cast<double>((u * i) % 5);
      all.X(v, i) = 1.0;
      all.Z(v, group[static_cast<std::size_t>(u - 1)]) = 1.0;
      all.y.push_back(present(v) ? y : missing_value);
      if (!present(v))
        continue;
      ++row;
      kept.X(row, i) = 1.0;
      kept.Z(row, group[static_cast<std::size_t>(u - 1)]) = 1.0;
      kept.y.push_back(y);
    }
    kept.G = [](const theta &p) { return identity(4, p[0]); };
    kept.R = [this](const theta &p) {
      std::vector<std::pair<i8b, i8b>> at; // (unit, trait) of each kept value
      for (i8b v = 1; v <= N; ++v)
        if (present(v))
          at.emplace_back((v - 1) / t + 1, (v - 1) % t + 1);
      const i8b n = static_cast<i8b>(at.size());
      mat r(n, n);
      for (i8b a = 1; a <= n; ++a)
        for (i8b b = 1; b <= n; ++b) {
          const auto [ua, ia] = at[static_cast<std::size_t>(a - 1)];
          const auto [ub, ib] = at[static_cast<std::size_t>(b - 1)];
          if (ua != ub)
            continue;
          const std::size_t s = ua <= split ? 0 : 1;
          r(a, b) = p[1 + s] * sigma(p, 1 + nsect + 6 * s)(ia, ib);
        }
      return r;
    };
    // Patterns per section, numbered in order of first appearance.
    pattern_bits.resize(nsect);
    std::vector<i8b> count;
    for (i8b u = 1; u <= units; ++u) {
      const std::size_t s = u <= split ? 0 : 1;
      const i8b b = bits[static_cast<std::size_t>(u - 1)];
      i8b L = 0, before = 0;
      for (std::size_t q = 0; q < s; ++q)
        before += static_cast<i8b>(pattern_bits[q].size());
      for (std::size_t p = 0; p < pattern_bits[s].size() && b != 0; ++p)
        if (pattern_bits[s][p] == b)
          L = before + static_cast<i8b>(p) + 1;
      if (L == 0 && b != 0) {
        pattern_bits[s].push_back(b);
        count.push_back(0);
        L = before + static_cast<i8b>(pattern_bits[s].size());
      }
      if (L != 0)
        ++count[static_cast<std::size_t>(L - 1)];
      unit_pattern.push_back(L);
    }
    for (std::size_t s = 0; s < nsect; ++s)
      for (const i8b b : pattern_bits[s]) {
        const i8b L = static_cast<i8b>(table.size() / 5) + 1;
        table.insert(table.end(), {b, 100000000 * (2 * static_cast<i8b>(s) + 2) + count[static_cast<std::size_t>(L - 1)],
                                   70 + L, 0, 0});
      }
  }
  i8b npattern() const { return static_cast<i8b>(table.size() / 5); }
  // Pattern L's Σ restricted to its traits, inverted, zero rows and columns for the others.
  score_test::dense pattern_inverse(i8b L) const {
    const std::size_t s = L <= static_cast<i8b>(pattern_bits[0].size()) ? 0 : 1;
    const i8b b = table[static_cast<std::size_t>(5 * (L - 1))];
    const mat S = sigma(th, 1 + nsect + 6 * s);
    std::vector<i8b> keep;
    for (i8b i = 1; i <= t; ++i)
      if ((b >> (t - i)) & 1)
        keep.push_back(i);
    const i8b m = static_cast<i8b>(keep.size());
    mat sub(m, m);
    for (i8b a = 1; a <= m; ++a)
      for (i8b c = 1; c <= m; ++c)
        sub(a, c) = S(keep[static_cast<std::size_t>(a - 1)], keep[static_cast<std::size_t>(c - 1)]);
    const mat si = inv(sub);
    score_test::dense full(t);
    for (i8b a = 1; a <= m; ++a)
      for (i8b c = 1; c <= m; ++c)
        full(keep[static_cast<std::size_t>(a - 1)], keep[static_cast<std::size_t>(c - 1)]) = si(a, c);
    return full;
  }
  // d/dθ of Σ_units log|Σ_present| for parameter k (packed position of section s's Σ).
  double tau(std::size_t s, i8b k) const {
    double sum = 0.0;
    for (i8b u = 1; u <= units; ++u) {
      if ((u <= split ? 0u : 1u) != s || unit_pattern[static_cast<std::size_t>(u - 1)] == 0)
        continue;
      const score_test::dense Si = pattern_inverse(unit_pattern[static_cast<std::size_t>(u - 1)]);
      i8b kk = 0;
      for (i8b i = 1; i <= t; ++i)
        for (i8b j = 1; j <= i; ++j)
          if (++kk == k)
            sum += (i == j ? 1.0 : 2.0) * Si(i, j);
    }
    return sum;
  }
};

TEST(MultivariateScores, TraceAndLikelihoodDifferencesPerSection) {
  const theta one{0.6, 1.0, 2.0, 0.6, 1.5, -0.4, 0.5, 1.8};
  const theta two{0.6, 1.0, 2.5, 2.0, 0.6, 1.5, -0.4, 0.5, 1.8, 1.2, -0.3, 0.9, 0.2, 0.1, 1.4};
  for (const auto &[split, th] : {std::pair<i8b, theta>{units, one}, std::pair<i8b, theta>{5, two}}) {
    SCOPED_TRACE(split == units ? "one section" : "two sections, scales 1.0 and 2.5");
    multi_scores x(split, th);
    const i8b NG = static_cast<i8b>(th.size());
    const inverse_store inv(x.kept.Cinv(th), 1 + t);
    const design_store ds(x.all);
    tables tb(static_cast<i8b>(2 * x.nsect), th);
    score_test::dense_server srv;
    for (i8b L = 1; L <= x.npattern(); ++L)
      srv.mats[{70 + L, 0}] = x.pattern_inverse(L);
    farray2<i8b> RSECT(1, 3, 1, static_cast<i8b>(x.nsect)), order(1, 2, 1, x.kept.neq());
    for (std::size_t s = 0; s < x.nsect; ++s) {
      const i8b k = 2 * static_cast<i8b>(s) + 1, n_units = s == 0 ? split : units - split;
      RSECT(1, k / 2 + 1) = t * n_units;
      RSECT(2, k / 2 + 1) = 2 + static_cast<i8b>(s);
      RSECT(3, k / 2 + 1) = k;
      tb.STRUC(1, k) = n_units;
      tb.STRUC(1, k + 1) = t;
      tb.STRUC(2, k + 1) = 6;
      tb.STRUC(3, k + 1) = 9;
      tb.STRUC(4, k + 1) = 2 + static_cast<i8b>(x.nsect + 6 * s);
      for (i8b p = 1; p <= 6; ++p)
        tb.tau(tb.STRUC(4, k + 1) + p - 1) = x.tau(s, p);
    }
    residual_sections_view sec{.RSECT = RSECT, .R = 2, .codes = tb.codes, .order = order};
    sec.traits = x.npattern();
    sec.NCELL = t;
    sec.unit_patterns = fspan1<const i8b>(x.unit_pattern.data(), 1, units);
    sec.pattern_table = fspan2<const i8b>(x.table.data(), 1, 5, 1, x.npattern());
    ainv_mtxs work, amtxs;
    error_handler eh;
    farray1<wp> sc;
    sc.allocate(1, NG, 0.0);
    k7vscr(eh, ds.view, sec, tb.view(), inv.view, work, amtxs, srv.fn(), sc);
    ASSERT_FALSE(eh.terminate) << eh.msg(eh.message_count).message;
    for (i8b p = 2; p <= NG; ++p) {
      const std::size_t k = static_cast<std::size_t>(p - 1);
      EXPECT_NEAR(sc(p), x.kept.trace_score(th, k), 1e-9) << "parameter " << p;
      theta a = th, b = th;
      const double h = 1e-6 * std::max(std::fabs(th[k]), 0.1);
      a[k] += h;
      b[k] -= h;
      const double fd = (x.kept.loglik(a) - x.kept.loglik(b)) / (2 * h);
      EXPECT_NEAR(sc(p) + x.kept.quad_score(th, k), fd, 1e-6 * std::max(1.0, std::fabs(fd))) << "parameter " << p;
    }
  }
}

} // namespace
} // namespace multi_trait_scores_test
} // namespace ondrel
