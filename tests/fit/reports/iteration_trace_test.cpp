// The progress of a fit: TABLE_TRACE rows, the host's trace and einfo messages, the report lines.
#include "fit/reports/iteration_trace.hpp"
#include "fit/reports/ondrel_output_table_names.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "output/output_table_store_type.hpp"

#include "../../foundation/captured_unit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace iteration_trace_test {
namespace {

// --- index_ctag

TEST(IndexCtag, NamesFromTagsAndIndexes) {
  struct case_t {
    const char *tag;
    i8b i;
    std::optional<i8b> j;
    const char *name;
  };
  const case_t cases[] = {
      {"TABLE_FACTOR_EIGEN", 1, {}, "TABLE_FACTOR_EIGEN_1"},
      {"TABLE_FACTOR_EIGEN", 1, 10, "TABLE_FACTOR_EIGEN_1_10"},
      {"GAMMAS", -1, {}, "GAMMAS_-1"},
      {"GAMMAS", 0, {}, "GAMMAS_0"},
      {"TABLE_PREDICT_MARGIN", 2, 0, "TABLE_PREDICT_MARGIN_2_0"}, // 0 is an index, not an absent one
      {"LABEL  ", 12, {}, "LABEL  _12"},                          // the tag is taken whole
  };
  for (const case_t &c : cases) {
    // The string starts out longer than every expected name, so text left over from the old value,
    // or an append in place of an overwrite, would make the comparison fail.
    std::string r = "a much longer name that was here before";
    index_ctag(r, c.tag, c.i, c.j);
    EXPECT_EQ(r, c.name);
  }
}

// --- TABLE_TRACE

std::vector<std::string> column_tags(const output_table &t) {
  // Columns are counted from 1. A column without a tag becomes "?", so it shows up in a failed
  // comparison at its own place and does not shorten the list.
  std::vector<std::string> tags;
  for (i8b c = 1; c <= t.cinfo.ncol; ++c)
    tags.push_back(t.cinfo.column(c).tag.value_or("?"));
  return tags;
}

// The result refers into the table, so it is usable only as long as the store that holds the
// table.
const individual_column_info &column(const output_table &t, const char *tag) {
  return t.cinfo.column(t.cinfo.cit_find_column(tag));
}

// The column's pos, not its place among all columns, selects the data, and real and integer
// columns have separate accessors. A caller must therefore pick the helper that fits the column's
// type: LOGL, S2, DEVDF and GAMMAS_i are read as real, ITER, DF and NCON as integer.
wp real_cell(const output_table &t, i8b row, const char *tag) {
  return t.real_col(column(t, tag).pos, row);
}
i8b integer_cell(const output_table &t, i8b row, const char *tag) {
  return t.integer_col(column(t, tag).pos, row);
}

// The array is indexed from 1, as the first and last members of trace_values expect: for {0.5,
// 0.25, 2.0}, p(2) is 0.25.
farray1<wp> parameters(std::initializer_list<wp> v) {
  farray1<wp> p(1, static_cast<i8b>(v.size()));
  i8b i = 1;
  for (wp x : v)
    p(i++) = x;
  return p;
}

TEST(IterationTrace, CallFormsDecideTheColumns) {
  // The cases keep a pointer to g, so it has to outlive them.
  const farray1<wp> g = parameters({0.5, 0.25, 2.0});
  struct case_t {
    const char *form;
    trace_values extra;
    std::vector<std::string> tags;
  };
  // An optional value that is left out leaves out its column, while a given one counts even when
  // it is 0 or a blank: .restrained = 0 still brings NCON. Parameter columns carry the index in g,
  // so the range 2 to 3 gives GAMMAS_2 and GAMMAS_3, not GAMMAS_1 and GAMMAS_2.
  const std::vector<case_t> cases = {
      {"normal family",
       {.restrained = 0, .flag = " ", .gammas = &g, .first = 2, .last = 3},
       {"ITER", "LOGL", "S2", "DF", "NCON", "FLG", "GAMMAS_2", "GAMMAS_3"}},
      {"generalised linear model",
       {.devdf = 1.5, .restrained = 0},
       {"ITER", "LOGL", "S2", "DF", "DEVDF", "NCON"}},
      {"BLUP run or fault",
       {.flag = "1", .gammas = &g, .first = 1, .last = 3},
       {"ITER", "LOGL", "S2", "DF", "FLG", "GAMMAS_1", "GAMMAS_2", "GAMMAS_3"}},
      {"empty parameter range",
       {.flag = " ", .gammas = &g, .first = 1, .last = 0},
       {"ITER", "LOGL", "S2", "DF", "FLG"}},
  };
  for (const case_t &c : cases) {
    // Each form needs its own store, because the first row settles the columns of TABLE_TRACE and
    // a table left by the form before would hide the difference.
    error_handler eh;
    communication comm;
    output_table_store store;
    i8b clock = 0;
    handle_trace(eh, comm, store, 50, 1, -10.5, 2.25, 40, clock, c.extra);
    handle_trace(eh, comm, store, 50, 2, -9.5, 2.5, 40, clock, c.extra);
    ASSERT_FALSE(eh.terminate) << c.form;
    const i8b pos = store.otst_find_table("TABLE_TRACE");
    ASSERT_GT(pos, 0) << c.form;
    const output_table &t = store.table(pos);
    EXPECT_EQ(column_tags(t), c.tags) << c.form;
    EXPECT_EQ(t.nrows, 2) << c.form;
    // Space and use are counted apart: the limit of 50 iterations is capped to 20 allocated rows,
    // of which the two calls fill 2.
    EXPECT_EQ(t.alloc_nrows, 20) << c.form;
    EXPECT_EQ(integer_cell(t, 2, "ITER"), 2);
    EXPECT_EQ(integer_cell(t, 2, "DF"), 40);
    // Exact comparison works here because -9.5 and 2.5 have exact binary forms and the cells hold
    // the values unrounded.
    EXPECT_EQ(real_cell(t, 2, "LOGL"), -9.5);
    EXPECT_EQ(real_cell(t, 2, "S2"), 2.5);
    // The generalised linear model form has no parameter array to read from. In the empty form the
    // pointer is set but the range 1 to 0 runs no step.
    if (c.extra.gammas != nullptr)
      for (i8b i = c.extra.first; i <= c.extra.last; ++i) {
        std::string tag;
        index_ctag(tag, "GAMMAS", i);
        EXPECT_EQ(real_cell(t, 1, tag.c_str()), g(i)) << c.form;
        EXPECT_EQ(column(t, tag.c_str()).name.value_or(""), "gammas_" + std::to_string(i));
      }
  }
}

TEST(IterationTrace, ColumnHeadersAndFormats) {
  error_handler eh;
  communication comm;
  output_table_store store;
  i8b clock = 0;
  handle_trace(eh, comm, store, 5, 1, -1.0, 1.0, 3, clock, {.devdf = 1.0, .restrained = 0, .flag = " "});
  const output_table &t = store.table(store.otst_find_table("TABLE_TRACE"));
  EXPECT_EQ(t.alloc_nrows, 5); // min(iteration limit, 20)
  const std::vector<std::array<std::string, 3>> expected = {
      {"ITER", "iteration", "I4"},  {"LOGL", "LogL", "G13.6"},      {"S2", "S2", "G12.5"}, {"DF", "DF", "I9"},
      {"DEVDF", "Dev/DF", "G12.4"}, {"NCON", "nconstrained", "I4"}, {"FLG", "", "A1"}};
  for (const auto &[tag, name, fmt] : expected) {
    const individual_column_info &c = column(t, tag.c_str());
    // An absent header and an empty one look the same through value_or, so for FLG this shows only
    // that no text is there.
    EXPECT_EQ(c.name.value_or(""), name) << tag;
    EXPECT_EQ(c.fmt.value_or(""), fmt) << tag;
  }
}

TEST(IterationTrace, LaterRowWithoutColumnsKeepsTheTableShape) {
  // A generalised linear model's table has no flag or parameter columns; a faulted iteration that
  // brings them stores what the table has columns for and nothing else.
  error_handler eh;
  communication comm;
  output_table_store store;
  i8b clock = 0;
  const farray1<wp> g = parameters({0.5});
  // This first row fixes the shape: ITER, LOGL, S2, DF, DEVDF and NCON. The second call brings a
  // flag and a parameter, for which there is no column, and lacks the DEVDF value, for which there
  // is one.
  handle_trace(eh, comm, store, 10, 1, -3.0, 1.0, 9, clock, {.devdf = 1.2, .restrained = 0});
  handle_trace(eh, comm, store, 10, 2, -2.0, 1.0, 9, clock,
               {.flag = "1", .gammas = &g, .first = 1, .last = 1});
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(eh.message_count, 0);
  const output_table &t = store.table(store.otst_find_table("TABLE_TRACE"));
  EXPECT_EQ(t.nrows, 2);
  // A column the row has no value for is filled with NaN, so a reader can tell it from a real 0.
  EXPECT_TRUE(std::isnan(real_cell(t, 2, "DEVDF")));
  EXPECT_EQ(real_cell(t, 2, "LOGL"), -2.0);
}

// --- messages to the host

std::vector<std::string> received;
// The status that recording_monitor hands back to the program. It lives at namespace scope, like
// the list of received texts, because the callback's arguments have no room for a pointer to the
// test.
i4b answer = 0;
// The length includes the closing null character, so a text of n characters arrives with length n
// + 1 and is stored without its last byte.
extern "C" void recording_monitor(i4b *status, const char *text, i4b length) {
  EXPECT_EQ(text[length - 1], '\0');
  received.emplace_back(text, static_cast<std::size_t>(length - 1));
  *status = answer;
}

class MonitorMessages : public ::testing::Test {
protected:
  // The recorded texts and the answer outlast a single test, so both are reset here. Without that,
  // a test would count the messages of the one before or answer with its abort code.
  void SetUp() override {
    received.clear();
    answer = 0;
    comm.monfn = recording_monitor;
  }
  error_handler eh;
  communication comm;
  output_table_store store;
};

// Walks the direct children only, in the order they were sent; names inside a nested object or
// array are not listed.
std::vector<std::string> member_names(const json_value *root) {
  std::vector<std::string> names;
  for (const json_value *c = root->first_child(); c != nullptr; c = c->next())
    names.emplace_back(c->name());
  return names;
}

TEST_F(MonitorMessages, TraceMessageMembersInOrder) {
  const farray1<wp> g = parameters({0.5, 0.25});
  i8b clock = 0;
  handle_trace(eh, comm, store, 10, 1, -10.5, 2.0, 40, clock,
               {.restrained = 0, .flag = " ", .gammas = &g, .first = 1, .last = 2});
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].find("TOP_LEVEL"), std::string::npos);
  json_core json;
  json_tree root(json.parse(received[0]));
  ASSERT_NE(root, nullptr);
  // The comparison fixes the order as well as the set of members: the optional ones follow "time",
  // with the parameters last.
  EXPECT_EQ(member_names(root.get()),
            (std::vector<std::string>{"moninfo_type", "iteration", "logl", "sigma2", "df", "time",
                                      "nconstrained", "flag", "gammas"}));
  std::string kind;
  json.get_string(json.get(root.get(), "moninfo_type"), kind);
  EXPECT_EQ(kind, "trace");
  // Starting from -1 makes the check for a time of at least 0 fail if the value was never written.
  double t = -1;
  ASSERT_TRUE(json.get_real(json.get(root.get(), "time"), t));
  EXPECT_GE(t, 0.0);
  const json_value *gam = json.get(root.get(), "gammas");
  ASSERT_EQ(gam->child_count(), 2);
  double g2 = 0;
  // Children are counted from 1, so child(2) is the second parameter, 0.25.
  json.get_real(gam->child(2), g2);
  EXPECT_EQ(g2, 0.25);
}

