/*
 * Qualifiers given with a variance structure, such as equality groups, constraint letters,
 * sharing, coordinates and the singular form, are applied to a set of three structures. The
 * fixture bundles the structure columns, parameter values, codes and groups into one target, and
 * apply() runs a single entry against a chosen structure. The checks then look at the parameters
 * of that structure and at its neighbours, which must stay as they were. A refused qualifier must
 * leave one message, set the terminate flag and write nothing.
 */
#include "job/initial_values/structure_qualifiers.hpp"

#include "foundation/error_handler_type.hpp"
#include "job/structures/structure_tables.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/reader/initial_values_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace structure_qualifiers_test {
namespace {

// Builds an entry with one text qualifier set, chosen by member pointer, so that the others keep
// their defaults.
ivalue_data with(std::string ivalue_data::*field, const std::string &text) {
  ivalue_data e;
  e.*field = text;
  return e;
}

ivalue_data singular() {
  ivalue_data e;
  e.sing = 1;
  return e;
}

// Structures: 1 order 4, parameters 5..8 (US); 2 order 3, parameters 9..11 (DIAG); 3 order 4, parameters
// 1..4 (US) formed on factor Site; all parameters 1.0, equality group 3 held by parameter 1.
struct qualifiers : testing::Test {
  error_handler eh;
  farray2<i8b> STRUC;
  farray1<wp> GAMMAS;
  i8b NPAR = 11;
  farray1<i8b> GCON;
  farray1<i8b> groups;
  std::vector<std::string> names{"Site   ", "Variety", "Row"};
  ainv_mtxs known;
  // Declared after the members it is built from, which must exist first. A change of NPAR made
  // through it shows in the fixture, but the count of 3 is its own, so a test that adds a
  // structure must also set t.NSTR.
  qualifier_target t{STRUC, 3, GAMMAS, NPAR, GCON, groups, names, known};
  const std::string L = "us(Site):Variety";

  // Also called between cases to restore the arrays. It leaves the error handler and the known
  // matrices alone.
  void SetUp() override {
    STRUC.allocate(1, struc_rows, 1, 3); // zeros
    set(1, 4, 4, 9, 5);
    set(2, 3, 3, 8, 9);
    set(3, 4, 4, 9, 1);
    STRUC(struc_factor, 3) = 1;
    STRUC(struc_term, 3) = 3;
    STRUC(5, 3) = 77;
    GAMMAS.allocate(1, NPAR, 1.0);
    GCON.allocate(1, NPAR, 0);
    groups.allocate(1, 8, 0);
    groups(1) = 3;
  }
  void set(i8b s, i8b order, i8b count, i8b cls, i8b first) {
    STRUC(struc_order, s) = order;
    STRUC(struc_nparam, s) = count;
    STRUC(struc_class, s) = cls;
    STRUC(struc_first_param, s) = first;
  }
  void apply(const ivalue_data &e, i8b s) { apply_structure_qualifiers(eh, e, s, L, t); }
  // A place past the end of the array reads as -1, so a list that is too short fails the
  // comparison instead of being read out of bounds.
  std::vector<i8b> range(const farray1<i8b> &a, i8b from, i8b to) {
    std::vector<i8b> out;
    for (i8b i = from; i <= to; ++i)
      out.push_back(i <= a.ubound() ? a(i) : -1);
    return out;
  }
  void expect_error(const std::string &message, i8b etype = ehs_error) {
    ASSERT_EQ(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).message, message);
    EXPECT_EQ(eh.msg(1).etype, etype);
    EXPECT_TRUE(eh.terminate);
  }
};

