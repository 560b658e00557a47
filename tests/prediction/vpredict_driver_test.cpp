// Functions of variance components, from the fit's tables to TABLE_PVC and the ".pvc" file: the
// parameter labels and standard errors taken from TABLE_VARCOMP, the errors of missing or malformed
// tables, the statement loop (statements, parameter listings, the format message once per run of
// other lines) and the file's head.
#include "../foundation/scratch_dir.hpp"
#include "../model_description/md_testing.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "output/output_table_store_type.hpp"
#include "prediction/vpredict_driver.hpp"
#include "prediction/prediction_stages.hpp"
#include "prediction/vpredict_parameters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace vpredict_driver_test {
namespace {

struct varcomp_row {
  std::string label;
  double sigma;
  double zratio;
  std::string bound = {}; // the BOUND column is made when a row gives one
};

const double nan = std::numeric_limits<double>::quiet_NaN();

// A store holding TABLE_VARCOMP (LABEL, SIGMA, ZRATIO, each column optional, and BOUND) and TABLE_VARVAR (the
// packed matrix; left out when `varvar` is empty and `with_varvar` false).
struct fit_tables {
  error_handler eh;
  json_core json;
  json_value *root = nullptr;
  output_table_store store;

  fit_tables(const std::vector<varcomp_row> &rows, const std::vector<double> &varvar, bool with_zratio = true,
             bool with_sigma = true, bool with_varvar = true) {
    error_handler setup;
    output_table &t = store.table(store.otst_register_table(setup, "TABLE_VARCOMP"));
    t.ott_setup(setup, "TABLE_VARCOMP", {.nrows = static_cast<i8b>(rows.size())});
    t.ott_add_column(setup, 3, "LABEL");
    if (with_sigma)
      t.ott_add_column(setup, 2, "SIGMA");
    if (with_zratio)
      t.ott_add_column(setup, 2, "ZRATIO");
    const bool with_bound =
        std::any_of(rows.begin(), rows.end(), [](const varcomp_row &r) { return !r.bound.empty(); });
    if (with_bound)
      t.ott_add_column(setup, 3, "BOUND");
    for (const varcomp_row &r : rows) {
      t.ott_next_row(setup);
      if (with_bound)
        t.ott_set_string_values(setup, r.label, r.bound);
      else
        t.ott_set_string_values(setup, r.label);
      if (with_sigma && with_zratio)
        t.ott_set_real_values(setup, r.sigma, r.zratio);
      else if (with_sigma)
        t.ott_set_real_values(setup, r.sigma);
      else if (with_zratio)
        t.ott_set_real_values(setup, r.zratio);
    }
    if (with_varvar) {
      output_table &v = store.table(store.otst_register_table(setup, "TABLE_VARVAR"));
      v.ott_setup(setup, "TABLE_VARVAR", {.nrows = static_cast<i8b>(varvar.size()), .type = 3});
      v.ott_add_column(setup, 2, "VALUES");
      v.ott_set_column_real_wp(setup, 1, varvar);
    }
    EXPECT_EQ(setup.message_count, 0);
  }
  ~fit_tables() { json.destroy(root); }

  void run(const std::string &vpredict, bool write_files = false, const vpredict_file_context &file = {}) {
    root = json.parse(R"({"vpredict": )" + vpredict + "}");
    ASSERT_NE(root, nullptr) << json.error_message();
    vpredict_block block;
    read_vpredict_item(json, root, block);
    run_vpredict(eh, write_files, store, block, file);
  }

