// The checks between the stages: main effects of interactions, transformations over input fields, the
// `and` level counts and the selection-index coefficients.
#include "../structures/structures_testing.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/checks/job_checks.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace job_checks_test {
namespace {

using structures_testing::data_field;
using structures_testing::factor;
using structures_testing::range;
using structures_testing::tables_with;
using structures_testing::texts;

// The fixed model terms `terms` with their sizes, room for `room` terms.
void set_terms(model_tables &mt, farray1<i8b> &sizes, const std::vector<i8b> &terms,
               const std::vector<i8b> &term_sizes, i8b room) {
  mt.NEWORD.allocate(1, room, 0);
  mt.TERMLINK.allocate(1, room, 7);
  mt.TERMINIT.allocate(1, room, 0.0);
  sizes.allocate(1, room, 0);
  mt.NFACTP = static_cast<i8b>(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    mt.NEWORD(static_cast<i8b>(i + 1)) = terms[i];
    sizes(static_cast<i8b>(i + 1)) = term_sizes[i];
  }
}

struct main_effect_case {
  const char *what;
  std::vector<i8b> terms;    // 5 is a.b, 6 is b.c (a, b, c data factors 1..3, d a pedigree-like 4)
  std::vector<i8b> expected; // NEWORD after the check
};

// Each case's terms, checked on the tables mt: NEWORD after the check.
void expect_terms_after_check(model_tables &mt, const std::vector<main_effect_case> &cases) {
  for (const main_effect_case &c : cases) {
    SCOPED_TRACE(c.what);
    farray1<i8b> sizes;
    set_terms(mt, sizes, c.terms, std::vector<i8b>(c.terms.size(), 6), 4);
    error_handler eh;
    check_for_interaction_no_main(eh, mt, sizes);
    EXPECT_EQ(range(mt.NEWORD, 1, mt.NFACTP), c.expected);
  }
}

TEST(check_for_interaction_no_main, appends_missing_main_effects_left_before_right_as_fixed_terms) {
  for (const main_effect_case &c : {
           main_effect_case{"neither operand", {5}, {5, 1, 2}},
           main_effect_case{"left operand present", {1, 5}, {1, 5, 2}},
           main_effect_case{"both present", {2, 1, 5}, {2, 1, 5}},
           main_effect_case{"operand with no levels", {7}, {7, 1}},
           main_effect_case{"two interactions", {5, 6}, {5, 6, 1, 2, 3}},
       }) {
    SCOPED_TRACE(c.what);
    model_tables mt = tables_with({data_field("a", 3, 0), data_field("b", 4, 1), data_field("c", 2, 2),
                                   factor{"d", -1, 1, {0, 0, 3, 0}}, factor{"a.b", 12, 0, {1, 2, 3, 4}},
                                   factor{"b.c", 8, 0, {2, 3, 4, 2}}, factor{"a.d", -3, 0, {1, 4, 3, -1}}});
    farray1<i8b> sizes;
    set_terms(mt, sizes, c.terms, std::vector<i8b>(c.terms.size(), 9), 3);
    error_handler eh;
    check_for_interaction_no_main(eh, mt, sizes);
    EXPECT_EQ(eh.message_count, 0);
    ASSERT_EQ(mt.NFACTP, static_cast<i8b>(c.expected.size()));
    EXPECT_EQ(range(mt.NEWORD, 1, mt.NFACTP), c.expected);
    for (i8b k = static_cast<i8b>(c.terms.size()) + 1; k <= mt.NFACTP; ++k) {
      EXPECT_EQ(sizes(k), 1);
      EXPECT_EQ(mt.TERMLINK(k), 0);
      EXPECT_EQ(mt.TERMINIT(k), 0.0);
    }
  }
}

TEST(check_for_interaction_no_main, random_terms_are_left_as_written) {
  // A random term (it has a starting value) is not completed: a.b random stays alone, while the same
  // interaction in the fixed model beside it still brings in its main effects.
  for (const main_effect_case &c : {
           main_effect_case{"random interaction alone", {5}, {5}},
           main_effect_case{"fixed b.c, random a.b", {6, 5}, {6, 5, 2, 3}},
       }) {
    SCOPED_TRACE(c.what);
    model_tables mt = tables_with({data_field("a", 3, 0), data_field("b", 4, 1), data_field("c", 2, 2),
                                   factor{"d", -1, 1, {0, 0, 3, 0}}, factor{"a.b", 12, 0, {1, 2, 3, 4}},
                                   factor{"b.c", 8, 0, {2, 3, 4, 2}}});
    farray1<i8b> sizes;
    set_terms(mt, sizes, c.terms, std::vector<i8b>(c.terms.size(), 9), 3);
    mt.TERMINIT(static_cast<i8b>(c.terms.size())) = 0.1;
    error_handler eh;
    check_for_interaction_no_main(eh, mt, sizes);
    EXPECT_EQ(range(mt.NEWORD, 1, mt.NFACTP), c.expected);
  }
}

TEST(check_for_interaction_no_main, a_later_factor_of_the_same_field_brings_in_the_earlier_one) {
  // b2 reads the field of a (offset 0): its main effect is a.
  model_tables mt = tables_with({data_field("a", 3, 0), data_field("c", 2, 1), data_field("b2", 3, 0),
                                 factor{"b2.c", 6, 0, {3, 2, 3, 2}}});
  farray1<i8b> sizes;
  set_terms(mt, sizes, {4}, {6}, 1);
  error_handler eh;
  check_for_interaction_no_main(eh, mt, sizes);
  EXPECT_EQ(range(mt.NEWORD, 1, mt.NFACTP), (std::vector<i8b>{4, 1, 2}));
}

TEST(check_for_interaction_no_main, a_known_matrix_term_is_a_term_of_its_own) {
  // giv(animal) reads the field of animal (offset 0) but does not bring animal in as a fixed effect;
  // inside an interaction its operand rules stay.
  model_tables mt =
      tables_with({data_field("animal", 6, 0), data_field("c", 2, 1),
                   factor{"giv(animal,1)", 6, 1, {-2, 0, 0, 1}}, factor{"giv.c", 12, 0, {3, 2, 6, 2}}});
  expect_terms_after_check(mt,
                           {main_effect_case{"alone", {3}, {3}}, main_effect_case{"with c", {2, 3}, {2, 3}},
                            main_effect_case{"in an interaction", {4}, {4, 1, 2}}});
}

TEST(check_for_interaction_no_main, a_contrast_grouping_or_subset_replaces_its_base_factor) {
  // Cx (a contrast), G (a grouping) and S (a subset of levels) read the field of a (offset 0); none
  // brings a in, alone or inside an interaction, where each is its own main effect. A subset of
  // several fields keeps the rule of a function of its argument.
  model_tables mt =
      tables_with({data_field("a", 4, 0), data_field("c", 2, 1), factor{"Cx", 1, 1, {-25, 1, 0, 4}},
                   factor{"G", 2, 1, {-37, 2, 0, 4}}, factor{"Cx.c", 2, 0, {3, 2, 1, 2}},
                   factor{"G.c", 4, 0, {4, 2, 2, 2}}, factor{"S", 3, 1, {-27, 3, 0, 3}},
                   factor{"S.c", 6, 0, {7, 2, 3, 2}}, factor{"V", 2, 2, {-27, 4, 0, 2}}});
  expect_terms_after_check(mt, {main_effect_case{"contrast", {3}, {3}},
                                main_effect_case{"grouping", {4}, {4}}, main_effect_case{"subset", {7}, {7}},
                                main_effect_case{"all with c", {2, 3, 4, 7}, {2, 3, 4, 7}},
                                main_effect_case{"contrast in an interaction", {5}, {5, 3, 2}},
                                main_effect_case{"grouping in an interaction", {6}, {6, 4, 2}},
                                main_effect_case{"subset in an interaction", {8}, {8, 7, 2}},
                                main_effect_case{"subset of fields", {9}, {9, 1}}});
}

TEST(check_for_interaction_no_main, closes_up_a_trailing_run_of_overlay_sizes) {
  model_tables mt = tables_with({data_field("a", 3, 0), data_field("b", 4, 1), data_field("c", 2, 2)});
  farray1<i8b> sizes;
  set_terms(mt, sizes, {1, 2, 3}, {2, -1, 4}, 3);
  error_handler eh;
  check_for_interaction_no_main(eh, mt, sizes);
  ASSERT_EQ(mt.NFACTP, 2);
  EXPECT_EQ(range(mt.NEWORD, 1, 3), (std::vector<i8b>{1, 3, 0}));
  EXPECT_EQ(range(sizes, 1, 2), (std::vector<i8b>{2, 4}));
}

TEST(checktrn, notes_only_assignments_to_fields_read_from_the_data) {
  farray1<i8b> codes;
  farray1<i8b> targets;
  codes.allocate(1, 4);
  targets.allocate(1, 4);
  const i8b LREAD = 5;
  // code 22 onto the last field read, code 22 past it, code 7, code 6 onto field 2
  for (i8b i = 1; i <= 4; ++i) {
    codes(i) = std::array<i8b, 4>{22, 22, 7, 6}[static_cast<std::size_t>(i - 1)];
    targets(i) = std::array<i8b, 4>{5, 6, 1, 2}[static_cast<std::size_t>(i - 1)];
  }
  error_handler eh;
  checktrn(eh, LREAD, 4, codes, targets);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"a transformation is overwriting input variable 5",
                                                 "a transformation is overwriting input variable 2"}));
  EXPECT_EQ(eh.msg(1).etype, ehs_notice);
  EXPECT_FALSE(eh.terminate);
}

