/*
 * Tests the steps that settle the order and position of the equations: reordering the model terms
 * into a dense and a sparse block, laying out the equation counts, preparing the field tables and
 * moving a missing-value term to the end. Most tests build a small model whose terms are named t1,
 * t2 and so on, run one step and compare the new order, the sizes and the messages. NEWORD holds
 * the order as factor numbers, and the arrays that run parallel to it must be permuted with it.
 * Sizes reported for a block or layout are one more than the number of equations in it.
 */
#include "job/design/equation_order.hpp"
#include "job/design/factor_constants.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel {
namespace equation_order_test {
namespace {

// A model of terms t1..tn, one factor per term, in model order.
struct model : model_tables {
  farray1<i8b> SPMARK, SUBMDS;
  // A second name for TERMINIT, not a separate array. A copied model would still refer to the
  // TERMINIT of its source, so build models in place.
  farray1<wp> &GAMTERM = TERMINIT;

  struct term {
    i8b levels;
    wp gamma = 0.0;
    i8b kind = 1;
    i8b link = 0;
  };
  // The spare factors lie beyond the model terms and give the order a tail that reordering has to
  // clear.
  explicit model(const std::vector<term> &terms, i8b spare = 0) {
    NFACTP = static_cast<i8b>(terms.size());
    NFACT = NFACTP + spare;
    for (auto *a : {&FLEVEL, &NEWORD, &SPMARK, &SUBMDS, &GMCSTR})
      a->allocate(1, NFACT, 0);
    FACTOR.allocate(1, NFACT);
    INTER.allocate(1, 4, 1, NFACT);
    GAMTERM.allocate(1, NFACT, 0.0);
    for (i8b k = 1; k <= NFACTP; ++k) {
      const term &t = terms[static_cast<std::size_t>(k - 1)];
      FLEVEL(k) = t.levels;
      FACTOR(k) = "t" + std::to_string(k);
      INTER(1, k) = t.kind;
      INTER(4, k) = t.link;
      NEWORD(k) = k;
      GAMTERM(k) = t.gamma;
      // A different value for each term, so a test can tell whose constraint was picked up.
      GMCSTR(k) = k + 10;
    }
    for (i8b k = NFACTP + 1; k <= NFACT; ++k)
      NEWORD(k) = 99;
  }
  std::vector<i8b> order() const {
    std::vector<i8b> o;
    for (i8b k = 1; k <= NFACTP; ++k)
      o.push_back(NEWORD(k));
    return o;
  }
  // dense and gdense are both read and overwritten: they carry the requested sizes in and the
  // sizes used out.
  void reorder(error_handler &eh, const communication &ct, i8b &dense, i8b &gdense, bool switch_on = true) {
    reorder_model_terms(eh, ct, *this, switch_on, dense, gdense, SPMARK, 0, SUBMDS);
  }
};

std::vector<std::string> texts(const error_handler &eh) {
  std::vector<std::string> t;
  for (i8b k = 1; k <= eh.message_count; ++k)
    t.push_back(eh.messages[k - 1].message);
  return t;
}

TEST(ReorderModelTerms, OversizedFixedTermSwappedBelowSmallerOnes) {
  communication ct;
  error_handler eh;
  model m({{500}, {340}, {5}, {5}, {10, 0.1}}, 1);
  i8b dense = 0, gdense = 0;
  m.reorder(eh, ct, dense, gdense);
  // 500 + 340 passes 800: t2 changes place with t4, the last of the following terms that fit alone;
  // further down it crosses again and, with only a random term after it, goes to the sparse block.
  const auto t = texts(eh);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0], "Dense equations reordered.");
  EXPECT_EQ(t[1], "t2 moved below t4 because larger.");
  EXPECT_EQ(eh.messages[0].etype, ehs_notice);
  EXPECT_EQ(eh.messages[1].etype, ehs_continuation);
  EXPECT_EQ(t[2], "Too many fixed effects for the dense block.");
  // Dense block t1 t4 t3 reversed; the sparse block sorted: t5 (10) before t2 (340).
  EXPECT_EQ(m.order(), (std::vector<i8b>{3, 4, 1, 5, 2}));
  // 500 + 5 + 5 equations in the dense block, plus one.
  EXPECT_EQ(dense, 511);
  EXPECT_EQ(m.NEWORD(6), 0); // tail cleared
}