  const output_table *pvc() const {
    const i8b p = store.otst_find_table("TABLE_PVC");
    return p == 0 ? nullptr : &store.table(p);
  }
  std::vector<std::string> texts(const char *tag) const {
    const output_table &t = *pvc();
    const i8b c = t.cinfo.cit_find_column(tag);
    std::vector<std::string> out;
    for (i8b r = 1; r <= t.nrows; ++r)
      out.push_back(t.string_col(t.cinfo.column(c).pos).elements(r).text.value_or("?"));
    return out;
  }
  std::vector<double> reals(const char *tag) const {
    const output_table &t = *pvc();
    const i8b c = t.cinfo.cit_find_column(tag);
    std::vector<double> out;
    for (i8b r = 1; r <= t.nrows; ++r)
      out.push_back(t.real_col(t.cinfo.column(c).pos, r));
    return out;
  }
  std::vector<std::string> inserted() const {
    std::vector<std::string> out;
    const line_inserts &l = pvc()->line_inserts;
    for (i8b k = 1; k <= l.n_inserts; ++k)
      out.push_back(l.inserts(k).txt);
    return out;
  }
  std::vector<std::string> messages() const { return md_testing::texts(eh); }
};

const char *const format_text = "VPREDICT line format is: [C|D|F|K|M|S|V|X|R|H] in position 1, a label "
                                "starting in position 3 and an expression depending of line type";

// Labels in both styles, and the standard error undone from the z ratio.
TEST(VpredictTable, LabelsAndStandardErrorsOfTheParameters) {
  struct label_case {
    const char *given;
    const char *label;
  };
  const std::vector<label_case> labels = {
      {"units IDV_V", "units"},
      {"Residual SCA_V", "Residual V"},
      {"a US_C 2 1", "a 2"},
      {"gen!IDV_V", "gen"},
      {"Residual!SCA_V", "Residual V"},
      {"", ""},
      {"site:genotype!XFA_V 1 2", "site:genotype V 1"},
      {"a_very_long_term_name_that_goes_on_and_on_past_forty_eight",
       "a_very_long_term_name_that_goes_on_and_o"}, // columns 41-48 are kept for structure codes
  };
  const std::vector<double> zratio = {2.0, -4.0, 0.0, nan, 1.0, 1.0, 1.0, 1.0};
  std::vector<varcomp_row> rows;
  for (std::size_t k = 0; k < labels.size(); ++k)
    rows.push_back({labels[k].given, 1.5 * static_cast<double>(k + 1), zratio[k]});
  std::vector<double> varvar(labels.size() * (labels.size() + 1) / 2, 0.1);
  fit_tables f(rows, varvar);
  f.run(R"([""])");
  ASSERT_EQ(f.eh.message_count, 0) << f.messages()[0];
  ASSERT_NE(f.pvc(), nullptr);
  const std::vector<std::string> id = f.texts("ID"), label = f.texts("LABEL"), flag = f.texts("FLG");
  const std::vector<double> value = f.reals("VALUE"), se = f.reals("SE");
  ASSERT_EQ(label.size(), labels.size());
  for (std::size_t k = 0; k < labels.size(); ++k) {
    SCOPED_TRACE(labels[k].given);
    EXPECT_EQ(id[k], std::to_string(k + 1));
    EXPECT_EQ(label[k], labels[k].label);
    EXPECT_EQ(flag[k], "");
    EXPECT_EQ(value[k], rows[k].sigma);
  }
  EXPECT_EQ(se[0], 1.5 / 2.0);
  EXPECT_EQ(se[1], 3.0 / 4.0); // |SIGMA / ZRATIO|
  EXPECT_EQ(se[2], 0.0);       // ZRATIO exactly 0
  EXPECT_TRUE(std::isnan(se[3]));
  const output_table &t = *f.pvc();
  ASSERT_EQ(t.nfootnotes, 1);
  EXPECT_EQ(t.footnotes(1).txt, "the parameter estimates are followed by their approximate standard errors");
  EXPECT_EQ(t.cinfo.column(3).fmt.value_or(""), "g16.6");
  EXPECT_EQ(t.cinfo.column(2).justify, 1);
}

// TABLE_VARVAR leaves out the terms held at zero (code B, no value, no standard error, listed before
// the structures); their rows get 0 variance and covariance and the others TABLE_VARVAR's values in
// place. A structure's zero parameter (also B, after the terms) keeps its position when the matrix has
// room for it, and a size that no count of left-out terms explains stays an internal error.
TEST(VpredictTable, TheVarianceMatrixLinesUpWithTheParametersItCovers) {
  const std::vector<varcomp_row> rows = {{"a IDV_V", 0.0, 0.0, "B   "},
                                         {"b IDV_V", 2.0, 4.0, "P   "},
                                         {"s US_C 2 1", 0.0, 0.0, "B   "},
                                         {"Residual SCA_V", 1.0, 2.0, "P   "}};
  struct matrix_case {
    const char *what;
    int elements;            // TABLE_VARVAR holds 1, 2, ... elements
    std::vector<double> vvp; // empty: the internal error
  };
  const std::vector<matrix_case> cases = {
      {"every parameter", 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"the term at zero left out", 6, {0, 0, 1, 0, 2, 3, 0, 4, 5, 6}},
      {"both zero rows left out", 3, {0, 0, 1, 0, 0, 0, 0, 2, 0, 3}},
      {"more left out than rows at zero", 1, {}},
      {"not a triangle", 5, {}},
  };
  for (const matrix_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> varvar;
    for (int k = 1; k <= c.elements; ++k)
      varvar.push_back(k);
    fit_tables f(rows, varvar);
    vpredict_parameters w;
    w.npar = 4;
    l_extract_varcomp(f.eh, f.store.table(f.store.otst_find_table("TABLE_VARCOMP")),
                      f.store.table(f.store.otst_find_table("TABLE_VARVAR")), w);
    if (c.vvp.empty()) {
      ASSERT_EQ(f.eh.message_count, 1);
      EXPECT_EQ(f.eh.msg(1).message,
                "TABLE_VARVAR had unexpected number of elements, expected = 10, observed = " +
                    std::to_string(c.elements));
      EXPECT_TRUE(f.eh.terminate);
      continue;
    }
    ASSERT_EQ(f.eh.message_count, 0) << f.messages()[0];
    ASSERT_GE(w.VVP.ubound(), 10);
    std::vector<double> got;
    for (i8b k = 1; k <= 10; ++k)
      got.push_back(w.VVP(k));
    EXPECT_EQ(got, c.vvp);
  }
  // Through the driver: the block goes on with the table of the parameters and their errors.
  fit_tables f(rows, {1, 2, 3, 4, 5, 6});
  f.run(R"([""])");
  ASSERT_EQ(f.eh.message_count, 0) << f.messages()[0];
  ASSERT_NE(f.pvc(), nullptr);
  EXPECT_EQ(f.reals("VALUE"), (std::vector<double>{0.0, 2.0, 0.0, 1.0}));
  EXPECT_EQ(f.reals("SE"), (std::vector<double>{0.0, 0.5, 0.0, 0.5}));
}

// Each missing or malformed table ends the block with its internal error and evaluates nothing.
TEST(VpredictTable, MissingOrMalformedTablesAreInternalErrors) {
  const std::vector<varcomp_row> rows = {{"gen IDV_V", 2.0, 2.0}, {"Residual SCA_V", 1.0, 4.0}};
  const std::vector<double> full = {0.5, -0.1, 0.2};
  struct table_case {
    const char *what;
    std::vector<double> varvar;
    bool zratio, sigma, varvar_given;
    std::string message;
  };
  const std::vector<table_case> cases = {
      {"no zratio", full, false, true, true, "TABLE_VARCOMP does not contain the zratio column"},
      {"no sigma", full, true, false, true, "TABLE_VARCOMP does not contain all the expected columns"},
      {"no varvar", {}, true, true, false, "could not find TABLE_VARVAR"},
      {"varvar a row short",
       {0.5, -0.1},
       true,
       true,
       true,
       "TABLE_VARVAR had unexpected number of elements, expected = 3, observed = 2"},
  };
  for (const table_case &c : cases) {
    SCOPED_TRACE(c.what);
    fit_tables f(rows, c.varvar, c.zratio, c.sigma, c.varvar_given);
    f.run(R"(["", "F new 1 2"])");
    ASSERT_EQ(f.eh.message_count, 1) << f.messages()[1];
    EXPECT_EQ(f.eh.msg(1).message, c.message);
    EXPECT_EQ(f.eh.msg(1).etype, ehs_internal);
    EXPECT_TRUE(f.eh.terminate);
    if (f.pvc() != nullptr) { // the statement never reached the table
      EXPECT_EQ(f.pvc()->line_inserts.n_inserts, 0);
    }
  }
  fit_tables none({}, {});
  none.store.otst_reset();
  none.run(R"(["", "F new 1 2"])");
  ASSERT_EQ(none.eh.message_count, 1);
  EXPECT_EQ(none.eh.msg(1).message, "TABLE_VARCOMP not found");
}

// Which lines are statements, which are echoed parameter listings, and which are reported.
// The places a fit gives its parameters become codes in columns 41-48 of their labels: V and S then
// expand the CORUH and XFA ranges, while labels are shown without the codes (a 44-character label cut
// at 40).
TEST(VpredictTable, StructureCodesFromTheFitReachTheExpansions) {
  using role = varcomp_parameter_place::role;
  const std::vector<std::pair<varcomp_parameter_place, std::string>> codes = {
      {{role::coruh_correlation, 1, 0}, "R    1  "}, {{role::coruh_variance, 3, 0}, "V    3  "},
      {{role::xfa_specific, 0, 2}, "V  0  2 "},    {{role::xfa_loading, 2, 3}, "L  2  3 "},
      {{role::none, 0, 0}, "        "},          {{role::xfa_loading, 1, 12}, "L  1 12 "},
  };
  for (const auto &[place, code] : codes)
    EXPECT_EQ(component_code(place), code);

  const std::string long_label = "a_term_whose_label_runs_to_forty_four_chars";
  const std::vector<varcomp_row> rows = {
      {"site!rho", 0.5, 1.0},  {"site!v1", 2.0, 1.0},  {"site!v2", 3.0, 1.0}, {"site!v3", 4.0, 1.0},
      {"fa!psi1", 1.0, 1.0},   {"fa!psi2", 1.5, 1.0},  {"fa!l11", 0.8, 1.0},  {"fa!l21", 0.6, 1.0},
      {long_label + "!x", 9.0, 1.0},
  };
  const std::vector<varcomp_parameter_place> places = {
      {role::coruh_correlation, 1, 0}, {role::coruh_variance, 1, 0}, {role::coruh_variance, 2, 0},
      {role::coruh_variance, 3, 0},    {role::xfa_specific, 0, 1},   {role::xfa_specific, 0, 2},
      {role::xfa_loading, 1, 1},       {role::xfa_loading, 1, 2},    {role::none, 0, 0},
  };
  std::vector<double> varvar;
  for (int i = 1; i <= 9; ++i)
    for (int j = 1; j <= i; ++j)
      varvar.push_back(i == j ? 0.1 * i : 0.01);
  fit_tables f(rows, varvar);
  f.run(R"(["", "V c 1:4", "V x 5:8", "S s 9"])", false, {.places = &places});
  ASSERT_EQ(f.eh.message_count, 0) << f.messages()[0];
  const std::vector<std::string> label = f.texts("LABEL");
  ASSERT_EQ(label.size(), 9u + 6u + 3u + 1u);
  EXPECT_EQ(label[0], "site");
  EXPECT_EQ(label[8], long_label.substr(0, 40));
  for (std::size_t k = 9; k < 15; ++k)
    EXPECT_EQ(label[k], "c");
  for (std::size_t k = 15; k < 18; ++k)
    EXPECT_EQ(label[k], "x");
  EXPECT_EQ(label[18], "s = SQRT(" + long_label.substr(0, 40) + " 9) =");
  const std::vector<double> value = f.reals("VALUE");
  // The CORUH matrix row by row, then Lambda Lambda' + Psi.
  const double s1 = std::sqrt(2.0), s2 = std::sqrt(3.0), s3 = 2.0;
  const double want[9] = {2.0, 0.5 * s2 * s1, 3.0, 0.5 * s3 * s1, 0.5 * s3 * s2, 4.0,
                          1.0 + 0.64, 0.6 * 0.8, 1.5 + 0.36};
  for (std::size_t k = 0; k < 9; ++k)
    EXPECT_NEAR(value[9 + k], want[k], 1e-14) << k;
  EXPECT_NEAR(value[18], 3.0, 1e-14);
}

TEST(VpredictLoop, LinesAreClassifiedAndReportedOncePerRun) {
  const std::vector<varcomp_row> rows = {{"gen IDV_V", 2.0, 2.0}, {"Residual SCA_V", 1.0, 4.0}};
  std::string listing(73, ' ');
  listing.replace(0, 12, " 1 gen   2.0");
  const std::string listed = listing + " P";
  fit_tables f(rows, {0.5, -0.1, 0.2});
  f.run(R"(["heading never read", "F,new 1 2", "Fx new 1", "Fy new 2", "Fz new 3", "F r 1/2",)"
        R"( "Fw again", ")" +
        listed + R"(", ")" + listed + R"(", ")" + listed + R"(", ")" + listed + R"(", ")" + listed +
        R"(", "M m 1 1"])");
  const std::vector<std::string> m = f.messages();
  const std::vector<std::string> expected = {
      format_text,
      "skipping line: Fx new 1",
      format_text,
      "skipping line: Fw again",
      "VPREDICT Kcoeff error: Only 0 coefficient vectors available",
  };
  EXPECT_EQ(m, expected);
  EXPECT_FALSE(f.eh.terminate);
  for (i8b i = 1; i <= f.eh.message_count; ++i)
    EXPECT_EQ(f.eh.msg(i).location, 2) << f.eh.msg(i).message;
  EXPECT_EQ(f.eh.msg(1).etype, ehs_notice);
  EXPECT_EQ(f.eh.msg(5).ecode, ehc_invalid_input);
  // The statements as written, and four numbered listing lines: a run holds at most npar + 1 (the
  // sum made npar 3).
  const std::vector<std::string> lines = {"F,new 1 2",  "F r 1/2",    "1" + listed, "2" + listed,
                                          "3" + listed, "4" + listed, "M m 1 1"};
  EXPECT_EQ(f.inserted(), lines);
  // The sum appended as parameter 3, the ratio reported without an ID.
  EXPECT_EQ(f.texts("ID"), (std::vector<std::string>{"1", "2", "3", ""}));
  EXPECT_EQ(f.texts("LABEL"),
            (std::vector<std::string>{"gen", "Residual V", "new", "r = gen 1/Residual V 2= "}));
  EXPECT_EQ(f.reals("VALUE")[2], 3.0);
  EXPECT_EQ(f.reals("VALUE")[3], 2.0);
  EXPECT_NEAR(f.reals("SE")[2], std::sqrt(0.5 - 0.2 + 0.2), 1e-15);
}