TEST_F(qualifiers, equality_texts_name_groups_above_those_in_use) {
  struct eq_case {
    const char *text;
    std::vector<i8b> groups; // parameters 5..8
  };
  // Group 3 is in use, so A becomes 4 and B 5; after % the groups are taken as they stand, 1 and
  // 2. A 0 means no group, and parameters past the end of the text get 0. Only a leading * makes
  // digits repeat counts: *2A2B is AABB, but 2A2B is four marks, 2, A, 2, B, giving 5, 4, 5, 5.
  const eq_case cases[] = {
      {"AABB", {4, 4, 5, 5}},  {"%AABB", {1, 1, 2, 2}}, {"1122", {4, 4, 5, 5}},
      {"A0A", {4, 0, 4, 0}},   {"A:D", {4, 5, 6, 7}},   {"a:d", {4, 5, 6, 7}},
      {"*2A2B", {4, 4, 5, 5}}, {"2A2B", {5, 4, 5, 5}},  {"ABC", {4, 5, 6, 0}},
  };
  for (const eq_case &c : cases) {
    SCOPED_TRACE(c.text);
    SetUp();
    apply(with(&ivalue_data::eq_constraints, c.text), 1);
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_EQ(range(groups, 5, 8), c.groups);
    EXPECT_EQ(groups(1), 3);
  }
}

TEST_F(qualifiers, bad_equality_texts_write_nothing) {
  struct bad_case {
    const char *text;
    std::string message;
  };
  const std::string count = " the equality constraints for" + L;
  const std::string invalid = " is not a valid string for supplying equality constraints for " + L;
  // The structure has 4 parameters, so 5 marks, the 8 of A:H and a huge repeat count are refused
  // by number. A blank inside the text and a * without a count before its letter are refused as
  // invalid.
  const bad_case cases[] = {
      {"AABBA", "incorrect number of values supplied in AABBA" + count},
      {"A:H", "incorrect number of values supplied in A:H" + count},
      {"*1000000000A", "incorrect number of values supplied in *1000000000A" + count},
      {"A B", "A B" + invalid},
      {"*A2", "*A2" + invalid},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.text);
    eh = error_handler{};
    SetUp();
    apply(with(&ivalue_data::eq_constraints, c.text), 1);
    expect_error(c.message);
    EXPECT_EQ(eh.msg(1).ecode, ehc_invalid_syntax);
    EXPECT_EQ(range(groups, 5, 8), (std::vector<i8b>{0, 0, 0, 0}));
  }
}

TEST_F(qualifiers, parameter_space_letters_fill_the_structure) {
  struct ps_case {
    const char *text;
    std::vector<i8b> codes; // parameters 9..11
  };
  // The last letter fills the remaining parameters, so PU gives 1, 3, 3. Digits are repeat counts
  // here even without the *, unlike in the equality texts, so 2PU and *2PU both give 1, 1, 3.
  // Lower case is accepted, and * alone leaves the codes at 0.
  const ps_case cases[] = {{"P", {1, 1, 1}},   {"PU", {1, 3, 3}},  {"*2PU", {1, 1, 3}}, {"pu", {1, 3, 3}},
                           {"2PU", {1, 1, 3}}, {"FCS", {4, 5, 6}}, {"*", {0, 0, 0}}};
  for (const ps_case &c : cases) {
    SCOPED_TRACE(c.text);
    SetUp();
    apply(with(&ivalue_data::ps_constraints, c.text), 2);
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_EQ(range(GCON, 9, 11), c.codes);
    EXPECT_EQ(GCON(8), 0);
  }
  const std::string count = " the parameter space constraints for" + L;
  for (const auto &[text, message] : std::vector<std::pair<std::string, std::string>>{
           {"PX", "PX is not a valid string for supplying parameter space constraints for " + L},
           {"PPPP", "incorrect number of values supplied in PPPP" + count},
           {"*1000000000P", "incorrect number of values supplied in *1000000000P" + count}}) {
    SCOPED_TRACE(text);
    eh = error_handler{};
    SetUp();
    apply(with(&ivalue_data::ps_constraints, text), 2);
    expect_error(message);
    EXPECT_EQ(range(GCON, 9, 11), (std::vector<i8b>{0, 0, 0}));
  }
}

