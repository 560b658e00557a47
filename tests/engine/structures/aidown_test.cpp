// The exchange with the user program of an OWN structure: the .own file it is given, the program run
// without a shell in the job's folder, and every form of the .gdg answer read back, with the failures.
#include "engine/structures/aidown.hpp"

#include "../../foundation/scratch_dir.hpp"
#include "../../support/own_exchange_program.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace ondrel {
namespace aidown_test {
namespace {

// Runs aidown against a helper program steered by files in the scratch folder. googletest builds a
// new fixture for each test, so control, program and theta carry over between calls only within
// one test.
class AidownTest : public ScratchDir {
protected:
  error_handler eh;
  std::vector<double> theta{1.5, -0.25};
  i8b control = 0, kind = -7, form = -7;
  farray1<wp> matrices;
  std::string program = own_exchange_program();

  // The program answers with `reply` (or does `mode`) for a structure of order n.
  void exchange(i8b n, const std::string &mode, const std::string &reply = "", std::string stem = "") {
    file("own_mode", mode);
    file("own_reply", reply);
    // An empty stem selects run1.dat, so a test of a blank stem has to pass spaces. The files of
    // the exchange are then run1A.own and run1A.gdg: the extension is dropped and the letter comes
    // from control.
    if (stem.empty())
      stem = dir_ + "/run1.dat";
    // theta is handed over as writable and can come back changed. The words after the program name
    // must not reach the program as arguments: the call log shows the exchange stem alone.
    aidown(eh, fspan1<wp>(theta.data(), 1, static_cast<i8b>(theta.size())), static_cast<i8b>(theta.size()),
           control, n, matrices, kind, form, stem, program + " extra words");
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> v;
    for (i8b i = 1; i <= eh.message_count; ++i)
      v.push_back(eh.msg(i).message);
    return v;
  }
  // The matrices lie one after another in a single array, G first, so one flat list describes
  // either storage kind.
  std::vector<double> values() const { return {matrices.data(), matrices.data() + matrices.size()}; }
  std::string folder() const {
    char real[PATH_MAX];
    // Symbolic links are resolved because the folder in the call log is compared as a real path;
    // if that fails the plain name is used.
    return realpath(dir_.c_str(), real) ? real : dir_;
  }
};

// Lines of (6D14.7) fields, each with a decimal point unless it has one or starts with "=" (taken as it
// stands).
std::string reals(const std::vector<std::string> &fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A lone "=" becomes 14 blanks, and "=NaN" and "=15000000" keep their text, while "2" becomes
    // "2." so that no implied decimals apply.
    std::string f = fields[i];
    if (f[0] == '=')
      f.erase(0, 1);
    else if (f.find('.') == std::string::npos)
      f += '.';
    out += std::string(14 - std::min<std::size_t>(14, f.size()), ' ') + f;
    if (i % 6 == 5 || i + 1 == fields.size())
      out += "\n";
  }
  return out;
}

// The part of an answer accepted before the matrices: a header without a fourth field, then the
// parameters as sent.
const std::string head_params = "    3    2    0\n" + reals({"1.5", "-0.25"});

TEST_F(AidownTest, TheOwnFileTheProgramAndItsArgument) {
  // A complete answer is needed for the call to succeed: G is the unit matrix as a packed lower
  // triangle (1, 0 1, 0 0 1), followed by one zero derivative for each of the two parameters.
  const std::string reply = "    3    2    0    0\n" + reals({"1.5", "-0.25"}) +
                            reals({"1", "0", "1", "0", "0", "1"}) + reals({"0", "0", "0", "0", "0", "0"}) +
                            reals({"0", "0", "0", "0", "0", "0"});
  exchange(3, "reply", reply);
  ASSERT_FALSE(eh.terminate) << testing::PrintToString(messages());
  const std::string p = program + " ";
  // The 3 matrices announced are G and 2 derivatives, each of 3 * 4 / 2 = 6 elements.
  EXPECT_EQ(scratch_read(dir_ + "/run1A.own"),
            "    3    2    0\n"
            " 0.1500000D+01-0.2500000D+00\n"
            "\n"
            " This file was written by Ondrel for reading by your program " +
                p + "\n" + " Ondrel writes this file, runs " + p +
                "and then reads run1A.gdg\n"
                " which it presumes you have written in the following format:\n"
                " The first lines should agree with the top of this file\n"
                " specifying the order of the matrices         (    3)\n"
                "            the number of variance parameters (    2)\n"
                "      and a control parameter you can specify (    0).\n"
                " These are written in (3I5 ) format. They are followed by\n"
                " the list of variance parameters written in (6D14.7) format.\n"
                " Follow this with     3 matrices written in (6D14.7) format.\n"
                " These are to be each of 6 elements being lower triangle\n"
                " row-wise of the G matrix and its derivatives with respect to\n"
                " the parameters in turn.\n");
  // Run once, in the job's folder, with the exchange stem as its only argument.
  EXPECT_EQ(scratch_read(dir_ + "/own_calls.log"), "2 run1A " + folder() + "\n");
}

struct form_case {
  const char *name;
  std::string reply;
  // kind is 8 when only diagonals are stored (3 matrices of 3 values) and 9 for packed lower
  // triangles (3 of 6); form repeats the fourth header field, 0 if absent.
  i8b kind, form;
  std::vector<double> values; // G, dG/dθ1, dG/dθ2
  // The parameters in the answer replace those sent, so a case can expect others: 0.75D+01 and 2
  // come back as 7.5 and 2.
  std::vector<double> theta{1.5, -0.25};
};

TEST_F(AidownTest, EveryFormOfTheAnswerIsReadIntoTheEntry) {
  const std::vector<std::string> zero6(6, "0");
  // In a field without a point the last 7 digits are decimals: 15000000 reads as 1.5, and a blank
  // field as 0. In the first sparse case 1 1 2 replaces 1.0, cell (3, 1) lands in packed place 3 *
  // 2 / 2 + 1 = 4, and 3 3 0 is written although zero, because that cell closes the matrix.
  // Toeplitz value i - j + 1 fills element (i, j): 2, 0.5, 0.1 becomes 2, 0.5 2, 0.1 0.5 2.
  const form_case cases[] = {
      {"packed, fields without a point, D and E exponents",
       "    3    2    0    0\n" + reals({"0.75D+01", "2"}) +
           reals({"=15000000", "1.0E-01", "2", "=", "0", "3"}) + reals({"1", "0", "1", "0", "0", "1"}) +
           reals(zero6),
       9,
       0,
       {1.5, 0.1, 2, 0, 0, 3, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0},
       {7.5, 2.0}},
      {"three fields: packed",
       "    3    2    0\n" + reals({"1.5", "-0.25"}) + reals({"1", "2", "3", "4", "5", "6"}) + reals(zero6) +
           reals(zero6),
       9,
       0,
       {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"diagonal",
       "    3    2    0    2\n" + reals({"1.5", "-0.25"}) + reals({"2", "4", "8"}) + reals({"1", "0", "0"}) +
           reals({"0", "0", "1"}),
       8,
       2,
       {2, 4, 8, 1, 0, 0, 0, 0, 1}},
      {"diagonal inverse: derivatives negated",
       "    3    2    0   -2\n" + reals({"1.5", "-0.25"}) + reals({"2", "4", "8"}) + reals({"1", "0", "0"}) +
           reals({"0", "0", "1"}),
       8,
       -2,
       {2, 4, 8, -1, 0, 0, 0, 0, -1}},
      {"sparse: a repeated cell keeps its last value, (3, 3) ends a matrix",
       "    3    2    0    1\n" + reals({"1.5", "-0.25"}) +
           "1 1 1.0\n3,1, 0.5\n1 1 2\n3 3 4\n2 2 1\n3 3 0\n3 3 1\n",
       9,
       1,
       {2, 0, 0, 0.5, 0, 4, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"sparse inverse: derivatives negated, G not",
       "    3    2    0   -1\n" + reals({"1.5", "-0.25"}) + "1 1 2\n3 3 4\n2 2 1\n3 3 0\n3 3 1\n",
       9,
       -1,
       {2, 0, 0, 0, 0, 4, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, -1}},
      {"Toeplitz",
       "    3    2    0    3\n" + reals({"1.5", "-0.25"}) + reals({"2", "0.5", "0.1"}) +
           reals({"1", "0", "0"}) + reals({"0", "1", "0"}),
       9,
       3,
       {2, 0.5, 2, 0.1, 0.5, 2, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0}},
  };
  for (const form_case &c : cases) {
    SCOPED_TRACE(c.name);
    eh = error_handler{};
    // The first case changes theta, so it has to be restored before the next exchange.
    theta = {1.5, -0.25};
    exchange(3, "reply", c.reply);
    ASSERT_FALSE(eh.terminate) << testing::PrintToString(messages());
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(form, c.form);
    // Negated zeros are -0.0, which compare equal to the 0 in the list.
    EXPECT_EQ(values(), c.values);
    EXPECT_EQ(theta, c.theta);
  }
}

struct failure_case {
  const char *name;
  std::string reply;
  std::vector<std::string> messages; // "@" stands for the .gdg path
};

TEST_F(AidownTest, AnswersThatCannotBeReadEndTheFit) {
  const std::vector<std::string> six{"1", "0", "1", "0", "0", "1"};
  const std::string check = "check the format of your GDG file";
  // The number in the derivative message tells how far reading got: -2 at the first line, -1 at
  // the parameters, 1 at the first derivative, while G has a text of its own. The message for a
  // bad sparse cell ends in the matrix number: 3 3 2 closes G, so row 4 is met in matrix 1.
  const failure_case cases[] = {
      {"another order",
       "    4    2    0\n",
       {"failed to read the derivative matrix -2from your GDG file", check,
        "failed reading the first line of @ which should look like [3 2 0]"}},
      {"no parameters",
       "    3    2    0\n",
       {"failed to read the derivative matrix -1from your GDG file", check,
        "failed reading the second section of @ which should look like  0.1500000D+01-0.2500000D+00"}},
      // A short line is padded with blanks (zeros), as fixed columns are: a matrix is short when the
      // lines run out.
      {"a short G",
       head_params,
       {"failed to read the first matrix from your GDG file, Check FORMAT is 6D14.7", check,
        "failed reading the third section of @ which should contain the G matrix, 6 values in (6D14.7) "
        "format"}},
      {"a value that is not a number",
       head_params + reals({"1", "=NaN", "1", "0", "0", "1"}),
       {"failed to read the first matrix from your GDG file, Check FORMAT is 6D14.7", check,
        "failed reading the third section of @ which should contain the G matrix, 6 values in (6D14.7) "
        "format"}},
      {"a short derivative",
       head_params + reals(six),
       {"failed to read the derivative matrix 1from your GDG file", check,
        "failed reading derivative matrix from @ which should contain 6 values in (6D14.7) format"}},
      {"a column above its row",
       "    3    2    0    1\n" + reals({"1.5", "-0.25"}) + "1 1 2\n1 2 0.5\n",
       {"invalid matrix cell numbers 1 2     0.5000 reading OWN matrix in SPARSE form 0"}},
      {"a row beyond the order",
       "    3    2    0    1\n" + reals({"1.5", "-0.25"}) + "3 3 2\n4 1 -1.25\n",
       {"invalid matrix cell numbers 4 1    -1.2500 reading OWN matrix in SPARSE form 1"}},
      {"a sparse matrix without its last diagonal",
       "    3    2    0    1\n" + reals({"1.5", "-0.25"}) + "1 1 2\n",
       {"failed to read the first matrix from your GDG file, Check FORMAT is 6D14.7", check,
        "failed reading the third section of @ which should contain the G matrix, 6 values in (6D14.7) "
        "format"}},
      {"form 5",
       "    3    2    0    5\n" + reals({"1.5", "-0.25"}),
       {"invalid 4th field retrieving OWN matrices 5", "permitted values: 0 1 -1 3 -3"}},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    eh = error_handler{};
    exchange(3, "reply", c.reply);
    EXPECT_TRUE(eh.terminate);
    std::vector<std::string> expected;
    for (std::string m : c.messages) {
      if (const auto at = m.find('@'); at != std::string::npos)
        m.replace(at, 1, dir_ + "/run1A.gdg");
      expected.push_back(m);
    }
    EXPECT_EQ(messages(), expected);
    EXPECT_EQ(theta, (std::vector<double>{1.5, -0.25}));
  }
}

TEST_F(AidownTest, AProgramThatFailsEndsTheFit) {
  const std::string head = "the OWN program " + program + " failed: ";
  const struct {
    const char *mode;
    std::string message;
  } cases[] = {{"exit 3", head + "exit status 3"}, {"kill", head + "signal 9"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    eh = error_handler{};
    exchange(3, c.mode);
    EXPECT_TRUE(eh.terminate);
    EXPECT_EQ(messages(), std::vector<std::string>{c.message});
  }
  eh = error_handler{};
  // A program that cannot be started gives the same message with the system's error text. head
  // still holds the old name, so the text is built anew.
  program = dir_ + "/no_such_program";
  exchange(3, "none");
  EXPECT_EQ(messages(),
            std::vector<std::string>{"the OWN program " + program + " failed: No such file or directory"});
}

// A program that writes nothing leaves no answer: the one of an earlier call is not read instead.
TEST_F(AidownTest, AnAnswerLeftByAnEarlierCallIsNotRead) {
  // The planted answer is complete and valid for form 2, so reading it would make the call
  // succeed.
  file("run1A.gdg", "    3    2    0    2\n" + reals({"1.5", "-0.25"}) + reals({"1", "1", "1"}) +
                        reals({"0", "0", "0"}) + reals({"0", "0", "0"}));
  exchange(3, "none");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(messages(), std::vector<std::string>{"unable to read / write data file " + dir_ +
                                                 "/run1A.gdg need to run " + program + " extra words"});
  EXPECT_FALSE(scratch_exists(dir_ + "/run1A.gdg"));
}

TEST_F(AidownTest, TheControlValueTheProgramGivesBackNamesTheNextFiles) {
  // The third header field is the control value: 0 gave the files the letter A, 1 gives B.
  exchange(3, "reply",
           "    3    2    1    2\n" + reals({"1.5", "-0.25"}) + reals({"1", "1", "1"}) +
               reals({"0", "0", "0"}) + reals({"0", "0", "0"}));
  ASSERT_FALSE(eh.terminate) << testing::PrintToString(messages());
  EXPECT_EQ(control, 1);
  // This exchange gets no answer, but the .own file is written and the program run before one is
  // looked for.
  exchange(3, "none");
  EXPECT_TRUE(scratch_exists(dir_ + "/run1B.own"));
  EXPECT_EQ(scratch_read(dir_ + "/own_calls.log"), "2 run1A " + folder() + "\n2 run1B " + folder() + "\n");
}

// Nothing is written or run for an empty stem or a control value that gives no letter.
TEST_F(AidownTest, NamesThatCannotBeFormedWriteNothing) {
  // Three spaces get past the default stem in exchange and count as blank in aidown.
  exchange(3, "exit 0", "", "   ");
  EXPECT_EQ(messages(), std::vector<std::string>{"unable to read / write data file <blank> need to run " +
                                                 program + " extra words"});
  // Counting from A, which is 65, -1 falls before the letters and 191 gives 256, the first value
  // too large for a byte; the last value is far beyond it.
  for (const i8b bad : {-1, 191, 1000 * 256 + 200}) {
    eh = error_handler{};
    control = bad;
    exchange(3, "exit 0");
    EXPECT_TRUE(eh.terminate);
    ASSERT_EQ(eh.message_count, 1);
    EXPECT_NE(eh.msg(1).message.find(std::to_string(bad)), std::string::npos) << eh.msg(1).message;
  }
  EXPECT_FALSE(scratch_exists(dir_ + "/own_calls.log"));
}

// The stem is one argument, whatever it holds: no shell sees it.
TEST_F(AidownTest, AStemWithShellCharactersRunsNothingElse) {
  const std::string reply = "    3    2    0    2\n" + reals({"1.5", "-0.25"}) + reals({"1", "1", "1"}) +
                            reals({"0", "0", "0"}) + reals({"0", "0", "0"});
  // The stem has no extension, so the letter A follows its last character. A shell would split at
  // the semicolon and run touch, creating pwned.
  exchange(3, "reply", reply, dir_ + "/a; touch pwned b");
  ASSERT_FALSE(eh.terminate) << testing::PrintToString(messages());
  EXPECT_TRUE(scratch_exists(dir_ + "/a; touch pwned bA.own"));
  EXPECT_EQ(scratch_read(dir_ + "/own_calls.log"), "2 a; touch pwned bA " + folder() + "\n");
  EXPECT_FALSE(scratch_exists(dir_ + "/pwned"));
  // Also looks in the test's own working directory, where a shell started without the change of
  // folder would have put it.
  EXPECT_FALSE(scratch_exists("pwned"));
}

} // namespace
} // namespace aidown_test
} // namespace ondrel
