// The marker reader on files the tests write: every code read back through the design's decoder, the
// means, 2p(1-p), imputed codes and weights recomputed from the raw text, the label line, the layouts
// and the edge cases of short, long and malformed files.
#include "job/markers/getmarkers.hpp"

#include "foundation/fortran_format.hpp"
#include "job/data/initfll.hpp"
#include "job/data/job_data.hpp"
#include "job/design/term_columns.hpp"
#include "marker_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {
namespace getmarkers_test {
namespace {

using namespace marker_test;

constexpr wp nan_value = std::numeric_limits<wp>::quiet_NaN();

// What `snp` presents for genotype i, marker k: the code times the step, less 1.
wp presented(i8b code, rp step) {
  return static_cast<wp>(static_cast<rp>(code) * step) - 1.0;
}

TEST_F(MarkerFile, RandomFilesMatchTheRawTextInEveryStorageAndLayout) {
  // The second size has records longer than the line reader's pieces; the third more genotypes than
  // the summaries take in one block, and a last word short of markers in every width.
  for (auto [n, m] : {std::pair<i8b, i8b>{120, 300}, {3, 1300}, {600, 37}})
    for (bool packed : {false, true})
      for (i8b smode : {2, 8, 16}) {
        SCOPED_TRACE("smode " + std::to_string(smode) + (packed ? " packed" : " separated") + ", " +
                     std::to_string(m) + " markers");
        const random_file f = random_markers(n, m, packed, 11 + static_cast<unsigned>(smode + m));
        marker_file_options o;
        o.smode = smode;
        read(f.text, o);
        ASSERT_FALSE(eh_.terminate) << text();
        ASSERT_EQ(md_.ids, n);
        ASSERT_EQ(md_.markers, m);
        const rp step = step_of(smode);
        EXPECT_EQ(md_.step, step);
        const coded_summary s = summarise(f.values, step);
        i8b missing = 0;
        for (i8b i = 1; i <= n; ++i)
          for (i8b k = 1; k <= m; ++k) {
            i8b code = s.codes[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k - 1)];
            if (code < 0) {
              ++missing;
              code = std::lround(s.mean[static_cast<std::size_t>(k - 1)] / static_cast<wp>(step));
            }
            ASSERT_EQ(snp(i, k, md_), presented(code, step)) << "genotype " << i << " marker " << k;
          }
        for (i8b k = 1; k <= m; ++k) {
          const auto u = static_cast<std::size_t>(k - 1);
          EXPECT_DOUBLE_EQ(md_.marker_work_4(k), s.het[u]) << k;
          EXPECT_EQ(md_.marker_work_3(k), static_cast<wp>(1.0f));
        }
        EXPECT_NEAR(md_.report_value_2, s.sum, 1e-9 * s.sum);
        EXPECT_NEAR(md_.report_value_3, s.squares, 1e-9 * s.squares);
        const wp weight = 4.0 * static_cast<wp>(static_cast<rp>(0.25 / s.sum));
        EXPECT_NEAR(md_.marker_work_2(1), weight, 1e-6 * weight);
        EXPECT_EQ(md_.marker_work_2(m), md_.marker_work_2(1));
        EXPECT_EQ(count_of(text(), "markers coded 5 treated as missing, use !RANGE min max  if this value is "
                                   "to be included"),
                  1);
        EXPECT_TRUE(has(std::to_string(missing) + " missing Regressor values (")) << text();
        EXPECT_TRUE(has("marker data [0/1/2] for " + std::to_string(n) + " genotypes and " +
                        std::to_string(m) + " markers read from "))
            << text();
        EXPECT_EQ(count_of(text(), "records had extra fields"), 0) << text();
      }
}

// `f` with blank k of data line `line` (k = 0 follows the key) replaced by separator(line, k), and,
// when `key` is given, each key by key(line); the label line stays as it is.
std::string twin(const random_file &f, const std::function<std::string(int, int)> &separator,
                 const std::function<std::string(int)> &key = {}) {
  const std::size_t body = f.text.find('\n') + 1;
  std::string t = f.text.substr(0, body);
  int line = 0, k = 0;
  for (std::size_t i = body; i < f.text.size(); ++i) {
    const char c = f.text[i];
    if (k == 0 && c == 'G' && key) {
      t += key(line);
      i += 4; // the rest of G0001
    } else if (c == ' ') {
      t += separator(line, k++);
    } else {
      t += c;
    }
    if (c == '\n') {
      ++line;
      k = 0;
    }
  }
  return t;
}

TEST_F(MarkerFile, SeparatorsAndSpacingGiveTheCodesOfTheBlankSeparatedFile) {
  // Runs of values are coded several at a time where the text allows it: commas, doubled blanks and
  // values cut by the line reader's pieces must give what the plain file gives. A blank beside a tab
  // (which the line reader makes a comma) is one separator, wherever it stands.
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> u(0, 99);
  const auto sometimes = [&](int percent, std::string text) {
    return [&u, &gen, percent, text](int, int) { return u(gen) < percent ? text : std::string(" "); };
  };
  const auto always = [](std::string text) { return [text](int, int) { return text; }; };
  const std::vector<std::string> runs = {" ", "  ", " \t", "\t ", "\t", " \t "};
  struct file_case {
    random_file f;
    std::vector<std::pair<std::string, std::string>> variants;
  };
  std::vector<file_case> cases(2);
  cases[0].f = random_markers(40, 1300, false, 5);
  cases[0].variants = {{"commas", twin(cases[0].f, always(","))},
                       {"mixed spacing", twin(cases[0].f, sometimes(5, "  "))}};
  cases[1].f = random_markers(40, 100, false, 6);
  const random_file &f = cases[1].f;
  cases[1].variants = {
      {"a blank and a tab", twin(f, sometimes(30, " \t"))},
      {"a tab and a blank", twin(f, sometimes(30, "\t "))},
      {"a random mix of blanks and tabs",
       twin(f, [&](int, int) { return runs[static_cast<std::size_t>(u(gen)) % runs.size()]; })},
      // The first line decides the layout: a tab after its key, or after later lines' keys only.
      {"a tab after the first key",
       twin(f, [](int line, int k) { return std::string(line == 0 && k == 0 ? "\t" : " "); })},
      {"a tab after later keys",
       twin(f, [](int line, int k) { return std::string(line > 0 && k == 0 ? "\t" : " "); })},
      // Values separated by commas leave a key its blanks.
      {"keys with a blank, values by commas",
       twin(f, always(","), [](int line) { return "herd " + std::to_string(line + 1); })},
  };
  for (const file_case &c : cases)
    for (i8b smode : {2, 8, 16}) {
      marker_file_options o;
      o.smode = smode;
      read(c.f.text, o);
      ASSERT_FALSE(eh_.terminate) << text();
      const marker_data plain = md_;
      for (const auto &[name, variant] : c.variants) {
        SCOPED_TRACE("smode " + std::to_string(smode) + ", " + name);
        read(variant, o);
        ASSERT_FALSE(eh_.terminate) << text();
        ASSERT_EQ(md_.ids, plain.ids);
        ASSERT_EQ(md_.markers, plain.markers);
        for (i8b i = 1; i <= plain.ids; ++i)
          for (i8b w = 1; w <= plain.rdata.extent(1); ++w)
            ASSERT_EQ(md_.rdata(w, i), plain.rdata(w, i)) << "genotype " << i << " word " << w;
        for (i8b k = 1; k <= plain.markers; ++k)
          ASSERT_EQ(md_.marker_work_4(k), plain.marker_work_4(k)) << k;
        EXPECT_EQ(count_of(text(), "records had extra fields"), 0) << text();
      }
    }
}

TEST_F(MarkerFile, WeightsFollowMethodScaleAndFormerWeights) {
  const i8b n = 30, m = 12;
  const random_file f = random_markers(n, m, false, 5);
  const coded_summary s = summarise(f.values, step_of(8));
  struct weight_case {
    const char *what;
    i8b method, rtmethod;
    wp gscale;
    wp weight; // before the single-precision rounding
  } cases[] = {
      {"GBLUP", 0, 0, 0.0, 4.0 * 0.25 / s.sum},
      {"chi-square 4.5", 45, 0, 0.0, 4.0 * (4.5 - 2.0) / 5.5 / s.sum},
      {"unscaled", 0, 2, 0.0, 1.0},
      {"user scale", 0, 0, 500.0, 0.002},
  };
  for (const weight_case &c : cases) {
    SCOPED_TRACE(c.what);
    marker_file_options o;
    o.method = c.method;
    o.rtmethod = c.rtmethod;
    o.gscale = c.gscale;
    o.mdfoffset_given = c.method == 45;
    read(f.text, o);
    ASSERT_FALSE(eh_.terminate) << text();
    for (i8b k = 1; k <= m; ++k)
      EXPECT_NEAR(md_.marker_work_2(k), c.weight, 1e-6 * c.weight);
    EXPECT_EQ(md_.marker_work_2(1), 4.0 * static_cast<wp>(md_.work_single));
    EXPECT_EQ(md_.report_value_1, c.method == 45 ? 4.5 : 0.0);
  }
  EXPECT_TRUE(has("GRM matrix scaling factor is 500.00000")) << text();

  // A previous run's weights for a chi-square method: columns 11-26 effect, 43-58 weight.
  std::string mef;
  for (i8b k = 1; k <= m; ++k)
    mef += format_text("(I10,3F16.7)", {k, 0.5 * static_cast<wp>(k), 9.0, 0.25 * static_cast<wp>(k)}) + "\n";
  file("job.mef", mef);
  marker_file_options o;
  o.method = 45;
  read(f.text, o);
  ASSERT_FALSE(eh_.terminate) << text();
  EXPECT_TRUE(has("FBA Weights initialized from previous .mef file")) << text();
  EXPECT_EQ(md_.marker_work_1(3), 1.5);
  EXPECT_EQ(md_.marker_work_2(3), 0.75);
  file("job.mef", mef.substr(0, mef.size() / 2));
  read(f.text, o);
  EXPECT_FALSE(eh_.terminate);
  EXPECT_TRUE(has("Issue readingFBA Weights from previous .mef file: " + dir_ +
                  "/job.mef, weights may have "
                  "been partially initialized"))
      << text();
  EXPECT_EQ(md_.marker_work_2(2), 0.5);
}

// Every code the reader packs, read back through the design's decoder, for marker counts around the
// codes held in one word.
TEST_F(MarkerFile, PackedCodesReadBackThroughTheDecoder) {
  for (i8b smode : {2, 8, 16}) {
    const i8b v = 32 / smode;
    for (i8b m : {i8b{1}, v - 1, v, v + 1}) {
      if (m < 1)
        continue;
      SCOPED_TRACE("smode " + std::to_string(smode) + ", " + std::to_string(m) + " markers");
      // Genotype i has marker k = (i + k) mod 3; genotype 3 misses marker 1 ("NA").
      std::vector<genotype_values> g;
      std::string body;
      for (i8b i = 1; i <= 4; ++i) {
        genotype_values row;
        body += std::to_string(100 + i);
        for (i8b k = 1; k <= m; ++k) {
          const bool gone = i == 3 && k == 1;
          row.push_back(gone ? nan_value : static_cast<wp>((i + k) % 3));
          body += gone ? " NA" : " " + std::to_string((i + k) % 3);
        }
        body += "\n";
        g.push_back(row);
      }
      marker_file_options o;
      o.smode = smode;
      o.header = 0;
      o.markers = m;
      read(body, o);
      ASSERT_FALSE(eh_.terminate) << text();
      ASSERT_EQ(md_.rdata.extent(1), (m + v - 1) / v);
      const rp step = step_of(smode);
      const coded_summary s = summarise(g, step);
      for (i8b i = 1; i <= 4; ++i)
        for (i8b k = 1; k <= m; ++k) {
          i8b code = s.codes[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k - 1)];
          if (code < 0)
            code = std::lround(s.mean[0] / static_cast<wp>(step));
          EXPECT_EQ(snp(i, k, md_), presented(code, step)) << i << " " << k;
          const wp raw = g[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k - 1)];
          if (!std::isnan(raw)) {
            EXPECT_EQ(snp(i, k, md_), raw - 1.0);
          }
        }
      // The high halves of the words stay clear.
      for (i8b j = 1; j <= 4; ++j)
        for (i8b w = 1; w <= md_.rdata.extent(1); ++w)
          EXPECT_EQ(static_cast<std::uint64_t>(md_.rdata(w, j)) >> 32, 0u);
    }
  }
}