// An element that is not a text ends the list: the statements before it still run, and the JSON
// library's complaint follows them as an error.
TEST(VpredictLoop, AnElementThatIsNoTextEndsTheListAfterTheStatementsBeforeIt) {
  fit_tables f({{"gen IDV_V", 2.0, 2.0}, {"Residual SCA_V", 1.0, 4.0}}, {0.5, -0.1, 0.2});
  f.run(R"(["", "F new 1 2", {"x": 1}, "F never 1 2"])");
  EXPECT_EQ(f.texts("LABEL"), (std::vector<std::string>{"gen", "Residual V", "new"}));
  const std::vector<std::string> m = f.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "the following error was thrown by the JSON library");
  EXPECT_EQ(f.eh.msg(1).ecode, ehc_invalid_json);
  EXPECT_FALSE(f.json.failed());
}

// A statement whose name cannot be resolved is skipped with the recoder's and the format messages.
TEST(VpredictLoop, AnUnknownNameSkipsTheStatement) {
  fit_tables f({{"gen IDV_V", 2.0, 2.0}, {"Residual SCA_V", 1.0, 4.0}}, {0.5, -0.1, 0.2});
  f.run(R"(["", "f h2 blk Residual", "F t gen Residual"])");
  const std::vector<std::string> expected = {"failed to locate model term which matches: blk",
                                             "use the names as given here; some may be truncated",
                                             format_text, "skipping line: F h2 blk Residual"};
  EXPECT_EQ(f.messages(), expected);
  EXPECT_FALSE(f.eh.terminate);
}

