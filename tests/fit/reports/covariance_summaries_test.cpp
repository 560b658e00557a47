// The covariance summaries of the residual file: the empirical, fitted and rescaled matrices of the
// effects of a structured term, and the residual and fitted matrices of a units-by-traits section,
// checked against matrices computed here from the same numbers.
#include "fit/reports/blup_covariance_summary.hpp"
#include "fit/reports/residual_covariance.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/test_hooks.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include "../../foundation/captured_unit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace covariance_summaries_test {
namespace {

constexpr i4b unit = 11;

std::string rows_text(const char *format, const std::vector<std::vector<wp>> &rows) {
  std::string t;
  for (const auto &r : rows)
    t += format_text(format, r) + "\n";
  return t;
}

// c levels by n: effect (i, r) at (i-1)n + r, a little correlated across the levels.
std::vector<wp> effects(i8b c, i8b n) {
  std::vector<wp> x(static_cast<std::size_t>(c * n));
  for (i8b i = 1; i <= c; ++i)
    for (i8b r = 1; r <= n; ++r)
      x[static_cast<std::size_t>((i - 1) * n + r - 1)] =
          std::sin(1.3 * static_cast<wp>(r) + 0.4 * static_cast<wp>(i)) * static_cast<wp>(i) +
          0.05 * static_cast<wp>(r % 3);
  return x;
}

// The uncentred cross products over n - 1, with the zero diagonals made 1e-12.
std::vector<std::vector<wp>> empirical(const std::vector<wp> &x, i8b c, i8b n) {
  std::vector<std::vector<wp>> S(static_cast<std::size_t>(c), std::vector<wp>(static_cast<std::size_t>(c)));
  for (i8b i = 0; i < c; ++i)
    for (i8b j = 0; j < c; ++j) {
      wp s = 0.0;
      for (i8b r = 0; r < n; ++r)
        s += x[static_cast<std::size_t>(i * n + r)] * x[static_cast<std::size_t>(j * n + r)];
      S[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = s / static_cast<wp>(n - 1);
    }
  for (i8b i = 0; i < c; ++i)
    if (S[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] <= 0.0)
      S[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] = 1e-12;
  return S;
}

// The [BLUPS] rows: covariances up to the diagonal, correlations after it.
std::string blups_rows(const std::vector<std::vector<wp>> &S) {
  std::vector<std::vector<wp>> rows;
  const std::size_t c = S.size();
  for (std::size_t i = 0; i < c; ++i) {
    rows.emplace_back();
    for (std::size_t j = 0; j <= i; ++j)
      rows.back().push_back(S[i][j]);
    for (std::size_t j = i + 1; j < c; ++j)
      rows.back().push_back(S[j][i] / std::sqrt(S[i][i] * S[j][j]));
  }
  return rows_text("(8(1X,G10.3))", rows);
}

// The rescaled rows: variances v_i with the empirical correlations.
std::string rescaled_rows(const std::vector<std::vector<wp>> &S, const std::vector<wp> &v) {
  std::vector<std::vector<wp>> rows;
  for (std::size_t i = 0; i < S.size(); ++i) {
    rows.emplace_back();
    for (std::size_t j = 0; j <= i; ++j)
      rows.back().push_back(S[i][j] * std::sqrt(std::abs(v[i]) / S[i][i]) *
                            std::sqrt(std::abs(v[j]) / S[j][j]));
  }
  return rows_text("(6(1X,G13.5))", rows);
}

const std::string name = "trait.animal"; // padded to 48 in the headings
std::string name48() {
  return name + std::string(48 - name.size(), ' ');
}
std::string cov_heading(const char *suffix) {
  return "\n Covariance \\\\ Variance \\\\ Correlation matrix from " + name48() + suffix + "\n";
}
std::string rescaled_heading() {
  return "\n Rescaled Covariance \\\\ Variance matrix from " + name48() + "\n";
}

// Structures: column 1 the first (order c), column 2 the second (order n).
farray2<i8b> structures(i8b code1, i8b order1, i8b code2, i8b order2, i8b first_parameter) {
  farray2<i8b> s(1, 6, 1, 2);
  s.fill(0);
  s(1, 1) = order1;
  s(2, 1) = order1 * (order1 + 1) / 2;
  s(3, 1) = code1;
  s(4, 1) = first_parameter;
  s(1, 2) = order2;
  s(3, 2) = code2;
  return s;
}

std::string run_aiduus(const std::vector<wp> &x, i8b c, i8b n, const farray2<i8b> &st, i8b f,
                       const std::vector<wp> &gamma, bool spatial = true) {
  test_support::captured_unit out(unit);
  error_handler eh;
  aiduus(eh, fspan1<const wp>(x), c, n, fspan2<const i8b>(st), unit, f, fspan1<const wp>(gamma), name,
         spatial, true, false);
  EXPECT_EQ(eh.message_count, 0);
  return out.text();
}

TEST(Aiduus, UnstructuredTermShowsFittedEmpiricalAndRescaledMatrices) {
  // 3 traits by 14 levels (n = c + 11, the smallest with a summary); US at parameters 2..7, trait 2's
  // fitted variance negative.
  const i8b c = 3, n = 14;
  const std::vector<wp> x = effects(c, n);
  const std::vector<wp> gamma = {0.0, 2.0, 0.6, -0.5, 0.3, 0.2, 1.5};
  const farray2<i8b> st = structures(9, c, 0, n, 2);
  const std::string got = run_aiduus(x, c, n, st, 20001, gamma);
  const std::vector<wp> D = {2.0, -0.5, 1.5};
  const std::string fitted_rows =
      rows_text("(8(1X,G10.3))", {{2.0, 0.6 / std::sqrt(1.0), 0.3 / std::sqrt(3.0)},
                                  {0.6, -0.5, 0.2 / std::sqrt(0.75)},
                                  {0.3, 0.2, 1.5}});
  const auto S = empirical(x, c, n);
  const std::string want =
      cov_heading("[FITTED]") + fitted_rows + cov_heading("[BLUPS]") + blups_rows(S) + rescaled_heading() +
      rescaled_rows(S, D).substr(0, rescaled_rows(S, D).find('\n') + 1) +
      format_text("(' NEGATIVE ON DIAGONAL ',I3,' [',G14.6,'] IGNORED')", {i8b{2}, -0.5}) + "\n" +
      rescaled_rows(S, D).substr(rescaled_rows(S, D).find('\n') + 1);
  EXPECT_EQ(got, want);
}

TEST(Aiduus, ScalesFollowTheStructureCode) {
  const i8b c = 2, n = 20;
  const std::vector<wp> x = effects(c, n);
  const auto S = empirical(x, c, n);
  struct scale_case {
    const char *what;
    i8b f, code;
    std::vector<wp> gamma, v;
    std::string prefix;
  };
  farray2<i8b> one = structures(0, c * n, 0, 0, 0);
  const scale_case cases[] = {
      // A single parameter: every variance is γ(f).
      {"own parameter", 3, 0, {1.0, 1.0, 0.7}, {0.7, 0.7}, ""},
      // One structure: unit variances, the "KRIGE" line first.
      {"one structure",
       10001,
       0,
       {1.0},
       {1.0, 1.0},
       "KRIGE" +
           format_text("(10(1X,I6))", {c * n, c * n * (c * n + 1) / 2, i8b{0}, i8b{0}, i8b{0}, i8b{0}}) +
           "\n"},
      // Diagonal: the variances from the structure's first parameter.
      {"diagonal", 20001, 8, {9.0, 0.4, 2.5}, {0.4, 2.5}, ""},
  };
  for (const scale_case &k : cases) {
    SCOPED_TRACE(k.what);
    farray2<i8b> st = k.f == 10001 ? one : structures(k.code, c, 0, n, 2);
    const std::string got = run_aiduus(x, c, n, st, k.f, k.gamma);
    EXPECT_EQ(got,
              k.prefix + cov_heading("[BLUPS]") + blups_rows(S) + rescaled_heading() + rescaled_rows(S, k.v));
  }
  // Other classes take their variances from the offset in row 5 when it lies among the parameters.
  farray2<i8b> st = structures(5, c, 0, n, 1);
  st(2, 1) = 3;
  st(5, 1) = 1;
  EXPECT_EQ(run_aiduus(x, c, n, st, 20001, {0.9, 1.7, 0.6}),
            cov_heading("[BLUPS]") + blups_rows(S) + rescaled_heading() + rescaled_rows(S, {1.7, 0.6}));
}

TEST(Aiduus, TooFewLevelsOrLevelsShowNothing) {
  const farray2<i8b> st = structures(9, 3, 0, 13, 1);
  const std::vector<wp> gamma = {1.0, 0.0, 1.0, 0.0, 0.0, 1.0};
  EXPECT_EQ(run_aiduus(effects(3, 13), 3, 13, st, 20001, gamma), ""); // n = c + 10
  EXPECT_EQ(run_aiduus(effects(1, 30), 1, 30, st, 20001, gamma), ""); // c < 2
  EXPECT_EQ(run_aiduus(effects(3, 30), 3, 30, st, 1, gamma), "");     // f < 2
}

TEST(Aiduus, ZeroEffectsOfALevelGiveATinyVarianceAndNoRescaledRow) {
  const i8b c = 2, n = 15;
  std::vector<wp> x = effects(c, n);
  for (i8b r = 0; r < n; ++r)
    x[static_cast<std::size_t>(r)] = 0.0;
  const auto S = empirical(x, c, n);
  EXPECT_EQ(S[0][0], 1e-12);
  const std::string got = run_aiduus(x, c, n, structures(0, c * n, 0, 0, 0), 10001, {1.0});
  const std::string rescaled = rescaled_rows(S, {1.0, 1.0});
  // Row 1 is not written; row 2 is its own variance, scaled to 1.
  EXPECT_EQ(got.substr(got.find(rescaled_heading())),
            rescaled_heading() + format_text("(6(1X,G13.5))", {0.0, 1.0}) + "\n");
  EXPECT_NE(got.find(format_text("(8(1X,G10.3))", {1e-12, 0.0})), std::string::npos) << got;
}

TEST(Aiduus, TimeSeriesProductsDrawTheVariogramInstead) {
  // 6 rows (AR1) by 20 columns: the variogram of the effects; over 10000 cells or without the switch,
  // no variogram (and the summary only without the switch).
  const i8b c = 6, n = 20;
  const std::vector<wp> x = effects(c, n);
  const farray2<i8b> st = structures(1, c, 0, n, 1);
  const std::string got = run_aiduus(x, c, n, st, 20001, {0.5, 1.0});
  EXPECT_EQ(got.rfind(" Abbreviated Variogram of trait.animal; rows relate to trait.\n", 0), 0u) << got;
  EXPECT_EQ(got.find("Covariance"), std::string::npos);
  const std::string off = run_aiduus(x, c, n, st, 20001, {0.5, 1.0}, false);
  EXPECT_EQ(off.find("Variogram"), std::string::npos);
  EXPECT_NE(off.find("[BLUPS]"), std::string::npos);
  const std::vector<wp> big = effects(101, 100);
  EXPECT_EQ(run_aiduus(big, 101, 100, structures(1, 101, 0, 100, 1), 20001, {0.5, 1.0}), "");
}

// Residuals of `units` units by `w` traits, e(u, i).
wp residual(i8b u, i8b i) {
  return std::cos(0.7 * static_cast<wp>(u * i)) + 0.2 * static_cast<wp>(i) - 0.01 * static_cast<wp>(u);
}

struct varres_case {
  const char *what;
  i8b a, b, d;
  i8b code, id; // fitted matrix
};

TEST(Varres, ResidualMatrixAndFittedMatrix) {
  const varres_case cases[] = {
      {"units first (a > b)", 12, 3, 20, 9, 1},
      {"traits first (a < b)", 3, 12, 20, 8, 1},
      {"a = b: columns are traits", 4, 4, 1, 2, 1},
      {"d = 0", 10, 2, 0, 9, 0},
      {"one trait", 1, 9, 5, 2, 1},
  };
  for (const varres_case &k : cases) {
    SCOPED_TRACE(k.what);
    const i8b w = std::min(k.a, k.b), units = std::max(k.a, k.b);
    // The b x a array: units first holds unit k's traits in column k; else trait j's units in column j.
    farray2<wp> e(1, k.b, 1, k.a);
    for (i8b u = 1; u <= units; ++u)
      for (i8b i = 1; i <= w; ++i) {
        if (k.a > k.b)
          e(i, u) = residual(u, i);
        else
          e(u, i) = residual(u, i);
      }
    farray2<i8b> sizes(1, 3, 1, 2);
    sizes.fill(0);
    sizes(1, 1) = k.a;
    sizes(1, 2) = k.b;
    sizes(3, 2) = k.code;
    farray1<i8b> section(1, 9);
    section.fill(0);
    section(7) = k.code;
    section(9) = k.id;
    farray1<std::string> names(0, 9);
    for (i8b m = 0; m <= 9; ++m)
      names(m) = "M" + std::to_string(m) + "        ";
    // The fitted values sit behind 2 others in the store's entry.
    ainv_mtxs store;
    error_handler eh;
    const i8b id = store.amtxs_get_free_pos(eh);
    store.m(id).AINV = farray1<wp>(1, 2 + w * (w + 1) / 2);
    for (i8b q = 1; q <= store.m(id).AINV.ubound(); ++q)
      store.m(id).AINV(q) = 0.25 * static_cast<wp>(q);
    const i8b deferred = store.amtxs_get_free_pos(eh);
    store.m(deferred).storage_type = storage_deferred;
    store.m(deferred).deferred_id = id;
    store.m(deferred).deferred_offset = 2;
    section(9) = k.id == 0 ? 0 : deferred;

    // H = w/d' sum over units of e e', d' = max(d, 1) for d < 2.
    std::vector<std::vector<wp>> H(static_cast<std::size_t>(w), std::vector<wp>(static_cast<std::size_t>(w)));
    for (i8b i = 1; i <= w; ++i)
      for (i8b j = 1; j <= w; ++j) {
        wp s = 0.0;
        for (i8b u = 1; u <= units; ++u)
          s += residual(u, i) * residual(u, j);
        H[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)] =
            s * static_cast<wp>(w) / (k.d < 2 ? 1.0 : static_cast<wp>(k.d));
      }
    farray1<wp> packed;
    ASSERT_TRUE(varres_covariance(eh, fspan2<const wp>(e), k.a, k.b, k.d, packed));
    for (i8b i = 1; i <= w; ++i)
      for (i8b j = 1; j <= i; ++j)
        EXPECT_NEAR(
            packed(i * (i - 1) / 2 + j), H[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)],
            1e-12 * std::abs(H[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)]) + 1e-14);