model_tables and_model(i8b partner_levels, i8b and_levels) {
  // a, the `and` term g, and the interaction a.x built on a.
  return tables_with({data_field("a", partner_levels, 0), data_field("x", 2, 1),
                      factor{"and(g)", and_levels, 0, {-12, 0, 2, 0}},
                      factor{"a.x", partner_levels * 2, 0, {1, 2, partner_levels, 2}}});
}

TEST(check_and_conformity, equal_counts_are_assumed_to_match) {
  model_tables mt = and_model(4, 4);
  farray1<i8b> sizes;
  set_terms(mt, sizes, {1, 3, 4}, {4, 4, 8}, 4);
  error_handler eh;
  check_and_conformity(eh, mt);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{
                           "it is assumed that a and and(g) have the same levels in the same order"}));
  EXPECT_EQ(eh.msg(1).etype, ehs_notice);
}

TEST(check_and_conformity, different_counts_take_the_larger_and_interactions_follow) {
  model_tables mt = and_model(3, 5);
  farray1<i8b> sizes;
  set_terms(mt, sizes, {1, 3, 4}, {3, 5, 6}, 4);
  error_handler eh;
  check_and_conformity(eh, mt);
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{
                "a and and(g) have different sizes [3 and 5]",
                "they should be the same size with levels in the same order, both have been reset to 5"}));
  EXPECT_EQ(eh.msg(1).etype, ehs_warning);
  EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(mt.FLEVEL(1), 5);
  EXPECT_EQ(mt.FLEVEL(3), 5);
  EXPECT_EQ(mt.INTER(3, 4), 5);
  EXPECT_EQ(mt.INTER(4, 4), 2);
  EXPECT_EQ(mt.FLEVEL(4), 10);
}

