// The data distribution report on small record stores: factor level tables and cell-count
// distributions, constant fields, histograms, and variate statistics and correlations recomputed here
// from the pairwise-complete records.
#include "job/summary/aiddis.hpp"

#include "../../foundation/scratch_dir.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/is_missing_value.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace aiddis_test {
namespace {

constexpr wp NA = missing_value;

struct term {
  const char *name;
  i8b levels;  // FLEVEL
  i8b columns; // NLEV
};

// Records over one data field per column of each term, and the per-field summary the data stage makes.
struct store {
  model_tables mt;
  data_store records;
  farray2<i8b> level_order, FLLKEY;
  // Of the four rows per field the constructor fills three: row 1 the smallest non-zero value, row
  // 2 the mean and row 3 the largest non-zero value. It does not assign row 4.
  farray2<wp> FSTAT;
  farray1<i8b> zeros;
  i8b nfields = 0, nrec = 0;
  error_handler eh;

  // The terms are laid out first because their column counts add up to nfields, which then sizes
  // FSTAT and zeros and is the width passed along with each record. A row must hold at least
  // nfields values, since the summary loop indexes it without a check.
  store(const std::vector<term> &terms, const std::vector<std::vector<wp>> &rows) {
    mt.NFACT = static_cast<i8b>(terms.size());
    mt.FACTOR.allocate(1, mt.NFACT);
    mt.FLEVEL.allocate(1, mt.NFACT);
    mt.NLEV.allocate(1, mt.NFACT);
    mt.INTER.allocate(1, 4, 1, mt.NFACT);
    for (i8b t = 1; t <= mt.NFACT; ++t) {
      const term &d = terms[static_cast<std::size_t>(t - 1)];
      mt.FACTOR(t) = d.name;
      mt.FLEVEL(t) = d.levels;
      mt.NLEV(t) = d.columns;
      mt.INTER(1, t) = d.levels;
      // Taken before nfields grows, so it is the number of columns ahead of the term. In
      // trial_terms y is the fourth term, after three of one column each, so it gets 3 and its
      // data are in column 4.
      mt.INTER(3, t) = nfields;
      nfields += d.columns;
    }
    level_order.allocate(1, 2, 1, 0);
    FLLKEY.allocate(1, 5, 1, 0);
    records.dst_initialise(eh);
    FSTAT.allocate(1, 4, 1, nfields);
    zeros.allocate(1, nfields, 0);
    for (const auto &row : rows)
      records.dst_write_row(eh, row, ++nrec, nfields);
    for (i8b f = 1; f <= nfields; ++f) {
      // The bounds start the wrong way round so that the first non-zero value replaces both. If lo
      // is still above hi after the loop, the field had no non-zero value and both extremes are
      // stored as 0.
      wp lo = 1e37, hi = -1e37, sum = 0;
      i8b n = 0;
      for (const auto &row : rows) {
        const wp x = row[static_cast<std::size_t>(f - 1)];
        if (is_missing_value(x))
          continue;
        ++n;
        sum += x;
        // A zero enters the count and the mean but not the extremes. Field c of the trial has 8
        // zeros among 80 records, so its minimum and maximum are both 5 while its mean is 72 * 5 /
        // 80 = 4.5.
        if (x == 0.0) {
          ++zeros(f);
        } else {
          lo = std::min(lo, x);
          hi = std::max(hi, x);
        }
      }
      FSTAT(1, f) = lo > hi ? 0.0 : lo;
      FSTAT(3, f) = lo > hi ? 0.0 : hi;
      FSTAT(2, f) = n > 0 ? sum / static_cast<wp>(n) : 0.0;
    }
  }
  // The result points into this store, so the store must outlive the call that uses it.
  aiddis_inputs inputs(const std::string &base) {
    return {.records = &records,
            .level_order = &level_order,
            .FLLKEY = &FLLKEY,
            .zero_counts = &zeros,
            .FSTAT = &FSTAT,
            .model = &mt,
            .nfields = nfields,
            .nrec = nrec,
            .title = "Distribution of the trial",
            .base_name = base};
  }
};

// The lines from the one equal to `first` up to (not including) the next that starts with `until`.
std::string block(const std::string &text, const std::string &first, const std::string &until) {
  // The match is by substring, so `first` may be just the start of a line. When it is absent the
  // returned marker makes the caller's comparison fail with the missing text in the output.
  const std::size_t p = text.find(first);
  if (p == std::string::npos)
    return "<missing: " + first + ">";
  // The search starts behind `first`, so an `until` that also matches inside `first` does not end
  // the block at once. Without a later match the block runs to the end of the text.
  const std::size_t e = text.find(until, p + first.size());
  return text.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

class Aiddis : public ScratchDir {};

// Fields: A (3 levels), B (2 levels, code 0 in a third of the records), Site (40 levels), y, x (zeros
// and missing values), c (5 or 0), z (the integers 1 to 5).
std::vector<std::vector<wp>> trial_records() {
  std::vector<std::vector<wp>> rows;
  for (int r = 1; r <= 80; ++r) {
    // Records 1 to 60 give sites 1 to 30 two records each and the last 20 records all go to site
    // 31. Sites 32 to 40 stay empty, which makes the 9 levels with 0 observations expected below.
    const wp site = r <= 60 ? (r + 1) / 2 : 31;
    // y is missing in the 7 multiples of 11 and x in the 6 multiples of 13. No record up to 80 is
    // a multiple of both, so the pair y, x is complete in 80 - 13 = 67 records.
    const wp y = r % 11 == 0 ? NA : 10.0 + (r % 7) * 1.5 - (r % 5) + 0.01 * r;
    const wp x = r % 13 == 0 ? NA : r % 4 == 0 ? 0.0 : (r % 9) + 0.25 * r;
    const wp c = r % 10 == 0 ? 0.0 : 5.0;
    const wp z = r % 5 + 1;
    rows.push_back({static_cast<wp>(r % 3 + 1), static_cast<wp>(r % 3), site, y, x, c, z});
  }
  return rows;
}

const std::vector<term> trial_terms = {{"A", 3, 1}, {"B", 2, 1}, {"Site", 40, 1}, {"y", 1, 1},
                                       {"x", 1, 1}, {"c", 1, 1}, {"z", 1, 1}};

TEST_F(Aiddis, FactorsAndConstantFields) {
  store s(trial_terms, trial_records());
  // The trailing blanks of the base name are deliberate: the report is read back from trial.oxs,
  // so they must be dropped before the extension is added.
  aiddis(s.eh, s.inputs(dir_ + "/trial   "));
  ASSERT_FALSE(s.eh.terminate);
  const std::string text = scratch_read(dir_ + "/trial.oxs");
  EXPECT_EQ(text.substr(0, text.find('\n')), " Distribution of the trial");
  // Level 1 of A is the records divisible by 3, of which there are 26 up to 80. The same 26
  // records carry code 0 in B, where they are reported apart from the level counts.
  EXPECT_EQ(block(text, " ------> A has", "\n\n"), " ------> A has       3 levels\n"
                                                   " Level:      1      2      3\n"
                                                   " Count:     26     27     27");
  EXPECT_EQ(block(text, " ------> B has", "\n\n"), " ------> B has       2 levels\n"
                                                   "      26 records coded ZERO\n"
                                                   " Level:      1      2\n"
                                                   " Count:     27     27");
  EXPECT_EQ(block(text, " ------> Site has", "\n\n"), " ------> Site has      40 levels\n"
                                                      " Distribution of frequencies of cell counts\n"
                                                      "       9 level(s) with       0 observations\n"
                                                      "      30 level(s) with       2 observations\n"
                                                      "       1 level(s) with      20 observations   31");
  EXPECT_EQ(block(text, " ------> c has", "\n\n"),
            " ------> c has constant value  5.0000    \n"
            "                              except for      8 zeros giving a mean of  4.5000    ");
  // Integers 1..5 fall in classes 1, 11, 21, 31 and 41, which merge into five classes of one value.
  EXPECT_EQ(block(text, " Histogram of z", " Minimum"),
            " Histogram of z: MaxFreq 16, Range   1.0000      5.0000    \n"
            "  5    16 |****************\n"
            "  4    16 |****************\n"
            "  3    16 |****************\n"
            "  2    16 |****************\n"
            "  1    16 |****************\n"
            "   \n");
  EXPECT_EQ(block(text, " Maximum   5.0000", "\n\n"),
            " Maximum   5.0000            80 observations distributed\n"
            "   16   16   16   16   16");
}

// Mean, SD and correlations of each variate against two-pass sums over its pairwise-complete records.
TEST_F(Aiddis, VariateStatisticsAndCorrelations) {
  const auto rows = trial_records();
  store s(trial_terms, rows);
  aiddis(s.eh, s.inputs(dir_ + "/trial"));
  ASSERT_FALSE(s.eh.terminate);
  const auto lines = scratch_lines(scratch_read(dir_ + "/trial.oxs"));
  // Collects the values of columns f and g, counted from 0, from the records where neither is
  // missing. With f equal to g it yields the non-missing values of one field, as the mean and
  // deviation need.
  const auto column = [&](int f, int g, std::vector<wp> &x, std::vector<wp> &y) {
    x.clear(), y.clear();
    for (const auto &r : rows)
      if (!is_missing_value(r[static_cast<std::size_t>(f)]) &&
          !is_missing_value(r[static_cast<std::size_t>(g)]))
        x.push_back(r[static_cast<std::size_t>(f)]), y.push_back(r[static_cast<std::size_t>(g)]);
  };
  const auto mean = [](const std::vector<wp> &v) {
    wp s = 0;
    for (wp a : v)
      s += a;
    return s / static_cast<wp>(v.size());
  };
  // Returns 0 when either variate has practically no spread, which avoids dividing by zero.
  const auto corr = [&](const std::vector<wp> &x, const std::vector<wp> &y) {
    const wp mx = mean(x), my = mean(y);
    wp sxx = 0, syy = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
      sxx += (x[i] - mx) * (x[i] - mx), syy += (y[i] - my) * (y[i] - my), sxy += (x[i] - mx) * (y[i] - my);
    return sxx > 1e-12 && syy > 1e-12 ? sxy / std::sqrt(sxx * syy) : 0.0;
  };
  const char *names[] = {"y", "x", "c", "z"};
  for (int k = 0; k < 4; ++k) {
    if (k == 2)
      continue; // c is reported as constant
    SCOPED_TRACE(names[k]);
    // Columns 0 to 2 of a row are A, B and Site, so the variates start at column 3 in the order of
    // `names`.
    const int f = 3 + k;
    std::vector<wp> x, y;
    column(f, f, x, y);
    const wp m = mean(x);
    wp ss = 0;
    for (wp a : x)
      ss += (a - m) * (a - m);
    const std::string want = " Mean    " + format_text("G12.5", {m}) + " Standard Deviation" +
                             format_text("G12.5", {std::sqrt(ss / static_cast<wp>(x.size() - 1))});
    std::size_t at = 0;
    while (at < lines.size() && lines[at] != std::string(" ------> ") + names[k])
      ++at;
    ASSERT_LT(at, lines.size());
    std::size_t mean_line = at;
    while (mean_line < lines.size() && lines[mean_line].rfind(" Mean", 0) != 0)
      ++mean_line;
    ASSERT_LT(mean_line, lines.size());
    EXPECT_EQ(lines[mean_line], want);
    // Looks for this variate's correlation heading but stops at the next term's header, so that a
    // heading belonging to a later variate is not taken for this one.
    std::size_t heading = mean_line;
    while (heading < lines.size() && lines[heading].rfind(" Correlations and counts of", 0) != 0 &&
           lines[heading].rfind(" ------> ", 0) != 0)
      ++heading;
    // y is the first variate and has nothing before it to correlate with, so the search must end
    // at another term or at the end of the report.
    if (k == 0) {
      EXPECT_TRUE(heading == lines.size() || lines[heading].rfind(" ------> ", 0) == 0);
      continue;
    }
    ASSERT_LT(heading + 2, lines.size());
    EXPECT_EQ(lines[heading], std::string(" Correlations and counts of ") + names[k] + " with");
    // A slot is 16 characters wide, a one-letter name and 15 blanks, to stand over a correlation
    // and its count. The blanks after the last name are part of the expected line.
    std::string slots;
    for (int j = 0; j < k; ++j)
      slots += std::string(names[j]) + std::string(15, ' ');
    EXPECT_EQ(lines[heading + 1], "  " + slots);
    std::istringstream values(lines[heading + 2]);
    // Although c is skipped as a variate of its own, it still counts among the earlier ones for z.
    // Its 8 zeros all fall where z is 1, giving 80 / sqrt(180 * 160), about 0.4714.
    for (int j = 0; j < k; ++j) {
      wp r = 0;
      i8b n = 0;
      values >> r >> n;
      std::vector<wp> a, b;
      column(3 + j, f, a, b);
      // The report is compared as printed text, so the tolerance leaves room for rounding at the
      // fifth decimal, at most 5e-6.
      EXPECT_NEAR(r, corr(a, b), 6e-6) << names[j];
      EXPECT_EQ(n, static_cast<i8b>(a.size())) << names[j];
    }
  }
}

TEST_F(Aiddis, CellCountsOfFortyLevelsAndTheMultiColumnBlock) {
  // Level j of F holds j records; m is a two-column variate whose second column is twice the first.
  std::vector<std::vector<wp>> rows;
  for (int j = 1; j <= 40; ++j)
    for (int k = 0; k < j; ++k)
      rows.push_back({static_cast<wp>(j), static_cast<wp>(k % 7 + 1), static_cast<wp>(2 * (k % 7 + 1))});
  store s({{"F", 40, 1}, {"m", 2, 2}}, rows);
  aiddis(s.eh, s.inputs(dir_ + "/cells"));
  ASSERT_FALSE(s.eh.terminate);
  const std::string text = scratch_read(dir_ + "/cells.oxs");
  std::string want = " Distribution of frequencies of cell counts\n";
  const auto line = [](int c) {
    return format_text("(I8,' level(s) with',I8,' observations',4I5)", {1, c, c}) + "\n";
  };
  // Forty different counts are too many to list: the six smallest and the five largest get a line,
  // and a closing line sums up that 40 counts occurred once. The number at the end of a line is
  // the level, which equals its count here.
  for (int c : {1, 2, 3, 4, 5, 6, 36, 37, 38, 39, 40})
    want += line(c);
  want += "    40 counts occurred     1 times";
  EXPECT_EQ(block(text, " Distribution of frequencies", "\n\n"), want);
  EXPECT_NE(text.find("\n ------> m\n"), std::string::npos);
  EXPECT_NE(text.find("\n ------> m [  2]\n"), std::string::npos);
  // 820 is 1 + 2 + ... + 40, the number of records, and the correlation is exactly 1 because the
  // second column is twice the first.
  EXPECT_EQ(block(text, " Correlations and counts among", "\n\n"),
            " Correlations and counts among columns of m\n   1.00000   820   1.00000     1\n");
  EXPECT_EQ(text.find(" Correlations and counts of"), std::string::npos);
}

TEST_F(Aiddis, ValuesOutsideTheirBlockStayOutOfTheNextOne) {
  // Range 75 without zeros puts the largest value in class 76; a code above FLEVEL has no counter.
  std::vector<std::vector<wp>> rows = {{1, 0.0 + 1}, {1, 76}, {3, 76}, {2, 40}};
  // Code 3 lies above the two levels of F, so the counts must stay at 2 and 1. The value 76 occurs
  // twice, hence MaxFreq 2, and all four values of v must still be counted as distributed.
  store s({{"F", 2, 1}, {"v", 1, 1}}, rows);
  aiddis(s.eh, s.inputs(dir_ + "/edge"));
  ASSERT_FALSE(s.eh.terminate);
  const std::string text = scratch_read(dir_ + "/edge.oxs");
  EXPECT_EQ(block(text, " ------> F has", "\n\n"), " ------> F has       2 levels\n"
                                                   " Level:      1      2\n"
                                                   " Count:      2      1");
  EXPECT_NE(text.find("         4 observations distributed\n"), std::string::npos);
  EXPECT_NE(text.find("MaxFreq 2, Range"), std::string::npos) << text;
  // A base name that cannot be opened.
  error_handler eh;
  // The directory in the base name does not exist, so the open fails. The call gets a fresh
  // handler, so the message about the file is expected as its first.
  store t({{"F", 2, 1}}, {{1}});
  aiddis(eh, t.inputs(dir_ + "/no/such/job"));
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(1).message, "unable to open file " + dir_ + "/no/such/job.oxs");
}

} // namespace
} // namespace aiddis_test
} // namespace ondrel