// No stage forms the data entry of section codes the structures read, so a subsection given as a
// number or a factor is refused (the row left as it was); none clears the row.
TEST_F(qualifiers, subsection_is_refused_unless_none) {
  // The -7 is there to tell a row that was cleared to 0 from one that was left alone.
  STRUC(9, 1) = -7;
  apply(with(&ivalue_data::subsection, "NoValueSupplied"), 1);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(STRUC(9, 1), 0);
  for (const std::string text : {"3", "Variety", "Site"}) {
    SCOPED_TRACE(text);
    eh = error_handler{};
    STRUC(9, 1) = -7;
    apply(with(&ivalue_data::subsection, text), 1);
    expect_error("the subsection " + text + " of the structure of " + L + " is not implemented yet");
    EXPECT_EQ(eh.msg(1).ecode, ehc_not_implemented);
    EXPECT_EQ(STRUC(9, 1), -7);
  }
  eh = error_handler{};
  STRUC(9, 1) = -7;
  apply(with(&ivalue_data::subsection, "Block"), 1);
  expect_error("the term Block used when subsection for " + L + " doe not exist in the model");
  EXPECT_EQ(STRUC(9, 1), -7);
}

// A distance structure's points are laid out before the qualifiers: its subsection would form no groups
// of points, and is refused with the link to its coordinates left in place.
TEST_F(qualifiers, subsection_of_a_distance_structure_is_refused) {
  set(2, 3, 2, 6, 9);
  STRUC(9, 2) = -7;
  apply(with(&ivalue_data::subsection, "Site"), 2);
  expect_error("groups of points (subsection Site) of the distance structure of " + L +
               " are not implemented yet");
  EXPECT_EQ(eh.msg(1).ecode, ehc_not_implemented);
  EXPECT_EQ(STRUC(9, 2), -7);
}

TEST_F(qualifiers, a_shared_structure_takes_the_parameters_of_the_other) {
  // Site leads to structure 3, the one formed on that factor. Rows 1 to 6 are taken from it,
  // including its first parameter, so structure 1 now uses parameters 1 to 4 and its own 5 to 8
  // are marked missing.
  apply(with(&ivalue_data::use_as_same, "Site"), 1);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "variance structure for " + L + " equated to Site in Row");
  EXPECT_EQ(eh.msg(1).etype, ehs_notice);
  EXPECT_FALSE(eh.terminate);
  for (i8b r = 1; r <= 6; ++r)
    EXPECT_EQ(STRUC(r, 1), STRUC(r, 3));
  for (i8b p = 5; p <= 8; ++p)
    EXPECT_EQ(GAMMAS(p), missing_value);
  EXPECT_EQ(GAMMAS(4), 1.0);
  EXPECT_EQ(GAMMAS(9), 1.0);

  eh = error_handler{};
  SetUp();
  apply(with(&ivalue_data::use_as_same, "Block"), 1);
  expect_error("the term Block used when setting error structure for " + L + " doe not exist in the model");
  eh = error_handler{};
  apply(with(&ivalue_data::use_as_same, "Variety"), 1); // no structure is formed on Variety
  expect_error("unable to find which block of struc values are associated with Variety", ehs_internal);
  EXPECT_EQ(GAMMAS(5), 1.0);
}

TEST_F(qualifiers, coordinates_replace_the_data_vector_of_the_known_matrix) {
  known.m.allocate(1, 2);
  known.MUSED = 2;
  known.m(2).nrow = 4;
  known.m(2).AINV.allocate(1, 4, 0.0);
  ivalue_data e;
  e.coord.allocate(1, 4);
  for (i8b i = 1; i <= 4; ++i)
    e.coord(i) = 10.0 * static_cast<wp>(i);

  apply(e, 1);
  expect_error("No cordinates required for " + L);
  eh = error_handler{};
  // Row 12 names the known matrix that holds the coordinates. While it is 0 the structure takes
  // none, and the call above is refused.
  STRUC(12, 1) = 2;
  apply(e, 1);
  EXPECT_EQ(eh.message_count, 0);
  for (i8b i = 1; i <= 4; ++i)
    EXPECT_EQ(known.m(2).AINV(i), 10.0 * static_cast<wp>(i));

  for (const i8b m : {i8b{3}, i8b{1}}) { // beyond the store; an entry without a data vector
    eh = error_handler{};
    STRUC(12, 1) = m;
    apply(e, 1);
    expect_error("something went wrong whilst processing the coord information for " + L, ehs_internal);
  }
  eh = error_handler{};
  STRUC(12, 1) = 2;
  // Three coordinates for a matrix of 4 rows are refused, and the vector set before must survive.
  e.coord.allocate(1, 3, 5.0);
  apply(e, 1);
  expect_error("wrong number of coordinates specified for " + L);
  EXPECT_EQ(known.m(2).AINV(1), 10.0);
}