    std::string want = "\n  Covariance/Variance/Correlation matrix of Residuals    Section  4\n";
    for (std::size_t i = 0; i < static_cast<std::size_t>(w); ++i) {
      std::vector<wp> row;
      for (std::size_t j = 0; j <= i; ++j)
        row.push_back(H[i][j]);
      for (std::size_t j = i + 1; j < static_cast<std::size_t>(w); ++j)
        row.push_back(H[j][i] / std::sqrt(H[i][i]) / std::sqrt(H[j][j]));
      want += format_text("(2X,8F9.3)", row) + "\n";
    }
    if (k.id != 0) {
      want += "\n  Fitted Covariance/Variance matrix of Residuals   " + names(k.code) + " is \n";
      std::vector<wp> v;
      for (i8b q = 3; q <= 2 + w * (w + 1) / 2; ++q)
        v.push_back(0.25 * static_cast<wp>(q));
      if (k.code == 9) {
        for (i8b i = 1, o = 0; i <= w; o += i, ++i)
          want += format_text("(2X,8F9.3)", std::vector<wp>(v.begin() + o, v.begin() + o + i)) + "\n";
      } else {
        want += format_text("(2X,8F9.3)", std::vector<wp>(v.begin(), v.begin() + w)) + "\n";
      }
    }
    communication ct;
    ct.output_to_file = true;
    test_support::captured_unit out(unit);
    varres(eh, ct, 4, fspan2<const wp>(e), fspan2<const i8b>(sizes), fspan1<const i8b>(section), unit, k.d,
           "Residuals   ", fspan1<const std::string>(names), store);
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_EQ(out.text(), want);
    // Without report files: nothing.
    communication quiet;
    test_support::captured_unit none(unit);
    varres(eh, quiet, 4, fspan2<const wp>(e), fspan2<const i8b>(sizes), fspan1<const i8b>(section), unit, k.d,
           "Residuals   ", fspan1<const std::string>(names), store);
    EXPECT_EQ(none.text(), "");
  }
}

