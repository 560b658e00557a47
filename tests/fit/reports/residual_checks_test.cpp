// The residual checks of a section: the plot, scale and slopes, the distribution and the outlier lines
// on the residual and report files, on small hand-made sections; the slopes against least squares
// worked out here, and the histogram cells against counts made with the centred-cell rule here.
#include "fit/reports/residual_checks.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "job/output_files.hpp"
#include "job/summary/prhist.hpp"

#include "../../foundation/captured_unit.hpp"
#include "../../foundation/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace residual_checks_test {
namespace {

// Builds small arrays of residuals and fitted values, feeds them through the residual checks and
// compares the text written to the two captured units, and the returned slopes and scales, with
// literal text or with values recomputed here. Most tests go through run(), which fills a
// section_run that the test then inspects; the section tag and the distribution are tested by
// direct calls. Two tests share notice_section, so changing its data alters both. The constant
// below marks an absent value and is matched by exact equality.
constexpr wp missing = -1e-37;

// What one call of run() leaves behind: text of the residual file, text of the report file,
// numeric results and error state. The tests make a fresh one for each run, so no error state
// carries over between cases.
struct section_run {
  std::string res, odr;
  reschk_result out;
  error_handler eh;
};

// reschk on values given column by column fastest, with units 11 and 7 captured.
void run(section_run &s, i8b section, const std::vector<wp> &R, const std::vector<wp> &F, i8b ncol,
         bool list_outliers = true, const std::vector<wp> &S2 = {}, const std::vector<wp> &S3 = {},
         bool extended = false) {
  // Both captures must exist before reschk writes, and their text must be read before they go out
  // of scope at the end of this function.
  test_support::captured_unit res(residual_file_unit), odr(report_file_unit);
  // Wraps the vector's storage with subscripts from 1 to its size. The vector must outlive the
  // call; an empty one, the default for S2 and S3, gives the bounds 1 to 0.
  const auto view = [](const std::vector<wp> &v) {
    return fspan1<const wp>(v.data(), 1, static_cast<i8b>(v.size()));
  };
  // The column index varies fastest, so the record count is the size divided by ncol: 24 values in
  // 2 columns give N = 12. R must hold a whole number of records, since the division drops a
  // remainder.
  const reschk_values v{.R = view(R),
                        .S2 = view(S2),
                        .S3 = view(S3),
                        .F = view(F),
                        .N = static_cast<i8b>(R.size()) / ncol,
                        .ncol = ncol};
  reschk(s.eh, section, v, list_outliers, extended, 3, &s.out);
  s.res = res.text();
  s.odr = odr.text();
}

// Gathers the 25 lines below each plot title, top border to bottom border. Several plots are
// joined end to end, so a size of exactly 25 also proves that there was one plot only.
std::vector<std::string> plot_lines(const std::string &text) {
  std::vector<std::string> all = scratch_lines(text), plot;
  for (std::size_t k = 0; k < all.size(); ++k)
    if (all[k].starts_with(" Plot of Residuals"))
      for (std::size_t i = k + 1; i <= k + 25 && i < all.size(); ++i)
        plot.push_back(all[i]);
  return plot;
}

// Tags are 8 characters wide, blank filled. A single digit gets an underscore before it, three
// digits push out the leading underscore, and a longer number keeps its last three digits: 1234
// gives 234. Section 0 shows no number.
TEST(ResidualChecks, SectionTags) {
  const struct {
    i8b s;
    const char *tag;
  } cases[] = {{0, "_RvE    "}, {3, "_RvE_3  "}, {12, "_RvE12  "}, {123, "RvE123  "}, {1234, "RvE234  "}};
  for (const auto &c : cases)
    EXPECT_EQ(reschk_section_tag(c.s), c.tag) << c.s;
}

// Twelve records, fitted values 1..12, residuals symmetric about 0: the whole residual file. Only two
// regions hold two records, so the small slope is shown as 0 and no slope block is written.
TEST(ResidualChecks, SymmetricSectionGoldenText) {
  const std::vector<wp> R = {-3, -2, -1, -0.5, 0.5, 1, 2, 3, -1.5, 1.5, -2.5, 2.5};
  std::vector<wp> F;
  for (int i = 1; i <= 12; ++i)
    F.push_back(i);
  section_run s;
  run(s, 3, R, F, 1);
  ASSERT_FALSE(s.eh.terminate);
  // The 25 rows span 3 to -3 in steps of 0.25, so residual 2.5 sits two rows below the top and
  // zero falls on the middle row. The histogram has 12/2 + 5 = 11 cells with centres 0.6 apart:
  // -1.5 and -1 share the fourth, 1.5 and 2 the ninth, and the middle cell around 0 is empty.
  const std::string want =
      "\n"
      " Plot of Residuals [   -3.0000    3.0000] vs Fitted values [    1.0000   12.0000] _RvE_3\n"
      "     --------------------------------------1---------------------\n"
      "     .                                                          .\n"
      "     .                                                          1\n"
      "     .                                                          .\n"
      "     .                               1                          .\n"
      "     .                                                          .\n"
      "     .                                                1         .\n"
      "     .                                                          .\n"
      "     .                          1                               .\n"
      "     .                                                          .\n"
      "     .                    1                                     .\n"
      "     .                                                          .\n"
      "     ------------------------------------------------------------\n"
      "     .                                                          .\n"
      "     .               1                                          .\n"
      "     .                                                          .\n"
      "     .         1                                                .\n"
      "     .                                                          .\n"
      "     .                                          1               .\n"
      "     .                                                          .\n"
      "     .    1                                                     .\n"
      "     .                                                          .\n"
      "     .                                                     1    .\n"
      "     .                                                          .\n"
      "     1-----------------------------------------------------------\n"
      "\n"
      " Histogram of RvE_3_A: MaxFreq 2, Range  -3.0000      3.0000    \n"
      "            \n"
      "    *    *  \n"
      " ***** *****\n"
      "   \n"
      " Min Mean Max  -3.0000      0.0000      3.0000     omitting     0 zeros\n"
      "\n";
  EXPECT_EQ(s.res, want);
  // Nothing reaches the report file here: the slope is not large, and the largest scaled residual
  // is only 3 / 2.1875, about 1.37.
  EXPECT_EQ(s.odr, "");
  EXPECT_EQ(s.out.SLOPE1, std::vector<wp>{0.0});
  EXPECT_EQ(s.out.SLOPE2, std::vector<wp>{0.0});
  // The scale is the mean absolute residual over 0.8: the absolute values sum to 21, giving 1.75 /
  // 0.8 = 2.1875. The divisor must be the single precision 0.8f, because its difference from a
  // double 0.8 is larger than this comparison tolerates.
  EXPECT_DOUBLE_EQ(s.out.SCALE[0], 21.0 / 12.0 / static_cast<wp>(0.8f));
}

// |R| grows with F (SLOPE1 above 0.4) and record 15 lies far out: the first slopes also go to the report
// file, the notice follows the second ones, and the outlier is listed with its closing lines.
struct notice_section {
  std::vector<wp> R, F;
  notice_section() {
    // The signs alternate and the size is a tenth of the fitted value, so ln|R| against ln F has
    // slope 1 before the outlier is put in.
    for (int i = 1; i <= 30; ++i) {
      F.push_back(i);
      R.push_back((i % 2 == 0 ? 0.1 : -0.1) * i);
    }
    // Index 14 is record 15, whose fitted value is 15. The outlier replaces -1.5 and moves the two
    // slopes slightly off 1, to 1.02 and 0.98.
    R[14] = 12.0;
  }
};

TEST(ResidualChecks, LargeSlopeCopiesAndNoticeGoldenText) {
  const notice_section d;
  section_run s;
  run(s, 12, d.R, d.F, 1);
  ASSERT_FALSE(s.eh.terminate);
  // The copy of the slopes in the report file depends on this, so a smaller slope stops the test
  // here instead of showing up as a confusing text mismatch.
  ASSERT_GT(s.out.SLOPE1[0], 0.4);
  // The outlier line can be checked by hand: the absolute residuals sum to 46.5 - 1.5 + 12 = 57,
  // so the scale is 57 / 30 / 0.8 = 2.375 and 12 / 2.375 prints as 5.05. The 27.000 equals fitted
  // value 15 plus residual 12. In the plot, hits overwrite the zero line and the borders.
  const std::string want =
      "\n"
      " Plot of Residuals [   -2.9000   12.0000] vs Fitted values [    1.0000   30.0000] _RvE12\n"
      "     ----------------------------1-------------------------------\n"
      "     .                                                          .\n"
      "     .                                                          .\n"
      "     .                                                          .\n"
      "     .                                                          .\n"
      "     .                                                          .\n"
      "     .                                                          .\n"
      "     .                                                          .\n"
      "     .                                                          .\n"
      "     .                                                          .\n"
      "     .                                                          .\n"
      "     .                                                          .\n"
      "     .                                                          .\n"
      "     .                                                          .\n"
      "     .                                                          .\n"
      "     .                                                  1   1   1\n"
      "     .                                      1   1   1           .\n"
      "     .                         1    1   1                       .\n"
      "     .             1   1   1                                    .\n"
      "     . 1   1   1                                                .\n"
      "     1---1---1---------------------------------------------------\n"
      "     .           1   1   1                                      .\n"
      "     .                       1        1                         .\n"
      "     .                                    1   1   1             .\n"
      "     -------------------------------------------------1---1---1--\n"
      " SLOPES FOR LOG(ABS(RES)) on LOG(PV) for Section  12\n"
      "   1.02\n"
      " SLOPES FOR LOG(SDi) on LOG(PVBari) for Section  12\n"
      "   0.98\n"
      " Notice: The second [set of] slope[s] are derived after splitting\n"
      "         the X (PV) space into 8 regions and regressing the\n"
      "         log(StandardDeviation within region) against log(Mean PV in region)\n"
      "         One-slope is a suggested power transformation to remove any dependence\n"
      "         of variance on mean: i.e. 0==> OK, 0.5 ==> SQRT, 1.0 ==> log.\n"
      "         Transformation will not reduce the slope if the heterogeneity\n"
      "         is not mean dependent.\n"
      "\n"
      " Histogram of RvE12_A: MaxFreq 4, Range  -2.9000      12.000    \n"
      "                     \n"
      "  * *** *            \n"
      "  *******            \n"
      " ********            \n"
      " *********          *\n"
      "   \n"
      " Min Mean Max  -2.9000     0.50000      12.000     omitting     0 zeros\n"
      "\n"
      " STND RES     15   27.000          5.05\n"
      " The preceding lines report the data record number,\n"
      "     a data value to help identify the record, and,\n"
      "     the scaled (by an approximate standard deviation) residual.\n";
  EXPECT_EQ(s.res, want);
  // The report file receives only the first slope block and the outlier count; the second slopes,
  // the notice and the outlier line itself stay in the residual file.
  EXPECT_EQ(s.odr, " SLOPES FOR LOG(ABS(RES)) on LOG(PV) for Section  12\n"
                   "   1.02\n"
                   "       1 possible outliers in Section 12: see .res file\n");
}

// Cases that change single features of the output.
TEST(ResidualChecks, PlotRangesAndSkippedColumns) {
  std::vector<wp> F12, up;
  for (int i = 1; i <= 12; ++i) {
    F12.push_back(i);
    up.push_back(i);
  }
  {
    SCOPED_TRACE("residuals all above 0: the range still starts at 0 and no zero line is drawn");
    section_run s;
    run(s, 1, up, F12, 1);
    EXPECT_NE(s.res.find("Plot of Residuals [    0.0000   12.0000]"), std::string::npos) << s.res;
    const std::vector<std::string> p = plot_lines(s.res);
    ASSERT_EQ(p.size(), 25u);
    // Leaves out the top and bottom borders, which are made of dashes, and looks at the 58 cells
    // between the side borders for a zero line.
    for (std::size_t i = 1; i + 1 < p.size(); ++i)
      EXPECT_EQ(p[i].substr(6, 58).find('-'), std::string::npos) << i;
    // With the range 0 to 12 over 24 steps, a row is worth 0.5, so residual 1 lands (12 - 1) / 0.5
    // = 22 rows below the top; its fitted value is the smallest, hence cell 1.
    EXPECT_EQ(p[22].substr(0, 6), "     1"); // a hit in cell 1 replaces the border
  }
  {
    SCOPED_TRACE("all fitted values equal: every point in cell 30");
    section_run s;
    run(s, 1, {-3, -2, -1, -0.5, 0.5, 1, 2, 3, -1.5, 1.5, -2.5, 2.5}, std::vector<wp>(12, 5.0), 1);
    EXPECT_NE(s.res.find("vs Fitted values [    5.0000    5.0000]"), std::string::npos) << s.res;
    const std::vector<std::string> p = plot_lines(s.res);
    ASSERT_EQ(p.size(), 25u);
    int hits = 0;
    // The twelve residuals fall on different rows, so each shows as its own digit. The scan skips
    // the side borders, and a point pushed onto one would be missed here and caught by the total
    // of 12. Cell 30 is character 34, because cell 1 is character 5.
    for (const std::string &line : p)
      for (std::size_t c = 6; c < 64; ++c)
        if (std::isdigit(static_cast<unsigned char>(line[c]))) {
          EXPECT_EQ(c, 5u + 30u - 1u) << line;
          ++hits;
        }
    EXPECT_EQ(hits, 12);
    // With one fitted value there is no spread to regress on, and the slope comes back as 0.
    EXPECT_EQ(s.out.SLOPE1[0], 0.0);
  }
  {
    SCOPED_TRACE("a column whose fitted values exceed 1e10: no plot, scale 1; its histogram stays");
    std::vector<wp> R, F;
    for (int i = 1; i <= 12; ++i) {
      // Each pass appends one record, column 1 then column 2. The second column runs from -2.75 to
      // 2.75 and is never 0, so its histogram has all twelve values to count.
      R.insert(R.end(), {(i % 2 == 0 ? 1.0 : -1.0) * i, 0.5 * i - 3.25});
      F.insert(F.end(), {static_cast<wp>(i), 2e10});
    }
    section_run s;
    run(s, 1, R, F, 2);
    EXPECT_EQ(plot_lines(s.res).size(), 25u); // one plot only
    EXPECT_EQ(s.out.SCALE[1], 1.0);
    EXPECT_NE(s.res.find("Histogram of RvE_1_B"), std::string::npos);
  }
  {
    SCOPED_TRACE("fitted values not all positive: the plot stays, no slopes");
    // The fitted values run from -4 to 25 and include 0, where no logarithm exists. The residuals
    // are the ones that give a large slope in the golden text above, so the missing slopes come
    // from the fitted values alone.
    std::vector<wp> F;
    for (int i = 1; i <= 30; ++i)
      F.push_back(i - 5.0);
    const notice_section d;
    section_run s;
    run(s, 1, d.R, F, 1);
    EXPECT_EQ(plot_lines(s.res).size(), 25u);
    EXPECT_EQ(s.res.find("SLOPES"), std::string::npos);
    EXPECT_EQ(s.out.SLOPE1[0], 0.0);
  }
  {
    SCOPED_TRACE("ten hits in one cell show an asterisk");
    // Nineteen of the twenty points share the largest residual and the same fitted value, so they
    // pile up in cell 30 of the top row, more than one digit can show.
    std::vector<wp> R(20, 1.0), F(20, 3.0);
    R[0] = -1.0;
    section_run s;
    run(s, 1, R, F, 1);
    const std::vector<std::string> p = plot_lines(s.res);
    ASSERT_EQ(p.size(), 25u);
    EXPECT_EQ(p[0][5 + 29], '*') << p[0];
  }
}

TEST(ResidualChecks, OutlierLinesFollowTheSwitches) {
  const notice_section d;
  {
    section_run s;
    // With listing switched off, the outlier line, its closing lines and the count in the report
    // file must all go, although the data still hold the outlier.
    run(s, 12, d.R, d.F, 1, false);
    EXPECT_EQ(s.res.find("STND RES"), std::string::npos);
    EXPECT_EQ(s.res.find("The preceding lines"), std::string::npos);
    EXPECT_EQ(s.odr.find("possible outliers"), std::string::npos);
    EXPECT_EQ(s.out.listed, 0);
  }
  {
    // The offsets 100 and 200 tell the two extra arrays apart in the output: record 15 is index
    // 14, so its lines must end in 114.00 and 214.00.
    std::vector<wp> S2(30), S3(30);
    for (int i = 0; i < 30; ++i)
      S2[i] = 100.0 + i, S3[i] = 200.0 + i;
    section_run s;
    run(s, 12, d.R, d.F, 1, true, S2, S3, true);
    const std::vector<std::string> lines = scratch_lines(s.res);
    std::vector<std::string> stnd;
    for (const std::string &l : lines)
      if (l.starts_with(" STND RES"))
        stnd.push_back(l);
    ASSERT_EQ(stnd.size(), 3u);
    EXPECT_EQ(stnd[0], " STND RES     15   27.000          5.05");
    EXPECT_EQ(stnd[1], " STND RES     15   27.000        114.00");
    EXPECT_EQ(stnd[2], " STND RES     15   27.000        214.00");
    // Comparing the rest of the text from the count onwards also shows that nothing follows it.
    // The count stays 1 although three lines were listed, since it counts records.
    EXPECT_EQ(s.odr.substr(s.odr.find("       1 possible")),
              "       1 possible outliers in Section 12: see .res file\n");
  }
}

// Thirteen columns: eight scaled residuals on the outlier line, five on one continuation line.
TEST(ResidualChecks, OutlierLineContinues) {
  const i8b ncol = 13;
  std::vector<wp> R, F;
  for (int i = 1; i <= 12; ++i)
    for (i8b j = 1; j <= ncol; ++j) {
      // Record 7 is far out in all the columns, the others are 1 in size. Each column has the
      // scale (11 + 40) / 12 / 0.8, about 5.31, so every scaled value is about 7.53 and SCALE[0]
      // serves for all thirteen.
      R.push_back(i == 7 ? 40.0 : (i % 2 == 0 ? 1.0 : -1.0));
      F.push_back(10.0 + i);
    }
  section_run s;
  run(s, 123, R, F, ncol);
  const std::vector<std::string> lines = scratch_lines(s.res);
  std::size_t at = 0;
  // If no outlier line exists, the index ends at the number of lines and the assertion below stops
  // the test before anything is indexed.
  while (at < lines.size() && !lines[at].starts_with(" STND RES"))
    ++at;
  ASSERT_LT(at + 1, lines.size()) << s.res;
  const std::string v = format_text("(F10.2)", {40.0 / s.out.SCALE[0]});
  // The label takes 9 characters, the record number 7, the identifying value 13, and each of the
  // eight scaled residuals 10.
  EXPECT_EQ(lines[at].size(), 9u + 7u + 13u + 8u * 10u);
  EXPECT_EQ(lines[at].substr(lines[at].size() - 10), v);
  EXPECT_EQ(lines[at + 1], "   " + format_text("(5F6.2)", {40.0 / s.out.SCALE[0], 40.0 / s.out.SCALE[0],
                                                           40.0 / s.out.SCALE[0], 40.0 / s.out.SCALE[0],
                                                           40.0 / s.out.SCALE[0]}));
  // The closing text comes directly after the continuation line, so the remaining five values
  // fitted on one line and no other record was listed.
  EXPECT_EQ(lines[at + 2], " The preceding lines report the data record number,");
  // Columns are lettered from A, so M is the thirteenth and last.
  EXPECT_NE(s.res.find("Histogram of RvE123_M"), std::string::npos);
}

// 200 records whose spread grows with the fitted value: SLOPE1 the least-squares slope of ln|R| on ln F,
// SLOPE2 the slope of the log root mean square on the log mean over the eight regions, both worked out
// here with centred sums.
TEST(ResidualChecks, SlopesAgreeWithLeastSquares) {
  // The seed is fixed, but the standard leaves the algorithms of the distributions to the library,
  // so the numbers may differ between platforms. The expected slopes are therefore computed from
  // the drawn data, not written as literals.
  std::mt19937 gen(11);
  std::uniform_real_distribution<wp> fit(2.0, 40.0);
  std::normal_distribution<wp> noise(0.0, 1.0);
  std::vector<wp> R, F;
  for (int i = 0; i < 200; ++i) {
    F.push_back(fit(gen));
    // The spread grows as the fitted value to the power 0.8, which puts the slope near 0.8 and
    // well above the 0.4 needed for the copy in the report file.
    R.push_back(0.3 * std::pow(F.back(), 0.8) * noise(gen));
  }
  const auto slope = [](const std::vector<wp> &x, const std::vector<wp> &y) {
    wp mx = 0, my = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
      mx += x[i], my += y[i];
    mx /= static_cast<wp>(x.size());
    my /= static_cast<wp>(x.size());
    wp sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
      sxx += (x[i] - mx) * (x[i] - mx), sxy += (x[i] - mx) * (y[i] - my);
    return sxy / sxx;
  };
  std::vector<wp> lx, ly;
  for (std::size_t i = 0; i < R.size(); ++i)
    lx.push_back(std::log(F[i])), ly.push_back(std::log(std::abs(R[i])));
  const wp lo = *std::min_element(F.begin(), F.end()), hi = *std::max_element(F.begin(), F.end());
  std::vector<wp> count(8), sum_f(8), sum_r2(8);
  for (std::size_t i = 0; i < R.size(); ++i) {
    // The range is cut into tenths and the end ones are merged: region 1 takes the lowest two
    // tenths, region 8 the top two, and the others one each. A point at 0.95 of the range gives 9,
    // is held to 8 and lands in index 7; the maximum itself gives 10 and goes there too.
    const int k = std::clamp(static_cast<int>(10.0 * (F[i] - lo) / (hi - lo)), 1, 8) - 1;
    count[k] += 1, sum_f[k] += F[i], sum_r2[k] += R[i] * R[i];
  }
  std::vector<wp> u, v;
  // A region with fewer than two records is left out of the regression. Half the log of the mean
  // square is the log of the root mean square; the squares are taken about 0, not about the
  // region's mean.
  for (int k = 0; k < 8; ++k)
    if (count[k] > 1)
      u.push_back(std::log(sum_f[k] / count[k])), v.push_back(0.5 * std::log(sum_r2[k] / count[k]));
  // All eight regions must be in use, otherwise the second slope would be checked on fewer points
  // than intended.
  ASSERT_EQ(u.size(), 8u);
  section_run s;
  run(s, 1, R, F, 1);
  EXPECT_NEAR(s.out.SLOPE1[0], slope(lx, ly), 1e-10);
  EXPECT_NEAR(s.out.SLOPE2[0], slope(u, v), 1e-10);
  EXPECT_GT(s.out.SLOPE1[0], 0.4);
  EXPECT_NE(s.odr.find(" SLOPES FOR LOG(ABS(RES)) on LOG(PV) for Section   1\n" +
                       format_text("(F7.2)", {s.out.SLOPE1[0]}) + "\n"),
            std::string::npos)
      << s.odr;
}

// prdist's cells against the centred-cell rule worked out here: cell k is centred on
// lo + (k - 1)(hi - lo)/(K - 1); zeros and missing values are counted together as omitted.
TEST(ResidualChecks, DistributionCellsAreCentred) {
  for (const int N : {10, 100}) {
    SCOPED_TRACE(N);
    std::mt19937 gen(N);
    std::normal_distribution<wp> d(1.0, 2.0);
    std::vector<wp> x;
    for (int i = 0; i < N; ++i)
      x.push_back(d(gen));
    // Ten values need all ten present; the hundred carry a missing one as well.
    x[3] = 0.0;
    if (N == 100)
      x[5] = missing;
    // Ten values hold just the zero; the hundred hold the zero and the missing one.
    const i8b omitted = N == 10 ? 1 : 2;
    // The cell count uses the full N, omitted values included: 10 / 2 + 5 = 10 cells, and 100 / 2
    // + 5 = 55.
    const int K = std::min(N / 2, 50) + 5;
    EXPECT_EQ(K, N == 10 ? 10 : 55);
    wp lo = 1e10, hi = -1e10, sum = 0;
    // Zeros take part in the range, although they are left out of the cells below; in the sum they
    // change nothing.
    for (wp v : x)
      if (v != missing)
        lo = std::min(lo, v), hi = std::max(hi, v), sum += v;
    std::vector<i8b> want(static_cast<std::size_t>(K));
    // K centres with the first on lo and the last on hi leave K - 1 gaps.
    const wp h = (hi - lo) / (K - 1);
    for (wp v : x) {
      if (v == 0.0 || v == missing)
        continue;
      // Adding a half before rounding down picks the nearest centre. With lo = -3 and h = 0.6, the
      // value -2 gives 1.67 + 0.5 = 2.17, so index 2. lo itself goes to index 0 and hi to K - 1,
      // so the vector is never overrun.
      const int k = static_cast<int>(std::floor((v - lo) / h + 0.5)); // nearest centre, from 0
      ++want[static_cast<std::size_t>(k)];
    }
    std::string expected;
    // The drawing is left to prhist itself, so this test checks the counts and the range that
    // prdist hands on, not the picture.
    prhist("Q_A  ", want, lo, hi, expected);
    // The mean is taken over the values that remain after zeros and missing ones are dropped,
    // hence N - omitted as divisor.
    expected += format_text("(A,3G12.5,A,I6,A)", {" Min Mean Max ", lo, sum / static_cast<wp>(N - omitted),
                                                  hi, " omitting", omitted, " zeros"}) +
                "\n\n";
    test_support::captured_unit res(residual_file_unit);
    prdist(fspan1<const wp>(x.data(), 1, N), N, 1, residual_file_unit, true, "Q       ");
    EXPECT_EQ(res.text(), expected);
  }
  test_support::captured_unit res(residual_file_unit);
  // Nine equal values, one fewer than the smallest set printed above: prdist must leave the unit
  // empty, without even a title.
  std::vector<wp> nine(9, 1.5);
  prdist(fspan1<const wp>(nine.data(), 1, 9), 9, 1, residual_file_unit, true, "Q");
  EXPECT_EQ(res.text(), "");
}

} // namespace
} // namespace residual_checks_test
} // namespace ondrel