TEST(check_and_conformity, an_and_term_without_a_partner_is_skipped) {
  // The only earlier term has no levels and the `and` term has some: nothing to compare.
  model_tables mt = tables_with({factor{"z", 0, 1, {0, 0, 0, 0}}, factor{"and(g)", 4, 0, {-12, 0, 1, 0}}});
  farray1<i8b> sizes;
  set_terms(mt, sizes, {1, 2}, {0, 4}, 2);
  error_handler eh;
  check_and_conformity(eh, mt);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(mt.FLEVEL(2), 4);
}

struct selindex_case {
  const char *what;
  wp count;
  wp factor;
  std::vector<std::string> expected;
  bool terminates;
};

TEST(check_selindex, the_coefficients_must_be_a_multiple_of_the_smaller_operand_count) {
  for (const selindex_case &c : {
           selindex_case{"a multiple", 6, 4, {}, false},
           selindex_case{
               "not a multiple", 7, 4, {"the gindex coefficients (7) for a.x must be a multiple of 3"}, true},
           selindex_case{"a data factor", 7, 1, {"gindex ignored as a is not in the model."}, false},
           selindex_case{
               "a term not in the model", 7, 5, {"gindex ignored as b.x is not in the model."}, false},
           selindex_case{"a term with no operand levels", 7, 6, {}, false},
           selindex_case{"no such factor", 7, 9, {}, false},
       }) {
    SCOPED_TRACE(c.what);
    model_tables mt = tables_with({data_field("a", 3, 0), data_field("x", 4, 1), data_field("b", 5, 2),
                                   factor{"a.x", 12, 0, {1, 2, 3, 4}}, factor{"b.x", 20, 0, {3, 2, 5, 4}},
                                   factor{"e.x", 0, 0, {1, 2, 0, 4}}});
    farray1<i8b> sizes;
    set_terms(mt, sizes, {1, 4, 6}, {3, 12, 0}, 3);
    farray1<wp> gindex;
    gindex.allocate(-1, 1);
    gindex(-1) = 1;
    gindex(0) = c.count;
    gindex(1) = c.factor;
    error_handler eh;
    check_selindex(eh, gindex, mt);
    EXPECT_EQ(texts(eh), c.expected);
    EXPECT_EQ(eh.terminate, c.terminates);
  }
}

TEST(check_selindex, an_empty_vector_does_nothing) {
  model_tables mt = tables_with({data_field("a", 3, 0)});
  farray1<wp> gindex;
  gindex.allocate(1, 0);
  error_handler eh;
  check_selindex(eh, gindex, mt);
  EXPECT_EQ(eh.message_count, 0);
}

} // namespace
} // namespace job_checks_test
} // namespace ondrel
