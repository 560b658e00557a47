// Hostile data and formulas through codr.h: the field trial of the examples with one value or one
// formula changed, each expected to end with a clear message and a status a host can act on, never
// a crash, an unbounded allocation, an internal error or a fit of another model.
#include "codr_host.hpp"
#include "field_trial.hpp"
#include "ondrel/codr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace hostile_input_test {

namespace {

using field_trial_data::description;
using field_trial_data::plots;
std::vector<double> field_trial() {
  return field_trial_data::values();
}

std::string model(const std::string &members) {
  return R"({"model": {)" + members + "}}";
}
const std::string usual = R"("response": "yield", "fixed": "mu + treatment", "random": "block")";

struct fit_result {
  int32_t data_status = -12345;
  int32_t status = -12345;
  std::string messages;
};

int32_t len(const std::string &s) {
  return static_cast<int32_t>(s.size());
}

// One object: the data set (whose array must outlive the object), then the job.
fit_result run(const std::vector<double> &data, const std::string &job,
               const std::string &dataset = description) {
  fit_result r;
  codr_handle h = nullptr;
  int32_t status = -1;
  codr_initialise(&status, &h, "ODR", 3);
  codr_input_real_2d(&r.data_status, &h, dataset.data(), len(dataset), data.data(), plots, 3);
  if (r.data_status == 0 || r.data_status < 0) {
    codr_process(&r.status, &h, job.data(), len(job));
  }
  // Each message as "[code] text", so that a case can name the code it expects, and its severity after.
  ondrel::json_core json;
  ondrel::json_tree root(json.parse(codr_testing::output_json(&h, "ERROR_INFORMATION").text));
  const ondrel::json_value *list = root ? json.get(root.get(), "error_information.messages") : nullptr;
  for (const ondrel::json_value *m = list ? list->first_child() : nullptr; m != nullptr; m = m->next()) {
    std::string text;
    if (const ondrel::json_value *t = m->member("message"))
      json.get_text(t, text);
    const ondrel::json_value *code = m->member("ecode");
    std::string severity;
    if (const ondrel::json_value *e = m->member("etype"))
      json.get_text(e, severity);
    r.messages += "[" + std::to_string(code != nullptr ? code->integer_value() : 0) + "] " + text + " (" +
                  severity + ")\n";
  }
  codr_cleanup(&h);
  return r;
}

struct hostile_case {
  const char *name;
  int column; // 0 none, else the column (1 yield, 2 treatment, 3 block) whose row `row` changes
  int row;
  double value;
  std::string job;
  int32_t status;       // of codr_process (or of codr_input_real_2d when `at_input`)
  const char *message;  // a part of one message
  bool at_input = false;
};

constexpr double inf = std::numeric_limits<double>::infinity();

std::vector<hostile_case> cases() {
  const std::string bad_code = "[3] variable ";
  return {
      {"huge_factor_code", 2, 1, 3e9, model(usual), 4,
       "[3] variable treatment: the value 3000000000 in record 1 is outside the codes a factor may have (0 to "
       "2147483647)"},
      {"large_factor_code", 2, 1, 1e7, model(usual), 4,
       "[3] factor treatment: level 10000000 in record 1 is above the 4 levels declared and the 24 records read "
       "(a code may reach twice the larger of the two)"},
      {"factor_infinite", 2, 3, inf, model(usual), 4,
       "[3] variable treatment: the value inf in record 3 is not a finite number"},
      {"factor_minus_infinite", 3, 2, -inf, model(usual), 4,
       "[3] variable block: the value -inf in record 2 is not a finite number"},
      {"factor_1e300", 2, 1, 1e300, model(usual), 4,
       "[3] variable treatment: the value 1.0000000000000001e+300 in record 1 is outside the codes a factor "
       "may have (0 to 2147483647)"},
      {"factor_above_32_bits", 2, 5, 2147483648.0, model(usual), 4,
       "[3] variable treatment: the value 2147483648 in record 5 is outside the codes"},
      {"factor_negative", 3, 7, -2.0, model(usual), 4,
       "[3] variable block: the value -2 in record 7 is outside the codes"},
      {"factor_fraction", 2, 1, 2.5, model(usual), 4,
       "[3] variable treatment: the value 2.5 in record 1 is not a whole number"},
      {"response_infinite", 1, 1, inf, model(usual), 4,
       "[3] variable yield: the value inf in record 1 is not a finite number"},
      {"response_minus_infinite", 1, 2, -inf, model(usual), 4, "[3] variable yield: the value -inf in record 2"},
      {"response_1e300", 1, 1, 1e300, model(usual), 4,
       "[3] variable yield: the value 1.0000000000000001e+300 in record 1 is beyond the largest magnitude"},
      {"covariate_infinite", 1, 1, inf, model(R"("response": "block", "fixed": "mu + yield")"), 4,
       "[3] variable yield: the value inf in record 1"},
      // A missing value stays missing, and a code one above the levels declared is a warning.
      {"factor_missing", 2, 1, std::nan(""), model(usual), 4,
       "missing value(s) detected in the design variables: treatment"},
      {"one_level_above", 2, 1, 5.0, model(usual), -3, "more levels found in treatment than specified"},
      {"response_as_term", 0, 0, 0, model(R"("response": "yield", "fixed": "mu + yield")"), 4,
       "[6] the response variable, yield, is also a term of its own model (yield)"},
      {"response_in_random", 0, 0, 0, model(R"("response": "yield", "fixed": "mu", "random": "yield")"), 4,
       "[6] the response variable, yield, is also a term of its own model"},
      {"response_in_interaction", 0, 0, 0,
       model(R"("response": "yield", "fixed": "mu + treatment", "random": "block:yield")"), 4,
       "[6] the response variable, yield, is also a term of its own model"},
      {"fixed_without_mu", 0, 0, 0, model(R"("response": "yield", "fixed": "yield", "random": "block")"), 4,
       "[6] the response variable, yield, is also a term of its own model"},
      {"nested_in_mu", 0, 0, 0, model(R"("response": "yield", "fixed": "mu / treatment", "random": "block")"),
       4, "[6] a term cannot be nested within the intercept mu: write mu+treatment"},
      {"empty_response", 0, 0, 0, model(R"("response": "", "fixed": "mu + treatment")"), 4,
       "[6] no terms are given in the response part of the model: \"\""},
      {"empty_fixed", 0, 0, 0, model(R"("response": "yield", "fixed": "")"), 4,
       "[6] no terms are given in the fixed part of the model: \"\""},
      {"blank_fixed", 0, 0, 0, model(R"("response": "yield", "fixed": " ")"), 4,
       "[6] no terms are given in the fixed part of the model: \" \""},
  };
}

class hostile_input : public ::testing::TestWithParam<hostile_case> {};

TEST_P(hostile_input, ends_with_its_status_and_message) {
  const hostile_case &c = GetParam();
  std::vector<double> data = field_trial();
  if (c.column > 0)
    data[(c.column - 1) * plots + (c.row - 1)] = c.value;
  const fit_result r = run(data, c.job);
  if (c.at_input) {
    EXPECT_EQ(r.data_status, c.status) << r.messages;
  } else {
    EXPECT_TRUE(r.data_status <= 0) << r.messages;
    EXPECT_EQ(r.status, c.status) << r.messages;
  }
  EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
}

INSTANTIATE_TEST_SUITE_P(cases, hostile_input, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<hostile_case> &i) { return std::string(i.param.name); });

