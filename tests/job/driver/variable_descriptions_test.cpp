// The intake of the variable descriptions, the factor adjustments it prepares, the label table laid
// out from it and the record-key permutation.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "job/core_data_type.hpp"
#include "job/data/initfll.hpp"
#include "job/data/job_data.hpp"
#include "job/driver/new_aidtin.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel {
namespace variable_descriptions_test {
namespace {

// Tests feed JSON text through the intake and read the results from the core data, model tables
// and job data. Several intakes may share one fixture, so what an intake does not write again,
// such as a raised label width or an old message, carries over to the next.
class variable_intake : public ::testing::Test {
protected:
  void SetUp() override {
    ct.ct_reset(false);
    cdt.cdt_initialise(eh);
  }
  // Runs the intake on {"variables": [...]}.
  void intake(const std::string &variables) {
    root.reset(json.parse("{\"variables\": [" + variables + "]}"));
    ASSERT_FALSE(json.failed()) << variables;
    new_aidtin(eh, ct, json, root.get(), cdt, mt, jd);
  }
  // Must follow a successful intake(), since it uses the number of keyed factors, FLLKEY and the
  // label width that the intake left, together with the same JSON tree.
  void labels() {
    initfll(eh, json, root.get(), cdt.FCTRLL, cdt.number_of_label_slots, cdt.number_of_keyed_factors,
            jd.FLLKEY, cdt.label_width);
  }
  std::string first_message() const { return eh.message_count > 0 ? eh.msg(1).message : std::string(); }
  std::string label(i8b k) const { return std::string(rtrim_view(cdt.FCTRLL(k))); }