TEST(ReorderModelTerms, OversizedFixedTermWithoutPartnerProposesADenseSize) {
  communication ct;
  error_handler eh;
  model m({{500}, {350}, {10, 0.1}}, 1);
  i8b dense = 0, gdense = 0;
  m.reorder(eh, ct, dense, gdense);
  const auto t = texts(eh);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], "Too many fixed effects for the dense block.");
  EXPECT_EQ(t[1], "t2 is moved to the sparse block");
  // The two fixed terms need 500 + 350 = 850 equations, more than the 800 used when no size is
  // given. The message proposes 852 as the size that would keep t2.
  EXPECT_NE(t[2].find("852 to force t2 into Wald F table"), std::string::npos) << t[2];
  EXPECT_EQ(t[2].rfind("use ", 0), 0u);
  EXPECT_EQ(dense, 501);
  // Sparse block sorted by size: t3 (10) before t2 (350).
  EXPECT_EQ(m.order(), (std::vector<i8b>{1, 3, 2}));
}

TEST(ReorderModelTerms, DenseBoundsAndTheDesignSwitch) {
  communication ct;
  {
    error_handler eh;
    model m({{1500}, {600}, {3}}, 1);
    i8b dense = 2000, gdense = 0;
    m.reorder(eh, ct, dense, gdense);
    EXPECT_EQ(eh.message_count, 0);
    // 1500 + 600 passes the requested 2000, so the block ends after t1. t3 is not brought forward
    // although its 3 equations would fit, and no message is issued.
    EXPECT_EQ(dense, 1501);
  }
  {
    error_handler eh;
    model m({{3}, {4}}, 1);
    i8b dense = 9000, gdense = 0;
    m.reorder(eh, ct, dense, gdense, false);
    // With the switch off the order is left alone, but the size is still cut to 8000 plus one and
    // the tail is still cleared.
    EXPECT_EQ(dense, 8001);
    EXPECT_EQ(m.order(), (std::vector<i8b>{1, 2}));
    EXPECT_EQ(m.NEWORD(3), 0);
  }
}

TEST(ReorderModelTerms, FixedModelReversedWithAndTermsBehindTheirPartners) {
  communication ct;
  error_handler eh;
  model m({{2}, {3}, {3, 0.0, -12}, {4}}, 1);
  i8b dense = 0, gdense = 0;
  m.reorder(eh, ct, dense, gdense);
  EXPECT_EQ(eh.message_count, 0);
  // A plain reversal would be 4, 3, 2, 1. The and term t3 must directly follow its partner t2, so
  // the two stay in their original order.
  EXPECT_EQ(m.order(), (std::vector<i8b>{4, 2, 3, 1}));
  // The levels of the and term count as well: 2 + 3 + 3 + 4 = 12, plus one.
  EXPECT_EQ(dense, 13);
}

TEST(ReorderModelTerms, GdenseOnATermThatIsNoRelationshipMatrixIsIgnored) {
  communication ct;
  error_handler eh;
  model m({{2}, {7, 0.1}}, 1);
  i8b dense = 0, gdense = 1;
  m.reorder(eh, ct, dense, gdense);
  // The request is reset to 0, so the dense block holds only the fixed term, 2 + 1 = 3.
  EXPECT_EQ(gdense, 0);
  EXPECT_EQ(dense, 3);
  const auto t = texts(eh);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_NE(t[0].find(" is ignored because first random model term "), std::string::npos);
  EXPECT_EQ(t[1], "t2 is not recognised as a simple GRM term");

  error_handler eh2;
  // Here the first random term does qualify. Its 7 levels join the 2 fixed equations, 2 + 7 + 1 =
  // 10, and t3 stays out of the dense block.
  model g({{2}, {7, 0.1, -2, 1}, {3, 0.1}}, 1);
  dense = 0, gdense = 1;
  g.reorder(eh2, ct, dense, gdense);
  EXPECT_EQ(gdense, 7);
  EXPECT_EQ(dense, 10);
  EXPECT_EQ(texts(eh2)[0], "random model term t2 is included in the dense equations");
}

