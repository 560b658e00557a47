// The VPREDICT statement evaluator on a working parameter set of 10 parameters with a random positive
// definite sampling matrix: the shared preparation (label, commas, "?", the blank rule, dispatch), D,
// the linear functions F and P, copies, ratios, correlations and products, and the W files. Every
// value and standard error is checked against the function written out in the test: linear ones as
// k'theta and sqrt(k'Vk), the others by the delta method with the gradient taken by central
// differences.
#include "../foundation/scratch_dir.hpp"
#include "vpredict_evaluator_fixture.hpp"

#include <sys/stat.h>

namespace ondrel {
namespace vpredict_statements_test {
namespace {

using namespace vpredict_testing;

const std::string parse = "failed to parse VPREDICT statement: ";

// Linear functions: the forms of an expression, the constant, parallel ranges and braces, and the
// statements it refuses.
TEST(VpredictLinear, FunctionsAgainstTheirCoefficients) {
  auto lin = [](std::initializer_list<std::pair<int, double>> terms) { return linear(unit(terms)); };
  std::vector<expected_row> none;
  const std::vector<statement_case> cases = {
      {{"F t 1 2"}, {{"11", "t", lin({{1, 1}, {2, 1}})}}},
      {{"P t 1 + 2"}, {{"11", "t", lin({{1, 1}, {2, 1}})}}},
      {{"f t 1,2"}, {{"11", "t", lin({{1, 1}, {2, 1}})}}},
      {{"F t 1:3"}, {{"11", "t", t(1)}, {"12", "t", t(2)}, {"13", "t", t(3)}}},
      {{"F t 1:3 + 10"},
       {{"11", "t", lin({{1, 1}, {10, 1}})},
        {"12", "t", lin({{2, 1}, {10, 1}})},
        {"13", "t", lin({{3, 1}, {10, 1}})}}},
      {{"F t 1:2 + 3:5"},
       {{"11", "t", lin({{1, 1}, {3, 1}})},
        {"12", "t", lin({{2, 1}, {4, 1}})},
        {"13", "t", lin({{2, 1}, {5, 1}})}}},
      {{"F t {1:3}"}, {{"11", "t", lin({{1, 1}, {2, 1}, {3, 1}})}}},
      {{"F t {1:3 5}"}, {{"11", "t", lin({{1, 1}, {2, 1}, {3, 1}, {5, 1}})}}},
      {{"F t 2*0.5 - 3"}, {{"11", "t", lin({{2, 0.5}, {3, -1}})}}},
      {{"F t 2 * 0.5 -   3"}, {{"11", "t", lin({{2, 0.5}, {3, -1}})}}},
      {{"F t -2*3"}, {{"11", "t", lin({{2, -3}})}}},
      {{"F t -3:5*2"},
       {{"11", "t", lin({{3, -2}})}, {"12", "t", lin({{4, -2}})}, {"13", "t", lin({{5, -2}})}}},
      {{"F t 1 + 1"}, {{"11", "t", t(1)}}},
      {{"F t 1 + 99*2.5"}, {{"11", "t", lin({{1, 1}, {11, 2.5}})}}},
      {{"F t 1 + 99*-2"}, {{"11", "t", lin({{1, 1}, {11, -2}})}}},
      {{"F t 99*3"}, {{"11", "t", lin({{11, 3}})}}}, // no variance: not estimable
      // The constant position names the first pass's function from the second pass on.
      {{"F t 1:2 + 11"}, {{"11", "t", lin({{1, 1}, {11, 1}})}, {"12", "t", lin({{1, 1}, {2, 1}, {11, 1}})}}},
      // Appended functions are parameters for later statements.
      {{"F s 1 2", "F u 11*2 + 3"},
       {{"11", "s", lin({{1, 1}, {2, 1}})}, {"12", "u", lin({{1, 2}, {2, 2}, {3, 1}})}}},
      {{"F t 1 2x?"}, {{"11", "t", lin({{1, 1}, {2, 1}})}}}, // "x?" blanked
      {{"F a.b 1:2"},
       {{"11", "a.b", t(1)}, {"12", "a.b", t(2)}},
       {"the use of a dot (.) in this name (a.b) may cause problems",
        "the use of a dot (.) in this name (a.b) may cause problems"}},
      {{"F t 1 - 99"}, none, {parse + "F t 1  -99"}}, // the sign moved up to the number
      {{"F t 1 # 2"}, none, {"issue at line: F t 1 #"}},
      {{"F t 0"}, none, {parse + "F t 0"}},
      {{"F t 2 + 0*3"}, none, {parse + "F t 2 + 0*3"}},
      {{"F a,b 1"}, none, {parse + "F a b 1"}},
      {{"F t"}, none, {parse + "F t"}},
      {{"F t 1*"}, none, {parse + "F t 1*"}},
  };
  for (const statement_case &c : cases) {
    evaluator e;
    check_case(c, e);
  }
}

// Braces and ranges that reach past the parameters: a parallel range stops at the first index beyond
// the constant position, keeping the functions of the passes before; more than 200 terms produce
// nothing and say so.
TEST(VpredictLinear, RangesBeyondTheParametersAndTooManyTerms) {
  {
    evaluator e(3);
    e.run("F t 1:6");
    // Passes 1-3 name parameters, pass 4 the function of pass 1, pass 5 that of pass 2, pass 6 that of
    // pass 3 (each index within npar + 1 as npar grows).
    EXPECT_EQ(e.messages(), std::vector<std::string>{});
    EXPECT_EQ(e.w.npar, 9);
    evaluator f(3);
    f.run("F t {2:5}");
    EXPECT_EQ(f.messages(), std::vector<std::string>{parse + "F t {2:5}"});
    EXPECT_EQ(f.w.npar, 3);
  }
  std::string many = "F t";
  for (int k = 0; k < 200; ++k)
    many += " 1";
  evaluator ok;
  ok.run(many);
  EXPECT_EQ(ok.eh.message_count, 0);
  EXPECT_EQ(ok.w.npar, 11);
  evaluator e;
  e.run(many + " 2");
  EXPECT_EQ(e.messages(), std::vector<std::string>{parse + many + " 2"});
  EXPECT_EQ(e.w.npar, n0);
  EXPECT_EQ(e.pvc.nrows, 0);
  // A negative variance shows as a negative error and is flagged.
  evaluator n;
  n.w.VVP(vvp_position(4, 4)) = -4.0;
  n.run("F t 4");
  ASSERT_EQ(n.rows().size(), 1u);
  EXPECT_EQ(n.rows()[0].se, -2.0);
  EXPECT_EQ(n.rows()[0].flag, "not estimable");
}

// Appended functions carry their whole sampling covariance row: after a chain of statements the
// working matrix is J V J' for the Jacobian J of every parameter in the original ten.
TEST(VpredictLinear, AppendedCovariancesAreTheDeltaMethodMatrix) {
  evaluator e;
  for (const char *s : {"F s 1 2*3 - 4", "X x 2:3*11", "C c 14=5", "F u {99*7 11:14}"})
    e.run(s);
  ASSERT_EQ(e.eh.message_count, 0) << e.messages()[0];
  ASSERT_EQ(e.w.npar, 15);
  std::vector<function_of_theta> f;
  for (int i = 1; i <= n0; ++i)
    f.push_back(t(i));
  auto s11 = linear(unit({{1, 1}, {2, 3}, {4, -1}}));
  f.push_back(s11);
  f.push_back([=](const vec &x) { return x[1] * s11(x); });
  f.push_back([=](const vec &x) { return x[2] * s11(x); });
  f.push_back(t(5));
  f.push_back([=](const vec &x) { return s11(x) + x[1] * s11(x) + x[2] * s11(x) + x[4] + 7; });
  expect_delta_method_set(e, f);
}

// Copies, ratios, correlations and products.
TEST(VpredictPairs, StatementsAgainstTheDeltaMethod) {
  std::vector<expected_row> none;
  auto ratio = [](int i, int j) { return [=](const vec &x) { return x[i - 1] / x[j - 1]; }; };
  auto corr = [](int i, int j, int k) {
    return [=](const vec &x) { return x[j - 1] / std::sqrt(x[i - 1] * x[k - 1]); };
  };
  auto product = [](int i, int j) { return [=](const vec &x) { return x[i - 1] * x[j - 1]; }; };
  const std::string c_warning = "expected \"C label I[:II]=J[:JJ]\" but found: ";
  const std::vector<statement_case> cases = {
      {{"C c 7=2"}, {{"7", "A", t(2)}}, {}, 7},
      {{"C c 7:9=2"}, {{"7", "A", t(2)}, {"8", "B", t(3)}, {"9", "s4", t(4)}}, {}, 9},
      {{"C c 7:9=2:2"}, {{"7", "A", t(2)}, {"8", "B", t(3)}, {"9", "s4", t(4)}}, {}, 9},
      {{"C c 3=5"}, {{"3", "s5", t(5)}}, {}, 6},
      {{"c x 5=1"}, {{"5", "s1", t(1)}}, {}, 6},
      {{"C c 7 2"}, none, {c_warning + "C c 7 2"}, 6},
      {{"C c 12=2"}, none, {parse + "C c 12=2"}, 6},
      {{"C c 7=0"}, none, {parse + "C c 7=0"}, 6},
      {{"H h 2 3"}, {{"", "h = A 2/B 3= ", ratio(2, 3)}}, {}, 6},
      {{"H h 2 2"}, none, {parse + "H h 2 2"}, 6},
      {{"H h 0 3"}, none, {parse + "H h 0 3"}, 6},
      {{"H h 2"}, none, {parse + "H h 2"}, 6},
      {{"H h 2.5 3"}, none, {parse + "H h 2.5 3"}, 6},
      {{"R r 1 2 3"}, {{"", "r = ASQR[s1*B]=", corr(1, 2, 3)}}, {}, 6},
      {{"R r 1:6"},
       {{"", "r 2 1 = A 2/SQR[s1 1*B 3]=", corr(1, 2, 3)},
        {"", "r 3 1 = s4 4/SQR[s1 1*s6 6]=", corr(1, 4, 6)},
        {"", "r 3 2 = s5 5/SQR[B 3*s6 6]=", corr(3, 5, 6)}},
       {},
       6},
      {{"R r 1 2 2"}, none, {parse + "R r 1 2 2"}, 6},
      {{"R r 4:2"}, none, {parse + "R r 4 2"}, 6},
      {{"R r 1:99"}, none, {parse + "R r 1 99"}, 6},
      {{"R r 0:3"}, none, {parse + "R r 0 3"}, 6},
      {{"X x 1:3*4"},
       {{"7", "x = s1 1 x s4 4= ", product(1, 4)},
        {"8", "x = A 2 x s4 4= ", product(2, 4)},
        {"9", "x = B 3 x s4 4= ", product(3, 4)}},
       {},
       9},
      {{"X x 1:3*4:6"},
       {{"7", "x = s1 1 x s4 4= ", product(1, 4)},
        {"8", "x = A 2 x s5 5= ", product(2, 5)},
        {"9", "x = B 3 x s6 6= ", product(3, 6)}},
       {},
       9},
      {{"X x 1:3*4:5"},
       {{"7", "x = s1 1 x s4 4= ", product(1, 4)},
        {"8", "x = A 2 x s5 5= ", product(2, 5)},
        {"9", "x = B 3 x s5 5= ", product(3, 5)}},
       {},
       9},
      {{"X x 2*2"}, {{"7", "x = A 2 x A 2= ", product(2, 2)}}, {}, 7},
      {{"X x 5:8*1"},
       {{"7", "x = s5 5 x s1 1= ", product(5, 1)},
        {"8", "x = s6 6 x s1 1= ", product(6, 1)},
        {"9", "x = x 7 x s1 1= ", [](const vec &x) { return x[4] * x[0] * x[0]; }},
        {"10", "x = x 8 x s1 1= ", [](const vec &x) { return x[5] * x[0] * x[0]; }}},
       {"invalid range 5 : 8 extends beyond 6"},
       10},
      {{"X x 7*1"}, none, {"invalid range 7 : 7 extends beyond 6", parse + "X x 7*1"}, 6},
      {{"X x 1:2 3"},
       none,
       {"expected \"X label I[:II]*J[:JJ]\" but found: X x 1:2 3", parse + "X x 1:2 3"},
       6},
  };
  for (const statement_case &c : cases) {
    evaluator e(6);
    check_case(c, e);
  }
  // Correlations with a variance that is not positive are flagged.
  evaluator e(6);
  e.w.theta(1) = -1.0;
  e.run("R r 1 2 3");
  e.run("H h 2 1");
  ASSERT_EQ(e.rows().size(), 2u);
  for (const row_seen &r : e.rows()) {
    EXPECT_EQ(r.value, 0.0);
    EXPECT_EQ(r.se, 0.0);
    EXPECT_EQ(r.flag, "not estimable");
  }
}

// The shared preparation and dispatch, D, and the statements still to come.
TEST(VpredictEvaluator, PreparationDispatchAndDiscard) {
  struct prep_case {
    const char *statement;
    int npar;
    std::vector<std::string> messages;
    int npar_after;
    std::string footnote = {};
    i8b code = 0; // of the first message
  };
  const std::vector<prep_case> cases = {
      {"Z z 1", 5, {parse + "Z z 1"}, 5, {}, ehc_invalid_input},
      {"D d 3", 5, {}, 2, "discarded components 3 to 5"},
      {"d d 5", 5, {}, 4, "discarded components 5 to 5"},
      {"D d 9", 5, {}, 5},
      {"D d 0", 5, {parse + "D d 0"}, 5, {}, ehc_invalid_input},
      {"D d x", 5, {parse + "D d x"}, 5, {}, ehc_invalid_input},
      {"W w", 5, {}, 5},
      {"W w 2:3", 5, {}, 5},
      {"H h", 5, {parse + "H h"}, 5, {}, ehc_invalid_input},
      {"K k 1 2", 5, {}, 5},
      {"M m 1 2:3", 5, {"VPREDICT Kcoeff error: Only 0 coefficient vectors available"}, 5, {}, ehc_invalid_input},
      {"V v 1",
       5,
       {"components1:1 [s1:s1] are not recognised as a complete XFA structure!", parse + "V v 1"},
       5,
       {},
       ehc_invalid_input},
      {"V v 1 extra", 5, {}, 5},
      {"X x 1:3",
       5,
       {"components1:3 [s1:B] are not recognised as a complete XFA structure!", parse + "X x 1:3"},
       5,
       {},
       ehc_invalid_input},
  };
  for (const prep_case &c : cases) {
    SCOPED_TRACE(c.statement);
    evaluator e(c.npar);
    e.run(c.statement);
    EXPECT_EQ(e.messages(), c.messages);
    EXPECT_FALSE(e.eh.terminate);
    if (!c.messages.empty()) {
      EXPECT_EQ(e.eh.msg(1).ecode, c.code);
      EXPECT_EQ(e.eh.msg(1).location, 2);
    }
    EXPECT_EQ(e.w.npar, c.npar_after);
    EXPECT_EQ(e.pvc.nrows, 0);
    ASSERT_EQ(e.pvc.nfootnotes, c.footnote.empty() ? 0 : 1);
    if (!c.footnote.empty()) {
      EXPECT_EQ(e.pvc.footnotes(1).txt, c.footnote);
    }
  }
  // After D the next result takes the first free position.
  evaluator e(5);
  e.run("D d 3");
  e.run("F t 1");
  ASSERT_EQ(e.rows().size(), 1u);
  EXPECT_EQ(e.rows()[0].id, "3");
  EXPECT_EQ(e.w.npar, 3);
  // The label is cut to 40 characters.
  const std::string long_label(41, 'q');
  e.run("F " + long_label + " 1");
  ASSERT_EQ(e.rows().size(), 2u);
  EXPECT_EQ(e.rows()[1].label, long_label.substr(0, 40));
  EXPECT_EQ(e.state.FILENAME, long_label.substr(0, 40));
}

// The range reader of coefficient-vector statements.
TEST(VpredictEvaluator, RangeReader) {
  struct range_case {
    std::string text;
    std::vector<std::pair<i8b, i8b>> ranges;
  };
  const std::vector<range_case> cases = {
      {"M m 1 2:3", {{1, 1}, {2, 3}}},
      {"M m 1:2 2 : 3", {{1, 2}, {2, 3}}},
      {"M m 4   :6 7", {{4, 6}, {7, 7}}},
  };
  for (const range_case &c : cases) {
    SCOPED_TRACE(c.text);
    error_handler eh;
    std::string line = c.text + std::string(75, ' ');
    i8b next = 4;
    for (auto [first, last] : c.ranges) {
      i8b a = -1, b = -1;
      l_icolonj(eh, line, next, a, b);
      EXPECT_EQ(a, first);
      EXPECT_EQ(b, last);
    }
    EXPECT_EQ(eh.message_count, 0);
  }
}

class VpredictWrite : public ScratchDir {};

// The W files in the output folder: values and labels, the block's triangle seven values a line,
// the note, and files rewritten from their start.
TEST_F(VpredictWrite, GoldenFiles) {
  struct write_case {
    std::string statement;
    int npar;
    std::string values, matrix, range;
  };
  // Parameters 1-3 of the fixture get values and variances with short exact forms.
  const std::string v1 = "    2.00000     s1\n", v2 = "    1.00000     A\n", v3 = "   0.123457E+07 B\n";
  const std::string m11 = "   0.500000    ", m21 = "  -0.100000    ", m22 = "   0.100000E-07",
                    m31 = "    0.00000    ", m32 = "    3.25000    ", m33 = "    1234.50    ";
  const std::vector<write_case> cases = {
      {"W vv", 3, v1 + v2 + v3, m11 + "\n" + m21 + m22 + "\n" + m31 + m32 + m33 + "\n", "1 to 3"},
      {"W vv 2", 3, v2 + v3, m22 + "\n" + m32 + m33 + "\n", "2 to 3"},
      {"W vv 2:9", 3, v2 + v3, m22 + "\n" + m32 + m33 + "\n", "2 to 3"},
      {"W vv 3 : 3", 3, v3, m33 + "\n", "3 to 3"},
      {"W vv 4:2", 5, "", "", "4 to 2"},
  };
  for (const write_case &c : cases) {
    SCOPED_TRACE(c.statement);
    file("vv.vpc", "left over from before\n");
    file("vv.vpv", "left over from before\n");
    evaluator e(c.npar);
    e.w.theta(3) = 1234567.0;
    const double vvp[6] = {0.5, -0.1, 1e-8, 0.0, 3.25, 1234.5};
    for (int k = 0; k < 6; ++k)
      e.w.VVP(k + 1) = vvp[k];
    e.write_files = true;
    e.state.output_directory = dir_;
    e.run(c.statement);
    EXPECT_EQ(e.messages(),
              std::vector<std::string>{"VVP matrix for parameters " + c.range + " written to " + dir_ +
                                       "/vv.vpv  with values and labels in " + dir_ + "/vv.vpc"});
    EXPECT_EQ(e.eh.msg(1).etype, ehs_note);
    EXPECT_EQ(e.eh.msg(1).location, 2);
    EXPECT_EQ(scratch_read(dir_ + "/vv.vpc"), c.values);
    EXPECT_EQ(scratch_read(dir_ + "/vv.vpv"), c.matrix);
  }
  // A row of nine values: seven on a line, then two.
  evaluator e(9);
  for (i8b k = 1; k <= 45; ++k)
    e.w.VVP(k) = 1.0;
  e.write_files = true;
  e.state.output_directory = dir_;
  e.run("W nine 9");
  const std::string one = "    1.00000    ";
  EXPECT_EQ(scratch_read(dir_ + "/nine.vpv"), one + "\n");
  e.run("W nine");
  const std::string text = scratch_read(dir_ + "/nine.vpv");
  const std::size_t row9 = text.rfind(one + one + one + one + one + one + one + "\n");
  ASSERT_NE(row9, std::string::npos);
  EXPECT_EQ(text.substr(row9 + 7 * one.size() + 1), one + one + "\n");
}

// Nothing is written, and nothing said, with the switch off; a label that would name a file outside
// the output folder, and a first index below 1, are refused and write nothing anywhere.
TEST_F(VpredictWrite, RefusedOrSwitchedOff) {
  const std::string inner = dir_ + "/out";
  ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
  struct refused_case {
    const char *statement;
    bool write;
    bool refused;
  };
  const std::vector<refused_case> cases = {
      {"W vv", false, false},    {"W ../vv", true, true}, {"W a/b", true, true},
      {"W /tmp/vv", true, true}, {"W vv 0", true, true},  {"W vv x", true, true},
  };
  for (const refused_case &c : cases) {
    SCOPED_TRACE(c.statement);
    evaluator e(3);
    e.write_files = c.write;
    e.state.output_directory = inner;
    e.run(c.statement);
    if (c.refused) {
      ASSERT_GE(e.eh.message_count, 1);
      EXPECT_EQ(e.messages().back(), parse + c.statement);
      EXPECT_FALSE(e.eh.terminate);
    } else {
      EXPECT_EQ(e.eh.message_count, 0);
    }
    for (const std::string &d : {dir_, inner, inner + "/a"})
      for (const char *stem : {"/vv", "/b"})
        for (const char *ext : {".vpc", ".vpv"})
          EXPECT_FALSE(scratch_exists(d + stem + ext)) << d + stem + ext;
  }
  // A folder that does not exist: the open fails with its message.
  evaluator e(3);
  e.write_files = true;
  e.state.output_directory = dir_ + "/missing";
  e.run("W vv");
  EXPECT_EQ(e.messages(), std::vector<std::string>{"failed to open file " + dir_ + "/missing/vv.vpc"});
  EXPECT_FALSE(e.eh.terminate);
}

} // namespace
} // namespace vpredict_statements_test
} // namespace ondrel
