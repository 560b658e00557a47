// The catalogue of model functions, and the records that describe one function.
#include "foundation/unit_io.hpp"
#include "model_description/model_fun_info_type.hpp"
#include "model_description/model_function_catalogue.hpp"
#include "output/output_scalar_type.hpp"

#include "md_testing.hpp"

#include <cstdio>
#include <set>

namespace ondrel {
namespace model_function_catalogue_test {
namespace {

using md_testing::api_syntax;
using md_testing::texts;

// One argument as text: name, type letter (u untyped, i integer, r real, s string, l logical), "v" for
// a vector, "=" and the defaults, "?" when optional, "~" when dropped from the factor name, "&" and
// the partner when paired.
std::string describe(const model_arg_info &a) {
  // The type code is used directly as an index into the letters, so this relies on the codes
  // running from 0 to 4 in the order untyped, integer, real, string, logical. A new or reordered
  // code needs a matching change here.
  std::string out = a.name + ":" + std::string(1, "uirsl"[a.type]);
  if (a.ndim == 1)
    out += "v";
  // The value lists are read only when the record says it has a default, since a list of the wrong
  // type can be filled without counting as one (see DefaultsOfAnotherTypeAreKeptButAreNoDefault).
  if (a.has_default) {
    std::vector<std::string> values;
    for (wp r : a.rval) {
      char buf[32];
      // Six significant digits keep the table short, so 1.0 shows as 1 and 0.5 as 0.5, but small
      // differences vanish; the exact values are checked in a test of their own.
      std::snprintf(buf, sizeof buf, "%g", r);
      values.push_back(buf);
    }
    for (i8b i : a.ival)
      values.push_back(std::to_string(i));
    for (i4b l : a.lval)
      values.push_back(l != 0 ? "T" : "F");
    // The string defaults are counted from 1, unlike the vectors above.
    for (i8b k = 1; k <= a.sval.sat_size(); ++k)
      values.push_back(*a.sval.elements(k).text);
    out += "=";
    for (std::size_t k = 0; k < values.size(); ++k)
      out += (k > 0 ? "," : "") + values[k];
  }
  if (!a.required)
    out += "?";
  if (a.drop_from_facname)
    out += "~";
  // The id decides whether a partner is shown, the name only says which. Both are therefore
  // tested: a pair with id 0 would lose its "&" and fail the comparison.
  if (a.paired_id != 0)
    out += "&" + a.paired_with;
  return out;
}

// Arguments are counted from 1 and separated by one blank, so `pow` reads "variable_name:u p:r=1
// offset:r=0".
std::string describe(const model_fun_info &f) {
  std::string out;
  for (i8b k = 1; k <= f.nargs; ++k)
    out += (k > 1 ? " " : "") + describe(f.args(k));
  return out;
}

// One row stands for all names that share the same arguments. An empty `where` means that the
// record lists no parts, and `nested` is the expected value of both the function flag and the
// interaction flag.
struct catalogue_row {
  std::vector<std::string> names;
  std::string args;
  i8b nargs, nargs_required;
  std::vector<std::string> where{};
  bool nested = true;
};

// The required count is the number of arguments without "?". A default alone doesn't make an
// argument optional: all three of `pow` count although two have defaults, while `mtrn` has seven
// arguments and requires six because only phi is marked.
const std::vector<catalogue_row> &catalogue_rows() {
  static const std::vector<catalogue_row> rows{
      {{"offset"}, "variable_name:u", 1, 1, {"fixed"}, false},
      {{"con", "lin", "grp", "id", "vect"}, "variable_name:u", 1, 1},
      {{"pow"}, "variable_name:u p:r=1 offset:r=0", 3, 3},
      {{"pol", "leg"}, "variable_name:u t:i=1", 2, 2},
      {{"spl"}, "variable_name:u k:i=0", 2, 2},
      {{"dev", "mthr"}, "variable_name:u init:rv?~", 2, 1},
      {{"at"}, "variable_name:u lvls:uv?", 2, 1, {"fixed", "random", "sparse", "response", "residual"}},
      {{"sat"}, "variable_name:u lvls:uv?", 2, 1},
      {{"fac"}, "x:u y:u?", 2, 1},
      {{"and"}, "variable_name:u times:r=1", 2, 2},
      {{"idv",   "idh",   "ar1",  "ar1v",  "ar1h",  "ar2",  "ar2v",  "ar2h",  "ar3",  "ar3v", "ar3h", "sar",
        "sarv",  "sarh",  "sar2", "sar2v", "sar2h", "ma1",  "ma1v",  "ma1h",  "ma2",  "ma2v", "ma2h", "arma",
        "armav", "armah", "cor",  "corv",  "corh",  "corg", "corgv", "corgh", "diag", "us"},
       "variable_name:u init:rv?",
       2,
       1},
      {{"corb", "corbv", "corbh"}, "variable_name:u b:i=1 init:rv?", 3, 2},
      {{"chol", "cholc", "ante", "sfa", "facv"}, "variable_name:u k:i=1 init:rv?", 3, 2},
      {{"fa", "rr"}, "variable_name:u k:u init:rv?", 3, 2},
      {{"own"}, "variable_name:u k:i=1", 2, 2},
      {{"exp", "expv", "exph", "gau", "gauv", "gauh", "lvr", "lvrv", "lvrh"}, "x:u init:rv? dist:u?~", 3, 1},
      {{"iexp",  "iexpv", "iexph", "aexp",  "aexpv", "aexph", "igau",  "igauv",
        "igauh", "agau",  "agauv", "agauh", "ieuc",  "ieucv", "ieuch", "ilv",
        "ilvv",  "ilvh",  "sph",   "sphv",  "sphh",  "cir",   "cirv",  "cirh"},
       "x:u&y y:u&x init:rv?",
       3,
       2},
      {{"mtrn"}, "x:u&y y:u&x phi:r? nu:r=0.5 delta:r=1 alpha:r=0 lambda:i=2", 7, 6},
      {{"mtrnv", "mtrnh"}, "x:u&y y:u&x phi:r? nu:r=0.5 delta:r=1 alpha:r=0 lambda:i=2 init:rv=0.1", 8, 7},
      {{"str"}, "form:s vmodel:s", 2, 2},
      {{"vm"}, "variable_name:u source:u singG:s=PD invert:l=F ldet:r=0", 5, 5, {"random"}},
      {{"ide"}, "variable_name:u source:u", 2, 2},
      {{"ric"}, "variable_name:u source:u singG:s=PD init:rv=0.2,0.1", 4, 4},
      {{"zero"}, "k:i", 1, 1},
      {{"dsum"}, "model:s cond:s levels:u?", 3, 2},
      {{"uni"}, "variable_name:u k:i=0 n:i?", 3, 2},
  };
  return rows;
}

TEST(ModelFunctionCatalogue, EveryNameGivesItsArgumentsPlacesAndNesting) {
  // Collects the names so that the total at the end can be checked. A name entered in two rows
  // would be counted once and make the total fall short.
  std::set<std::string> seen;
  for (const catalogue_row &row : catalogue_rows())
    for (const std::string &name : row.names) {
      // Adds the function name to any failure below, which would otherwise only show the line in
      // the loop.
      SCOPED_TRACE(name);
      seen.insert(name);
      // Handler and record are new for each name, so nothing can carry over from the name before.
      error_handler eh;
      model_fun_info info;
      get_model_function_info(eh, name, info);
      EXPECT_EQ(eh.message_count, 0);
      EXPECT_EQ(info.name, name);
      EXPECT_EQ(info.nargs, row.nargs);
      EXPECT_EQ(info.nargs_required, row.nargs_required);
      EXPECT_EQ(describe(info), row.args);
      std::vector<std::string> where;
      for (i8b k = 1; k <= info.where.sat_size(); ++k)
        where.push_back(*info.where.elements(k).text);
      EXPECT_EQ(where, row.where);
      EXPECT_EQ(info.in_fun, row.nested);
      EXPECT_EQ(info.in_inter, row.nested);
    }
  // Update this number together with the rows when a function is added or removed. The test walks
  // the rows, so a catalogue entry without a row goes unnoticed.
  EXPECT_EQ(seen.size(), 104u);
}

// The table compares defaults printed with six digits, where 0.2 rounded to single precision would
// still read 0.2. Here the values must be equal exactly. The pair ids are checked too, since the
// text form shows only the partner's name.
TEST(ModelFunctionCatalogue, RealDefaultsAreTheNearestDoubles) {
  error_handler eh;
  model_fun_info info;
  get_model_function_info(eh, "ric", info);
  EXPECT_EQ(info.args(4).rval, (std::vector<wp>{0.2, 0.1}));
  get_model_function_info(eh, "mtrnh", info);
  EXPECT_EQ(info.args(8).rval, (std::vector<wp>{0.1}));
  EXPECT_EQ(info.args(1).paired_id, 2);
  EXPECT_EQ(info.args(2).paired_id, 1);
}

TEST(ModelFunctionCatalogue, UnknownNamesGiveTheResetRecordSilently) {
  // Names are matched with their case and in full: "AR1" differs from "ar1", and "ar" is not taken
  // as a shortened form of it.
  for (const char *name : {"AR1", "ar", ""}) {
    error_handler eh;
    model_fun_info info;
    get_model_function_info(eh, "vm", info); // nothing of an earlier entry survives
    get_model_function_info(eh, name, info);
    EXPECT_EQ(eh.message_count, 0) << name;
    EXPECT_TRUE(info.name.empty());
    EXPECT_FALSE(info.args.allocated());
    EXPECT_EQ(info.where.sat_size(), 0);
    // The reset record allows nesting, so these flags can't be used to tell an unknown function
    // from a known one; the empty name does that.
    EXPECT_TRUE(info.in_fun && info.in_inter);
  }
  // Trailing blanks are ignored in the lookup, and the stored name comes back without them.
  error_handler eh;
  model_fun_info info;
  get_model_function_info(eh, "ar1 ", info);
  EXPECT_EQ(info.name, "ar1");
}

// ---- the records ----

TEST(ModelFunInfo, FinalisingMakesPairsMutualAndReportsBadOnes) {
  error_handler eh;
  model_fun_info f;
  // The order is fixed: set the name and the number of arguments, fill each argument, then
  // finalise. Pair ids and the count of required arguments are checked only after the last step.
  f.mft_set(eh, "f", 3);
  f.args(1).mat_set(eh, "x");
  // Only y names its partner. Finalising must write the link back into x, giving the ids 2 and 1.
  f.args(2).mat_set(eh, "y", {.paired_with = "x"});
  f.args(3).mat_set(eh, "z", {.required = false, .paired_with = "w"});
  f.mft_finalise(eh);
  EXPECT_EQ(f.nargs_required, 2);
  EXPECT_EQ(f.args(1).paired_id, 2);
  EXPECT_EQ(f.args(1).paired_with, "y");
  EXPECT_EQ(f.args(2).paired_id, 1);
  EXPECT_EQ(f.args(3).paired_id, 0);
  // A partner that doesn't exist is cleared again, so the record doesn't keep a name without an
  // id. The message is an internal one because the catalogue, not the user, supplies these names.
  EXPECT_EQ(f.args(3).paired_with, "");
  EXPECT_EQ(texts(eh), std::vector<std::string>{"could not find argument w"});
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);