TEST_F(MonitorMessages, GlmWithRestrainedComponentsSendsNullConflb) {
  i8b clock = 0;
  const wp nan = std::nan("");
  handle_trace(eh, comm, store, 10, 4, -10.5, 1.0, 40, clock, {.devdf = nan, .restrained = 2});
  ASSERT_EQ(received.size(), 1u);
  json_core json;
  json_tree root(json.parse(received[0]));
  ASSERT_NE(root, nullptr);
  // The member has to be present with the value null, as JSON has no number for NaN. The table has
  // no such limit and keeps the NaN in DEVDF.
  EXPECT_EQ(json.get(root.get(), "conflb")->kind(), json_kind::null);
  EXPECT_EQ(json.get(root.get(), "gammas"), nullptr);
  const output_table &t = store.table(store.otst_find_table("TABLE_TRACE"));
  EXPECT_TRUE(std::isnan(real_cell(t, 1, "DEVDF")));
  EXPECT_EQ(integer_cell(t, 1, "NCON"), 2);
}

TEST_F(MonitorMessages, EmptyParameterRangeSendsAnEmptyArray) {
  const farray1<wp> g = parameters({0.5});
  i8b clock = 0;
  handle_trace(eh, comm, store, 10, 1, -1.0, 1.0, 4, clock,
               {.flag = " ", .gammas = &g, .first = 1, .last = 0});
  ASSERT_EQ(received.size(), 1u);
  // The match is on the raw text, so it depends on the writer's blank after the colon too. A range
  // from 1 to 0 still sends the member, because the parameter array itself was given.
  EXPECT_NE(received[0].find("\"gammas\": []"), std::string::npos) << received[0];
}

