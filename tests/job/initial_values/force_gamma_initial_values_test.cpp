/*
 * Initial values and constraints are applied to the parameters of a small fitted model, and the
 * parameters, structures and labels are checked afterwards. The fixture copies the model into the
 * structure record, entry() fills the store of values given in the model terms, and run() passes
 * both with a JSON job to the code under test. Store entries are placed first, and a failure there
 * stops the run before the parameters are labelled and the job's own list is applied. One test
 * calls the search for a term's structure directly, because it can add a structure and a
 * parameter.
 */
#include "job/initial_values/force_gamma_initial_values.hpp"

#include "../../fit/reports/varcomp_fixture.hpp"
#include "../../model_description/md_testing.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_array_type.hpp"
#include "job/initial_values/store_initial_values_table.hpp"
#include "job/initial_values/varcomp_table_guts.hpp"
#include "job/structures/structure_tables.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/reader/initial_values_type.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace force_gamma_initial_values_test {
namespace {

// The one-way fit of the report tests (mu, gen with its ratio as parameter 2, the residual scale as
// parameter 3 on the units structure), its structures copied into the job's structure record; term k
// owns parameter k.
struct apply_values : testing::Test {
  test::varcomp_fixture fx = test::one_way();
  communication comm = test::api_symbols();
  json_core json;
  error_handler eh;
  structure_tables st;
  initial_values ivs;
  string_array labels;
  farray1<i8b> owner, links, groups, ties;
  ainv_mtxs known;

  apply_values() {
    st.NSTRUC = fx.nstruc;
    st.STRUC = fx.STRUC;
    st.NGAMMA = fx.GAMMAS.size();
    st.GAMMAS = fx.GAMMAS;
    st.GCON = fx.GCON;
    st.GTYPE.allocate(0, st.NGAMMA, 0);
    for (i8b k = 1; k <= st.NGAMMA; ++k)
      st.GTYPE(k) = fx.GTYPE(k);
    owner.allocate(1, 2);
    owner(1) = 1;
    owner(2) = 2;
    // groups and ties reach one place past the three parameters; a search that adds a parameter
    // has to extend them, which the split test checks.
    links.allocate(1, 3, 0);
    groups.allocate(1, 4, 0);
    ties.allocate(1, 4, 0);
    comm.variable_name_units = "units";
  }
  model_factor_view factors() const {
    return {.NFACT = fx.FACTOR.size(), .FACTOR = fx.FACTOR, .FLEVEL = fx.FLEVEL};
  }
  // Hands out pointers to the fixture's own arrays, so that a callee can enlarge them and the test
  // sees the new bounds.
  gamma_link_arrays link_arrays() { return {.links = &links, .groups = &groups, .ties = &ties}; }
  // Adds one entry to the store and fills its values through the index that it_add returns.
  // Without values the array stays unallocated, which is how an entry that carries only qualifiers
  // is made.
  void entry(const std::string &term, const std::string &partial, std::vector<wp> values = {}) {
    i8b index = 0;
    ivs.it_add(eh, term, partial, index);
    if (!values.empty()) {
      ivs.entries(index).values.allocate(1, static_cast<i8b>(values.size()));
      for (std::size_t k = 0; k < values.size(); ++k)
        ivs.entries(index).values(static_cast<i8b>(k) + 1) = values[k];
    }
  }
  void run(const std::string &job = "{}") {
    json_tree root = md_testing::parse(json, job);
    force_gamma_initial_values(eh, comm, json, root.get(), st, 2, owner, factors(), link_arrays(), ivs,
                               labels, fx.state(), known);
  }
  // Tells a parameter beyond the label list from one that is in the list but was given no label.
  std::string label(i8b k) const {
    return k <= labels.sat_size() ? labels.elements(k).text.value_or("<unset>") : "<none>";
  }
};

TEST_F(apply_values, an_empty_store_still_labels_and_applies_the_job_list_then_the_table_shows_it) {
  run(R"({"initial_values": [{"term": "gen!IDV_V", "value": 0.9},
                             {"term": "Residual!SCA_V", "constraint": "F"}]})");
  ASSERT_EQ(eh.message_count, 0) << testing::PrintToString(md_testing::texts(eh));
  EXPECT_EQ(label(2), "gen!IDV_V");
  EXPECT_EQ(label(3), "Residual!SCA_V");
  EXPECT_EQ(st.GAMMAS(2), 0.9);
  EXPECT_EQ(st.GCON(3), 4);

  output_table_store otst;
  store_initial_values_table(eh, otst, st.GAMMAS, st.GCON, labels);
  ASSERT_EQ(eh.message_count, 0);
  const output_table &t = otst.table(otst.otst_find_table("TABLE_INITVALS"));
  // Parameter 1 has no label and therefore no row, so the first row belongs to parameter 2.
  ASSERT_EQ(t.nrows, 2);
  EXPECT_EQ(t.integer_col(1, 1), 2);
  EXPECT_EQ(t.string_col(1).elements(1).text.value_or(""), "gen!IDV_V");
  EXPECT_EQ(t.string_col(2).elements(1).text.value_or(""), "P");
  EXPECT_EQ(t.string_col(2).elements(2).text.value_or(""), "F");
  EXPECT_EQ(t.real_col(1, 1), 0.9);
}

