/*
 * Checks how function calls in a model part become factors of the model tables. A test parses a
 * call, hands it to add_term_from_jptr and reads the new column: four INTER rows, FLEVEL, NLEV and
 * sometimes FACONST. The shared tables hold seven variables, so the first factor added is number
 * 8. A call that stands for several factors is read repeatedly, with a counter that names the next
 * one and returns to 0 at the end. Further tests drive new_ox_nextfact directly with known
 * matrices, and follow initial values carried by a call.
 */
#include "foundation/json_core.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/reader/initial_values_type.hpp"
#include "model_description/reader/model_terms.hpp"
#include "model_description/reader/new_ox_nextfact.hpp"
#include "model_description/reader/term_initial_values.hpp"

#include "../md_testing.hpp"
#include "reader_testing.hpp"

namespace ondrel {
namespace model_function_terms_test {
namespace {

using reader_testing::column;
using reader_testing::tables_with;
using reader_testing::texts;

// Data variables: site 3 levels, b 3, A 5, x a covariate, z a factor whose levels are not known,
// ped a pedigree factor of 10 identities.
model_tables call_tables() {
  // The order fixes the numbers used in the tables below: site 1, b 2, A 3, x 4, z 5, ped 6, y 7.
  // Inserting a variable would shift them all.
  model_tables mt = tables_with({{"site", 3}, {"b", 3}, {"A", 5}, {"x", 1}, {"z", 0}, {"ped", 10}, {"y", 1}});
  // Marks column 6, ped, as the pedigree factor that nrm requires.
  mt.INTER(1, 6) = -1;
  return mt;
}

// A test name from a case's label.
struct label_name {
  // gtest accepts letters, digits and underscores in these names, so "xfa 0 adds one" becomes
  // xfa_0_adds_one. Labels within a table must still differ after the replacement.
  template <class P> std::string operator()(const testing::TestParamInfo<P> &info) const {
    std::string s = info.param.label;
    // The cast is needed because isalnum is undefined for a negative char.
    for (char &ch : s)
      if (!std::isalnum(static_cast<unsigned char>(ch)))
        ch = '_';
    return s;
  }
};

struct call_fixture : testing::Test {
  communication ct = md_testing::api_syntax();
  json_core json;
  error_handler eh;
  model_tables mt = call_tables();
  i8b trait_count = 0;
  // Holds the parsed trees until the test ends, since the reader is given plain pointers into
  // them.
  std::vector<json_tree> trees;