  error_handler self;
  // Reuses the record with a single argument, so nothing of the three earlier ones may affect the
  // result. An argument can't be its own partner.
  f.mft_set(self, "g", 1);
  f.args(1).mat_set(self, "x", {.paired_with = "x"});
  f.mft_finalise(self);
  EXPECT_EQ(texts(self), std::vector<std::string>{"x is already paired to  x"});
}

// With two arguments of the same name the lower id wins, and 0 means not found. `nargs` limits the
// search: after it is set to 0 the stored arguments are no longer seen.
TEST(ModelFunInfo, ArgumentIdsAreTheFirstOfTheFirstNargs) {
  error_handler eh;
  model_fun_info f;
  f.mft_set(eh, "f", 2);
  f.args(1).mat_set(eh, "a");
  f.args(2).mat_set(eh, "a");
  EXPECT_EQ(f.mft_get_arg_id("a"), 1);
  EXPECT_EQ(f.mft_get_arg_id("b"), 0);
  f.nargs = 0;
  EXPECT_EQ(f.mft_get_arg_id("a"), 0);
}

TEST(ModelFunInfo, DefaultsOfAnotherTypeAreKeptButAreNoDefault) {
  error_handler eh;
  model_arg_info a;
  // The argument is an integer but the default is given as a real. The value 1.5 is stored, yet
  // `has_default` stays false, so code reading defaults must look at the flag and not at whether a
  // list is filled.
  a.mat_set(eh, "t", {.type = ot_col_type_integer, .rval = std::vector<wp>{1.5}});
  EXPECT_EQ(a.rval, std::vector<wp>{1.5});
  EXPECT_FALSE(a.has_default);
  EXPECT_TRUE(a.required);
}

// An empty list of messages means that the call is accepted.
struct validate_case {
  std::string name, part;
  bool in_fun, in_inter;
  std::vector<std::string> messages;
};

class ValidateCall : public ::testing::TestWithParam<validate_case> {};

// All faults of a call are reported, not just the first, in the order part, function argument,
// interaction.
TEST_P(ValidateCall, ChecksPartThenNesting) {
  const validate_case &c = GetParam();
  error_handler eh;
  model_fun_info info;
  // The lookup says nothing about an unknown name; it leaves the reset record, and the validation
  // below is what reports "foo".
  get_model_function_info(eh, c.name, info);
  info.mft_validate(eh, c.part, c.in_fun, c.in_inter, "in the function call f(x), " + c.name);
  EXPECT_EQ(texts(eh), c.messages);
  // Validation must end the job exactly when it has something to report.
  EXPECT_EQ(eh.terminate, !c.messages.empty());
  for (i8b k = 1; k <= eh.message_count; ++k)
    EXPECT_EQ(eh.msg(k).ecode, ehc_invalid_syntax);
}

// A function without listed parts, such as ar1, passes in "sparse" and even in the unknown "abc"
// but is refused in the response, whereas at passes there because it lists that part. The offset
// row breaks three rules at once: it is limited to "fixed" and may be neither an argument nor part
// of an interaction.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateCall,
    ::testing::Values(
        validate_case{"foo",
                      "fixed",
                      true,
                      true,
                      {"in the function call f(x), foo is not a recognised model function"}},
        validate_case{"ar1", "sparse", true, true, {}}, validate_case{"ar1", "abc", false, false, {}},
        validate_case{"ar1",
                      "response",
                      false,
                      false,
                      {"in the function call f(x), ar1 is not valid in the response part of the model"}},
        validate_case{"at", "response", false, false, {}},
        validate_case{
            "offset",
            "abc ",
            true,
            true,
            {"in the function call f(x), offset is not valid in the <UNKNOWN:abc> part of the model",
             "in the function call f(x), offset can not be used as an argument to a function call",
             "in the function call f(x), offset can not be used as part of an interaction"}}));

// `what` becomes the name of the test, so it must be unique in the table. An empty `message` means
// that the value is accepted.
struct value_case {
  std::string what;
  mat_set_args arg;
  std::string value; // JSON
  std::string message;
};

class ValidateValue : public ::testing::TestWithParam<value_case> {};

TEST_P(ValidateValue, AcceptsOrWordsTheFault) {
  const value_case &c = GetParam();
  json_core json;
  const json_tree v = md_testing::parse(json, c.value);
  model_arg_info arg;
  error_handler eh;
  arg.mat_set(eh, "t", c.arg);
  arg.mat_validate(eh, api_syntax(), json, v.get(), "in the function call pol(x,2.5), ");
  // A refused value is reported through the handler only; the JSON core must not be left in its
  // failed state, accepted or not.
  EXPECT_FALSE(json.failed());
  if (c.message.empty()) {
    EXPECT_EQ(eh.message_count, 0);
  } else {
    EXPECT_EQ(texts(eh), std::vector<std::string>{c.message});
    EXPECT_EQ(eh.msg(1).ecode, ehc_invalid_syntax);
  }
}

// The messages in the table begin with this text, so it must stay equal to the literal that
// ValidateValue hands to `mat_validate`.
const std::string prefix = "in the function call pol(x,2.5), ";

// An integer is accepted for a real but 2.5 isn't for an integer, and a single value is accepted
// for a vector. A string given for an integer is taken as a variable name and checked by those
// rules, hence "x1" passes and "1x" fails. A formula tree suits a string argument but not an
// integer one.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateValue,
    ::testing::Values(value_case{"integer for a real", {.type = ot_col_type_real}, "2", ""},
                      value_case{"named real", {.type = ot_col_type_real}, R"({"name":"t","value":2.5})", ""},
                      value_case{"real for an integer",
                                 {.type = ot_col_type_integer},
                                 "2.5",
                                 prefix + "expected an integer scalar for argument \"t\""},
                      value_case{"logical for a string",
                                 {.type = ot_col_type_string},
                                 "true",
                                 prefix + "expected a string scalar for argument \"t\""},
                      value_case{"one value for a vector", {.ndim = 1, .type = ot_col_type_integer}, "3", ""},
                      value_case{"empty vector", {.ndim = 1, .type = ot_col_type_logical}, "[]", ""},
                      value_case{"bad element",
                                 {.ndim = 1, .type = ot_col_type_integer},
                                 "[1, 2.5]",
                                 prefix + "expected a vector of integers for argument \"t\""},
                      value_case{"text element",
                                 {.ndim = 1, .type = ot_col_type_real},
                                 R"([1, "x"])",
                                 prefix + "expected a vector of reals for argument \"t\""},
                      value_case{"variable name", {.type = ot_col_type_integer}, R"("x1")", ""},
                      value_case{"no variable name",
                                 {.type = ot_col_type_integer},
                                 R"("1x")",
                                 prefix + "an invalid variable name was supplied for argument \"t\""},
                      value_case{
                          "formula for a string", {.type = ot_col_type_string}, R"({"terms":["a"]})", ""},
                      value_case{"formula for an integer",
                                 {.type = ot_col_type_integer},
                                 R"({"terms":["a"]})",
                                 prefix + "an invalid formula was supplied for argument\"t\""},
                      value_case{"untyped takes anything", {}, R"({"no":"value"})", ""}),
    [](const auto &info) {
      // GoogleTest allows only letters, digits and underscores in test names, so "integer for a
      // real" becomes "integer_for_a_real". Other punctuation in `what` would not be replaced.
      std::string n = info.param.what;
      for (char &ch : n)
        if (ch == ' ')
          ch = '_';
      return n;
    });