TEST_F(MarkerFile, RealValuedRegressorsKeepTheirValuesAndTakeTheMeanWhereMissing) {
  marker_file_options o;
  o.smode = 4;
  o.header = 0;
  o.markers = 3;
  read("1 0.25 -1.5 3\n2 NA 2.5 3\n3 1.75 0.5 4.5\n", o);
  ASSERT_FALSE(eh_.terminate) << text();
  EXPECT_EQ(md_.smode, 32);
  EXPECT_EQ(md_.get_rdata_element(1, 1), 0.25);
  EXPECT_EQ(md_.get_rdata_element(1, 2), static_cast<wp>(static_cast<rp>((0.25 + 1.75) / 2.0)));
  EXPECT_EQ(md_.get_rdata_element(2, 3), 0.5);
  EXPECT_EQ(md_.get_rdata_element(3, 3), 4.5);
  EXPECT_EQ(snp(1, 1, md_), 0.25); // real values are presented as they stand
  for (i8b k = 1; k <= 3; ++k) {
    EXPECT_EQ(md_.marker_work_4(k), 1.0);
    EXPECT_EQ(md_.marker_work_2(k), 1.0); // 4 x 0.25 / 1
  }
  EXPECT_EQ(md_.report_value_2, 1.0);
  EXPECT_TRUE(has("1 missing Regressor values (11.1%) replaced by column average")) << text();
  EXPECT_TRUE(has("data for 3 genotypes and 3 regressors read from ")) << text();

  // Every marker with the same mean: nothing to tell the markers apart.
  read("1 1 1\n2 1 1\n", o);
  EXPECT_TRUE(eh_.terminate);
  EXPECT_TRUE(has("error processing " + dir_ + "/m.mkr")) << text();
}