TEST_F(MonitorMessages, ClockRestartsOnEveryCallWithOrWithoutMonitor) {
  i8b clock = 0; // a count of 0 lies far in the past: the first "time" is large
  // This communication has no monitor, so the first call sends nothing, yet it must still move the
  // clock on. The second call then measures from that moment, and its message is the only one
  // received.
  communication silent;
  handle_trace(eh, silent, store, 10, 1, -1.0, 1.0, 4, clock, {.flag = " "});
  EXPECT_NE(clock, 0);
  handle_trace(eh, comm, store, 10, 2, -1.0, 1.0, 4, clock, {.flag = " "});
  ASSERT_EQ(received.size(), 1u);
  json_core json;
  json_tree root(json.parse(received[0]));
  double t = -1;
  json.get_real(json.get(root.get(), "time"), t);
  EXPECT_GE(t, 0.0);
  EXPECT_LT(t, 60.0); // since the row before, not since the clock's origin
}

TEST_F(MonitorMessages, HostAbortKeepsTheRowAndPrintsNoLine) {
  test_support::captured_unit report(unit_main_report);
  // Report output has to be switched on here; otherwise the empty report at the end would prove
  // nothing about the abort.
  comm.output_to_file = true;
  // A positive answer is an abort code and becomes a terminating message of type ehs_user. The row
  // count of 1 below shows that the abort does not cost the iteration its row.
  answer = 3;
  i8b clock = 0;
  handle_trace(eh, comm, store, 10, 2, -1.0, 1.0, 4, clock, {.flag = " "});
  EXPECT_TRUE(eh.terminate);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "User sent an abort code, code = 3");
  EXPECT_EQ(eh.msg(1).etype, ehs_user);
  EXPECT_EQ(store.table(store.otst_find_table("TABLE_TRACE")).nrows, 1);
  EXPECT_EQ(report.text(), "");
}

