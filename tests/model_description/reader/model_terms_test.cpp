/*
 * Checks how a term node, given as JSON, becomes a row of the factor table, and how an
 * initial-value entry is relabelled when its term is renamed. `add` parses a node, passes it to
 * add_term_from_jptr and returns the factor number. The table, the trait count and the messages
 * carry over from one `add` to the next within a test, so expected factor numbers depend on the
 * order of the calls. The relabelling cases call l_fudge_initial_values directly and need no
 * table.
 */
#include "foundation/json_core.hpp"
#include "model_description/reader/initial_values_type.hpp"
#include "model_description/reader/model_terms.hpp"

#include "../md_testing.hpp"
#include "reader_testing.hpp"

namespace ondrel {
namespace model_terms_test {
namespace {

using reader_testing::column;
using reader_testing::message;
using reader_testing::messages;
using reader_testing::tables_with;
using reader_testing::texts;

// Adds one term node to a table of data variables.
struct term_fixture : testing::Test {
  communication ct = md_testing::api_syntax();
  json_core json;
  error_handler eh;
  // Factor numbers follow this order: site 1, variety 2, a 3, b 4, c 5, x 6, z 7. The first factor
  // a test adds is therefore 8.
  model_tables mt =
      tables_with({{"site", 3}, {"variety", 4}, {"a", 2}, {"b", 3}, {"c", 4}, {"x", 1}, {"z", 0}});
  i8b trait_count = 0;
  std::vector<json_tree> trees;

