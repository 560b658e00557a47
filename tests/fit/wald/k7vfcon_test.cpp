// Conditional Wald tests: F-con of each term against a dense refit of the model of the terms that do
// not contain it, the model codes and letters, the details-file section, and containment among more
// factors than a double holds bits.
#include "../../foundation/captured_unit.hpp"
#include "gls_fixture.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "fit/wald/k7vaovcalc.hpp"
#include "fit/wald/k7vfcon.hpp"
#include "foundation/error_handler_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace k7vfcon_test {
namespace {

using test_support::dense;
using test_support::gls_fixture;

// A term of the test models: its name and what it is made of (a factor, or two entries joined).
struct term_spec {
  std::string name;
  i8b size;
  i8b entry;     // its entry in the factor table
  i8b kind;      // fcon_kind_*
  i8b first = 0; // composite: its components; the traits: fcon_record_traits
  i8b second = 0;
};

// The Wald arrays of a GLS fit whose terms (dense-block order: the last term of the model first) are
// all of full rank, so that no term changes another's NumDF.
struct fcon_fixture {
  gls_fixture fx;
  std::vector<term_spec> terms;
  wald_context ctx;

  fcon_fixture(std::vector<term_spec> specs, unsigned seed)
      : fx(sizes_of(specs), 40, seed), terms(std::move(specs)) {
    const i8b n = static_cast<i8b>(terms.size());
    wald_test_arrays &w = ctx.arrays;
    w.CAUG = fx.augmented();
    w.NEQD = fx.p + 1;
    w.NFIX = w.NFACT = n;
    w.NUMDF = w.TERMNEQ = w.TLABIX = farray1<i8b>(1, n);
    w.TLABEL = farray1<std::string>(1, n);
    w.WALDF = farray2<wp>(1, n, 1, 4);
    w.DFRED = farray2<i8b>(1, n, 1, n);
    fcon_model &m = ctx.fcon_terms;
    i8b entries = 0;
    for (const term_spec &t : terms)
      entries = std::max(entries, t.entry);
    m.term_entry = farray1<i8b>(1, n);
    m.kind = farray1<i8b>(1, entries);
    m.record = farray2<i8b>(1, 4, 1, entries);
    m.record.fill(0);
    m.names = farray1<std::string>(1, entries);
    for (i8b k = 1; k <= n; ++k) {
      const term_spec &t = terms[static_cast<std::size_t>(k - 1)];
      w.NUMDF(k) = w.TERMNEQ(k) = t.size;
      w.TLABIX(k) = k;
      w.TLABEL(k) = t.name;
      m.term_entry(k) = t.entry;
      m.kind(t.entry) = t.kind;
      m.names(t.entry) = t.name;
      if (t.kind == fcon_kind_factor)
        m.record(3, t.entry) = t.first;
      else {
        m.record(1, t.entry) = t.first;
        m.record(2, t.entry) = t.second;
      }
      for (i8b j = 1; j <= k; ++j)
        w.DFRED(j, k) = w.NUMDF(j);
    }
    ctx.fixed_equations = fx.p;
  }
  static std::vector<i8b> sizes_of(const std::vector<term_spec> &s) {
    std::vector<i8b> out;
    for (const term_spec &t : s)
      out.push_back(t.size);
    return out;
  }

  // The dense Wald F of term t in the model of the terms `model` (t among them).
  wp dense_f(i8b t, const std::vector<i8b> &model) const {
    std::vector<i8b> cols;
    i8b at = 0;
    for (const i8b k : model) {
      i8b g = 0;
      for (i8b j = 1; j < k; ++j)
        g += fx.sizes[static_cast<std::size_t>(j - 1)];
      if (k == t)
        at = static_cast<i8b>(cols.size());
      for (i8b e = 1; e <= fx.sizes[static_cast<std::size_t>(k - 1)]; ++e)
        cols.push_back(g + e);
    }
    dense C(0);
    std::vector<wp> rhs;
    fx.normal_equations(cols, C, rhs);
    const dense Ci = test_support::inverse(C);
    const std::vector<wp> b = test_support::solve(C, rhs);
    const i8b q = fx.sizes[static_cast<std::size_t>(t - 1)];
    dense M(q);
    std::vector<wp> v(static_cast<std::size_t>(q));
    for (i8b a = 1; a <= q; ++a) {
      v[static_cast<std::size_t>(a - 1)] = b[static_cast<std::size_t>(at + a - 1)];
      for (i8b c = 1; c <= q; ++c)
        M(a, c) = Ci(at + a, at + c);
    }
    return test_support::quad_inverse(M, v) / fx.s / static_cast<wp>(q);
  }