// The faults mended: a file longer than the starting capacity, a genotype whose values run out at the
// end of the input, packed lines without a key.
TEST_F(MarkerFile, LongFilesShortLastRecordsAndKeylessPackedLines) {
  std::string body = "ID 1 2\n";
  for (int i = 1; i <= 1500; ++i)
    body += std::to_string(i) + " " + std::to_string(i % 3) + " " + std::to_string((i + 1) % 3) + "\n";
  read(body);
  ASSERT_FALSE(eh_.terminate) << text();
  EXPECT_EQ(md_.ids, 1500);
  EXPECT_EQ(snp(1500, 1, md_), 0.0 - 1.0);
  EXPECT_EQ(snp(1500, 2, md_), 1.0 - 1.0);
  EXPECT_EQ(snp(1001, 1, md_), 2.0 - 1.0);

  // Starting capacities around the record count (0: the default room): the code matrix ends with one
  // column per genotype, each read whole, whether the input ends inside the room, at it or past it.
  for (i8b ids : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE("ids " + std::to_string(ids));
    marker_file_options c;
    c.ids = ids;
    read("ID 1 2 3\n1 0 0 2\n2 2 2 0\n3 2 1 1\n", c);
    ASSERT_FALSE(eh_.terminate) << text();
    EXPECT_EQ(md_.ids, 3);
    EXPECT_EQ(md_.rdata.ubound(2), 3);
    const int raw[3][3] = {{0, 0, 2}, {2, 2, 0}, {2, 1, 1}};
    for (i8b i = 1; i <= 3; ++i)
      for (i8b k = 1; k <= 3; ++k)
        EXPECT_EQ(snp(i, k, md_), raw[i - 1][k - 1] - 1.0) << "genotype " << i << " marker " << k;
  }

  // The last genotype stops two values short: they are missing and take the marker means.
  marker_file_options o;
  o.header = 0;
  o.markers = 4;
  read("1 2 2 0 0\n2 0 2 2 0\n3 1 1", o);
  ASSERT_FALSE(eh_.terminate) << text();
  EXPECT_TRUE(has("2 marker values found")) << text();
  EXPECT_TRUE(has("2 missing Regressor values (")) << text();
  EXPECT_EQ(snp(3, 3, md_), presented(100, step_of(8))); // mean of 0 and 2
  EXPECT_EQ(snp(3, 4, md_), presented(0, step_of(8)));

  o.nokey = true;
  read("2012\n1100\n", o);
  ASSERT_FALSE(eh_.terminate) << text();
  EXPECT_EQ(snp(1, 1, md_), 1.0);
  EXPECT_EQ(snp(1, 4, md_), 1.0);
  EXPECT_EQ(snp(2, 1, md_), 0.0);
  EXPECT_EQ(snp(2, 4, md_), -1.0);
  EXPECT_EQ(md_.ids, 2);

  // Records that end exactly where the line reader's pieces end.
  for (i8b m : {1000, 2000}) {
    SCOPED_TRACE(std::to_string(m) + " packed values a line");
    std::string lines;
    for (int i = 0; i < 3; ++i)
      for (i8b k = 1; k <= m; ++k)
        lines += k == m ? std::to_string(i) + "\n" : std::to_string((k + i) % 3);
    o.markers = m;
    read(lines, o);
    ASSERT_FALSE(eh_.terminate) << text();
    EXPECT_EQ(md_.ids, 3);
    EXPECT_EQ(snp(3, m, md_), 1.0);
    EXPECT_EQ(snp(3, m - 1, md_), static_cast<wp>((m - 1 + 2) % 3) - 1.0);
    EXPECT_EQ(count_of(text(), "records had extra fields"), 0) << text();
  }
}