  error_handler eh;
  communication ct;
  core_data cdt;
  model_tables mt;
  job_data jd;
  json_core json;
  json_tree root;
};

TEST_F(variable_intake, LabelsWithoutTypeMakeAStringFactorOfDefaultSlot) {
  intake(R"({"name": "a", "factor_labels": ["a", "b", "c"]}, {"name": "b", "factor_labels": ["x", "y", "z"],
             "field_type": "vt_string_factor"}, {"name": "y"})");
  ASSERT_FALSE(eh.terminate) << first_message();
  EXPECT_EQ(mt.NFACT, 3);
  EXPECT_EQ(mt.FLEVEL(1), 3);
  EXPECT_EQ(mt.FLEVEL(3), 1);
  // Variable a gives labels but no field_type, so its slot is the marked value -1001; b, with its
  // type written out, has the plain slot 2, and y is no factor and has 0.
  EXPECT_EQ(jd.field_factor_slot(1), -1001);
  EXPECT_EQ(jd.field_factor_slot(2), 2);
  EXPECT_EQ(jd.field_factor_slot(3), 0);
  EXPECT_EQ(cdt.number_of_keyed_factors, 2);
  // Offsets 0 and max(3, 5) + 1 = 6.
  EXPECT_EQ(jd.FLLKEY(1, 1), 0);
  EXPECT_EQ(jd.FLLKEY(1, 2), 6);
  EXPECT_EQ(jd.FLLKEY(2, 1), 3);
  EXPECT_EQ(jd.FLLKEY(3, 1), -1);
  EXPECT_EQ(jd.FLLKEY(4, 2), 2);
  EXPECT_EQ(jd.FLLKEY(5, 1), keyed_string_factor);
  EXPECT_EQ(cdt.label_space, 12);
  EXPECT_EQ(cdt.LBIN, 3);
  EXPECT_EQ(cdt.LREAD, 3);
  EXPECT_EQ(jd.factor_marker(2), 7500);
  EXPECT_EQ(cdt.level_recoding_size, -1);
}

TEST_F(variable_intake, NumberOfLevelsAndGroups) {
  struct level_case {
    std::string variable;
    i8b levels;
  };
  // A count of 0 or 1 is raised to 2, also for a string factor with a single label, while 7 is
  // kept. The grouped 1-to-n factor has 4 levels for each of its 3 fields, 12 in all, and the
  // pedigree factor is marked by -1.
  const std::vector<level_case> cases = {
      {R"({"name": "f", "field_type": "vt_integer_factor", "number_of_levels": 1})", 2},
      {R"({"name": "f", "field_type": "vt_integer_factor", "number_of_levels": 0})", 2},
      {R"({"name": "f", "field_type": "vt_integer_factor", "number_of_levels": 7})", 7},
      {R"({"name": "f", "field_type": "vt_string_factor", "factor_labels": ["a"], "number_of_levels": 1})",
       2},
      {R"({"name": "f", "field_type": "vt_integer_factor_1_to_n", "number_of_levels": 4, "group": 3})", 12},
      {R"({"name": "f", "is_pedigree_factor": true})", -1},
  };
  for (const level_case &c : cases) {
    eh = error_handler{};
    intake(c.variable);
    EXPECT_FALSE(eh.terminate) << c.variable << ": " << first_message();
    EXPECT_EQ(mt.FLEVEL(1), c.levels) << c.variable;
  }
  // These two checks read what the last case left behind, so the pedigree factor has to stay at
  // the end of the list.
  EXPECT_EQ(cdt.has_pedigree_factor, 1);
  EXPECT_EQ(jd.field_factor_slot(1), slot_pedigree);
}

TEST_F(variable_intake, GroupShiftsLaterFieldsAndSlotsReachTheRecordLength) {
  intake(R"({"name": "A"}, {"name": "B", "group": 3}, {"name": "C", "field_type": "vt_integer_factor"})");
  ASSERT_FALSE(eh.terminate) << first_message();
  // A is field 1, B fields 2 to 4 and C field 5. Slots count factors and not variables, so C, the
  // third variable, still gets slot 1.
  EXPECT_EQ(cdt.LBIN, 5);
  EXPECT_EQ(jd.FLLKEY(4, 1), 5);
  EXPECT_EQ(jd.field_factor_slot(5), 1);
  EXPECT_EQ(mt.NLEV(2), 3);
  // A last grouped variable still has slots for all its fields.
  intake(R"({"name": "A"}, {"name": "B", "group": 2})");
  EXPECT_EQ(cdt.LBIN, 3);
  EXPECT_EQ(jd.field_factor_slot.size(), 3);
}

TEST_F(variable_intake, LabelWidthIsOnlyRaised) {
  // The order of the three intakes matters because they share one width: 10 is below the 24 in
  // force and changes nothing, 40 raises it, and a variable without label_length leaves the 40 in
  // place.
  intake(R"({"name": "s", "factor_labels": ["a"], "label_length": 10})");
  EXPECT_EQ(cdt.label_width, 24);
  intake(R"({"name": "s", "factor_labels": ["a"], "label_length": 40})");
  EXPECT_EQ(cdt.label_width, 40);
  intake(R"({"name": "s", "factor_labels": ["a"]})");
  EXPECT_EQ(cdt.label_width, 40);
}

TEST_F(variable_intake, Refusals) {
  struct refusal {
    std::string variables;
    std::string message;
  };
  // An empty label list counts as 0 levels and is refused, unlike a number_of_levels of 0, which
  // is raised to 2. That message pads the name to 48 characters, one letter and 47 blanks;
  // variables[1] in the type message shows that variables are counted from 1.
  const std::vector<refusal> cases = {
      {R"({"name": "y"}, {"name": "y"})",
       "duplicate variable name, y, has been supplied, variable names must be unique"},
      {R"({"name": "f", "factor_labels": []})",
       "invalid number of levels supplied for f" + std::string(47, ' ') + ", supplied value = 0"},
      {R"({"name": "f", "group": 0})", "invalid group supplied for f, supplied value = 0"},
      {R"({"name": "f", "field_type": "vt_date"})",
       "vt_date is an invalid value for variables[1].field_type"},
      {R"({"name": "f", "code_levels_as": "g"})",
       "g is an unknown variable when trying to match levels for variable f"},
  };
  for (const refusal &c : cases) {
    eh = error_handler{};
    intake(c.variables);
    EXPECT_TRUE(eh.terminate) << c.variables;
    EXPECT_EQ(first_message(), c.message) << c.variables;
  }
}

// b takes its levels from a, so it shares slot 1 instead of getting a slot of its own, and it ends
// with 2 levels although it gives no count.
TEST_F(variable_intake, CodeLevelsAsCopiesTheSlotOfTheNamedVariable) {
  intake(R"({"name": "a", "field_type": "vt_integer_factor"},
            {"name": "b", "field_type": "vt_integer_factor_1_to_n", "code_levels_as": "a"})");
  ASSERT_FALSE(eh.terminate) << first_message();
  EXPECT_EQ(jd.field_factor_slot(2), 1);
  EXPECT_EQ(mt.FLEVEL(2), 2);
}

// The transformations of each variable join one list, each starting at its own variable's field (a
// grouped variable before it moves the fields on); an unreadable text stops the intake.
TEST_F(variable_intake, TransformationsOfEveryVariableJoinOneList) {
  intake(R"({"name": "g", "group": 2}, {"name": "y", "transformations": ["*2", "D<0"]},
            {"name": "x", "transformations": ["SET 4 5", "V7=y"]})");
  ASSERT_FALSE(eh.terminate) << first_message();
  ASSERT_EQ(cdt.number_of_transformations, 5);
  // g takes fields 1 and 2, so y is field 3 and x field 4. The two texts of y make three entries
  // at field 3. Those of x make one at field 4 and one at field 7, because V7= names its own
  // target; its value is the field number of y, 3.
  const std::vector<i8b> targets = {3, 3, 3, 4, 7}, codes = {3, 15, 57, 36, 22};
  for (i8b i = 1; i <= 5; ++i) {
    EXPECT_EQ(jd.transformation_targets(i), targets[static_cast<std::size_t>(i - 1)]) << i;
    EXPECT_EQ(jd.transformation_codes(i), codes[static_cast<std::size_t>(i - 1)]) << i;
  }
  EXPECT_EQ(jd.transformation_values(5), 3.0);
  EXPECT_EQ(jd.transformation_targets.size(), 5);
  EXPECT_EQ(jd.transformation_arrays_fill, 4);
  // Field 7 is only assigned: the record is read to field 4.
  EXPECT_EQ(cdt.LBIN, 4);
  EXPECT_EQ(cdt.LREAD, 4);

  // The core data must start again from its initial state; SetUp() does not touch the error
  // handler, which is therefore replaced separately.
  SetUp();
  eh = error_handler{};
  intake(R"({"name": "y", "transformations": [{"op": "="}, "*2"]}, {"name": "x"})");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).ecode, ehc_invalid_syntax) << eh.msg(eh.message_count).message;
  EXPECT_EQ(cdt.number_of_transformations, 0);
}

