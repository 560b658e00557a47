/*
 * Builds grm_file_options from small JSON entries and compares the fields with exact expected
 * values. Each test goes through options_of, which calls gfo_read_source, gfo_read_keys and
 * gfo_derive in that order on one parsed entry. The error handler belongs to the test, so
 * terminate can still be checked after the helper has returned.
 */
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "relationship_files/grm_file_options.hpp"

#include <gtest/gtest.h>

#include <string>

namespace grm_file_options_test {

namespace {

using namespace ondrel;

// invert_before sets invert ahead of the reads, so a test can tell a key that was absent from one
// that was read as false.
grm_file_options options_of(const std::string &entry, error_handler &eh, bool invert_before = false) {
  json_core json;
  json_value *root = json.parse(entry);
  EXPECT_NE(root, nullptr) << entry;
  grm_file_options o;
  o.invert = invert_before;
  o.gfo_read_source(eh, json, root);
  o.gfo_read_keys(eh, json, root);
  o.gfo_derive();
  return o;
}

TEST(GrmFileOptions, Defaults) {
  error_handler eh;
  grm_file_options o = options_of(R"({"name": "g.grm"})", eh);
  EXPECT_EQ(o.name, "g.grm");
  EXPECT_TRUE(o.from_file);
  EXPECT_EQ(o.skip, 0);
  EXPECT_EQ(o.dense, 0);
  EXPECT_EQ(o.definiteness, 0);
  EXPECT_EQ(o.nullsing, 0);
  EXPECT_EQ(o.add_value, 0.0);
  EXPECT_EQ(o.ldet, 0.0);
  EXPECT_EQ(o.tolerance, 1e-10);
  EXPECT_FALSE(eh.terminate);
}

TEST(GrmFileOptions, ValuesNotSuppliedTakeTheirSecondDefault) {
  error_handler eh;
  grm_file_options o = options_of(R"({"name": "v", "type": "ft_data", "dense": "NoValueSupplied",
      "nullsing": "NoValueSupplied", "add": "NoValueSupplied", "ldet": "NoValueSupplied",
      "precision": "NoValueSupplied", "skip": "NoValueSupplied"})",
                                  eh);
  EXPECT_FALSE(o.from_file);
  EXPECT_EQ(o.dense, -1);
  EXPECT_EQ(o.nullsing, 1);
  EXPECT_EQ(o.add, 1);
  EXPECT_EQ(o.skip, 0);
  EXPECT_EQ(o.ldet, missing_value);
  // The comparison is exact: this literal and the next are 1e-7 and 1e-6 rounded to single
  // precision and widened to double, so a plain 1e-7 would not match.
  EXPECT_EQ(o.tolerance, 1.0000000116860974e-07);
  EXPECT_EQ(o.add_value, 9.999999974752427e-07);
  EXPECT_FALSE(eh.terminate);
}

TEST(GrmFileOptions, ToleranceFromPrecision) {
  struct precision_case {
    int precision;
    double tolerance;
  };
  // Precisions 4 and 10 expect 10^-precision rounded to single precision; 1 expects 1e-10, and 2
  // and 3 expect 1e-4, as plain doubles.
  for (const precision_case &c :
       {precision_case{1, 1e-10}, precision_case{2, 1e-4}, precision_case{3, 1e-4},
        precision_case{4, 9.999999747378752e-05}, precision_case{10, 1.000000013351432e-10}}) {
    error_handler eh;
    grm_file_options o = options_of(R"({"precision": )" + std::to_string(c.precision) + "}", eh);
    EXPECT_EQ(o.tolerance, c.tolerance) << c.precision;
  }
}

TEST(GrmFileOptions, DefinitenessFirstKeyPresentDecides) {
  struct definiteness_case {
    const char *entry;
    i8b code;
  };
  // A first key that is false still decides: psd false followed by nsd true gives 0, not 3.
  for (const definiteness_case &c :
       {definiteness_case{R"({"psd": true, "nsd": true})", 2},
        definiteness_case{R"({"psd": false, "nsd": true})", 0},
        definiteness_case{R"({"nsd": true, "nd": true})", 3}, definiteness_case{R"({"nd": true})", 1},
        definiteness_case{R"({"nd": false})", 0}}) {
    error_handler eh;
    EXPECT_EQ(options_of(c.entry, eh).definiteness, c.code) << c.entry;
  }
}

TEST(GrmFileOptions, AddAndNonull) {
  error_handler eh;
  grm_file_options both = options_of(R"({"add": 5, "nonull": 2})", eh);
  // nonull 2 arrives in nullsing as -2 and is itself cleared. When nullsing is also given, its 3
  // stays and nonull is cleared all the same.
  EXPECT_EQ(both.nullsing, -2);
  EXPECT_EQ(both.nonull, 0);
  EXPECT_EQ(both.add_value, 4.999999873689376e-06);
  grm_file_options nonull_only = options_of(R"({"nonull": 2, "nullsing": 3})", eh);
  EXPECT_EQ(nonull_only.nullsing, 3);
  EXPECT_EQ(nonull_only.nonull, 0);
}

TEST(GrmFileOptions, InvertKeepsTheExtensionChoiceWhenAbsent) {
  error_handler eh;
  EXPECT_TRUE(options_of(R"({"name": "g.grm"})", eh, true).invert);
  EXPECT_FALSE(options_of(R"({"invert": false})", eh, true).invert);
  EXPECT_TRUE(options_of(R"({"invert": true})", eh, false).invert);
}

TEST(GrmFileOptions, WrongKindIsReported) {
  error_handler eh;
  options_of(R"({"skip": "many"})", eh);
  EXPECT_TRUE(eh.terminate);
}

} // namespace

} // namespace grm_file_options_test