TEST_F(MarkerFile, LabelLineAndMarkerCount) {
  auto labels = [](int n) {
    std::string s = "ID";
    for (int k = 1; k <= n; ++k)
      s += " " + std::to_string(k);
    return s + "\n";
  };
  auto genotype = [](int key, int n) {
    std::string s = std::to_string(key);
    for (int k = 1; k <= n; ++k)
      s += " " + std::to_string(k % 3);
    return s + "\n";
  };
  struct count_case {
    const char *what;
    i8b header, markers;
    std::string contents;
    i8b stored;
    std::vector<std::string> notices;
  } cases[] = {
      {"labels only",
       1,
       0,
       labels(500) + genotype(1, 500),
       500,
       {"the header line indicates there are 500 regressors in the file"}},
      {"fewer asked for",
       1,
       400,
       labels(500) + genotype(1, 500),
       400,
       {"the header line indicates there are 500 regressors in the file",
        "using the first 400 of the regressors that appear to be in the file"}},
      {"more asked for",
       1,
       600,
       labels(500) + genotype(1, 500),
       500,
       {"using the 500 regressors that appear to be in the file"}},
      {"first line decides",
       0,
       0,
       genotype(1, 350) + genotype(2, 350),
       350,
       {"please indicate the expected number of regressors (markers)"}},
  };
  for (const count_case &c : cases) {
    SCOPED_TRACE(c.what);
    marker_file_options o;
    o.header = c.header;
    o.markers = c.markers;
    read(c.contents, o);
    ASSERT_FALSE(eh_.terminate) << text();
    EXPECT_EQ(md_.markers, c.stored);
    EXPECT_EQ(md_.marker_work_2.size(), c.stored);
    for (const std::string &n : c.notices)
      EXPECT_TRUE(has(n)) << text();
    EXPECT_EQ(snp(1, c.stored, md_), static_cast<wp>(c.stored % 3) - 1.0);
  }
  EXPECT_EQ(md_.ids, 2);

  // Text labels, cut to 19 characters; a comma-separated file with a skipped field.
  marker_file_options o;
  o.cskip = 1;
  read("ID,sire,rs1,rs2_a_very_long_marker_name\nG1,S1,0,2\nG2,S1,1,1\n", o);
  ASSERT_FALSE(eh_.terminate) << text();
  EXPECT_EQ(md_.label_mode, 4);
  ASSERT_EQ(md_.markers, 2);
  EXPECT_EQ(md_.marker_labels(1), "rs1");
  EXPECT_EQ(md_.marker_labels(2), "rs2_a_very_long_mar");
  EXPECT_EQ(snp(1, 1, md_), -1.0);
  EXPECT_EQ(snp(1, 2, md_), 1.0);
  EXPECT_EQ(snp(2, 2, md_), 0.0);
  EXPECT_EQ(count_of(text(), "records had extra fields"), 0) << text();

  // Numeric labels are kept; the count of none found is reported without labels.
  read("ID 7 9 12\n1 0 1 2\n");
  ASSERT_FALSE(eh_.terminate) << text();
  EXPECT_EQ(md_.marker_numbers(3), 12);
  EXPECT_TRUE(has("3 Marker/Regressor labels found: 7 ... 12")) << text();
}