TEST(read_length, TrailingAssignedFieldsAreNotRead) {
  error_handler eh;
  farray1<i8b> codes(1, 1), targets(1, 1);
  codes(1) = transformation_assign_value;
  struct lread_case {
    i8b target;
    std::vector<i8b> fields;
    i8b lbin;
    i8b lread;
  };
  // Assigning field 2 of 3 saves nothing, because field 3 is still read; assigning field 3 cuts
  // the length to 2. In the last case the third variable covers fields 3 and 4 and only field 3 is
  // assigned, so the length stays 4.
  for (const lread_case &c :
       std::vector<lread_case>{{2, {1, 1, 1}, 3, 3}, {3, {1, 1, 1}, 3, 2}, {3, {1, 1, 2}, 4, 4}}) {
    targets(1) = c.target;
    EXPECT_EQ(new_aidtin_mod::l_calculate_lread(eh, c.lbin, 1, codes, targets, c.fields), c.lread)
        << c.target;
  }
  EXPECT_EQ(new_aidtin_mod::l_calculate_lread(eh, 4, 0, codes, targets, std::vector<i8b>{1, 1, 1, 1}), 4);
}

TEST_F(variable_intake, LevelMapsStrictAndLenient) {
  struct map_case {
    std::string variable;
    std::vector<wp> map;
  };
  // Entry k of the map is the new level of label k. With 0 the labels are read as numbers, giving
  // 2, 1, 3; the unreadable "x" ends the map after one entry without stopping the intake. With a
  // list each label is looked up in it: a is second in b, a and gets 2, b gets 1.
  const std::vector<map_case> cases = {
      {R"({"name": "f", "factor_labels": ["2", "1", "3"], "recode_factor_labels_from": 0})", {2, 1, 3}},
      {R"({"name": "f", "factor_labels": ["1", "x", "3"], "recode_factor_labels_from": 0})", {1}},
      {R"({"name": "f", "factor_labels": ["a", "b"], "recode_factor_labels_from": ["b", "a"]})", {2, 1}},
  };
  for (const map_case &c : cases) {
    eh = error_handler{};
    intake(c.variable);
    ASSERT_FALSE(eh.terminate) << first_message();
    ASSERT_EQ(jd.factor_adjustments.initialised, 1);
    const farray1<wp> &map = jd.factor_adjustments.entries(1).level_map;
    ASSERT_EQ(map.size(), static_cast<i8b>(c.map.size())) << c.variable;
    for (std::size_t k = 0; k < c.map.size(); ++k)
      EXPECT_EQ(map(static_cast<i8b>(k) + 1), c.map[k]) << c.variable;
  }
  EXPECT_EQ(eh.message_count, 0);
  // Here the match is strict: level 3 is not among the labels 1 and 2, so the intake stops and
  // quotes the call. The raw string needs its delimiter j because the text holds a closing
  // parenthesis followed by a quote, which would end a plain one.
  intake(R"j({"name": "f", "factor_labels": ["1", "2"], "recode_factor_labels_from": 3,
             "recode_factor_labels_because": "vm(f, K)"})j");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(first_message(),
            "in the function call vm(f, K), when refactoring f, 3 not found in the factor levels "
            "associated with the supplied matrix");
}

