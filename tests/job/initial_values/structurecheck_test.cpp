/*
 * Feeds structurecheck small hand-built structure tables and compares the full list of messages it
 * leaves, the stop flag and, where a parameter is inserted, the renumbered tables. A test fills
 * the tables through the fixture's structures, parameters and sections helpers as far as it needs
 * them, then calls run, which hands structurecheck the error handler, the tables, the names and
 * the settings. The tables are changed in place, so the expectations read the same objects that
 * were filled. Structures, parameters and sections are numbered from 1, and the fixture is built
 * anew for each test.
 */
#include "job/initial_values/structurecheck.hpp"

#include "../../model_description/md_testing.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"
#include "job/structures/structure_tables.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace ondrel {
namespace structurecheck_test {
namespace {

// One column of STRUC, written as a positional list, so the member order matters. Trailing members
// may be left out: {10, 1, 0, 3} is order 10, one parameter, class 0, first parameter 3 and zeros
// for the rest.
struct component {
  i8b order, nparam, cls, first, ncorr = 0, subclass = 0, term = 0, factor = 0;
};

// Structures and parameters written out by hand; names 1 "Row", 2 "Col", 3 "gen", 4 "XFA(Site,2)".
struct checks : testing::Test {
  error_handler eh;
  structure_tables st;
  farray1<std::string> names;
  // The 100 design rows match the section size used by the tests that expect no size error.
  structurecheck_settings set{.section_count_switch = 1, .section_scale_counts = 1, .design_rows = 100};