TEST_F(qualifiers, sing_halves_diag_us_and_chol) {
  // US of order 6 (21 parameters 12..32), the last of the set.
  STRUC.resize_columns(4);
  set(4, 6, 21, 9, 12);
  t.NSTR = 4;
  NPAR = 32;
  GAMMAS.allocate(1, NPAR, 1.0);
  // The order is halved from 6 to 3, so 3 * 4 / 2 = 6 of the 21 parameters remain, 12 to 17. The
  // other 15 are marked missing, and because they end the set, NPAR drops from 32 to 17.
  apply(singular(), 4);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(STRUC(struc_nparam, 4), 6);
  EXPECT_EQ(STRUC(struc_formed, 4), 2);
  EXPECT_EQ(NPAR, 17);
  EXPECT_EQ(GAMMAS(17), 1.0);
  for (i8b p = 18; p <= 32; ++p)
    EXPECT_EQ(GAMMAS(p), missing_value);

  // DIAG of order 4 in the middle: two parameters go, the count of the set stays.
  set(1, 4, 4, 8, 5);
  // Parameters 7 and 8 go, but later structures still point past them, so NPAR must not change.
  apply(singular(), 1);
  EXPECT_EQ(STRUC(struc_nparam, 1), 2);
  EXPECT_EQ(GAMMAS(6), 1.0);
  EXPECT_EQ(GAMMAS(7), missing_value);
  EXPECT_EQ(NPAR, 17);

  // Any other class only sets the switch.
  set(1, 4, 4, 5, 5);
  GAMMAS(7) = 1.0;
  STRUC(struc_formed, 1) = 0;
  apply(singular(), 1);
  EXPECT_EQ(STRUC(struc_formed, 1), 2);
  EXPECT_EQ(STRUC(struc_nparam, 1), 4);
  EXPECT_EQ(GAMMAS(7), 1.0);

  // An odd order is refused before the switch is set.
  set(1, 5, 15, 9, 5);
  STRUC(struc_formed, 1) = 0;
  apply(singular(), 1);
  expect_error("invalid number of levels for SING option, was expecting an even number, observed = 5");
  EXPECT_EQ(STRUC(struc_formed, 1), 0);
}

TEST_F(qualifiers, the_first_failure_ends_all_entries) {
  initial_values store;
  store.count = 3;
  store.entries.allocate(1, 3);
  store.entries(1).ps_constraints = "P";
  store.entries(2).ps_constraints = "X";
  store.entries(3).ps_constraints = "F";
  // Entry i goes to structure s[i - 1] and is reported under the label at the same place. Entry 1
  // sets the codes of structure 2, entry 2 fails as "b", and entry 3 must never reach structure 3,
  // whose first parameter is 1.
  const std::vector<i8b> s{2, 1, 3};
  const std::vector<std::string> labels{"a", "b", "c"};
  apply_structure_qualifiers(eh, store, s, labels, t);
  expect_error("X is not a valid string for supplying parameter space constraints for b");
  EXPECT_EQ(range(GCON, 9, 11), (std::vector<i8b>{1, 1, 1}));
  EXPECT_EQ(GCON(1), 0);
}

} // namespace
} // namespace structure_qualifiers_test
} // namespace ondrel