// The object has a name but no "value" to unwrap. The wording comes from the JSON side, so the
// test only asks that the missing key is mentioned.
TEST(ValidateValueFailure, AnArgumentWithoutValueIsAJsonError) {
  json_core json;
  const json_tree v = md_testing::parse(json, R"({"name":"t"})");
  model_arg_info arg;
  error_handler eh;
  arg.mat_set(eh, "t", {.type = ot_col_type_real});
  arg.mat_validate(eh, api_syntax(), json, v.get(), prefix);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_NE(eh.msg(1).message.find("value"), std::string::npos);
  EXPECT_TRUE(eh.terminate);
}

// Dimensions other than 0 and 1 can only come from a wrong record, so the message is internal. The
// value 2 would pass for a real scalar, which leaves the dimension as the only cause.
TEST(ValidateValueFailure, AnUnknownDimensionIsAnInternalError) {
  json_core json;
  const json_tree v = md_testing::parse(json, "2");
  model_arg_info arg;
  error_handler eh;
  arg.mat_set(eh, "t", {.ndim = 2, .type = ot_col_type_real});
  arg.mat_validate(eh, api_syntax(), json, v.get(), prefix);
  EXPECT_EQ(texts(eh), std::vector<std::string>{prefix + "triggered an unexpected value for ndim, NDIM = 2"});
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
}

