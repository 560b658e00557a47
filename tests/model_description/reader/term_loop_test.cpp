/*
 * Checks how the parts of a model object become the table's term list: factor numbers in NEWORD,
 * linked-group numbers in TERMLINK and starting values in TERMINIT, with NFACTP as the count in
 * use. `read` parses the object and hands its parts in order to parse_model_formula_from_jptr, so
 * terms of a later part follow those of an earlier one. The tests then compare the first NFACTP
 * entries of these arrays.
 */
#include "foundation/json_core.hpp"
#include "model_description/reader/term_loop.hpp"

#include "../md_testing.hpp"
#include "reader_testing.hpp"

namespace ondrel {
namespace term_loop_test {
namespace {

using reader_testing::first;
using reader_testing::tables_with;
using reader_testing::texts;

struct loop_fixture : testing::Test {
  communication ct = md_testing::api_syntax();
  json_core json;
  error_handler eh;
  model_tables mt = tables_with({{"a", 2}, {"b", 3}, {"c", 4}, {"d", 2}, {"e", 2}, {"f", 2}});
  i8b trait_count = 1;
  std::vector<json_tree> trees;

  // Reads the parts of a model object, in order, into the tables' term list (with starting values
  // unless `plain`).
  void read(const std::string &model, bool plain = false) {
    trees.push_back(md_testing::parse(json, model));
    for (const json_value *part = trees.back()->first_child(); part != nullptr; part = part->next())
      parse_model_formula_from_jptr(eh, ct, json, part, mt, trait_count, 0,
                                    {mt.NFACTP, mt.NEWORD, mt.TERMLINK, plain ? nullptr : &mt.TERMINIT});
  }
  std::vector<i8b> neword() const { return first(mt.NEWORD, mt.NFACTP); }
  std::vector<i8b> termlink() const { return first(mt.TERMLINK, mt.NFACTP); }
  std::vector<wp> terminit() const { return first(mt.TERMINIT, mt.NFACTP); }
};

TEST_F(loop_fixture, starting_values_by_part) {
  read(R"({"random": {"terms": [{"term_name": "a", "values": 0.5}, {"term_name": "b", "values": [0.7, 0.9]},
                                  "c", {"term_name": "d", "values": "big"}, {"term_name": "e", "values": []}]},
           "fixed": {"terms": ["f"]}})");
  EXPECT_EQ(neword(), (std::vector<i8b>{1, 2, 3, 4, 5, 6}));
  // The default in the random part is the single-precision 0.1 widened to wp, which is not equal
  // to the double 0.1. It serves c (no value), d (text) and e (empty list); b takes the first of
  // its list, and f in the fixed part gets 0.
  const wp tenth = static_cast<wp>(0.1f);
  EXPECT_EQ(terminit(), (std::vector<wp>{0.5, 0.7, tenth, tenth, tenth, 0.0}));
  EXPECT_EQ(tenth, 0.10000000149011612);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(loop_fixture, a_factor_is_listed_once_with_starting_values_and_every_time_without) {
  read(R"({"fixed": {"terms": ["a", "b", "a"]}})");
  EXPECT_EQ(neword(), (std::vector<i8b>{1, 2}));
  // Fresh tables empty the term list. `plain` then passes no TERMINIT, and the repeated a is kept.
  model_tables residual = tables_with({{"a", 2}, {"b", 3}});
  mt = residual;
  read(R"({"residual": {"terms": ["a", "b", "a"]}})", true);
  EXPECT_EQ(neword(), (std::vector<i8b>{1, 2, 1}));
}

TEST_F(loop_fixture, dropped_terms_add_factors_but_no_term) {
  read(R"({"fixed": {"terms": ["a", {"interaction": ["b", "c"], "drop": true}, "d"]}})");
  // Six data variables plus b:c make 7, so the dropped interaction still takes a factor number.
  EXPECT_EQ(mt.NFACT, 7);
  EXPECT_EQ(mt.FACTOR(7), "b:c");
  EXPECT_EQ(neword(), (std::vector<i8b>{1, 4}));
}

TEST_F(loop_fixture, linked_groups_are_numbered_within_each_part) {
  read(R"({"random": {"terms": ["a", {"linked": ["b", "c"]}, "d", {"linked": ["e"]}]},
           "sparse": {"terms": [{"linked": ["f"]}]}})");
  EXPECT_EQ(neword(), (std::vector<i8b>{1, 2, 3, 4, 5, 6}));
  // Unlinked terms have 0. The random part numbers its groups 1 and 2, and the sparse part starts
  // again at 1 for f.
  EXPECT_EQ(termlink(), (std::vector<i8b>{0, 1, 1, 0, 2, 1}));
}

TEST_F(loop_fixture, nested_groups_take_further_numbers_and_the_outer_group_resumes) {
  read(R"({"random": {"terms": [{"linked": ["a", {"linked": ["b"]}, "c"]}, "d"]}})");
  // b takes 2, c goes back to the outer group's 1, and d, outside both, has 0.
  EXPECT_EQ(termlink(), (std::vector<i8b>{1, 2, 1, 0}));
}

TEST_F(loop_fixture, an_empty_part_adds_nothing_and_a_part_without_terms_is_reported) {
  read(R"({"fixed": {"terms": []}})");
  EXPECT_EQ(mt.NFACTP, 0);
  EXPECT_EQ(eh.message_count, 0);
  read(R"({"fixed": {"formula": "a"}})");
  EXPECT_EQ(texts(eh), std::vector<std::string>{"missing key fixed.terms"});
}

TEST_F(loop_fixture, an_error_stops_the_part) {
  read(R"({"fixed": {"terms": ["a", "nope", "b"]}})");
  // a was listed before the error and stays; b is not reached.
  EXPECT_EQ(neword(), (std::vector<i8b>{1}));
  EXPECT_EQ(texts(eh), std::vector<std::string>{"unknown term (nope) in the model"});
}

} // namespace
} // namespace term_loop_test
} // namespace ondrel