  // Reads one node as a term of the random part and returns its factor number. The tables and eh
  // are shared by all calls within a test, so a second call sees the factors of the first. The
  // counter is both input and output: it goes in as the expansion wanted and comes back as the
  // next one, or 0.
  i8b add(const std::string &node, i8b *recurse_lvl = nullptr, initial_values *ivs = nullptr) {
    trees.push_back(md_testing::parse(json, node));
    i8b factor = -1;
    add_term_from_jptr(eh, ct, "random", json, trees.back().get(), factor, mt, trait_count, 0, recurse_lvl,
                       ivs);
    return factor;
  }
  // Every expansion of a term; the factors in order.
  std::vector<i8b> add_all(const std::string &node) {
    std::vector<i8b> out;
    // The counter ends the loop when it returns to 0. The check on terminate stops it after an
    // error, when the counter might not advance.
    for (i8b r = 1; r >= 1 && !eh.terminate;)
      out.push_back(add(node, &r));
    return out;
  }
};

struct vm_case {
  const char *label;
  const char *call;
  // The four INTER rows of the new column, top to bottom.
  std::vector<i8b> inter;
  i8b flevel, nlev;
};

class variance_models : public call_fixture, public testing::WithParamInterface<vm_case> {};

// A variance model expands to a single factor, so the counter must be 0 after the first read.
TEST_P(variance_models, take_class_order_and_base_factor) {
  const vm_case &c = GetParam();
  i8b r = 1;
  ASSERT_EQ(add(c.call, &r), 8) << texts(eh).size();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(column(mt.INTER, 8), c.inter);
  EXPECT_EQ(mt.FLEVEL(8), c.flevel);
  EXPECT_EQ(mt.NLEV(8), c.nlev);
  // The last row of the table, ar1 with a plain size, is the one without a base factor and
  // therefore expects 1.
  EXPECT_EQ(mt.GMCSTR(8), c.inter[2] == 0 ? 1 : 0); // the base factor was in the table
}

// Row 1 is -40 for all of these, row 2 the class, row 3 the number of the base factor and row 4
// the order. The endings v and h add 1000 and 2000 to the order, so ar1v gives 1001 and ar1h 2001.
// For xfa the order adds to the levels: site has 3, so order 3 gives 6. In xfa2 the order comes
// from the name, giving 3 + 2 = 5, and the argument 5 is not used. A number in place of a factor,
// as in ar1(10), sets the levels directly.
INSTANTIATE_TEST_SUITE_P(
    table, variance_models,
    testing::Values(
        vm_case{"ar1v", R"({"name": "ar1v", "arguments": ["b"]})", {-40, 1, 2, 1001}, 3, 1},
        vm_case{"ar1h", R"({"name": "ar1h", "arguments": ["b"]})", {-40, 1, 2, 2001}, 3, 1},
        vm_case{"idv", R"({"name": "idv", "arguments": ["b"]})", {-40, 0, 2, 1000}, 3, 1},
        vm_case{"arma before ar", R"({"name": "arma", "arguments": ["b"]})", {-40, 3, 2, 0}, 3, 1},
        vm_case{"mat before ma", R"({"name": "mat", "arguments": ["b"]})", {-40, 23, 2, 0}, 3, 1},
        vm_case{"exp is a model", R"({"name": "exp", "arguments": ["x"]})", {-40, 10, 4, 0}, 1, 1},
        vm_case{"xfa order", R"({"name": "xfa", "arguments": ["site", "3"]})", {-40, 31, 1, 3}, 6, 1},
        vm_case{"xfa2 by name", R"({"name": "xfa2", "arguments": ["site", 5]})", {-40, 31, 1, 2}, 5, 1},
        vm_case{"sized", R"({"name": "ar1", "arguments": [10]})", {-40, 1, 0, 1}, 10, 0}),
    label_name{});

struct design_case {
  const char *label;
  const char *call;
  std::vector<i8b> inter;
  i8b flevel, nlev;
  wp faconst;
};

class design_functions : public call_fixture, public testing::WithParamInterface<design_case> {};

// These calls also give one factor each. Just terminate is checked at the end, so a message that
// does not stop the run would pass.
TEST_P(design_functions, get_their_engine_code) {
  const design_case &c = GetParam();
  i8b r = 1;
  ASSERT_EQ(add(c.call, &r), 8);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(column(mt.INTER, 8), c.inter);
  EXPECT_EQ(mt.FLEVEL(8), c.flevel);
  EXPECT_EQ(mt.NLEV(8), c.nlev);
  // The tolerance is a few units in the last place, far below the 2e-10 that separates ge from gt.
  EXPECT_DOUBLE_EQ(mt.FACONST(8), c.faconst);
  EXPECT_FALSE(eh.terminate);
}

// For functions of a variable, row 3 mostly holds its number less one: x is 4 and gives 3, site is
// 1 and gives 0. For pow, row 4 is the power times 1000, so 0.5 gives 500, and the power 0 takes
// the code of log. For and, row 2 is the factor and the constant is split into a whole number and
// a count of decimals: 0.25 is 25000000 with 8. Both ge and gt use -22; ge differs by a limit
// lowered by 2e-10. A con of five levels has four.
INSTANTIATE_TEST_SUITE_P(
    table, design_functions,
    testing::Values(
        design_case{"e", R"({"name": "e", "arguments": ["x"]})", {-19, 0, 3, 0}, 1, 1, 0.0},
        design_case{"log", R"({"name": "log", "arguments": ["x"]})", {-21, 0, 3, 0}, 1, 1, 0.0},
        design_case{"con of five levels", R"({"name": "con", "arguments": ["A"]})", {4, 0, 2, -1}, 4, 1, 0.0},
        design_case{"pow 0 is log", R"({"name": "pow", "arguments": ["x", 0]})", {-21, 1, 3, 0}, 1, 1, 0.0},
        design_case{"pow half", R"({"name": "pow", "arguments": ["x", 0.5]})", {-30, 0, 3, 500}, 1, 1, 0.0},
        design_case{"pow with offset", R"({"name": "pow", "arguments": ["x", 2, 1.5]})", {-30, 0, 3, 2000}, 1, 1,
                    1.5},
        design_case{"ge", R"({"name": "ge", "arguments": ["x", 3]})", {-22, 0, 3, 0}, 1, 1, 3 - 2e-10},
        design_case{"gt", R"({"name": "gt", "arguments": ["x", 3]})", {-22, 0, 3, 0}, 1, 1, 3.0},
        design_case{"and", R"({"name": "and", "arguments": ["x", 0.25]})", {-12, 4, 25000000, 8}, 1, 0, 0.25},
        design_case{"and below 1e9",
                    R"({"name": "and", "arguments": ["x", 5e8]})",
                    {-12, 4, 500000000, 0},
                    1,
                    0,
                    5e8},
        design_case{"spl", R"({"name": "spl", "arguments": ["x"]})", {-3, 0, 3, 0}, -3, 1, 0.0},
        design_case{
            "xfa 0 adds one", R"({"name": "xfa", "arguments": ["site", 0]})", {3, 31, 0, 1}, 4, 1, 1.0},
        design_case{"at one level", R"({"name": "at", "arguments": ["site", 2]})", {-15, 3, 0, 2}, 1, 1, 2.0},
        design_case{"zero", R"({"name": "zero", "arguments": [4]})", {-39, 0, 0, 0}, 4, 0, 0.0},
        design_case{"out", R"({"name": "out", "arguments": [7, 2]})", {-28, 2, 0, 7}, 1, 0, 0.0}),
    label_name{});

struct error_case {
  const char *label;
  const char *call;
  std::vector<std::string> messages;
};

class call_errors : public call_fixture, public testing::WithParamInterface<error_case> {};

// The whole list of messages is compared, so a follow-up message nobody expected would fail the
// case.
TEST_P(call_errors, stop_with_their_message) {
  const error_case &c = GetParam();
  i8b r = 1;
  add(c.call, &r);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(texts(eh), c.messages);
  // The "when processing ..." prefix is set while a call is read. It must be gone afterwards even
  // on failure, or later messages would carry the name of this call.
  EXPECT_EQ(eh.message_prefix, "");
}

// The prefix stands on the first message and not on the explanation after it. The bounds for and
// are exclusive: 1e9 is refused here, while 5e8 is accepted in the table above. In the list [1.5,
// 2] the first element is enough to stop the call.
INSTANTIATE_TEST_SUITE_P(
    table, call_errors,
    testing::Values(
        error_case{"no arguments",
                   R"({"name": "f", "arguments": []})",
                   {"when processing f(), invalid function call in model (f()), no arguments supplied"}},
        error_case{"suffix",
                   R"({"name": "arx", "arguments": ["b"]})",
                   {"when processing arx(b), invalid function call in model (arx(b))"}},
        error_case{"not a pedigree",
                   R"({"name": "nrm", "arguments": ["site"]})",
                   {"when processing nrm(site), invalid function call in model (nrm(site))",
                    "nrm may only be used on a pedigree factor"}},
        error_case{"at with three",
                   R"({"name": "at", "arguments": ["site", 1, 2]})",
                   {"when processing at(site,1,2), invalid function call in model (at(site,1,2))",
                    "3 arguments were supplied, we were expecting at most 2"}},
        error_case{
            "level not an integer",
            R"({"name": "at", "arguments": ["site", [1.5, 2]]})",
            {"when processing at(site,[1.5,2]), was expecting on integer value, but 1.5 was supplied"}},
        error_case{"no structure yet",
                   R"({"name": "mtrn", "arguments": ["x", "y"]})",
                   {"when processing mtrn(x,y), the variance model mtrn is not implemented yet"}},
        error_case{"and of a large constant",
                   R"({"name": "and", "arguments": ["x", 1e9]})",
                   {"when processing and(x,1000000000), invalid function call in model (and(x,1000000000))",
                    "the constant of and must be a number of magnitude above 1e-11 and below 1e9"}},
        error_case{"and of zero",
                   R"({"name": "and", "arguments": ["x", 0]})",
                   {"when processing and(x,0), invalid function call in model (and(x,0))",
                    "the constant of and must be a number of magnitude above 1e-11 and below 1e9"}}),
    label_name{});

// With site at 3 levels the counter goes 1, 2, 3 and then 0, while the factors added are 8, 9 and
// 10.
TEST_F(call_fixture, at_without_levels_expands_over_every_level) {
  std::vector<i8b> counters;
  for (i8b r = 1; r >= 1;) {
    // Saved because add overwrites r with the next value, possibly before the comparison on the
    // next line is made.
    i8b m = r;
    EXPECT_EQ(add(R"({"name": "at", "arguments": ["site"]})", &r), 7 + m);
    counters.push_back(r);
  }
  EXPECT_EQ(counters, (std::vector<i8b>{2, 3, 0}));
  ASSERT_EQ(mt.NFACT, 10);
  for (i8b level = 1; level <= 3; ++level) {
    EXPECT_EQ(mt.FACTOR(7 + level), "at(site," + std::to_string(level) + ")");
    // Row 2 is the number of levels of site and row 4 the level this factor picks out.
    EXPECT_EQ(column(mt.INTER, 7 + level), (std::vector<i8b>{-15, 3, 0, level}));
  }
  EXPECT_EQ(eh.message_count, 0);
  // Read again, the factors are found and the counter still returns to 0.
  EXPECT_EQ(add_all(R"({"name": "at", "arguments": ["site"]})"), (std::vector<i8b>{8, 9, 10}));
  EXPECT_EQ(mt.NFACT, 10);
}

// NoValueSupplied as the second argument acts as if the argument were missing.
TEST_F(call_fixture, a_blank_level_argument_asks_for_every_level) {
  EXPECT_EQ(add_all(R"({"name": "sat", "arguments": ["site", "NoValueSupplied"]})"),
            (std::vector<i8b>{8, 9, 10}));
  EXPECT_EQ(mt.FACTOR(10), "sat(site,3)");
}

// z is recorded with 0 levels, so two factors are made. The second read returns the same two
// factors and does not repeat the notice.
TEST_F(call_fixture, a_factor_of_unknown_levels_is_assumed_to_have_two_with_one_notice) {
  EXPECT_EQ(add_all(R"({"name": "at", "arguments": ["z"]})"), (std::vector<i8b>{8, 9}));
  EXPECT_EQ(add_all(R"({"name": "at", "arguments": ["z"]})"), (std::vector<i8b>{8, 9}));
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{"when processing at(z), z is assumed to have 2 levels. If "
                                      "more, specify the factor levels when defining the variables"}));
  EXPECT_EQ(eh.msg(1).etype, ehs_notice);
}

// Level 5 is accepted although site has 3 levels: the listed numbers are used as given. The
// factors follow the order of the list, so 5 becomes the second one, number 9.
TEST_F(call_fixture, listed_levels_give_one_factor_each) {
  EXPECT_EQ(add_all(R"({"name": "at", "arguments": ["site", [2, 5]]})"), (std::vector<i8b>{8, 9}));
  EXPECT_EQ(mt.FACTOR(8), "at(site,2)");
  EXPECT_EQ(mt.FACTOR(9), "at(site,5)");
  EXPECT_EQ(mt.INTER(4, 9), 5);
  EXPECT_FALSE(eh.terminate);
}

// The second read finds the factor by its text instead of appending another. The counter returns
// to 0 on this path too, or a caller looping on it would not finish.
TEST_F(call_fixture, a_term_read_twice_is_one_factor) {
  EXPECT_EQ(add(R"({"name": "ar1", "arguments": ["site"]})"), 8);
  i8b r = 1;
  EXPECT_EQ(add(R"({"name": "ar1", "arguments": ["site"]})", &r), 8);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(mt.NFACT, 8);
}

TEST_F(call_fixture, nested_calls_are_added_first_and_keep_the_outer_prefix) {
  EXPECT_EQ(add(R"({"name": "ar1", "arguments": [{"name": "log", "arguments": ["x"]}]})"), 9);
  EXPECT_EQ(mt.FACTOR(8), "log(x)");
  EXPECT_EQ(mt.FACTOR(9), "ar1(log(x))");
  // Row 3 points to the factor of the inner call, number 8, which therefore has to exist before
  // the outer column is filled.
  EXPECT_EQ(mt.INTER(3, 9), 8);
  EXPECT_EQ(eh.message_count, 0);
  // When the inner call fails, the message names f() and not us(f()), and nothing is added by the
  // outer call. The prefix is empty again once both have returned.
  add(R"({"name": "us", "arguments": [{"name": "f", "arguments": []}]})");
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{
                "when processing f(), invalid function call in model (f()), no arguments supplied"}));
  EXPECT_EQ(eh.message_prefix, "");
}