TEST(ReorderModelTerms, SparseBlockSortedBySizeEarlierTiesFirst) {
  communication ct;
  error_handler eh;
  model m({{2}, {30, 0.1}, {5, 0.1}, {12, 0.1}, {5, 0.1}}, 1);
  i8b dense = 0, gdense = 0;
  m.reorder(eh, ct, dense, gdense);
  EXPECT_EQ(m.order(), (std::vector<i8b>{1, 3, 5, 4, 2}));
  EXPECT_EQ(m.GAMTERM(5), 0.1);
  // A marked term keeps its place.
  model k({{2}, {30, 0.1}, {5, 0.1}, {12, 0.1}, {5, 0.1}}, 1);
  k.SPMARK(2) = 1;
  // The assignments reset both variables and still pass them by reference, because an assignment
  // yields the variable itself.
  k.reorder(eh, ct, dense = 0, gdense = 0);
  EXPECT_EQ(k.order(), (std::vector<i8b>{1, 2, 3, 5, 4}));
  // Many terms with many ties: the order of a stable sort by size, each term's gamma with it.
  std::vector<model::term> many{{2}};
  // 400 terms share just 13 sizes, from 3 to 15, which forces many ties. The gammas are all
  // different, so each one identifies its term after the sort.
  for (i8b k = 0; k < 400; ++k)
    many.push_back({3 + (k * 7919) % 13, 0.01 * static_cast<wp>(k + 1)});
  model b(many, 1);
  b.reorder(eh, ct, dense = 0, gdense = 0);
  std::vector<i8b> expected(many.size());
  for (std::size_t k = 0; k < expected.size(); ++k)
    expected[k] = static_cast<i8b>(k + 1);
  // The first element is left out because t1 is fixed and remains in the dense block ahead of the
  // sorted terms.
  std::stable_sort(expected.begin() + 1, expected.end(),
                   [&](i8b x, i8b y) { return many[x - 1].levels < many[y - 1].levels; });
  EXPECT_EQ(b.order(), expected);
  for (i8b k = 2; k <= b.NFACTP; ++k)
    EXPECT_EQ(b.GAMTERM(k), many[static_cast<std::size_t>(b.NEWORD(k) - 1)].gamma) << k;
}

// Results of one layout call. step is also an input: a test may set it beforehand, and 0 leaves
// the choice to the rules.
struct layout_run {
  error_handler eh;
  equation_layout layout;
  farray1<i8b> PCONSTR, PLEVEL;
  wp step = 0.0;
  i8b nfactp = 0;
};

// Takes the inputs by value so that NFACT can be filled in from the model without the test
// repeating it.
void setup(layout_run &r, model &m, aidata_setup_inputs in) {
  in.NFACT = m.NFACT;
  more_aidata_setup(r.eh, in, m, r.step, r.layout, r.nfactp, r.PCONSTR, r.PLEVEL);
}

TEST(MoreAidataSetup, LayoutOfFixedDenseAndRandomTerms) {
  model m({{1}, {3}, {4, 0.1}, {6, missing_value}});
  layout_run r;
  setup(r, m, {.NDENSE = 5});
  ASSERT_FALSE(r.eh.terminate);
  // 1 + 3 + 4 + 6 = 14 equations plus one; the term with the missing gamma still gets its
  // equations. The fixed part is 1 + 3 plus one, which is exactly the dense size given.
  EXPECT_EQ(r.layout.NEQ, 15);
  EXPECT_EQ(r.layout.NEQF, 5);
  EXPECT_EQ(r.layout.NEQD, 5);
  EXPECT_EQ(r.layout.NRANDT, 2); // the missing gamma is not random
  EXPECT_EQ(r.layout.KFRAND, 3);
  EXPECT_EQ(r.nfactp, 4);
  EXPECT_EQ(r.PLEVEL(3), 4);
  EXPECT_EQ(r.PCONSTR(2), 12);
  // The expected step is a single-precision constant widened to wp, so the comparison is exact
  // only with the f suffix and the cast.
  EXPECT_EQ(r.step, static_cast<wp>(0.316f));

  model f({model::term{2}, model::term{3}});
  layout_run a;
  setup(a, f, {.NDENSE = 100, .NTRAIT = 2, .gdense = 7});
  EXPECT_EQ(a.layout.KFRAND, 2);
  // With no random term the count is 1, so NRANDT is one more than the number of random terms.
  EXPECT_EQ(a.layout.NRANDT, 1);
  EXPECT_EQ(a.layout.NEQF, 6);
  // The 7 equations of gdense come on top of the fixed part, 6 + 7 = 13, well within the dense
  // size of 100.
  EXPECT_EQ(a.layout.NEQD, 13);
  EXPECT_EQ(a.step, static_cast<wp>(0.3f));
}

