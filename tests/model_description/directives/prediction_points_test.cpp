// Prediction points of covariates from "pval" lines: the inline list and the points file, the store
// entries they make, the factor-table words and marks they set, and the messages of lines that do not
// fit.
#include "directive_support.hpp"

#include "foundation/communication_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/directives/prediction_points.hpp"
#include "model_description/reader/model_tables.hpp"

#include <string>
#include <vector>

namespace prediction_points_test {

namespace {

using namespace ondrel;
using namespace directive_test;

// The covariates x and z, the factor A of 3 levels and fn, an entry without data column.
enum : i8b { X = 1, Z, A, FN };

// Holds the state that successive reads in one test share: points set by one line are still there
// for the next, which the test of repeated points relies on.
class PredictionPoints : public ::ScratchDir {
protected:
  error_handler eh;
  communication ct;
  model_tables mt;
  ainv_mtxs store;
  // Indexed by entry number; 1 marks a covariate that has its prediction points.
  farray1<i8b> marks;
  i8b traits = 0;

  void SetUp() override {
    ScratchDir::SetUp();
    ct.ct_reset(true);
    struct fixture_entry {
      const char *name;
      i8b levels, nlev;
    };
    const fixture_entry entries[] = {{"x", 1, 1}, {"z", 1, 1}, {"A", 3, 1}, {"fn", 1, 0}};
    i8b column = 0;
    for (const fixture_entry &f : entries) {
      const i8b e = mt.mt_append_factor(eh, f.name);
      mt.FLEVEL(e) = f.levels;
      mt.NLEV(e) = f.nlev;
      mt.INTER(1, e) = f.levels;
      // Columns count from 0 here: x gets 0, z 1 and A 2. fn has no levels per column and gets 5,
      // which belongs to none of these variables.
      mt.INTER(3, e) = f.nlev > 0 ? column++ : 5;
    }
  }