TEST_F(apply_values, store_entries_that_cannot_be_placed_stop_with_their_message) {
  struct bad_case {
    const char *term, *partial;
    std::vector<wp> values;
    std::vector<std::string> messages;
  };
  // In order: a term that is not in the model, an unknown part of a known term, a part without a
  // block of parameters, two values for a single parameter, and a term without a structure, which
  // gives three messages that must come in this order.
  const bad_case cases[] = {
      {"X", "X", {1.0}, {"attempting to set initial values for X which is not in the model"}},
      {"gen",
       "Y",
       {1.0},
       {"cant find ID for partial term (Y) - something went wrong when saving initial values"}},
      {"gen",
       "units",
       {1.0},
       {"unable to find which block of gamma values are associated with units in gen"}},
      {"gen",
       "gen",
       {1.0, 2.0},
       {"unexpected number of initial values supplied for gen, number expected = 1, number supplied = 2"}},
      {"units",
       "units",
       {1.0},
       {"no structure vector set up for units, cannot apply variance structure qualifiers",
        "If you are attempting to fit a residual using units, try using the sigma parameterization",
        "by setting varscale to 1.0"}},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.term + std::string(" / ") + c.partial);
    eh = error_handler{};
    // The store is emptied so that each case fails on its own entry and not on that of the case
    // before.
    ivs.it_reset();
    entry(c.term, c.partial, c.values);
    run(R"({"initial_values": [{"term": "gen!IDV_V", "value": 0.9}]})");
    EXPECT_EQ(md_testing::texts(eh), c.messages);
    EXPECT_TRUE(eh.terminate);
    EXPECT_FALSE(labels.sat_is_used()); // the later steps did not run
  }
}

TEST_F(apply_values, a_whole_term_without_a_structure_gets_its_own_parameter_split_off) {
  fx.FLEVEL(2) = 12;
  i8b F = 0, s = 0, C = 0;
  l_find_gamma_id(eh, st, 2, owner, factors(), link_arrays(), 2, 2, F, s, C);
  ASSERT_EQ(eh.message_count, 0);
  // Term 2 has no structure, so structure 2 is added with a new parameter: F is its first
  // parameter, 4 after the existing three, s its number and C its parameter count. The 12 levels
  // set above become its order in row 1.
  EXPECT_EQ(F, 4);
  EXPECT_EQ(s, 2);
  EXPECT_EQ(C, 1);
  EXPECT_EQ(st.NSTRUC, 2);
  EXPECT_EQ(st.NGAMMA, 4);
  const std::vector<i8b> column{st.STRUC(1, 2), st.STRUC(2, 2),  st.STRUC(3, 2),
                                st.STRUC(4, 2), st.STRUC(14, 2), st.STRUC(16, 2)};
  EXPECT_EQ(column, (std::vector<i8b>{12, 1, 0, 4, 2, 2}));
  EXPECT_EQ(st.GAMMAS(4), 0.5);
  // The old parameter is marked missing once parameter 4 has taken over, while its constraint code
  // is carried to the new one.
  EXPECT_EQ(st.GAMMAS(2), missing_value);
  EXPECT_EQ(st.GCON(4), st.GCON(2));
  EXPECT_EQ(st.GTYPE(4), 1);
  EXPECT_EQ(links(2), 10002);
  EXPECT_GE(ties.ubound(), 5);
  EXPECT_GE(groups.ubound(), 5);
  EXPECT_EQ(ties(4), 0);

  // The new structure is found again, until a store entry marks it applied.
  l_find_gamma_id(eh, st, 2, owner, factors(), link_arrays(), 2, 2, F, s, C);
  EXPECT_EQ(s, 2);
  EXPECT_EQ(st.NGAMMA, 4);
}

TEST_F(apply_values, two_entries_for_one_call_go_to_its_two_structures_in_order) {
  // Two one-parameter structures of gen, at parameters 2 and 3 (the labels are not looked at here).
  grow_struc(eh, st.STRUC, 3);
  st.NSTRUC = 3;
  for (i8b s : {2, 3}) {
    st.STRUC(struc_nparam, s) = 1;
    st.STRUC(struc_first_param, s) = s;
    st.STRUC(struc_term, s) = 2;
    st.STRUC(struc_factor, s) = 2;
  }
  entry("gen", "gen", {0.25});
  entry("gen", "gen", {0.75});
  run();
  EXPECT_EQ(st.GAMMAS(2), 0.25);
  EXPECT_EQ(st.GAMMAS(3), 0.75);
  // Row 11 marks a structure as applied. The first entry marks structure 2, so the second one,
  // with the same term and part, goes on to structure 3.
  EXPECT_EQ(st.STRUC(11, 2), -2);
  EXPECT_EQ(st.STRUC(11, 3), -2);
}

// The qualifiers given with a function call reach the structure its values went to.
TEST_F(apply_values, an_entry_with_structure_qualifiers_applies_them_to_its_structure) {
  grow_struc(eh, st.STRUC, 2);
  st.NSTRUC = 2;
  st.STRUC(struc_nparam, 2) = 1;
  st.STRUC(struc_first_param, 2) = 2;
  st.STRUC(struc_term, 2) = 2;
  st.STRUC(struc_factor, 2) = 2;
  // No values and no job list are given, so the code 4 in GCON can only come from the "F" of the
  // entry.
  entry("gen", "gen");
  ivs.entries(1).ps_constraints = "F";
  run();
  ASSERT_FALSE(eh.terminate) << testing::PrintToString(md_testing::texts(eh));
  EXPECT_EQ(st.GCON(2), 4);
  EXPECT_EQ(st.STRUC(11, 2), -2);
}

} // namespace
} // namespace force_gamma_initial_values_test
} // namespace ondrel