TEST_F(variable_intake, ColumnMappingGivesOneEntryPerFieldRead) {
  intake(R"({"name": "y", "user_column_number": 2},
            {"name": "f", "group": 3, "factor_labels_indexed_from": 0, "user_column_number": [5, 6, 7],
             "field_type": "vt_integer_factor_1_to_n"})");
  ASSERT_FALSE(eh.terminate) << first_message();
  const factor_adjustments &set = jd.factor_adjustments;
  ASSERT_EQ(set.entries.size(), 4);
  // One entry for y and three for f, in field order. The labels of f are indexed from 0, hence a
  // shift of 1 on each of its fields.
  const std::vector<i8b> columns = {2, 5, 6, 7};
  const std::vector<wp> shifts = {0, 1, 1, 1};
  for (i8b e = 1; e <= 4; ++e) {
    EXPECT_EQ(set.entries(e).source_column, columns[static_cast<std::size_t>(e - 1)]);
    EXPECT_EQ(set.entries(e).index_shift, shifts[static_cast<std::size_t>(e - 1)]);
  }
  // Surplus column numbers have no field to go to.
  intake(R"({"name": "y", "user_column_number": [2, 3]})");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(first_message(),
            "user_column_number of variable y gives more columns than the 1 fields read from a "
            "data record");
}

// Populating takes the entries over: a source of 3 entries ends uninitialised. A source that was
// never initialised clears the target, even one that held entries before.
TEST(factor_adjustments_set, PopulateFromAnEmptySetLeavesItEmpty) {
  error_handler eh;
  factor_adjustments a, b;
  a.famt_initialise(eh, 2);
  a.famt_populate_from(b);
  EXPECT_EQ(a.initialised, 0);
  EXPECT_FALSE(a.entries.allocated());
  b.famt_initialise(eh, 3);
  a.famt_populate_from(b);
  EXPECT_EQ(a.initialised, 1);
  EXPECT_EQ(a.entries.size(), 3);
  EXPECT_EQ(b.initialised, 0);
}