TEST_F(MonitorMessages, HostFinishIsReportedOnce) {
  // A negative answer asks for a finish, which leaves a message but does not terminate. The host
  // gives it on both calls: the second adds its row to the table but no second message.
  answer = -1;
  i8b clock = 0;
  handle_trace(eh, comm, store, 10, 1, -1.0, 1.0, 4, clock, {.flag = " "});
  handle_trace(eh, comm, store, 10, 2, -1.0, 1.0, 4, clock, {.flag = " "});
  EXPECT_FALSE(eh.terminate);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "User sent a finish code, code = -1");
  EXPECT_EQ(store.table(store.otst_find_table("TABLE_TRACE")).nrows, 2);
}

TEST_F(MonitorMessages, EinfoIsSentOnlyWhenEveryConditionHolds) {
  struct case_t {
    const char *why;
    bool terminated, sa_like, messages, monitor, sent;
  };
  // After the first case, each one breaks a single condition, so a failure points to the condition
  // that was not respected.
  const case_t cases[] = {{"all hold", false, false, true, true, true},
                          {"terminated", true, false, true, true, false},
                          {"stand-alone-like", false, true, true, true, false},
                          {"no messages", false, false, false, true, false},
                          {"no monitor", false, false, true, false, false}};
  for (const case_t &c : cases) {
    received.clear();
    // The handler and the communication are local to each case, because messages and the terminate
    // state would otherwise carry over; the fixture's own pair is not used.
    error_handler h;
    communication cm;
    cm.sa_like = c.sa_like;
    if (c.monitor)
      cm.monfn = recording_monitor;
    if (c.messages)
      h.eht_add({.message = "a set-up note", .etype = ehs_note});
    if (c.terminated)
      h.eht_add({.message = "fatal", .etype = ehs_error, .terminate = true});
    // Taken after both additions, so the terminated case expects its 2 messages to remain, while
    // the case without messages expects 0.
    const i8b before = h.message_count;
    intermediate_einfo_output(h, cm);
    EXPECT_EQ(received.size(), c.sent ? 1u : 0u) << c.why;
    EXPECT_EQ(h.message_count, c.sent ? 0 : before) << c.why; // kept unless the host took them
  }
}

TEST_F(MonitorMessages, EinfoCarriesTheHandlersMembers) {
  eh.eht_add({.message = "a set-up note", .etype = ehs_note});
  intermediate_einfo_output(eh, comm);
  ASSERT_EQ(received.size(), 1u);
  json_core json;
  json_tree root(json.parse(received[0]));
  ASSERT_NE(root, nullptr);
  const std::vector<std::string> names = member_names(root.get());
  // Only the first three names are fixed; the handler may write further members after them.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "moninfo_type");
  EXPECT_EQ(names[1], "terminate");
  EXPECT_EQ(names[2], "messages");
  EXPECT_EQ(json.get(root.get(), "messages")->child_count(), 1);
}