// The new column repeats the INTER rows of ped, including the -1 in row 1, and takes over its 10
// levels.
TEST_F(call_fixture, pedigree_models_copy_the_pedigree_factor) {
  EXPECT_EQ(add(R"({"name": "nrm", "arguments": ["ped"]})"), 8);
  EXPECT_EQ(column(mt.INTER, 8), column(mt.INTER, 6));
  EXPECT_EQ(mt.FLEVEL(8), 10);
  EXPECT_EQ(mt.NLEV(8), 1);
}

// ---- The factor append on its own ------------------------------------------------------------------

struct nextfact_fixture : testing::Test {
  communication ct = md_testing::api_syntax();
  json_core json;
  error_handler eh;
  model_tables mt = call_tables();
  ainv_mtxs known;
  std::vector<json_tree> trees;

  // The returned node belongs to the tree kept in trees, so it stays valid until the test ends.
  const json_value *args(const std::string &text) {
    trees.push_back(md_testing::parse(json, text));
    return trees.back().get();
  }
  // A known-matrix store whose third entry has the order r.
  void store_with_order(i8b r) {
    // Space has to be reserved before an entry can be given its order.
    known.amtxs_reserve_space(eh, 4);
    known.m(3).nrow = r;
  }
};

TEST_F(nextfact_fixture, a_larger_known_matrix_sets_the_levels_with_a_notice) {
  mt.FLEVEL(1) = 100;
  store_with_order(120);
  // The column is appended first because INTER row 4 must be set before new_ox_nextfact reads it.
  // The value 1 leads to the third stored matrix, the one given the order 120. The closing false
  // goes with a column that already exists; the grm test leaves it out.
  i8b n = l_increment_nfact(eh, mt);
  mt.INTER(4, n) = 1;
  new_ox_nextfact(eh, ct, json, args(R"(["site"])"), "giv", "giv(site)", -2, 1, 0, mt, 0, &known, false);
  // The larger structure order replaces the 100 levels of site in the new factor, and the
  // difference is a notice, not an error.
  EXPECT_EQ(mt.FLEVEL(n), 120);
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{
                "there is a discrepancy between the number of levels for site and the structure order",
                "number of levels = 100, structure order = 120"}));
  EXPECT_EQ(eh.msg(1).etype, ehs_notice);
  EXPECT_FALSE(eh.terminate);
}