TEST_F(MarkerFile, LayoutsRangesAndStorageModes) {
  struct layout_case {
    const char *what;
    std::string contents;
    i8b smode;
    std::vector<wp> genotype_1; // as snp presents them
  } cases[] = {
      {"blank separated, 8-bit", "ID 1 2 3\nG1 0 1 2\n", 8, {-1.0, 0.0, 1.0}},
      {"comma separated", "ID,1,2,3\nG1,2,1,0\n", 8, {1.0, 0.0, -1.0}},
      {"-1 switches the range", "ID 1 2 3\nG1 -1 0 1\n", 8, {-1.0, 0.0, 1.0}},
      {"real value on the code scale", "ID 1 2 3\nG1 0.37 1 2\n", 8, {presented(37, step_of(8)), 0.0, 1.0}},
      {"packed digits", "ID 1 2 3\nG1 210\n", 2, {1.0, 0.0, -1.0}},
      {"smode 12 is 16-bit", "ID 1 2 3\nG1 0 1 2\n", 12, {-1.0, 0.0, 1.0}},
  };
  for (const layout_case &c : cases) {
    SCOPED_TRACE(c.what);
    marker_file_options o;
    o.smode = c.smode;
    read(c.contents, o);
    ASSERT_FALSE(eh_.terminate) << text();
    for (std::size_t k = 0; k < c.genotype_1.size(); ++k)
      EXPECT_EQ(snp(1, static_cast<i8b>(k + 1), md_), c.genotype_1[k]) << k;
  }
  // 8-bit slots: markers 1, 2, 3 at bits 8, 16, 24 of word 1, marker 4 at bit 0.
  read("ID 1 2 3 4\nG1 0.01 0.02 0.03 0.04\n");
  EXPECT_EQ(md_.rdata(1, 1), 4 | 1 << 8 | 2 << 16 | 3 << 24);
  EXPECT_EQ(md_.centre, 100);

  // Skipped lines are not read for directives; a "!" line among them does nothing.
  marker_file_options o;
  o.skip = 3;
  read("!INCLUDE nothing.txt\n!STOP\nx\nID 1 2\nG1 2 0\n", o);
  ASSERT_FALSE(eh_.terminate) << text();
  EXPECT_EQ(snp(1, 1, md_), 1.0);
}