TEST_F(MonitorMessages, HostAnswerToEinfoIsKept) {
  // The removal takes the messages the host was given, not the abort it answered them with.
  eh.eht_add({.message = "a set-up note", .etype = ehs_note});
  answer = 5;
  intermediate_einfo_output(eh, comm);
  // The note was message 1 before the call. One message remaining, with the abort's code, means
  // the note was removed and the answer to it was added or kept.
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_user_abort);
  EXPECT_TRUE(eh.terminate);
}

// --- lines of the main report

std::vector<std::string> lines_of(const std::string &text) {
  // A blank line in the report becomes an empty string and is counted, while the newline that ends
  // the last line adds no entry.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  return lines;
}

TEST(IterationTraceReport, IterationLineForms) {
  // The numbers follow the column formats. -123.456789 in G13.6 is " -123.457" and four blanks,
  // 1.5 in G12.5 is "  1.5000" and four blanks, and 96 in I9 has seven blanks before it. That is
  // why eleven blanks stand between 1.5000 and 96.
  const std::string head = "   3 LogL= -123.457     S2=  1.5000           96 df";
  // G11.4 of a value from 1 to 99.99: F7 then four blanks.
  const auto g11 = [](const char *fixed) { return "  " + std::string(fixed) + "    "; };
  farray1<wp> g(1, 12);
  for (i8b i = 1; i <= 12; ++i)
    g(i) = static_cast<wp>(i);
  struct case_t {
    const char *form;
    trace_values extra;
    std::vector<std::string> lines;
  };
  // With restrained components the line ends in their count, and the parameters are not printed
  // even though they were given. Without any, twelve parameters wrap as 3 on the iteration line, 7
  // on the next and 2 on the last, each line starting with two more blanks.
  const std::vector<case_t> cases = {
      {"restrained",
       {.restrained = 2, .flag = " ", .gammas = &g, .first = 1, .last = 2},
       {head + "  :   2 components restrained"}},
      {"deviance", {.devdf = 1.25, .restrained = 0}, {head + "  Dev/DF=   1.250    "}},
      {"parameters",
       {.restrained = 0, .flag = " ", .gammas = &g, .first = 1, .last = 12},
       {head + "  " + g11("1.000") + g11("2.000") + g11("3.000"),
        "  " + g11("4.000") + g11("5.000") + g11("6.000") + g11("7.000") + g11("8.000") + g11("9.000") +
            g11("10.00"),
        "  " + g11("11.00") + g11("12.00")}},
  };
  for (const case_t &c : cases) {
    // The capture has to exist before handle_trace writes, and a new one for each case keeps the
    // lines of one form out of the next.
    test_support::captured_unit report(unit_main_report);
    error_handler eh;
    communication comm;
    comm.output_to_file = true;
    output_table_store store;
    i8b clock = 0;
    handle_trace(eh, comm, store, 10, 3, -123.456789, 1.5, 96, clock, c.extra);
    EXPECT_EQ(lines_of(report.text()), c.lines) << c.form;
  }
}

TEST(IterationTraceReport, PendingMessagesPrintedAndRemovedBlankLinesAtIterationOne) {
  // At iteration 1 the pending message stands between two blank lines, which with the iteration
  // line makes 4 lines. At iteration 2 there are no blank lines, so 2 remain.
  for (i8b iteration : {1, 2}) {
    test_support::captured_unit report(unit_main_report);
    error_handler eh;
    eh.eht_add({.message = "pending warning text", .etype = ehs_warning});
    communication comm;
    comm.output_to_file = true;
    output_table_store store;
    i8b clock = 0;
    handle_trace(eh, comm, store, 10, iteration, -1.0, 1.0, 4, clock, {.devdf = 1.0});
    EXPECT_EQ(eh.message_count, 0);
    const std::vector<std::string> lines = lines_of(report.text());
    if (iteration == 1) {
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0], "");
      EXPECT_NE(lines[1].find("pending warning text"), std::string::npos);
      EXPECT_EQ(lines[2], "");
      // Ten characters cover the iteration number in four places, a blank and "LogL=", which is
      // enough to recognise the line without repeating its number formats.
      EXPECT_EQ(lines[3].substr(0, 10), "   1 LogL=");
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_NE(lines[0].find("pending warning text"), std::string::npos);
      EXPECT_EQ(lines[1].substr(0, 10), "   2 LogL=");
    }
  }
}

} // namespace
} // namespace iteration_trace_test
} // namespace ondrel