TEST_F(nextfact_fixture, the_stand_alone_syntax_says_the_structure_seems_larger) {
  // The numbers are those of the test before; this switch changes the wording to a single message
  // and leaves the resulting 120 levels alone.
  ct.sa_like = true;
  mt.FLEVEL(1) = 100;
  store_with_order(120);
  const i8b n = l_increment_nfact(eh, mt);
  mt.INTER(4, n) = 1;
  new_ox_nextfact(eh, ct, json, args(R"(["site"])"), "giv", "giv(site)", -2, 1, 0, mt, 0, &known, false);
  EXPECT_EQ(mt.FLEVEL(n), 120);
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{
                "structure seems larger than model factor, structure order: 120, factor levels: 100"}));
}

TEST_F(nextfact_fixture, a_missing_known_matrix_is_an_error) {
  store_with_order(5);
  const i8b n = l_increment_nfact(eh, mt);
  // No matrix has been filled in for the value 3, in contrast to the 1 used above.
  mt.INTER(4, n) = 3;
  new_ox_nextfact(eh, ct, json, args(R"(["site"])"), "giv", "giv(site)", -2, 1, 0, mt, 0, &known, false);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{"unable to find any information on the structure, check that "
                                      "the associated matrices have been supplied"}));
}

TEST_F(nextfact_fixture, grm_needs_a_column_of_its_factor) {
  for (i8b j : {0, 2}) {
    // Cleared for each value, because messages would otherwise pile up and the comparison with a
    // single one would fail.
    eh = error_handler{};
    new_ox_nextfact(eh, ct, json, args(R"(["site"])"), "grm", "grm(site)", -27, 1, j, mt, 0, nullptr);
    EXPECT_EQ(texts(eh), (std::vector<std::string>{"invalid function call in model (grm(site))"}));
  }
  eh = error_handler{};
  // Column 1 is accepted, after 0 and 2 were refused. It ends up in row 4, and the factor takes
  // the 3 levels of site. No matrix store is needed here. The new column is found through NFACT,
  // since the function appends it itself.
  new_ox_nextfact(eh, ct, json, args(R"(["site"])"), "grm", "grm(site,1)", -27, 1, 1, mt, 0, nullptr);
  EXPECT_EQ(column(mt.INTER, mt.NFACT), (std::vector<i8b>{-27, 0, 0, 1}));
  EXPECT_EQ(mt.FLEVEL(mt.NFACT), 3);
}