class VpredictFile : public ScratchDir {};

// The table as the file shows it: the statement echoed before the row it produces.
std::string golden_body() {
  return "1  gen              2.00000           1.00000       \n"
         "2  Residual V       1.00000          0.250000       \n"
         "F t gen Residual\n"
         "3  t                3.00000          0.707107       \n"
         " Notice: the parameter estimates are followed by their approximate standard errors\n";
}

// The file's head with and without the "created" line and the header of response names; no file
// when the switch is off, the table complete all the same.
TEST_F(VpredictFile, HeadLinesFollowTheDriversSwitches) {
  farray1<std::string> names(1, 3);
  names(1) = "yield";
  names(2) = "gen";
  names(3) = "height    ";
  farray1<i8b> responses(1, 3);
  responses(1) = 1;
  responses(2) = 3;
  responses(3) = 0;
  struct file_case {
    const char *what;
    i8b header_count, no_created;
    bool write;
    std::string head;
  };
  const std::string path = dir_ + "/job.pvc";
  const std::vector<file_case> cases = {
      {"created line", 0, 0, true, "          " + path + " created Mon Dec 14 19:00:00 2026\n\n"},
      {"brief", 0, 1, true, ""},
      {"header", 2, 1, true, "\n - - - yield height - - - cycle 3\n"},
      {"both", 1, 0, true,
       "          " + path + " created Mon Dec 14 19:00:00 2026\n\n\n - - - yield height - - - cycle 3\n"},
      {"switch off", 1, 0, false, ""},
  };
  for (const file_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(path.c_str());
    fit_tables f({{"gen IDV_V", 2.0, 2.0}, {"Residual SCA_V", 1.0, 4.0}}, {0.5, -0.1, 0.2});
    vpredict_file_context file{.header_count = c.header_count,
                               .output_directory = dir_,
                               .file_stem = "job",
                               .date_time = "Mon Dec 14 19:00:00 2026",
                               .trailing_header = "cycle 3",
                               .no_created_line = c.no_created,
                               .response_names = &responses,
                               .column_names = &names};
    f.run(R"(["", "F t gen Residual"])", c.write, file);
    ASSERT_EQ(f.eh.message_count, 0) << f.messages()[0];
    ASSERT_NE(f.pvc(), nullptr);
    EXPECT_EQ(f.pvc()->nrows, 3);
    if (!c.write) {
      EXPECT_FALSE(std::ifstream(path).good());
      continue;
    }
    const std::string text = scratch_read(path);
    ASSERT_GE(text.size(), c.head.size());
    EXPECT_EQ(text.substr(0, c.head.size()), c.head);
    if (c.head.empty()) { // the golden body, once
      EXPECT_EQ(text, golden_body());
    }
  }
}

// The files of a W statement go beside the ".pvc" file.
TEST_F(VpredictFile, MatrixFilesGoToTheOutputFolder) {
  fit_tables f({{"gen IDV_V", 2.0, 2.0}, {"Residual SCA_V", 1.0, 4.0}}, {0.5, -0.1, 0.2});
  vpredict_file_context file;
  file.output_directory = dir_;
  file.file_stem = "job";
  f.run(R"(["", "W vv"])", true, file);
  EXPECT_EQ(f.messages(), std::vector<std::string>{"VVP matrix for parameters 1 to 2 written to " + dir_ +
                                                   "/vv.vpv  with values and labels in " + dir_ + "/vv.vpc"});
  EXPECT_EQ(scratch_read(dir_ + "/vv.vpc"), "    2.00000     gen\n    1.00000     Residual V\n");
  EXPECT_EQ(scratch_read(dir_ + "/vv.vpv"), "   0.500000    \n  -0.100000       0.200000    \n");
  EXPECT_TRUE(scratch_exists(dir_ + "/job.pvc"));
}

} // namespace
} // namespace vpredict_driver_test
} // namespace ondrel