  i8b add(const std::string &node, i8b *recurse_lvl = nullptr) {
    trees.push_back(md_testing::parse(json, node));
    // Starts at -1 so that a 0 in a failure test was set by the call itself.
    i8b factor = -1;
    add_term_from_jptr(eh, ct, "fixed", json, trees.back().get(), factor, mt, trait_count, 0, recurse_lvl);
    return factor;
  }
};

TEST_F(term_fixture, an_interaction_of_two_factors_multiplies_their_levels) {
  i8b r = 1;
  EXPECT_EQ(add(R"({"interaction": ["site", "variety"]})", &r), 8);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(mt.NFACT, 8);
  EXPECT_EQ(mt.FACTOR(8), "site:variety");
  // An interaction's INTER column holds the two factor numbers, then the levels of each: site is 1
  // with 3 levels, variety 2 with 4, and FLEVEL is 3 * 4 = 12.
  EXPECT_EQ(column(mt.INTER, 8), (std::vector<i8b>{1, 2, 3, 4}));
  EXPECT_EQ(mt.FLEVEL(8), 12);
  EXPECT_EQ(mt.NLEV(8), 0);
  EXPECT_EQ(mt.GMCSTR(8), 1);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(term_fixture, the_stand_alone_syntax_joins_with_its_own_symbol) {
  ct = md_testing::sa_syntax();
  EXPECT_EQ(add(R"({"interaction": ["site", "variety"]})"), 8);
  EXPECT_EQ(mt.FACTOR(8), "site.variety");
}

// a:b:c is (a:b):c: the data summary forms an interaction whose second part reads data. The names and
// the order of the levels are those written.
TEST_F(term_fixture, three_factors_nest_to_the_left_and_are_found_again) {
  // The result is 9, not 8, because the inner a:b is entered as a factor first. Column 9 then
  // pairs factor 8 (2 * 3 = 6 levels) with c (factor 5, 4 levels), giving 24.
  EXPECT_EQ(add(R"({"interaction": ["a", "b", "c"]})"), 9);
  EXPECT_EQ(mt.FACTOR(8), "a:b");
  EXPECT_EQ(column(mt.INTER, 8), (std::vector<i8b>{3, 4, 2, 3}));
  EXPECT_EQ(mt.FACTOR(9), "a:b:c");
  EXPECT_EQ(column(mt.INTER, 9), (std::vector<i8b>{8, 5, 6, 4}));
  EXPECT_EQ(mt.FLEVEL(9), 24);
  EXPECT_EQ(add(R"({"interaction": ["a", "b", "c"]})"), 9);
  EXPECT_EQ(mt.NFACT, 9);
  // "a:b" already stands: only the outer factor is new.
  EXPECT_EQ(add(R"({"interaction": ["a", "b", "site"]})"), 10);
  EXPECT_EQ(column(mt.INTER, 10), (std::vector<i8b>{8, 1, 6, 3}));
  // Four factors: ((a:b):c):x, a covariate counting one in its slot.
  EXPECT_EQ(add(R"({"interaction": ["a", "b", "c", "x"]})"), 11);
  EXPECT_EQ(mt.FACTOR(11), "a:b:c:x");
  EXPECT_EQ(column(mt.INTER, 11), (std::vector<i8b>{9, 6, 24, 1}));
  // The node written nested to the left is the same factor.
  EXPECT_EQ(add(R"({"interaction": [{"interaction": ["a", "b"]}, "c"]})"), 9);
  EXPECT_EQ(mt.NFACT, 11);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(term_fixture, covariates_and_factors_without_levels_count_one_in_their_slot) {
  EXPECT_EQ(add(R"({"interaction": ["x", "site"]})"), 8);
  EXPECT_EQ(column(mt.INTER, 8), (std::vector<i8b>{6, 1, 1, 3}));
  EXPECT_EQ(mt.FLEVEL(8), 3);
  EXPECT_EQ(add(R"({"interaction": ["site", "z"]})"), 9);
  // The slot for z holds 1 although z has 0 levels, while FLEVEL still multiplies by the 0.
  EXPECT_EQ(column(mt.INTER, 9), (std::vector<i8b>{1, 7, 3, 1}));
  EXPECT_EQ(mt.FLEVEL(9), 0);
}

TEST_F(term_fixture, a_one_member_interaction_is_that_member) {
  EXPECT_EQ(add(R"({"interaction": ["variety"]})"), 2);
  EXPECT_EQ(mt.NFACT, 7);
}

TEST_F(term_fixture, an_empty_interaction_is_refused) {
  i8b r = 1;
  EXPECT_EQ(add(R"({"interaction": []})", &r), 0);
  ASSERT_EQ(eh.message_count, 1);
  // The node is quoted as written out again from the tree, without the space of the input.
  EXPECT_EQ(eh.msg(1).message,
            R"(invalid interaction term in the model ({"interaction":[]}), it has no factors)");
  EXPECT_EQ(eh.msg(1).ecode, ehc_invalid_syntax);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(mt.NFACT, 7);
}

TEST_F(term_fixture, an_error_in_a_member_ends_the_interaction) {
  EXPECT_EQ(add(R"({"interaction": ["site", "nope", "a"]})"), 0);
  EXPECT_EQ(texts(eh), std::vector<std::string>{"unknown term (nope) in the model"});
  EXPECT_EQ(mt.NFACT, 7);
}

TEST_F(term_fixture, reserved_names_give_the_special_factors) {
  // Special factors have a negative code in the first INTER slot, where an interaction has a
  // factor number: -4 for mv, -8 for mu, -9 for units.
  EXPECT_EQ(add(R"("mv")"), 8);
  EXPECT_EQ(mt.FACTOR(8), "mv_estimates");
  EXPECT_EQ(column(mt.INTER, 8), (std::vector<i8b>{-4, 0, 0, 0}));
  EXPECT_EQ(mt.GMCSTR(8), 1);

  EXPECT_EQ(add(R"("mu")"), 9);
  EXPECT_EQ(trait_count, 1);
  EXPECT_EQ(mt.FLEVEL(9), 1);
  EXPECT_EQ(column(mt.INTER, 9), (std::vector<i8b>{-8, 0, -1, 0}));
  EXPECT_EQ(mt.GMCSTR(9), 1);

  EXPECT_EQ(add(R"("units")"), 10);
  EXPECT_EQ(mt.FLEVEL(10), -9);
  EXPECT_EQ(column(mt.INTER, 10), (std::vector<i8b>{-9, 0, 0, 0}));
  EXPECT_EQ(mt.GMCSTR(10), 1);
  EXPECT_EQ(eh.message_count, 0);

  // A second "mv" is the same factor, not a second set of missing-value estimates.
  EXPECT_EQ(add(R"("mv")"), 8);
  EXPECT_EQ(mt.NFACT, 10);
  EXPECT_EQ(mt.GMCSTR(8), 1);
}

TEST_F(term_fixture, the_trait_factor_takes_the_trait_count_and_no_constraint) {
  ct = md_testing::sa_syntax();
  trait_count = 3;
  EXPECT_EQ(add(R"("Trait")"), 8);
  EXPECT_EQ(mt.FLEVEL(8), 3); // the trait count itself, not one more
  EXPECT_EQ(trait_count, 3);
  EXPECT_EQ(column(mt.INTER, 8), (std::vector<i8b>{-8, 0, -1, 0}));
  EXPECT_EQ(mt.GMCSTR(8), 0);
  // Z gives code 2 on an ordinary factor, but on Trait the request leaves 0.
  EXPECT_EQ(add(R"({"term_name": "Trait", "ps_constraints": "Z"})"), 8);
  EXPECT_EQ(mt.GMCSTR(8), 0);
  // "mu" with a trait count set leaves it.
  EXPECT_EQ(add(R"("mu")"), 9);
  EXPECT_EQ(trait_count, 3);
}

TEST_F(term_fixture, unknown_names_are_refused_and_invalid_ones_said_so) {
  EXPECT_EQ(add(R"("nope")"), 0);
  EXPECT_EQ(messages(eh), (std::vector<message>{{"unknown term (nope) in the model", ehs_error, 6}}));
  error_handler fresh;
  // The handler collects messages across calls, so it is emptied before the second name.
  eh = fresh;
  EXPECT_EQ(add(R"("2x")"), 0);
  EXPECT_EQ(messages(eh), (std::vector<message>{{"unknown term (2x) in the model", ehs_error, 6},
                                                {"2x is not a valid variable name", ehs_continuation, 6}}));
}

TEST_F(term_fixture, constraint_codes_come_from_one_letter) {
  const std::pair<const char *, i8b> cases[] = {{"Z", 2}, {"PP", 1}, {"B", 7}, {"H", 8}};
  for (const auto &[letters, code] : cases) {
    // site is found again as factor 1 each time, so every case overwrites the same GMCSTR entry.
    EXPECT_EQ(add(std::string(R"({"term_name": "site", "ps_constraints": ")") + letters + "\"}"), 1);
    EXPECT_EQ(mt.GMCSTR(1), code) << letters;
  }
  EXPECT_EQ(add(R"({"interaction": ["a", "c"], "ps_constraints": "U"})"), 8);
  EXPECT_EQ(mt.GMCSTR(8), 3);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(add(R"({"term_name": "site", "ps_constraints": "Q"})"), 1);
  // The loop left 8 here from H, so the refused letter sets the entry back to 0.
  EXPECT_EQ(mt.GMCSTR(1), 0);
  ASSERT_GE(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "Q is not a valid value for a constraint code");
  EXPECT_EQ(eh.msg(1).ecode, 1007);
  EXPECT_TRUE(eh.terminate);
}

// f is the old name of the term and g the new one; the last two members are what the entry should
// read afterwards.
struct fudge_case {
  const char *label;
  const char *term, *partial; // of the entry
  const char *f, *g;
  const char *term_after, *partial_after;
};

class fudge_initial_values : public testing::TestWithParam<fudge_case> {};

TEST_P(fudge_initial_values, relabels_the_entry) {
  const fudge_case &c = GetParam();
  const communication ct = md_testing::api_syntax();
  ivalue_data e;
  e.term = c.term;
  e.partial_term = c.partial;
  l_fudge_initial_values(ct, e, c.f, c.g);
  EXPECT_EQ(e.term, c.term_after) << c.label;
  EXPECT_EQ(e.partial_term, c.partial_after) << c.label;
}

// An entry is touched when its term equals f. Its partial term then changes if it is all of f or
// one of the parts between colons, taking the part of g in the same place: at(s) is the second
// part of v:at(s) and becomes at(s,1). With w, which is no part of f, the term alone changes.
INSTANTIATE_TEST_SUITE_P(
    table, fudge_initial_values,
    testing::Values(
        fudge_case{"same names", "a:b", "a", "a:b", "a:b", "a:b", "a"},
        fudge_case{"another term", "c:d", "c", "a:b", "x:b", "c:d", "c"},
        fudge_case{"whole term", "at(s):v", "at(s):v", "at(s):v", "at(s,2):v", "at(s,2):v", "at(s,2):v"},
        fudge_case{"matching part", "at(s):v", "at(s)", "at(s):v", "at(s,2):v", "at(s,2):v", "at(s,2)"},
        fudge_case{"second part", "v:at(s)", "at(s)", "v:at(s)", "v:at(s,1)", "v:at(s,1)", "at(s,1)"},
        fudge_case{"no matching part", "at(s):v", "w", "at(s):v", "at(s,2):v", "at(s,2):v", "w"}));

} // namespace
} // namespace model_terms_test
} // namespace ondrel
