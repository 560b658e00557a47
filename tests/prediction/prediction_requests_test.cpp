// The prediction request arrays and the paths of jobs that ask for no predictions, no selection index
// and no functions of variance components.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "job/driver/predict_item.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_store_type.hpp"
#include "prediction/directive_prediction_inputs.hpp"
#include "prediction/predict_requests.hpp"
#include "prediction/prediction_report.hpp"
#include "prediction/prediction_request_arrays.hpp"
#include "prediction/prediction_stages.hpp"

#include "../json_access/message_list.hpp"
#include "factor_table_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {
namespace prediction_requests_test {
namespace {

using testing_support::messages_of;

struct job_fixture {
  error_handler eh;
  json_core json;
  communication comm;
  json_value *root = nullptr;

  explicit job_fixture(std::string_view text) {
    root = json.parse(text);
    EXPECT_NE(root, nullptr) << json.error_message();
  }
  ~job_fixture() { json.destroy(root); }

  // The job's statements read as the job stage reads them, then into the request arrays.
  void read_requests(prediction_request_arrays &p) {
    predict_item item;
    read_predict_item(json, comm, root, item);
    new_k7vprs(eh, item, {}, p);
  }
};

// Every array allocated and empty, the fill pointers 0: what a job without statements leaves.
void expect_empty_requests(const prediction_request_arrays &p) {
  EXPECT_EQ(p.NPRED, 0);
  ASSERT_TRUE(p.NPTABL.allocated());
  EXPECT_EQ(p.NPTABL.extent(2), 0);
  ASSERT_TRUE(p.FREC.allocated());
  EXPECT_EQ(p.FREC.extent(2), 0);
  ASSERT_TRUE(p.PVALS.allocated());
  EXPECT_EQ(p.PVALS.size(), 0);
  ASSERT_TRUE(p.IVALS.allocated());
  EXPECT_EQ(p.IVALS.size(), 0);
  EXPECT_EQ(p.LPVALS, 0);
  EXPECT_EQ(p.LIVALS, 0);
}

TEST(PredictRequests, JobWithoutPredictHasEmptyArraysAndNoMessage) {
  job_fixture f(R"({"model": {"response": "y"}})");
  prediction_request_arrays p;
  p.LPVALS = 7; // whatever an earlier job left is discarded
  p.PVALS.allocate(1, 3);
  f.read_requests(p);
  EXPECT_EQ(f.eh.message_count, 0);
  EXPECT_FALSE(f.eh.terminate);
  expect_empty_requests(p);
}

TEST(PredictRequests, PredictObjectInsteadOfArrayIsRefused) {
  job_fixture f(R"({"predict": {}})");
  prediction_request_arrays p;
  f.read_requests(p);
  ASSERT_GE(f.eh.message_count, 1);
  EXPECT_EQ(f.eh.msg(1).message, "expected predict node to be an array of objects");
  EXPECT_EQ(f.eh.msg(1).ecode, 1003);
  EXPECT_EQ(f.eh.msg(1).etype, ehs_error);
  EXPECT_TRUE(f.eh.terminate);
  expect_empty_requests(p);
}

// Without a model a classify list that names no term places nothing; the columns stay.
TEST(PredictRequests, StatementsWithoutModelKeepTheirColumnsAllocated) {
  job_fixture f(R"({"predict": [{"classify": []}, {"classify": []}]})");
  prediction_request_arrays p;
  f.read_requests(p);
  EXPECT_EQ(f.eh.message_count, 0);
  EXPECT_FALSE(f.eh.terminate);
  EXPECT_EQ(p.NPRED, 2);
  EXPECT_EQ(p.NPTABL.extent(1), nptabl_rows);
  EXPECT_EQ(p.NPTABL.extent(2), 2);
  EXPECT_TRUE(p.PVALS.allocated());
  EXPECT_TRUE(p.IVALS.allocated());
}

TEST(PredictRequests, PendingJsonExceptionBecomesAMessage) {
  job_fixture f(R"({})");
  f.json.throw_exception("left over");
  prediction_request_arrays p;
  f.read_requests(p);
  ASSERT_EQ(f.eh.message_count, 2);
  EXPECT_EQ(f.eh.msg(2).message, "left over");
  EXPECT_FALSE(f.json.failed());
  expect_empty_requests(p);
}

TEST(PredictRequests, FillPointerWithoutItsArrayIsAnInternalError) {
  struct case_t {
    bool pvals;
    const char *text;
  };
  for (const case_t c : {case_t{true, "expected LPVALS to be zero as PVALS is not allocated, LPVALS = 2"},
                         case_t{false, "expected LIVALS to be zero as IVALS is not allocated, LIVALS = 2"}}) {
    error_handler eh;
    prediction_request_arrays p;
    (c.pvals ? p.LPVALS : p.LIVALS) = 2;
    close_prediction_request_arrays(eh, p);
    ASSERT_EQ(eh.message_count, 1) << c.text;
    EXPECT_EQ(eh.msg(1).message, c.text);
    EXPECT_EQ(eh.msg(1).etype, ehs_internal);
    EXPECT_TRUE(eh.terminate);
    expect_empty_requests(p);
  }
  // A fill pointer of 1 (nothing stored yet) is no fault.
  error_handler eh;
  prediction_request_arrays p;
  p.LPVALS = 1;
  close_prediction_request_arrays(eh, p);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(p.LPVALS, 0);
}

TEST(PredictRequests, StatementColumnDefaultsAndSkipMark) {
  std::array<i8b, nptabl_rows> col{};
  col.fill(99);
  initialise_nptabl(col.data(), 1);
  const std::array<i8b, nptabl_rows> identity_link{-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(col, identity_link);
  initialise_nptabl(col.data(), 2);
  EXPECT_EQ(col[nptabl_link - 1], 2);

  col.fill(5);
  skip_this_predict(col.data());
  for (i8b r = 1; r <= 15; ++r)
    EXPECT_EQ(col[r - 1], 0) << "row " << r;
  EXPECT_EQ(col[15], -1);
  EXPECT_EQ(col[16], 5); // rows 17 and 18 are left
  EXPECT_EQ(col[17], 5);
}

TEST(PredictRequests, PresentCodeGroups) {
  const std::array<std::array<i8b, 2>, 7> cases{
      {{0, 0}, {5, 0}, {-1, -1}, {-100, -1}, {-101, -2}, {-200, -2}, {-201, -3}}};
  for (const auto &[code, group] : cases)
    EXPECT_EQ(present_code_group(code), group) << "code " << code;
}

TEST(SelectionIndex, NoTpredictLeavesAnEmptyVector) {
  error_handler eh;
  farray1<wp> sel;
  handle_tpredict(eh, {}, model_tables{}, sel);
  EXPECT_EQ(eh.message_count, 0);
  ASSERT_TRUE(sel.allocated());
  EXPECT_EQ(sel.size(), 0);
  EXPECT_EQ(sel.lbound(), -1);
}

TEST(SelectionIndex, GindexValuesAreKeptAndATpredictBesideThemIsAnInternalError) {
  error_handler plain;
  farray1<wp> sel(-1, 2);
  sel(-1) = 2;
  sel(0) = 4;
  sel(1) = 0.5;
  sel(2) = 1.5;
  const farray1<wp> before = sel;
  handle_tpredict(plain, {}, model_tables{}, sel);
  EXPECT_EQ(plain.message_count, 0);
  EXPECT_EQ(sel, before);

  error_handler both;
  handle_tpredict(both, {"!ONL 3 !AV 2 1 2"}, model_tables{}, sel);
  ASSERT_EQ(both.message_count, 1);
  EXPECT_EQ(both.msg(1).message,
            "there looks to be something wrong with the way that selindex is implemented");
  EXPECT_EQ(both.msg(1).etype, ehs_internal);
  EXPECT_TRUE(both.terminate);
  EXPECT_EQ(sel, before);
}

TEST(SelectionIndex, OneLinePerJobTheSecondIsAnInternalError) {
  error_handler eh;
  farray1<wp> sel;
  handle_tpredict(eh, {"!ONL 3 !AV 2 1 2", "!ONL 3 !AV 2 1 2"}, model_tables{}, sel);
  // Without a model the first line is rejected; the second meets the vector the first left.
  ASSERT_EQ(eh.message_count, 2);
  EXPECT_EQ(eh.msg(1).etype, ehs_warning);
  EXPECT_EQ(eh.msg(2).message, "there looks to be something wrong with the way that selindex is implemented");
  EXPECT_TRUE(eh.terminate);
  ASSERT_TRUE(sel.allocated());
  EXPECT_EQ(sel(0), 0.0);
}

// The factor table A (3 levels), B (2 levels), A.B, x (a covariate); and W.Z (entry 1) on a factor Z
// of 4 levels (entry 2), for weights beyond the term number.
model_tables selection_tables(bool low_term) {
  using prediction_testing::table_entry;
  return prediction_testing::factor_table(low_term ? std::vector<table_entry>{{"W.Z", {3, 2, 4, 5}, 20, 0},
                                                                              {"Z", {4, 0, 1, 0}, 4, 1},
                                                                              {"W", {5, 0, 0, 0}, 5, 1}}
                                                   : std::vector<table_entry>{{"A", {3, 0, 0, 0}, 3, 1},
                                                                              {"B", {2, 0, 1, 0}, 2, 1},
                                                                              {"A.B", {1, 2, 3, 2}, 6, 0},
                                                                              {"x", {1, 0, 2, 0}, 1, 1}});
}

TEST(SelectionIndex, TpredictLines) {
  struct case_t {
    const char *line;
    bool low_term;
    std::vector<wp> selindex; // from index -1; empty: rejected
  };
  const case_t cases[] = {
      {"!ONL 3 !AV 1 0.5 1 1.5", false, {3, 3, 0.5, 1, 1.5}},
      {"!AV 2 2 -1 !USE 3", false, {2, 3, 2, -1, 0}},
      {"!ONL 1 !AV 2 1 2 3 4", true, {4, 1, 1, 2, 3, 4}}, // D > t: the vector reaches D
      {"!ONL 3 !AV 1 0.5 1", false, {}},                  // two weights for three levels
      {"!ONL 3 !AV 1 0.5 1 1.5 2", false, {}},            // one too many
      {"!ONL 1 !AV 1 0.5 1 1.5", false, {}},              // entry 1 is a data column
      {"!ONL 3 0.5 1 1.5", false, {}},                    // no !AV
      {"!ONL 3 !AV 4 1", false, {}},                      // x has one level, A.B none of 1
      {"!ONL 9 !AV 1 0.5 1 1.5", false, {}},              // no entry 9
      {"!AV 1 0.5 1 1.5", false, {}},                     // no term
  };
  for (const case_t &c : cases) {
    error_handler eh;
    farray1<wp> sel(-1, 5);
    std::string line = c.line;
    line.resize(100, ' ');
    k7vpri(eh, line, selection_tables(c.low_term), sel);
    ASSERT_TRUE(sel.allocated()) << c.line;
    EXPECT_EQ(sel.lbound(), -1) << c.line;
    if (!c.selindex.empty()) {
      EXPECT_EQ(eh.message_count, 0) << c.line;
      EXPECT_EQ(std::vector<wp>(sel.begin(), sel.end()), c.selindex) << c.line;
      continue;
    }
    ASSERT_EQ(eh.message_count, 1) << c.line;
    EXPECT_EQ(eh.msg(1).message, "Max is 20: Failed to parse " + line.substr(0, 30)) << c.line;
    EXPECT_EQ(eh.msg(1).etype, ehs_warning);
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(sel(0), 0.0) << c.line;
    EXPECT_EQ(sel(-1), 0.0) << c.line;
  }
}

TEST(PredictionReport, NoCellsMeansNoTableAndNoMessage) {
  error_handler eh;
  communication comm;
  output_table_store store;
  new_k7vprr(eh, {.comm = &comm, .C = 0}, store);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(store.otst_find_table("TABLE_PREDICT_1"), 0);
}

// The "tpredict" lines stop at the first member that is not a string; "tabulate" lines take any scalar
// as text and a member that is none as an empty line. What the library said is kept, not left pending.
TEST(PredictRequests, JobItemLinesAndWhatTheLibrarySaidOfThem) {
  struct case_t {
    const char *job;
    const char *name;
    bool strings_only;
    std::vector<std::string> lines;
    std::string unread;
  };
  const case_t cases[] = {
      {R"({"tpredict": "a", "tpredict": 3, "tpredict": "b"})",
       "tpredict",
       true,
       {"a"},
       R"(get_string: the integer node "tpredict" holds no string)"},
      {R"({"tpredict": "a", "model": {}, "tpredict": "b"})", "tpredict", true, {"a", "b"}, ""},
      {R"({"tabulate": 1, "tabulate": {"y": 2}, "tabulate": "y ~ B", "tabulate": []})",
       "tabulate",
       false,
       {"1", "", "y ~ B", ""},
       R"(get_text: the object node "tabulate" holds no scalar value)"},
      {R"({})", "tabulate", false, {}, ""},
  };
  for (const case_t &c : cases) {
    job_fixture f(c.job);
    job_item_lines out;
    read_job_item_lines(f.json, f.root, c.name, c.strings_only, out);
    EXPECT_EQ(out.lines, c.lines) << c.job;
    EXPECT_EQ(out.unread, c.unread) << c.job;
    EXPECT_FALSE(f.json.failed()) << c.job;
  }
}

// The job's "vpredict" item read and run, as the variance-function stage does.
void vpredict_item(job_fixture &f, bool write_files, output_table_store &store) {
  vpredict_block block;
  read_vpredict_item(f.json, f.root, block);
  run_vpredict(f.eh, write_files, store, block, {});
}

TEST(Vpredict, AbsentOrEmptyBuildsNothing) {
  for (const char *text : {R"({})", R"({"vpredict": []})", R"({"vpredict": null})"}) {
    job_fixture f(text);
    output_table_store store;
    vpredict_item(f, true, store);
    EXPECT_EQ(f.eh.message_count, 0) << text;
    EXPECT_EQ(store.otst_find_table("TABLE_PVC"), 0) << text;
  }
}

// Statements need the fit's tables: without them the block ends at once, before any table is made.
TEST(Vpredict, StatementsWithoutAFitEndAtOnce) {
  const std::array<std::pair<const char *, const char *>, 2> cases = {{
      {R"({"vpredict": ["", "F new 1 2"]})", "TABLE_VARCOMP not found"},
      {R"({"vpredict": "F new 1 2"})",
       "\"vpredict\" must be an array of lines: a heading, then one statement per line"},
  }};
  for (const auto &[text, said] : cases) {
    job_fixture f(text);
    output_table_store store;
    vpredict_item(f, false, store);
    ASSERT_EQ(f.eh.message_count, 1) << text;
    EXPECT_EQ(f.eh.msg(1).message, said);
    EXPECT_EQ(store.otst_find_table("TABLE_PVC"), 0);
  }
}

TEST(Vpredict, PendingJsonExceptionBecomesAMessage) {
  job_fixture f(R"({})");
  f.json.throw_exception("left over");
  output_table_store store;
  vpredict_item(f, true, store);
  ASSERT_EQ(f.eh.message_count, 2);
  EXPECT_EQ(f.eh.msg(2).message, "left over");
  EXPECT_FALSE(f.json.failed());
}

} // namespace
} // namespace prediction_requests_test
} // namespace ondrel