// The level bound: a factor's largest code sizes its equations, so a code far above what the data set
// declares and holds is refused once the records are read; a code a little above them is a warning.
// Declared: up to twice the larger of the declared count and the records. Undeclared (the count comes
// from the codes): up to twice the records, but 100000 levels in any case.
struct level_case {
  const char *name;
  bool declared;
  double code;         // of treatment in record 1
  const char *message; // a part of one message
  bool refused;
};

TEST(hostile_levels, codes_above_the_level_bound_are_refused_and_those_below_it_warned) {
  const std::string undeclared =
      R"({"name": "field_trial", "number_of_observations": 24, "number_of_variables": 3, "variables": [)"
      R"({"name": "yield"}, {"name": "treatment", "field_type": "vt_integer_factor"},)"
      R"({"name": "block", "field_type": "vt_integer_factor", "number_of_levels": 6}]})";
  const std::string preprocess = R"(, "options": {"process_stage": "preprocess"}})";
  const std::string job = R"({"model": {)" + usual + "}" + preprocess;
  const level_case cases[] = {
      {"one above", true, 5.0, "more levels found in treatment than specified", false},
      {"twice the records", true, 48.0, "more levels found in treatment than specified", false},
      {"just above twice the records", true, 49.0,
       "[3] factor treatment: level 49 in record 1 is above the 4 levels declared and the 24 records read", true},
      {"far above", true, 1e7, "[3] factor treatment: level 10000000 in record 1 is above the 4 levels", true},
      {"beyond 32 bits", true, 3e9, "[3] variable treatment: the value 3000000000 in record 1 is outside", true},
      {"undeclared within the floor", false, 100000.0, "", false},
      {"undeclared above the floor", false, 100001.0,
       "[3] factor treatment: level 100001 in record 1 is above twice the 24 records read and the 100000 levels "
       "a factor may have without a declared number of levels",
       true},
      {"undeclared far above", false, 1e7, "[3] factor treatment: level 10000000 in record 1 is above twice", true},
  };
  for (const level_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> data = field_trial();
    data[plots] = c.code;
    const fit_result r = run(data, job, c.declared ? description : undeclared);
    EXPECT_TRUE(r.data_status <= 0) << r.messages;
    if (c.refused) {
      EXPECT_EQ(r.status, 4) << r.messages;
    } else {
      EXPECT_LE(r.status, 0) << r.messages;
      EXPECT_EQ(r.messages.find("is above"), std::string::npos) << r.messages;
    }
    EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
  }
}

// Texts that would make the library echo or build megabytes: a 1 MB variable name comes back cut
// with "…", and a formula that expands past the term limit is refused before anything is built.
TEST(hostile_texts, a_long_name_is_cut_in_its_message_and_an_amplifying_formula_is_refused) {
  const std::vector<double> data = field_trial();
  const std::string name(1 << 20, 'v');
  const fit_result r = run(data, model(R"("response": ")" + name + R"(", "fixed": "mu + treatment")"));
  EXPECT_GT(r.status, 0);
  EXPECT_LT(r.messages.size(), 3u * 4096u) << r.messages.substr(0, 300);
  EXPECT_NE(r.messages.find("v\u2026"), std::string::npos) << r.messages.substr(0, 300);

  std::string factorial = "a";
  for (char c = 'b'; c <= 'p'; ++c)
    factorial += std::string("*") + c;
  std::string fixed = "mu";
  for (int copy = 0; copy < 8; ++copy)
    fixed += " + " + factorial;
  const fit_result f = run(data, model(R"("response": "yield", "fixed": ")" + fixed + R"(")"));
  EXPECT_EQ(f.status, 4) << f.messages;
  EXPECT_NE(f.messages.find("[6] the model formula expands to more than 100000 terms"), std::string::npos) << f.messages;
}

} // namespace

} // namespace hostile_input_test