  void run(error_handler &eh) {
    const farray1<wp> &A = ctx.arrays.CAUG;
    k7vfcon(eh, ctx, ctx.fcon_terms, fspan1<const wp>(A.data(), 1, A.size()));
  }
};

// The model mu + A + B + A.B + C: entries A 1, B 2, A.B 3, mu 4, C 5.
std::vector<term_spec> factorial_terms() {
  return {{"C", 2, 5, fcon_kind_factor, 4},
          {"A.B", 3, 3, fcon_kind_composite, 1, 2},
          {"B", 2, 2, fcon_kind_factor, 1},
          {"A", 1, 1, fcon_kind_factor, 0},
          {"mu", 1, 4, fcon_kind_composite, fcon_record_traits}};
}

// Each term against a dense refit of its model; A.B is left out of the models of A and B only; the
// letters of the terms fitted after the tested one are C, or c behind a left-out term when the
// numerical DenDF ask for it.
TEST(K7vfcon, EachTermAfterTheTermsThatDoNotContainIt) {
  for (const i8b kenwrd : {kenwrd_algebraic, kenwrd_numerical}) {
    SCOPED_TRACE(kenwrd);
    fcon_fixture d(factorial_terms(), 3);
    d.ctx.arrays.KENWRD = kenwrd;
    error_handler eh;
    d.run(eh);
    ASSERT_FALSE(eh.terminate);
    EXPECT_EQ(eh.message_count, 0);
    const std::vector<std::vector<i8b>> models = {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 3, 4, 5}, {1, 3, 4, 5},
                                                  {1, 2, 3, 4, 5}};
    for (i8b k = 1; k <= 5; ++k) {
      SCOPED_TRACE(k);
      const wp f = d.dense_f(k, models[static_cast<std::size_t>(k - 1)]);
      EXPECT_NEAR(d.ctx.arrays.WALDF(k, 1), f, 1e-10 * f);
    }
    // C and A.B and mu are at the top level, A and B one below.
    const std::vector<i8b> codes = {2, 2, 1, 1, 2};
    for (i8b k = 1; k <= 5; ++k)
      EXPECT_EQ(d.ctx.fcon_output(k), codes[static_cast<std::size_t>(k - 1)]);
    // The test of A: B (fitted after it) in the model, A.B left out, C in the model behind it.
    const farray2<i8b> &P = d.ctx.arrays.DFRED;
    EXPECT_EQ(std::string({fcon_pattern_letter(P(5, 4)), fcon_pattern_letter(P(4, 4)), fcon_pattern_letter(P(3, 4)),
                           fcon_pattern_letter(P(2, 4)), fcon_pattern_letter(P(1, 4))}),
              kenwrd == kenwrd_numerical ? "I*C.c" : "I*C.C");
  }
}

// The details-file section: heading, one row per term in model order, the model codes and the legend.
TEST(K7vfcon, DetailsSection) {
  fcon_fixture d(factorial_terms(), 5);
  d.ctx.arrays.KENWRD = kenwrd_numerical;
  d.ctx.details = true;
  test_support::captured_unit out(47);
  d.ctx.details_unit = 47;
  error_handler eh;
  d.run(eh);
  ASSERT_FALSE(eh.terminate);
  const std::string expected = "\n"
                               "                  Marginality pattern for F-con calculation \n"
                               "                           -- Sources --\n"
                               " Source               DF   1  2  3  4  5\n"
                               "\n"
                               "  1 mu                 1   *  C  C  C  C\n"
                               "  2 A                  1   I  *  C  .  c\n"
                               "  3 B                  2   I  I  *  .  c\n"
                               "  4 A.B                3   I  I  I  *  C\n"
                               "  5 C                  2   I  I  I  I  *\n"
                               "           Model codes:    B  A  A  B  B\n"
                               " F-inc tests the additional variation explained when the term (*)\n"
                               "       is added to a model consisting of the I terms.\n"
                               " F-con tests the additional variation explained when the term (*)\n"
                               "       is added to a model consisting of the I and C/c terms.\n"
                               "       The . terms are ignored for both F-inc and F-con tests.\n"
                               "       Any c terms are ignored in calculating DenDF for F-con using\n"
                               "             numerical derivatives for computational reasons.\n";
  EXPECT_EQ(out.text(), expected);
}

// 62 single-factor and interaction terms over 60 distinct factors: the interaction of the factors met
// 59th and 60th contains exactly those two, as the factor lists written here say. A term counts as
// contained only in a term fitted after it (a lower term number): F60.F3, fitted first, places nothing.
TEST(K7vfcon, ContainmentBeyondFiftyThreeFactors) {
  std::vector<term_spec> specs;
  // Terms 1..58: factors 3..60 (entries 3..60), met first.
  for (i8b f = 3; f <= 60; ++f)
    specs.push_back({"F" + std::to_string(f), 1, f, fcon_kind_factor, f - 1});
  specs.push_back({"F1.F2", 1, 61, fcon_kind_composite, 1, 2});
  specs.push_back({"F1", 1, 1, fcon_kind_factor, 0});
  specs.push_back({"F2", 1, 2, fcon_kind_factor, 1});
  specs.push_back({"F60.F3", 1, 62, fcon_kind_composite, 60, 3});
  // The factor lists of the terms.
  std::vector<std::vector<i8b>> lists;
  for (i8b f = 3; f <= 60; ++f)
    lists.push_back({f});
  lists.push_back({1, 2});
  lists.push_back({1});
  lists.push_back({2});
  lists.push_back({60, 3});
  fcon_fixture d(specs, 7);
  error_handler eh;
  d.run(eh);
  ASSERT_FALSE(eh.terminate);
  const auto within = [](const std::vector<i8b> &a, const std::vector<i8b> &b) {
    for (const i8b f : a)
      if (std::find(b.begin(), b.end(), f) == b.end())
        return false;
    return a.size() < b.size();
  };
  for (std::size_t k = 0; k < lists.size(); ++k) {
    bool contained = false;
    for (std::size_t m = 0; m < k; ++m)
      contained = contained || within(lists[k], lists[m]);
    EXPECT_EQ(d.ctx.fcon_output(static_cast<i8b>(k) + 1), contained ? 1 : 2) << specs[k].name;
  }
}

} // namespace
} // namespace k7vfcon_test
} // namespace ondrel