TEST(MoreAidataSetup, StepSizeRules) {
  model m({model::term{2}});
  layout_run r;
  r.step = 0.5;
  setup(r, m, {.NDENSE = 10, .maxiterations = 1});
  // With a single iteration a full step is taken, even though 0.5 was set beforehand.
  EXPECT_EQ(r.step, 1.0);
  layout_run p;
  setup(p, m, {.NDENSE = 10, .distribution_1 = 3, .maxiterations = 1});
  // The distribution setting takes precedence over the single-iteration rule and gives a much
  // smaller step.
  EXPECT_EQ(p.step, static_cast<wp>(0.01f));
}

TEST(MoreAidataSetup, InvalidTermsStopTheLayout) {
  struct cse {
    std::vector<model::term> terms;
    std::string message;
    i8b code;
  };
  // An and term must have as many levels as its partner, a term without levels may not have a
  // gamma, and a missing gamma counts as non-zero for that check. The last case has an empty text,
  // which matches any message, so it is judged by its code instead.
  const std::vector<cse> cases = {
      {{{3}, {4, 0.0, -12}}, "invalid model term: t2 [4, 4, 2]", 0},
      {{{3}, {0, 0.5}}, "t2 is null model term, with a non zero gamma, gamma = ", 0},
      {{{3}, {0, missing_value}}, "t2 is null model term, with a non zero gamma, gamma = ", 0},
      {{{3}, {5, 0.1, -2, 2}}, "no .giv file for t2", 0},
      {{{3}, {-39, 0.0, -39}}, "", ehc_not_implemented},
  };
  for (const cse &c : cases) {
    model m(c.terms);
    layout_run r;
    setup(r, m, {.NDENSE = 10, .matrix_limit = 2});
    ASSERT_TRUE(r.eh.terminate) << c.message;
    // rfind with position 0 only looks at the start of the text, so each case needs just the
    // beginning of its message.
    EXPECT_EQ(r.eh.messages[0].message.rfind(c.message, 0), 0u) << r.eh.messages[0].message;
    if (c.code != 0) {
      EXPECT_EQ(r.eh.messages[0].ecode, c.code);
    }
  }
  model ok({{3}, {3, 0.2, -12}});
  layout_run r;
  setup(r, ok, {.NDENSE = 10});
  EXPECT_FALSE(r.eh.terminate);
  // With matching levels the and term is accepted and shares its partner's equations, 3 plus one.
  // Its gamma of 0.2 is reset to 0.
  EXPECT_EQ(r.layout.NEQ, 4);
  EXPECT_EQ(ok.GAMTERM(2), 0.0);
}

