// The Wald test driver: F-inc rules, early returns, messages, the routines that plug in, and the
// details file.
#include "fit/wald/k7vaovcalc.hpp"

#include "gls_fixture.hpp"

#include "../../foundation/captured_unit.hpp"
#include "engine/iteration/dendf_derivatives.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/error_handler_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace k7vaovcalc_test {
namespace {

using test_support::gls_fixture;

// Three fixed terms of a GLS fit (2, 1 and 3 equations), five model terms, three variance
// parameters after the fixed entries of GAMMA: a term variance, an unused one and the residual scale.
struct driver_fixture {
  gls_fixture fx{{2, 1, 3}, 30, 9};
  wald_context ctx;

  driver_fixture() {
    wald_test_arrays &w = ctx.arrays;
    w.CAUG = fx.augmented();
    w.NEQD = fx.p + 1;
    w.NFIX = 3;
    w.NFACT = 5;
    w.NGAMMA = 8;
    w.NSECT = 1;
    w.NTRT = 1;
    w.NUMDF = farray1<i8b>(1, 5);
    w.TERMNEQ = farray1<i8b>(1, 5);
    w.INCSS = farray1<wp>(1, 5);
    w.TLABIX = farray1<i8b>(1, 5);
    w.TLABEL = farray1<std::string>(1, 5);
    const char *labels[] = {"mu", "Trial", "Variety", "Trial.Variety", "a_very_long_term_label_here"};
    for (i8b k = 1; k <= 5; ++k) {
      w.NUMDF(k) = k <= 3 ? fx.sizes[static_cast<std::size_t>(k - 1)] : 0;
      w.TERMNEQ(k) = w.NUMDF(k);
      w.INCSS(k) = 3.0 * static_cast<wp>(k);
      w.TLABIX(k) = 6 - k;
      w.TLABEL(k) = labels[k - 1];
    }
    w.GAMMA = farray1<wp>(1, 8);
    w.GCON = farray1<i8b>(1, 8);
    for (i8b p = 1; p <= 8; ++p)
      w.GAMMA(p) = 0.1 * static_cast<wp>(p);
    w.WALDF = farray2<wp>(1, 6, 1, 4);
    w.DFRED = farray2<i8b>(1, 5, 1, 5);
    w.DFRED(1, 1) = dfred_not_computed;
    ctx.scale_index = 8;
    ctx.residual_scale = fx.s;
    ctx.rhs = farray2<wp>(1, w.NEQD, 1, 1);
    for (i8b i = 2; i <= w.NEQD; ++i)
      ctx.rhs(i, 1) = w.CAUG(packed_index(i, 1));
    ctx.alias = farray1<wp>(1, w.NEQD);
    for (i8b i = 1; i <= w.NEQD; ++i)
      ctx.alias(i) = 1.0;
    ctx.ncomponents = 3;
    ctx.AIOPT = farray1<i8b>(1, 80);
  }
  wp waldf(i8b k, i8b c) const { return ctx.arrays.WALDF(k, c); }
  void fill_waldf(wp v) {
    farray2<wp> &W = ctx.arrays.WALDF;
    std::fill(W.data(), W.data() + W.size(), v);
  }
  bool has_message(const error_handler &eh, const std::string &text, i8b etype) const {
    for (i8b i = 1; i <= eh.message_count; ++i)
      if (eh.msg(i).message == text && eh.msg(i).etype == etype)
        return true;
    return false;
  }
};

// F-inc = INCSS / NUMDF / s, s the residual scale in a single-section, single-trait model with a free
// scale, else 1; a term without NumDF gets 0.
TEST(K7vaovcalc, UnadjustedIncrementalF) {
  struct rule {
    i8b nsect, ntrt, scale_gcon, numdf2;
    bool divide_by_scale;
  };
  for (const rule &r : {rule{1, 1, 0, 1, true}, rule{1, 2, 0, 1, false}, rule{2, 1, 0, 1, false},
                        rule{1, 1, gcon_fixed, 1, false}, rule{1, 1, 0, 0, true}}) {
    driver_fixture d;
    wald_test_arrays &w = d.ctx.arrays;
    w.NSECT = r.nsect;
    w.NTRT = r.ntrt;
    w.GCON(8) = r.scale_gcon;
    w.NUMDF(2) = r.numdf2;
    d.fill_waldf(7.0);
    error_handler eh;
    k7vaovcalc(eh, d.ctx);
    ASSERT_FALSE(eh.terminate);
    const wp s = r.divide_by_scale ? d.fx.s : 1.0;
    for (i8b k = 1; k <= 3; ++k) {
      const wp expected = w.NUMDF(k) > 0 ? w.INCSS(k) / static_cast<wp>(w.NUMDF(k)) / s : 0.0;
      EXPECT_DOUBLE_EQ(d.waldf(k, 2), expected) << k;
      EXPECT_EQ(d.waldf(k, 1), 0.0);
    }
    EXPECT_EQ(d.waldf(6, 4), 0.0);
    EXPECT_EQ(eh.message_count, 0);
    // Column 1 of CAUG holds the scale and the right-hand sides.
    EXPECT_EQ(w.CAUG(1), d.fx.s);
  }
}

// With the table flag the driver needs a filled NumDF table; without one it computes nothing.
TEST(K7vaovcalc, TableFlagEarlyReturns) {
  struct early {
    const char *name;
    i8b dfred11, n;
    bool zero_numdf;
  };
  for (const early &c : {early{"not computed", dfred_not_computed, 3, false}, early{"n = 0", 0, 0, false},
                         early{"n > NFACT", 0, 6, false}, early{"no NumDF", 0, 3, true}}) {
    driver_fixture d;
    wald_test_arrays &w = d.ctx.arrays;
    d.ctx.table_flag = true;
    d.ctx.details = true;
    w.DFRED(1, 1) = c.dfred11;
    w.DFRED(2, 1) = c.n;
    if (c.zero_numdf)
      for (i8b k = 1; k <= 5; ++k)
        w.NUMDF(k) = 0;
    d.fill_waldf(7.0);
    d.ctx.AXX = farray1<wp>(1, 4);
    test_support::captured_unit out(41);
    d.ctx.details_unit = 41;
    error_handler eh;
    k7vaovcalc(eh, d.ctx);
    EXPECT_FALSE(eh.terminate) << c.name;
    for (i8b e = 0; e < w.WALDF.size(); ++e)
      EXPECT_EQ(w.WALDF.data()[e], 0.0) << c.name;
    EXPECT_EQ(out.text(), "") << c.name;
    EXPECT_FALSE(d.ctx.AXX.allocated());
  }
}

TEST(K7vaovcalc, MissingDerivativeSourcesAreInternalErrors) {
  const auto noop_kwd = [](error_handler &, wald_context &, i8b, i8b, i8b, wp) {};
  {
    driver_fixture d;
    d.ctx.arrays.KENWRD = kenwrd_algebraic;
    d.ctx.arrays.KENADJ = 2;
    d.ctx.callees.k7vkwd = noop_kwd;
    d.fill_waldf(7.0);
    error_handler eh;
    k7vaovcalc(eh, d.ctx);
    EXPECT_TRUE(eh.terminate);
    EXPECT_TRUE(d.has_message(
        eh, "expected DOTD to be setup prior to calling K7VAOVCALC, KENWRD = 6, KENADJ = 2", ehs_internal));
    EXPECT_EQ(d.waldf(1, 2), 7.0); // untouched
  }
  {
    driver_fixture d;
    d.ctx.arrays.KENADJ = 1;
    d.ctx.DOTD = farray2<wp>(1, 3, 0, 1);
    error_handler eh;
    k7vaovcalc(eh, d.ctx);
    EXPECT_TRUE(eh.terminate);
    EXPECT_TRUE(d.has_message(eh, "expected AXX to be setup prior to calling K7VAOVCALC", ehs_internal));
    for (i8b k = 1; k <= 3; ++k)
      EXPECT_EQ(d.waldf(k, 2), 0.0);
    EXPECT_FALSE(d.ctx.DOTD.allocated());
    EXPECT_EQ(eh.stack.depth, 0);
  }
}

// Adjusted matrices that equal CAUG: 4 AXX - 3 CAUG with AXX = CAUG, and the algebraic adjustment
// with zero derivative matrices and zero weights. F-inc is then the sequential Wald F of the dense
// refit, so CAUG must carry the inverse coefficients with the solutions in column 1.
TEST(K7vaovcalc, AdjustedIncrementalFIsSequentialWaldF) {
  for (bool algebraic : {false, true}) {
    driver_fixture d;
    wald_test_arrays &w = d.ctx.arrays;
    w.KENADJ = 1;
    if (algebraic) {
      w.KENWRD = kenwrd_algebraic;
      d.ctx.DOTD = farray2<wp>(1, w.CAUG.size(), 0, 6);
      d.ctx.aiinv = farray1<wp>(1, packed_length(5));
      d.ctx.callees.k7vkwd = [](error_handler &, wald_context &, i8b, i8b, i8b, wp) {};
    } else {
      d.ctx.AXX = w.CAUG;
    }
    error_handler eh;
    k7vaovcalc(eh, d.ctx);
    ASSERT_FALSE(eh.terminate);
    for (i8b k = 1; k <= 3; ++k)
      EXPECT_NEAR(d.waldf(k, 2), d.fx.sequential_f(k), 1e-10) << k << (algebraic ? " algebraic" : " AXX");
    EXPECT_FALSE(d.ctx.AXX.allocated());
    EXPECT_FALSE(d.ctx.DOTD.allocated());
  }
}

// Routines not built yet: a warning (code 4, not terminating), KENWRD 0, F-inc still formed.
TEST(K7vaovcalc, RoutinesNotBuiltAnswerWithWarnings) {
  for (i8b method : {kenwrd_numerical, kenwrd_algebraic}) {
    driver_fixture d;
    d.ctx.arrays.KENWRD = method;
    d.ctx.arrays.KENADJ = 1;
    d.ctx.fcon = 1;
    error_handler eh;
    k7vaovcalc(eh, d.ctx);
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(d.ctx.arrays.KENWRD, kenwrd_none);
    ASSERT_EQ(eh.message_count, 2);
    EXPECT_EQ(eh.msg(1).message, "denominator degrees of freedom are not implemented");
    EXPECT_EQ(eh.msg(2).message, "conditional Wald tests are not implemented");
    for (i8b i : {1, 2}) {
      EXPECT_EQ(eh.msg(i).ecode, ehc_not_implemented);
      EXPECT_EQ(eh.msg(i).etype, 3);
    }
    EXPECT_DOUBLE_EQ(d.waldf(1, 2), d.ctx.arrays.INCSS(1) / 2.0 / d.fx.s);
  }
}

// The notices that abandon DenDF, and the algebraic path handing over to k7vkwd. When the iteration
// has named a term without structure products, DenDF are dropped without a workspace notice.
TEST(K7vaovcalc, AlgebraicDenominatorDf) {
  struct dendf_case {
    i8b aiopt42, ncomponents, fcon;
    const char *notice; // nullptr: k7vkwd runs; empty: DenDF dropped without a notice
    std::vector<i8b> codes;
  };
  for (const dendf_case &c : {dendf_case{0, 3, 0, nullptr, {2}}, dendf_case{0, 3, 1, nullptr, {2, 1}},
                              dendf_case{-1, 3, 1, "insufficient workspace to calculate Denominator DF", {}},
                              dendf_case{0, 101, 1, "too many components to calculate Denominator DF", {}},
                              dendf_case{dendf_products_not_available, 3, 1, "", {}}}) {
    driver_fixture d;
    wald_test_arrays &w = d.ctx.arrays;
    w.KENWRD = kenwrd_algebraic;
    d.ctx.AIOPT(42) = c.aiopt42;
    d.ctx.ncomponents = c.ncomponents;
    d.ctx.fcon = c.fcon;
    d.ctx.DOTD = farray2<wp>(1, w.CAUG.size(), 0, 6);
    std::fill(d.ctx.DOTD.data(), d.ctx.DOTD.data() + d.ctx.DOTD.size(), 1.0);
    d.ctx.alias(3) = 0.0;
    std::vector<i8b> codes;
    wp step = 0.0;
    i8b cols = 0, fixed = -1;
    d.ctx.callees.k7vkwd = [&](error_handler &, wald_context &ctx, i8b code, i8b ncols, i8b fixed_scale,
                               wp rel) {
      codes.push_back(code);
      cols = ncols;
      fixed = fixed_scale;
      step = rel;
      EXPECT_EQ(ctx.DOTD(packed_index(3, 2), 0), 0.0); // aliased rows cleared before
      EXPECT_EQ(ctx.DOTD(packed_index(3, 2), 4), 1.0); // only columns 0..min(nvp+1, components)
    };
    i8b fcon_calls = 0;
    d.ctx.callees.k7vfcon = [&](error_handler &, wald_context &, fspan1<wp>, fspan1<wp> work) {
      ++fcon_calls;
      EXPECT_EQ(work.size(), 5);
    };
    error_handler eh;
    k7vaovcalc(eh, d.ctx);
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(fcon_calls, c.fcon);
    EXPECT_GT(d.waldf(1, 2), 0.0); // F-inc stays
    if (c.notice) {
      EXPECT_EQ(w.KENWRD, kenwrd_none);
      ASSERT_EQ(eh.message_count, *c.notice != '\0' ? 1 : 0);
      if (*c.notice != '\0') {
        EXPECT_EQ(eh.msg(1).message, c.notice);
        EXPECT_EQ(eh.msg(1).etype, 2);
      }
    } else {
      EXPECT_EQ(eh.message_count, 0);
      EXPECT_EQ(cols, 6);
      EXPECT_EQ(fixed, 0);
      EXPECT_EQ(step, 1.0001 - 1.0);
    }
    EXPECT_FALSE(d.ctx.DOTD.allocated());
  }
}

// Numerical derivatives: one perturbed iteration per free parameter, a zero column for a zero term
// variance, -1e-37 for a fixed one, the fixed residual scale not perturbed, and a last iteration at the
// converged values.
TEST(K7vaovcalc, NumericalDerivativeLoop) {
  driver_fixture d;
  wald_test_arrays &w = d.ctx.arrays;
  w.KENWRD = kenwrd_numerical;
  w.GAMMA(4) = 0.0;       // term variance 0: zero column 1
  w.GCON(5) = gcon_fixed; // column 2 left out
  w.GAMMA(8) = 1.0;       // the scale, exactly 1 in a one-section one-trait model
  d.ctx.AIOPT(1) = 5;
  d.ctx.AIOPT(3) = -2;
  d.ctx.AIOPT(20) = 3;
  struct run {
    std::vector<wp> gamma;
    wp *column;
    i8b aiopt5;
  };
  std::vector<run> runs;
  d.ctx.callees.k7vitr = [&](error_handler &, wald_context &ctx, fspan1<wp> column) {
    runs.push_back({{ctx.arrays.GAMMA.data(), ctx.arrays.GAMMA.data() + 8}, column.data(), ctx.AIOPT(5)});
    EXPECT_EQ(ctx.AIOPT(1), 0);
    EXPECT_EQ(ctx.AIOPT(3), 2);
    EXPECT_EQ(ctx.AIOPT(20), 0);
    EXPECT_EQ(column.size(), ctx.arrays.CAUG.size());
    column(1) = 42.0;
  };
  std::vector<i8b> codes;
  d.ctx.callees.k7vkwd = [&](error_handler &, wald_context &ctx, i8b code, i8b ncols, i8b fixed_scale, wp) {
    codes.push_back(code);
    EXPECT_EQ(ncols, 6);
    EXPECT_EQ(fixed_scale, 5);
    const farray2<wp> &D = ctx.DOTD;
    EXPECT_EQ(D.lbound(2), 0);
    EXPECT_EQ(D.ubound(2), 6);
    for (i8b e = 1; e <= D.ubound(1); ++e)
      EXPECT_EQ(D(e, 1), 0.0);
    EXPECT_EQ(D(1, 2), missing_value);
    for (i8b c : {3, 4, 5, 6})
      EXPECT_EQ(D(1, c), 42.0) << c;
  };
  d.ctx.callees.k7vfcon = [](error_handler &, wald_context &, fspan1<wp>, fspan1<wp>) {};
  d.ctx.fcon = 1;
  error_handler eh;
  k7vaovcalc(eh, d.ctx);
  ASSERT_FALSE(eh.terminate);
  ASSERT_EQ(runs.size(), 4u); // parameters 6, 7 and 8, then the converged values
  const std::vector<i8b> perturbed = {6, 7, 0, 0};
  for (std::size_t r = 0; r < 4; ++r) {
    for (i8b p = 1; p <= 8; ++p) {
      const wp base = p == 4 ? 0.0 : (p == 8 ? 1.0 : 0.1 * static_cast<wp>(p));
      const bool up = r < 2 && p == perturbed[r];
      EXPECT_EQ(runs[r].gamma[static_cast<std::size_t>(p - 1)], up ? base * 1.0001 : base) << r << ":" << p;
    }
  }
  EXPECT_EQ(runs[2].aiopt5, 1); // the scale's own run, not perturbed
  EXPECT_EQ(runs[3].aiopt5, 0);
  EXPECT_EQ(w.GAMMA(6), 0.1 * 6.0); // restored exactly
  EXPECT_EQ(codes, (std::vector<i8b>{2, 1}));
}

// Three terms with a details file asked for, and their NumDF reductions.
void ask_for_details(driver_fixture &d) {
  wald_test_arrays &w = d.ctx.arrays;
  d.ctx.table_flag = true;
  d.ctx.details = true;
  w.DFRED(1, 1) = 2;
  w.DFRED(2, 1) = 3;
  w.DFRED(1, 2) = 1;
  w.DFRED(2, 2) = 1;
  w.DFRED(1, 3) = 3;
  w.DFRED(2, 3) = 2;
}

// Header and NumDF reduction table, with term labels in model order.
TEST(K7vaovcalc, DetailsHeaderThreeTerms) {
  driver_fixture d;
  wald_test_arrays &w = d.ctx.arrays;
  ask_for_details(d);
  w.DFRED(3, 3) = 1000;
  test_support::captured_unit out(42);
  d.ctx.details_unit = 42;
  error_handler eh;
  k7vaovcalc(eh, d.ctx);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(out.text(), " This file reports details concerning the calculation and testing of the\n"
                        "           Wald F-statistics reported in the .odr file.\n"
                        "\n"
                        " Table showing the reduction in the numerator degrees of freedom\n"
                        "                    for each term as higher terms are absorbed.\n"
                        "  Source                   3  2  1\n"
                        "  1 Variety                3  2***\n"
                        "  2 Trial.Variety          1  1\n"
                        "  3 a_very_long_term_lab   2\n");
}

// A details file that cannot be written is reported, and the tests still run.
TEST(K7vaovcalc, DetailsFileThatCannotBeWrittenIsReported) {
  driver_fixture d;
  wald_test_arrays &w = d.ctx.arrays;
  ask_for_details(d);
  d.ctx.details_unit = 45; // not open
  error_handler eh;
  k7vaovcalc(eh, d.ctx);
  EXPECT_FALSE(eh.terminate);
  EXPECT_TRUE(d.has_message(eh, "the Wald test details file could not be written", ehs_warning));
  for (i8b k = 1; k <= eh.message_count; ++k) {
    if (eh.msg(k).etype == ehs_warning) {
      EXPECT_EQ(eh.msg(k).ecode, ehc_io_error);
    }
  }
  EXPECT_NE(d.waldf(1, 2), 0.0); // the F statistics are there all the same
  EXPECT_FALSE(wald_details_header(w, 45));
}

// n = 30: two heading lines and continuation lines for the terms past 25.
TEST(K7vaovcalc, DetailsHeaderThirtyTerms) {
  wald_test_arrays w;
  w.DFRED = farray2<i8b>(1, 30, 1, 30);
  w.DFRED(2, 1) = 30;
  w.TLABIX = farray1<i8b>(1, 30);
  w.TLABEL = farray1<std::string>(1, 30);
  for (i8b i = 1; i <= 30; ++i) {
    w.TLABIX(i) = i;
    w.TLABEL(i) = "T" + std::to_string(i);
    for (i8b r = 1; r <= i; ++r)
      w.DFRED(r, i) = r == 1 && i == 1 ? 30 : r;
  }
  test_support::captured_unit out(43);
  wald_details_header(w, 43);
  std::string text = out.text();
  std::vector<std::string> lines;
  for (std::size_t a = 0, b; (b = text.find('\n', a)) != std::string::npos; a = b + 1)
    lines.push_back(text.substr(a, b - a));
  ASSERT_EQ(lines.size(), 5u + 2u + 30u + 5u);
  EXPECT_EQ(
      lines[5],
      "  Source                  30 29 28 27 26 25 24 23 22 21 20 19 18 17 16 15 14 13 12 11 10  9  8  7  6");
  EXPECT_EQ(lines[6], "                              5  4  3  2  1");
  EXPECT_EQ(
      lines[7],
      "  1 T30                    1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25");
  EXPECT_EQ(lines[8], std::string(25, ' ') + " 26 27 28 29 30");
  EXPECT_EQ(
      lines[17],
      "  6 T25                    1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25");
  EXPECT_EQ(
      lines[18],
      "  7 T24                    1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24");
  EXPECT_EQ(lines.back(), " 30 T1                    30");
}

} // namespace
} // namespace k7vaovcalc_test
} // namespace ondrel