// ---- Initial values carried by a call ---------------------------------------------------------------

struct values_case {
  const char *label;
  const char *model; // a formula whose first term is read
  i8b entries;
};

class initial_values_on_terms : public call_fixture, public testing::WithParamInterface<values_case> {};

TEST_P(initial_values_on_terms, are_kept_only_with_information) {
  const values_case &c = GetParam();
  trees.push_back(md_testing::parse(json, c.model));
  initial_values ivs;
  // The term is taken from inside its formula and not parsed on its own, so the reader sees it
  // with its parents in place.
  const json_value *term = trees.back().get()->member("terms")->first_child();
  i8b factor = 0, r = 1;
  add_term_from_jptr(eh, ct, "random", json, term, factor, mt, trait_count, 0, &r, &ivs);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(ivs.count, c.entries);
}

// A value that merely repeats the name of the argument carries no information and leaves no entry,
// whereas sing alone is enough for one. With "drop" on the call the same sing is not kept.
INSTANTIATE_TEST_SUITE_P(
    table, initial_values_on_terms,
    testing::Values(
        values_case{"plain", R"({"terms": [{"name": "us", "arguments": ["site"]}]})", 0},
        values_case{"no information",
                    R"({"terms": [{"name": "us", "arguments": [{"name": "site", "value": "site"}]}]})", 0},
        values_case{"sing",
                    R"({"terms": [{"name": "us", "arguments": [{"term_name": "site", "sing": true}]}]})", 1},
        values_case{
            "dropped",
            R"({"terms": [{"drop": true, "name": "us", "arguments": [{"term_name": "site", "sing": true}]}]})",
            0}),
    label_name{});