  // Reads one padded line; returns the error flag.
  i8b read(const std::string &text) {
    std::string line = text;
    if (line.size() < 100)
      line.resize(100, ' ');
    i8b flag = -1;
    rdpval(eh, ct, line, store, mt, traits, marks, flag);
    last_line = line;
    return flag;
  }
  // Follows the factor table into the store: INTER row 2 is the slot and row 4 the number of
  // points. Row 2 must already be set, since 0 means there are no points. The parameter hides the
  // enumerator of the same name.
  std::vector<wp> points(i8b X) const {
    const ainv_mtx &e = store.m(mt.INTER(2, X));
    EXPECT_EQ(e.storage_type, storage_pval);
    std::vector<wp> out;
    for (i8b k = 1; k <= mt.INTER(4, X); ++k)
      out.push_back(e.AINV(k));
    return out;
  }
  // The array may not be allocated yet or may be shorter than the entry number, so both are tested
  // before it is indexed.
  bool marked(i8b X) const { return marks.allocated() && X <= marks.ubound() && marks(X) == 1; }
  std::string last_line;
};

const char *k_points_warning =
    "\"!PVAL X k-points\" is intended to specify k (max 1000) valuesat which the covariate X is to be predicted";

TEST_F(PredictionPoints, InlineListGoesToANewStoreEntry) {
  EXPECT_EQ(read("!PVAL x 10 20 30"), 0);
  EXPECT_EQ(eh.message_count, 0);
  ASSERT_GE(mt.INTER(2, X), 1);
  EXPECT_EQ(mt.INTER(4, X), 3);
  EXPECT_EQ(points(X), (std::vector<wp>{10, 20, 30}));
  EXPECT_TRUE(marked(X));
  EXPECT_FALSE(marked(Z));
  EXPECT_EQ(last_line.find_first_not_of(' '), std::string::npos) << "the line is consumed";

  // z gets its own entry; a range is expanded.
  EXPECT_EQ(read("!pval z 0 0.5 : 2"), 0);
  EXPECT_NE(mt.INTER(2, Z), mt.INTER(2, X));
  EXPECT_EQ(points(Z), (std::vector<wp>{0, 0.5, 1, 1.5, 2}));
}

TEST_F(PredictionPoints, InlineListsThatDoNotApplyAreWarnedAbout) {
  // Gives x its points first, so that the first case below is refused as a repeat.
  ASSERT_EQ(read("!PVAL x 10 20 30"), 0);
  struct case_t {
    const char *line;
    const char *why;
  };
  const case_t cases[] = {
      {"!PVAL x 1 2", "x has its points already"},
      {"!PVAL A 1 2", "A is a factor"},
      {"!PVAL fn 1 2", "fn takes no data column"},
      {"!PVAL z 1:2000", "more than 1000 points"},
      {"!PVAL z : 3", "an unreadable list"},
      {"!PVAL z 4 5 abc 6", "text after the list, which a letter ends"},
  };
  for (const case_t &c : cases) {
    // A fresh handler per line keeps the count and the terminate flag from carrying over from the
    // case before.
    eh = error_handler();
    // z must stay untouched whichever variable the line names, so its slot is compared before and
    // after.
    const i8b before = mt.INTER(2, Z);
    EXPECT_EQ(read(c.line), 1) << c.why;
    ASSERT_GE(eh.message_count, 1) << c.why;
    EXPECT_EQ(eh.msg(eh.message_count).message, k_points_warning) << c.why;
    EXPECT_EQ(eh.msg(eh.message_count).etype, ehs_warning) << c.why;
    EXPECT_FALSE(eh.terminate) << c.why;
    EXPECT_EQ(mt.INTER(2, Z), before) << c.why;
    EXPECT_FALSE(marked(Z)) << c.why;
  }
  EXPECT_EQ(points(X), (std::vector<wp>{10, 20, 30}));
  // A line without anything after the qualifier word does not apply either, silently.
  eh = error_handler();
  EXPECT_EQ(read("!PVAL"), 1);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(PredictionPoints, FileColumnsGoToOneEntryEach) {
  // A heading, a skipped column, and a data line far longer than the "pval" line.
  const std::string long_line = "7 70" + std::string(290, ' ') + "700\n";
  const std::string path = file("points.txt", "id x z\n1 10 100\n2 20, 200\n" + long_line + "\n");
  // "skip" passes over the id column, commas separate names as well as numbers, and the next
  // qualifier ends the column list. The heading row and the empty last line add no points.
  EXPECT_EQ(read("!PVAL " + path + " skip x, z !OTHER"), 0);
  EXPECT_EQ(eh.message_count, 0) << eh.msg(1).message;
  EXPECT_EQ(points(X), (std::vector<wp>{10, 20, 70}));
  EXPECT_EQ(points(Z), (std::vector<wp>{100, 200, 700}));
  EXPECT_EQ(mt.INTER(2, Z), mt.INTER(2, X) + 1) << "entries in column order";
  EXPECT_TRUE(marked(X));
  EXPECT_TRUE(marked(Z));
}

TEST_F(PredictionPoints, FaultsOfAPointsFile) {
  // Text before the first numbers passes as a heading, but the same kind of line after data is a
  // fault.
  const std::string path = file("points.txt", "x z\n1 10\n2 20\nmean 15\n");
  const std::string line = "!PVAL " + path + " x z";
  EXPECT_EQ(read(line), 0);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "!PVAL Couldn't parse line \"mean 15\" of " + path + " x z");
  EXPECT_EQ(eh.msg(1).etype, ehs_error);
  EXPECT_TRUE(eh.terminate);
  // The two good rows before the fault leave nothing behind: no store entry is attached to x.
  EXPECT_EQ(mt.INTER(2, X), 0);

  // Column words: one naming nothing, one naming an entry without data column, more than 50.
  const std::string good = file("good.txt", "1 2\n");
  // The file name starts at character 7, after the six characters of the qualifier and its blank.
  const i8b at = static_cast<i8b>(std::string("!PVAL ").size()) + 1;
  // From the start of the file name, its length leads to the blank after it; three more pass that
  // blank, "x" and another blank to reach the second column word.
  const i8b word = at + static_cast<i8b>(good.size()) + 3; // after " x "
  std::string many = "!PVAL " + good;
  // One word more than the 50 allowed. The words are two characters apart, so the 51st lies 50 * 2
  // after the first, and that is the position reported.
  for (int k = 0; k < 51; ++k)
    many += " x";
  struct case_t {
    std::string line;
    std::vector<std::string> messages;
    i8b position;
  };
  const case_t cases[] = {
      {"!PVAL " + good + " x qq", {}, word},
      {"!PVAL " + good + " x fn", {"fn is not a variable in the data"}, word},
      {many, {}, at + static_cast<i8b>(good.size()) + 1 + 50 * 2},
  };
  for (const case_t &c : cases) {
    eh = error_handler();
    read(c.line);
    std::string shown = c.line;
    shown.resize(std::max<std::size_t>(100, shown.size()), ' ');
    // The message quotes the padded line up to 20 characters past the fault. In the case of 51
    // words the fault is the last character, and substr simply stops at the end.
    shown = shown.substr(0, static_cast<std::size_t>(c.position + 20));
    ASSERT_GE(eh.message_count, 1) << c.line;
    EXPECT_EQ(eh.msg(eh.message_count).message,
              "FAILED to parse/process: \"" + shown + "\" at character " + std::to_string(c.position))
        << c.line;
    EXPECT_TRUE(eh.terminate) << c.line;
    for (const std::string &m : c.messages)
      EXPECT_EQ(eh.msg(eh.message_count - 1).message, m);
    EXPECT_EQ(mt.INTER(2, X), 0) << c.line;
  }
}

TEST_F(PredictionPoints, FilesWithoutColumnsOrNumbersDoNotApply) {
  const std::string headings = file("headings.txt", "x z\nfirst second\n");
  const std::string good = file("good.txt", "1 2\n");
  // The first line names columns of a file without a single number; the other two name no columns,
  // since a qualifier straight after the file name leaves the list empty. They return 1 like a
  // refused inline list, but without its warning.
  for (const std::string &line : {"!PVAL " + headings + " x z", "!PVAL " + good, "!PVAL " + good + " !SKIP 1"}) {
    eh = error_handler();
    EXPECT_EQ(read(line), 1) << line;
    EXPECT_EQ(eh.message_count, 0) << line;
    EXPECT_EQ(mt.INTER(2, X), 0) << line;
  }
}

} // namespace

} // namespace prediction_points_test