// A section of 5 units by 2 traits (a > b: column k of the 2 x 5 array holds unit k's traits), no
// fitted matrix; `run` returns what varres writes.
struct five_by_two {
  farray2<wp> e = farray2<wp>(1, 2, 1, 5);
  farray2<i8b> sizes = farray2<i8b>(1, 3, 1, 2);
  farray1<i8b> section = farray1<i8b>(1, 9);
  ainv_mtxs store;
  five_by_two() {
    sizes.fill(0);
    sizes(1, 1) = 5;
    sizes(1, 2) = 2;
    section.fill(0);
  }
  std::string run(error_handler &eh) {
    communication ct;
    ct.output_to_file = true;
    test_support::captured_unit out(unit);
    varres(eh, ct, 1, fspan2<const wp>(e), fspan2<const i8b>(sizes), fspan1<const i8b>(section), unit, 0,
           "Residuals   ", fspan1<const std::string>(), store);
    return out.text();
  }
};

TEST(Varres, TraitWithoutResidualVarianceHasNaNCorrelations) {
  five_by_two f; // trait 2 all zero
  f.e.fill(0.0);
  for (i8b u = 1; u <= 5; ++u)
    f.e(1, u) = static_cast<wp>(u);
  error_handler eh;
  const std::string text = f.run(eh);
  EXPECT_EQ(eh.message_count, 0);
  const wp nan = std::nan("");
  EXPECT_EQ(text, "\n  Covariance/Variance/Correlation matrix of Residuals    Section  1\n" +
                      format_text("(2X,8F9.3)", {110.0, nan}) + "\n" + format_text("(2X,8F9.3)", {0.0, 0.0}) +
                      "\n");
}