// The values belong to us(site), but the term of the model is the whole interaction. The entry
// records both, so that the values can be traced to their part of us(site):b.
TEST_F(call_fixture, values_of_a_call_inside_an_interaction_name_both_terms) {
  trees.push_back(md_testing::parse(
      json,
      R"({"terms": [{"interaction": [{"name": "us", "arguments": [{"term_name": "site", "values": [0.1, 0.2]}]},
                                             "b"]}]})"));
  initial_values ivs;
  i8b factor = 0, r = 1;
  add_term_from_jptr(eh, ct, "random", json, trees.back().get()->member("terms")->first_child(), factor, mt,
                     trait_count, 0, &r, &ivs);
  ASSERT_EQ(ivs.count, 1);
  EXPECT_EQ(ivs.entries(1).partial_term, "us(site)");
  EXPECT_EQ(ivs.entries(1).values.size(), 2);
  EXPECT_EQ(ivs.entries(1).term, "us(site):b");
}

} // namespace
} // namespace model_function_terms_test
} // namespace ondrel

namespace ondrel {
namespace model_function_terms_test {
namespace {

// The terms a dsum() rewrite generates: each sat() stands alone under its stored name.
TEST_F(call_fixture, generated_sat_calls_read_as_one_level_each) {
  for (i8b level : {1, 2}) {
    const std::string label = level == 1 ? "A" : "B";
    i8b r = 1;
    // Each pass adds two factors, the sat call and then the interaction with x. Level 1 gives 8
    // and 9, level 2 gives 10 and 11, so the interaction is number 7 + 2 * level.
    const i8b f = add(R"({"interaction": [{"name": "sat", "arguments": ["site", )" + std::to_string(level) +
                          R"(], "already_processed": true, "user_facing_factor_name": "site_)" + label +
                          R"(!"}, "x"]})",
                      &r);
    // The level is given, so there is nothing to expand over.
    EXPECT_EQ(r, 0);
    ASSERT_EQ(f, 7 + 2 * level);
    // The sat factor sits just before the interaction and is stored under its user-facing name,
    // site_A! for level 1, not as sat(site,1).
    EXPECT_EQ(mt.FACTOR(f - 1), "site_" + label + "!");
    EXPECT_EQ(column(mt.INTER, f - 1), (std::vector<i8b>{-15, 3, 0, level}));
  }
  EXPECT_FALSE(eh.terminate);
}

} // namespace
} // namespace model_function_terms_test
} // namespace ondrel

namespace ondrel {
namespace model_function_terms_test {
namespace {

// The reader has no known-matrix store yet: giv() says so rather than report a missing matrix.
TEST_F(call_fixture, giv_answers_not_implemented_without_the_known_matrices) {
  add(R"({"name": "giv", "arguments": ["site"]})");
  ASSERT_EQ(eh.message_count, 1);
  // The code tells this case apart from a syntax error in the call.
  EXPECT_EQ(eh.msg(1).ecode, ehc_not_implemented);
  EXPECT_TRUE(eh.terminate);
}

} // namespace
} // namespace model_function_terms_test
} // namespace ondrel