TEST_F(variable_intake, LabelTableLayout) {
  intake(R"({"name": "a", "field_type": "vt_string_factor", "number_of_levels": 3}, {"name": "b",
             "factor_labels": ["a", "b"]}, {"name": "i", "field_type": "vt_integer_factor"})");
  ASSERT_FALSE(eh.terminate) << first_message();
  labels();
  ASSERT_FALSE(eh.terminate) << first_message();
  ASSERT_EQ(cdt.number_of_label_slots, 9);
  // a has 3 levels but no labels, so its 6 slots hold NA1NA1XX and then NA. The two labels of b
  // follow, closed by NA1NA1XX in slot 9, and the integer factor i takes no slots.
  const std::vector<std::string> expected = {"NA1NA1XX", "NA", "NA", "NA", "NA", "NA", "a", "b", "NA1NA1XX"};
  for (i8b k = 1; k <= 9; ++k)
    EXPECT_EQ(label(k), expected[static_cast<std::size_t>(k - 1)]) << k;
  // The column after the last factor closes the key, with the number of slots in its first row.
  EXPECT_EQ(jd.FLLKEY(1, 4), 9);
  EXPECT_EQ(jd.FLLKEY(5, 4), 0);
}

TEST_F(variable_intake, LabelTableEdgeCases) {
  intake(R"({"name": "i", "field_type": "vt_integer_factor"})");
  labels();
  EXPECT_EQ(cdt.number_of_label_slots, 0);
  EXPECT_EQ(jd.FLLKEY(1, 2), 0);
  // Long labels keep their length up to the label width, which "label_length" raises.
  const std::string long_label(30, 'x');
  intake(R"({"name": "s", "factor_labels": [")" + long_label + R"(", "hi"], "label_length": 32})");
  labels();
  EXPECT_EQ(label(1), long_label);
  EXPECT_EQ(label(3), "NA1NA1XX");
  intake(R"({"name": "s", "factor_labels": ["a", "b", "c"], "number_of_levels": 4})");
  labels();
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(first_message(), "FLLKEY not consistent with labels listed in JSON");
}

// perm[r] is the sorted position of record r, not the record at position r: for keys 3, 1, 2 the
// first record goes to position 3, giving 3, 1, 2, where a list of records in sorted order would
// be 2, 3, 1.
TEST(record_keys, Permutation) {
  struct key_case {
    std::vector<i8b> keys;
    std::vector<i8b> expected;
  };
  for (const key_case &c : std::vector<key_case>{
           {{1, 1, 2}, {1, 2, 3}}, {{3, 1, 2}, {3, 1, 2}}, {{5, 4, 3, 2, 1}, {5, 4, 3, 2, 1}}}) {
    std::vector<i8b> perm(c.keys.size());
    keynkey(c.keys, perm, static_cast<i8b>(c.keys.size()));
    EXPECT_EQ(perm, c.expected);
  }
  // With ties: record r lands at a position holding its key in the sorted list, each position once.
  const std::vector<i8b> keys = {2, 9, 1, 7, 3, 3, 0, 9, 3};
  std::vector<i8b> perm(keys.size()), sorted = keys, seen(keys.size(), 0);
  keynkey(keys, perm, static_cast<i8b>(keys.size()));
  // The sorted keys are 0, 1, 2, 3, 3, 3, 7, 9, 9, so a record with key 3 may land on position 4,
  // 5 or 6 and pass.
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t r = 0; r < keys.size(); ++r) {
    ASSERT_GE(perm[r], 1);
    ASSERT_LE(perm[r], static_cast<i8b>(keys.size()));
    EXPECT_EQ(sorted[static_cast<std::size_t>(perm[r] - 1)], keys[r]);
    ++seen[static_cast<std::size_t>(perm[r] - 1)];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(keys.size()));
}

} // namespace
} // namespace variable_descriptions_test
} // namespace ondrel