TEST(CovarianceSummaries, WorkArraysThatCannotBeHadReportTheirSizes) {
  {
    // aiduus: c(c + 3)/2 = 9 values for c = 3; nothing after the fitted section.
    const std::vector<wp> x = effects(3, 20);
    const farray2<i8b> st = structures(8, 3, 0, 20, 1);
    const std::vector<wp> gamma = {1.0, 1.0, 1.0};
    test_support::captured_unit out(unit);
    error_handler eh;
    test_hooks::fail_guarded_allocation(0);
    aiduus(eh, fspan1<const wp>(x), 3, 20, fspan2<const i8b>(st), unit, 20001, fspan1<const wp>(gamma), name,
           true, true, false);
    EXPECT_TRUE(eh.terminate);
    ASSERT_EQ(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
    EXPECT_EQ(eh.msg(1).iv, 9);
    EXPECT_EQ(out.text(), "");
  }
  for (const iwb which : {0, 1}) {
    // varres: H, then the standard deviations; both report w = 2 and stop after the heading.
    five_by_two f;
    f.e.fill(1.0);
    error_handler eh;
    test_hooks::fail_guarded_allocation(which);
    const std::string text = f.run(eh);
    EXPECT_TRUE(eh.terminate);
    ASSERT_EQ(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
    EXPECT_EQ(eh.msg(1).iv, 2);
    EXPECT_EQ(text, "\n  Covariance/Variance/Correlation matrix of Residuals    Section  1\n");
  }
}

} // namespace
} // namespace covariance_summaries_test
} // namespace ondrel