TEST_F(MarkerFile, OptionAdjustmentsAndFailures) {
  struct option_case {
    const char *what;
    i8b method, fbb;
    bool mdfoffset_given;
    i8b mdfoffset;
    i8b method_after, fbb_after, mdfoffset_after;
  } cases[] = {
      {"method 2 becomes 3", 2, 0, false, 2, 3, 0, 2},
      {"fbb switches method 4 on", 0, 5, false, 2, 4, 5, 2},
      {"fbb above 80 becomes 50", 4, 90, false, 2, 4, 50, 2},
      {"mdfoffset at or above the method", 3, 0, true, 3, 3, 0, 2},
  };
  const std::string body = "ID 1 2\nG1 0 1\nG2 2 1\n";
  for (const option_case &c : cases) {
    SCOPED_TRACE(c.what);
    marker_file_options o;
    o.method = c.method;
    o.fbb = c.fbb;
    o.mdfoffset = c.mdfoffset;
    o.mdfoffset_given = c.mdfoffset_given;
    read(body, o);
    ASSERT_FALSE(eh_.terminate) << text();
    EXPECT_EQ(md_.method, c.method_after);
    EXPECT_EQ(md_.fbb, c.fbb_after);
    EXPECT_EQ(md_.mdfoffset, c.mdfoffset_after);
  }
  marker_file_options o;
  o.centre = 150;
  read("ID 1 2\nG1 0 0\nG2 0 1\n", o);
  EXPECT_TRUE(has("not centered near the regressor means")) << text();
  o.centre = -999;
  read(body, o);
  EXPECT_EQ(md_.psd_or_nsd, 1);

  struct failure_case {
    const char *what;
    std::string contents;
    i8b skip;
    std::string message;
  } failures[] = {
      {"skip past the end", "ID 1\n", 3, "unable read from the GRR file "},
      {"no label line", "", 0, "unable read from the GRR file "},
  };
  for (const failure_case &c : failures) {
    SCOPED_TRACE(c.what);
    marker_file_options f;
    f.skip = c.skip;
    read(c.contents, f);
    EXPECT_TRUE(eh_.terminate);
    EXPECT_EQ(eh_.terminate_code, ehc_io);
    EXPECT_TRUE(has(c.message)) << text();
  }
  in_.options.name = dir_ + "/absent.mkr";
  getmarkers(eh_, in_, md_, leading_);
  EXPECT_TRUE(eh_.terminate);
  EXPECT_TRUE(has("failed to open GRR file " + dir_ + "/absent.mkr")) << text();
  EXPECT_EQ(md_.ids, 0);
}