TEST(InitialiseInterFaconst, OffsetsPedigreeFieldsAndInvalidDefinitions) {
  farray1<i8b> FLEVEL(1, 5), NLEV(1, 5);
  farray1<std::string> FACTOR(1, 5);
  const std::vector<i8b> levels = {2, 0, 6, -1, -1}, columns = {1, 1, 3, 1, 1};
  for (i8b k = 1; k <= 5; ++k) {
    FLEVEL(k) = levels[static_cast<std::size_t>(k - 1)];
    NLEV(k) = columns[static_cast<std::size_t>(k - 1)];
    FACTOR(k) = "f" + std::to_string(k) + "  ";
  }
  farray2<i8b> INTER;
  farray1<wp> FACONST;
  error_handler eh;
  initialise_inter_faconst(eh, 5, 1500, FLEVEL, NLEV, INTER, FACONST, FACTOR);
  ASSERT_FALSE(eh.terminate);
  // Each offset is the sum of the columns before it. Field 3 has three columns, so field 4 starts
  // at 2 + 3 = 5.
  const std::vector<i8b> offsets = {0, 1, 2, 5, 6};
  for (i8b k = 1; k <= 5; ++k)
    EXPECT_EQ(INTER(3, k), offsets[static_cast<std::size_t>(k - 1)]);
  // The -1 marks a pedigree field; its level count is replaced in place by the 1500 passed in.
  EXPECT_EQ(FLEVEL(4), 1500);
  EXPECT_EQ(INTER(1, 4), -1);
  EXPECT_EQ(INTER(2, 4), -1);
  EXPECT_EQ(INTER(4, 4), 1);
  EXPECT_EQ(INTER(1, 3), 6);
  EXPECT_EQ(FACONST.size(), 5);

  // Field 3 has three columns and was accepted with 6 levels; with 7 it is refused.
  FLEVEL(3) = 7;
  error_handler bad;
  initialise_inter_faconst(bad, 5, 0, FLEVEL, NLEV, INTER, FACONST, FACTOR);
  ASSERT_TRUE(bad.terminate);
  // The names were stored with trailing blanks, which must not show in the message.
  EXPECT_EQ(bad.messages[0].message, "invalid definition for f3");
  // This entry was 5 after the first call, so the zero also shows that the table is cleared before
  // it is filled again.
  EXPECT_EQ(INTER(3, 4), 0); // rows from the failing one keep their zeros

  error_handler none;
  // With no fields the arrays must still be allocated, though empty.
  initialise_inter_faconst(none, 0, 0, FLEVEL, NLEV, INTER, FACONST, FACTOR);
  EXPECT_TRUE(INTER.allocated());
  EXPECT_EQ(FACONST.size(), 0);
  EXPECT_EQ(none.message_count, 0);
}

TEST(ShiftMvToEnd, FirstMvTermRotatedWithItsCompanions) {
  struct cse {
    std::vector<i8b> order; // factor numbers; factor 2 and 5 are mv terms
    std::vector<i8b> expected;
  };
  // The first mv term moves to the end and those after it close up; one already last, or none at
  // all, changes nothing. In the fifth case only factor 2 moves and factor 5 keeps its place among
  // the others. A negative entry is not taken for an mv term.
  const std::vector<cse> cases = {
      {{1, 2, 3, 4}, {1, 3, 4, 2}},       {{1, 3, 2}, {1, 3, 2}},   {{2}, {2}}, {{1, 3, 4}, {1, 3, 4}},
      {{2, 1, 5, 3, 4}, {1, 5, 3, 4, 2}}, {{-2, 1, 3}, {-2, 1, 3}},
  };
  farray2<i8b> INTER(1, 4, 1, 5);
  INTER(1, 2) = INTER(1, 5) = -4;
  for (const cse &c : cases) {
    const i8b n = static_cast<i8b>(c.order.size());
    farray1<i8b> NEWORD(1, n), a(1, n), b(1, n);
    farray1<wp> g(1, n);
    for (i8b k = 1; k <= n; ++k) {
      NEWORD(k) = c.order[static_cast<std::size_t>(k - 1)];
      // Each companion value is a fixed multiple of its factor number, so any array that is not
      // rotated together with NEWORD fails the checks below.
      a(k) = 10 * NEWORD(k);
      b(k) = 100 * NEWORD(k);
      g(k) = 0.5 * static_cast<wp>(NEWORD(k));
    }
    shift_mv_to_end(n, INTER, NEWORD, a, b, g);
    for (i8b k = 1; k <= n; ++k) {
      EXPECT_EQ(NEWORD(k), c.expected[static_cast<std::size_t>(k - 1)]);
      EXPECT_EQ(a(k), 10 * NEWORD(k));
      EXPECT_EQ(b(k), 100 * NEWORD(k));
      EXPECT_EQ(g(k), 0.5 * static_cast<wp>(NEWORD(k)));
    }
  }
}

} // namespace
} // namespace equation_order_test
} // namespace ondrel