// Trailing blanks are cut before the comparison, and an unknown word is shown without them inside
// the marker.
TEST(PrettyType, WordsKnownPartsAndMarksOthers) {
  EXPECT_EQ(json_schema::pretty_type("residual"), "residual");
  EXPECT_EQ(json_schema::pretty_type("fixed  "), "fixed");
  EXPECT_EQ(json_schema::pretty_type("abc "), "<UNKNOWN:abc>");
}

} // namespace
} // namespace model_function_catalogue_test
} // namespace ondrel

namespace ondrel {
namespace model_function_catalogue_test {
namespace {

// What the dumps write on standard output while the capture lives.
class RecordDump : public ::testing::Test {
protected:
  // The capture must be open before a test dumps anything. EXPECT is used because the ASSERT
  // macros return from the function, which a constructor doesn't permit.
  RecordDump() { EXPECT_EQ(io_open_capture(unit_stdout), io_ok); }
  // Closing here ends the capture even when a test fails, so the next fixture can open its own.
  ~RecordDump() override { io_close(unit_stdout); }
  std::string text() const {
    std::string t;
    EXPECT_EQ(io_captured_text(unit_stdout, t), io_ok);
    return t;
  }
};

// Looks for fragments, not the layout, so the dump can be rearranged freely. "Argument 5" shows
// that the last argument is reached, and the type must appear as its long name, not as a number.
TEST_F(RecordDump, ShowsEveryArgumentWithTheLongTypeName) {
  error_handler eh;
  model_fun_info info;
  get_model_function_info(eh, "vm", info);
  info.mft_dump("vm");
  const std::string t = text();
  for (const char *part :
       {"NARGS_REQUIRED", "Argument 5", "ot_col_type_logical", "singG", "PD", "WHERE", "random"})
    EXPECT_NE(t.find(part), std::string::npos) << part << " in\n" << t;
}

// A record that was never set has no argument array. The dump must say so and leave out the
// required count instead of reading arguments that don't exist.
TEST_F(RecordDump, ARecordWithoutArgumentsSaysSo) {
  model_fun_info info;
  info.mft_dump("none");
  const std::string t = text();
  EXPECT_NE(t.find("0 (ARGS is not allocated)"), std::string::npos) << t;
  EXPECT_EQ(t.find("NARGS_REQUIRED"), std::string::npos) << t;
}

} // namespace
} // namespace model_function_catalogue_test
} // namespace ondrel