// A genotype factor declared alphanumeric takes the keys as its class names, in file order, and its
// declared size raises the capacity; one that is not gets the note.
TEST_F(MarkerFile, GenotypeFactorTakesTheKeysAsClassNames) {
  const i8b W = 24;
  farray2<i8b> FLLKEY(1, 5, 1, 2);
  FLLKEY.fill(0);
  FLLKEY(4, 1) = 2; // the factor's data field
  FLLKEY(5, 1) = keyed_string_factor;
  farray1<std::string> FCTRLL(1, 1);
  FCTRLL(1) = fixed_label(label_end_mark, W);
  i8b capacity = 1;
  const std::vector<i2b> slots = {0, 1};
  const std::vector<i8b> levels = {1, 2500}, fields = {1, 2};
  const std::vector<std::string> names = {"mu", "animal"};
  std::vector<i2b> kinds = {0, 1};
  in_.factors = {.NFACT = 2, .FLEVEL = levels, .FACTOR = names, .kinds = kinds};
  in_.labels = {.FLLKEY = &FLLKEY,
                .FCTRLL = &FCTRLL,
                .capacity = &capacity,
                .field_factor_slot = slots,
                .factor_field = fields};
  marker_file_options o;
  o.gidname = "animal";
  read("ID 1 2\n104 0 1\n17 2 2\n9 1 0\n", o);
  ASSERT_FALSE(eh_.terminate) << text();
  EXPECT_TRUE(has("class names for factor \"animal\" are initialized from the .grr file")) << text();
  ASSERT_EQ(FLLKEY(2, 1), 3);
  EXPECT_EQ(FCTRLL(FLLKEY(1, 1) + 1), fixed_label("104", W));
  EXPECT_EQ(FCTRLL(FLLKEY(1, 1) + 3), fixed_label("9", W));
  EXPECT_EQ(md_.ids, 3);
  EXPECT_EQ(snp(2, 1, md_), 1.0);

  kinds = {0, 0};
  in_.factors.kinds = kinds;
  read("ID 1 2\n104 0 1\n", o);
  EXPECT_TRUE(has("declare factor \"animal\" !A with an appropriate size and Ondrel will impute class names "
                  "from the .grr file"))
      << text();
  EXPECT_EQ(FLLKEY(2, 1), 3);
}

} // namespace
} // namespace getmarkers_test
} // namespace ondrel