  checks() {
    names.allocate(1, 4);
    names(1) = "Row";
    names(2) = "Col";
    names(3) = "gen";
    names(4) = "XFA(Site,2)";
  }
  // Replaces the whole table. It is zeroed first because only eight of its rows are written here.
  void structures(const std::vector<component> &cs) {
    st.NSTRUC = static_cast<i8b>(cs.size());
    st.STRUC.allocate(1, struc_rows, 1, st.NSTRUC);
    st.STRUC.fill(0);
    for (i8b c = 1; c <= st.NSTRUC; ++c) {
      const component &x = cs[static_cast<std::size_t>(c - 1)];
      st.STRUC(struc_order, c) = x.order;
      st.STRUC(struc_nparam, c) = x.nparam;
      st.STRUC(struc_class, c) = x.cls;
      st.STRUC(struc_first_param, c) = x.first;
      st.STRUC(struc_ncorr, c) = x.ncorr;
      st.STRUC(struc_subclass, c) = x.subclass;
      st.STRUC(struc_term, c) = x.term;
      st.STRUC(struc_factor, c) = x.factor;
    }
  }
  // The length comes from values, and codes is indexed without a check, so it needs at least as
  // many entries. GTYPE starts at 0, unlike the other arrays.
  void parameters(const std::vector<wp> &values, const std::vector<i8b> &codes) {
    st.NGAMMA = static_cast<i8b>(values.size());
    st.GAMMAS.allocate(1, st.NGAMMA);
    st.GCON.allocate(1, st.NGAMMA);
    st.GTYPE.allocate(0, st.NGAMMA, 1);
    st.GAMLINK.allocate(1, st.NGAMMA, 0);
    for (i8b k = 1; k <= st.NGAMMA; ++k) {
      st.GAMMAS(k) = values[static_cast<std::size_t>(k - 1)];
      st.GCON(k) = codes[static_cast<std::size_t>(k - 1)];
    }
  }
  // An inner array becomes one column of NRSECT, with the section's size first. per_section is the
  // number of structures in a section, 2 for rows by columns.
  void sections(const std::vector<std::array<i8b, 3>> &ss, i8b per_section) {
    st.NSECT = static_cast<i8b>(ss.size());
    st.NDIM = per_section;
    st.NRSECT.allocate(1, 3, 1, st.NSECT);
    st.NRSECT.fill(0);
    for (i8b s = 1; s <= st.NSECT; ++s)
      for (i8b r = 1; r <= 3; ++r)
        st.NRSECT(r, s) = ss[static_cast<std::size_t>(s - 1)][static_cast<std::size_t>(r - 1)];
  }
  // A term entry packs count * 10000 + first structure: 20002 means two structures starting at
  // structure 2, and 10001 means structure 1 alone.
  void run(std::vector<i8b> terms = {}, string_array *labels = nullptr) {
    structurecheck(eh, st, terms, names, set, labels);
  }
};

TEST_F(checks, sections_larger_than_the_data_stop_the_set_up) {
  for (i8b action : {0, -1}) {
    SCOPED_TRACE(action);
    // texts returns everything collected, so messages left from the previous pass would break the
    // comparison.
    eh = error_handler{};
    // Two sections of 50 need 100 rows, one more than the design has.
    set.design_rows = 99;
    set.missing_action = action;
    parameters({1.0, 1.0}, {1, 1});
    sections({{{50, 1, 0}, {50, 2, 0}}}, 1);
    run();
    const std::string head = "R structure for the model is invalid";
    EXPECT_EQ(
        md_testing::texts(eh),
        (std::vector<std::string>{
            action < 0 ? head + ", probably due to an imbalance caused by the removal of missing values"
                       : head,
            "number of sections: 2, total size of sections: 100, number of rows in design matrix: 99"}));
    EXPECT_TRUE(eh.terminate);
  }
}

// The column component has one parameter and ncorr 0, so it carries a variance. With the free
// section scale that makes 2, one too many.
TEST_F(checks, a_section_counts_its_free_scale_and_the_components_that_carry_variances) {
  // AR1 rows without a variance (ncorr = nparam), identity columns with one parameter.
  structures({{10, 1, 3, 2, 1}, {10, 1, 0, 3}});
  // Code 4 takes the section scale out of the count, leaving one variance and no message.
  for (i8b code : {1, 4}) {
    SCOPED_TRACE(code);
    eh = error_handler{};
    parameters({1.0, 0.5, 1.0}, {code, 1, 1});
    sections({{{100, 1, 1}}}, 2);
    run();
    if (code == 1)
      EXPECT_EQ(md_testing::texts(eh),
                (std::vector<std::string>{
                    "R structure for section 1 appears to have 2 variance scale parameters to estimate",
                    "normally (only) one structure term includes a variance, maybe you should change the "
                    "parameterisation"}));
    else
      EXPECT_EQ(eh.message_count, 0);
  }
}

TEST_F(checks, a_random_term_without_a_scale_gets_one_after_its_last_parameters) {
  // Residual scale 1 (structure 1); gen: two correlation components (params 2, 3), then a later
  // term's structure at parameter 4.
  structures({{100, 0, 0, 0}, {3, 1, 3, 2, 1, 0, 3, 1}, {4, 1, 3, 3, 1, 0, 3, 2}, {5, 1, 0, 4, 0, 0, 1, 1}});
  // The new variance goes in at position 4, straight after parameter 3, and pushes the 0.7 of the
  // later term to position 5.
  parameters({1.0, 0.3, 0.4, 0.7}, {1, 3, 3, 1});
  st.GAMLINK(4) = 4; // parameter 4 tied to itself: the number moves with it
  st.GMCON.allocate(1, 4, 0.0);
  st.GMCON(4) = 1.0;
  sections({{{100, 1, 1}}}, 1);
  string_array labels;
  for (const char *l : {"R", "a", "b", "c"})
    labels.sat_set(eh, l);
  run({0, 2 * 10000 + 2, 10000 + 4}, &labels);
  // The first message names factor 2, "Col", because the last component of the term receives the
  // variance. The second still reports 0, although the variance has been added.
  EXPECT_EQ(md_testing::texts(eh),
            (std::vector<std::string>{"adding Variance parameter for gen;Col",
                                      "G structure for gen has 0 variance scale parameters to estimate",
                                      "normally (only) one structure term includes a variance"}));
  // Stops the test if nothing was inserted, since the checks below read element 5.
  ASSERT_EQ(st.NGAMMA, 5);
  // This is 0.1 rounded to single precision; an exact comparison with the double 0.1 would fail.
  EXPECT_EQ(st.GAMMAS(4), 0.10000000149011612);
  EXPECT_EQ(st.GAMMAS(5), 0.7);
  EXPECT_EQ(st.GCON(4), 1);
  EXPECT_EQ(st.GCON(5), 1);
  EXPECT_EQ(st.GTYPE(4), 2);
  EXPECT_EQ(st.GAMLINK(4), 0);
  EXPECT_EQ(st.GAMLINK(5), 5);
  EXPECT_EQ(st.GMCON(4), 0.0);
  EXPECT_EQ(st.GMCON(5), 1.0);
  EXPECT_EQ(st.STRUC(struc_nparam, 3), 2);
  // Structure 3 now owns two parameters, its correlation at 3 and the added variance at 4.
  EXPECT_EQ(st.STRUC(struc_own_variance, 3), 4);
  // Only a first parameter at or beyond the insertion point moves: structure 4 goes from 4 to 5,
  // while structure 2 keeps 2.
  EXPECT_EQ(st.STRUC(struc_first_param, 4), 5);
  EXPECT_EQ(st.STRUC(struc_first_param, 2), 2);
  // Labels must stay in step with the parameters: the new one gets an empty slot and "c" moves
  // along with its parameter.
  ASSERT_EQ(labels.sat_size(), 5);
  EXPECT_FALSE(labels.elements(4).text.has_value());
  EXPECT_EQ(labels.elements(5).text.value_or(""), "c");
}

TEST_F(checks, size_one_components_and_factor_analytic_terms) {
  struct term_case {
    component c;
    std::vector<wp> values;
    std::vector<std::string> messages;
  };
  // The expected 6 in the XFA message is 3 * 4 / 2, the distinct elements of a symmetric matrix of
  // order 3. The last case repeats that structure with term 0, which silences the check.
  const term_case cases[] = {
      {{1, 2, 9, 1, 0, 0, 3, 3}, {1.0, 1.0}, {}},
      {{1, 2, 5, 1, 1, 0, 3, 3}, {1.0, 1.0}, {"Overparamaterized variance model: gen"}},
      // XFA of order 3 + 1 with one factor: d = 3, expected 6, P = 8 free parameters, formal 0.
      {{4, 8, 15, 1, 0, 1, 4, 4},
       {1, 1, 1, 1, 1, 1, 1, 1},
       {"the XFA term in XFA(Site,2) appears to have more free parameters (8-0) than formally expected (6), "
        "ignoring any formal user constraints",
        "due to the use of a Levenberg type damping modification to avoid singularities, the FA parameters "
        "obtained will not be unique",
        "since an aipenalty of zero has been specified, parameter constraints must be applied to avoid AI "
        "singularities"}},
      {{4, 8, 15, 1, 0, 1, 0, 4}, {1, 1, 1, 1, 1, 1, 1, 1}, {}},
  };
  for (const term_case &c : cases) {
    SCOPED_TRACE(c.c.cls);
    eh = error_handler{};
    // Structures and parameters are rebuilt for every case, so nothing structurecheck changed in
    // one case reaches the next.
    structures({c.c});
    parameters(c.values, std::vector<i8b>(c.values.size(), 1));
    run({10001});
    EXPECT_EQ(md_testing::texts(eh), c.messages);
    // The overparameterised cases give warnings and let the set-up go on.
    EXPECT_FALSE(eh.terminate);
  }
}

} // namespace
} // namespace structurecheck_test
} // namespace ondrel
