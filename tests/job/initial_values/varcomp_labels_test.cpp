// Labels of variance parameters, bound codes and percent changes.
#include "job/initial_values/varcomp_labels.hpp"

#include "../../fit/reports/varcomp_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace varcomp_labels_test {
namespace {

TEST(VarcompLabels, StripfunCleansNames) {
  const communication c = test::api_symbols();
  struct case_t {
    const char *name;
    i8b strip;
    const char *cleaned;
  };
  const case_t cases[] = {
      {"at(Site,1)", -1, "Site_1"},
      {"at(Site,1):gen", -1, "Site_1:gen"},
      {"ar1(Row):Col", 0, "Row:Col"},
      {"ar1(Row):ar1(Col)    ", 0, "Row:Col"},
      {"ar1(Row):Col", -1, "ar1(Row):Col"}, // strip flag off
      {"log(y)", 0, "log(y)"},              // a known function stays
      {"xfa(Site,2):gen", 0, "xfa(Site,2):gen"},
      {"gen", 0, "gen"},
  };
  for (const case_t &k : cases)
    EXPECT_EQ(l_stripfun(c, k.name, k.strip), k.cleaned) << k.name;
}

TEST(VarcompLabels, ApiStyleLabelsAndRepeats) {
  const communication c = test::api_symbols();
  makelab_labels made;
  EXPECT_EQ(l_makelab(c, false, "", "gen", " ", "IDV_V", false, 12, -1, made), "gen!IDV_V");
  EXPECT_EQ(l_makelab(c, false, "", "gen", " ", "IDV_V", false, 12, -1, made), "gen!IDV_V@2");
  EXPECT_EQ(l_makelab(c, false, "", "gen", " ", "IDV_V", false, 12, -1, made), "gen!IDV_V@3");
  EXPECT_EQ(l_makelab(c, false, "Residual", "Residual", " ", "SCA_V", false, 100, -1, made),
            "Residual!SCA_V");
  // second name alone, both level numbers; the name joined with a second name it differs from
  EXPECT_EQ(l_makelab(c, false, "us(Trait):gen", "Trait:gen", "Trait", "US_C", true, 2, 1, made),
            "us(Trait):gen!Trait_2_1!US_C");
  EXPECT_EQ(l_makelab(c, false, "P", "Row", "Col", "AR_R", false, 3, -2, made), "P!Row;Col_3!AR_R");
}

TEST(VarcompLabels, StandAloneLikeColumns) {
  const communication c = test::api_symbols(true);
  makelab_labels made;
  // count alone, right-justified ending in column 34; the type string ends in column 29
  std::string a = l_makelab(c, true, "", "gen", " ", "IDV_V", false, 12, -1, made);
  EXPECT_EQ(a, "gen" + std::string(20, ' ') + " IDV_V" + "   12" + "  ");
  // both numbers: the second in columns 25-34, the count ending before the blank at column 32
  std::string b = l_makelab(c, true, "", "Trait", "site", "US_C", false, 2, 1, made);
  EXPECT_EQ(b, "Trait;site" + std::string(13, ' ') + " US_C" + "  2" + "  1" + "  ");
  // a wide count takes columns 25-34 and pushes the type string left
  std::string w = l_makelab(c, true, "", "Residual", " ", "SCA_V", false, 123456, -1, made);
  EXPECT_EQ(w, "Residual" + std::string(13, ' ') + " SCA_V" + " 123456" + "  ");
}

TEST(VarcompLabels, FrontReplacementKeepsTwentyTwoColumns) {
  std::string label = "site" + std::string(32, ' ');
  l_replace_makelab_front(true, label, "a_rather_long_term_name_that_is_cut");
  EXPECT_EQ(label.substr(0, 22), "a_rather_long_term_nam");
  EXPECT_EQ(label.size(), 36u);
  std::string kept = "site";
  l_replace_makelab_front(false, kept, "other");
  EXPECT_EQ(kept, "site");
}

TEST(VarcompLabels, LevelIndicesByModel) {
  farray2<i8b> s(1, 16, 1, 3);
  s(1, 1) = 3; // US of order 3: the lower triangle row by row
  s(2, 1) = 6;
  s(3, 1) = 9;
  s(1, 2) = 4; // XFA of order 4 with one extra row
  s(2, 2) = 6;
  s(3, 2) = 15;
  s(6, 2) = 1;
  s(1, 3) = 2; // FA: two specific variances, then loadings
  s(2, 3) = 4;
  s(3, 3) = 10;
  const std::vector<std::pair<i8b, i8b>> us = {{1, 1}, {2, 1}, {2, 2}, {3, 1}, {3, 2}, {3, 3}};
  const std::vector<std::pair<i8b, i8b>> xfa = {{0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3}};
  const std::vector<std::pair<i8b, i8b>> fa = {{1, 1}, {1, 2}, {0, 1}, {0, 2}};
  const std::vector<std::pair<i8b, i8b>> *want[] = {&us, &xfa, &fa};
  for (i8b i = 1; i <= 3; ++i) {
    i8b ilev = 0, jlev = -1;
    for (i8b ii = 1; ii <= s(2, i); ++ii) {
      EXPECT_TRUE(l_get_ilev_jlev(s, ii, i, ilev, jlev));
      EXPECT_EQ(std::make_pair(ilev, jlev), (*want[i - 1])[static_cast<std::size_t>(ii - 1)])
          << "structure " << i << " parameter " << ii;
    }
  }
}

TEST(VarcompLabels, TypeStrings) {
  EXPECT_EQ(varcomp_type_string("US", 4), "US_C");
  EXPECT_EQ(varcomp_type_string("AR", 3), "AR_R");
  EXPECT_EQ(varcomp_type_string("XFA", 6), "XFA_L");
  EXPECT_EQ(varcomp_type_string("AB_X", 1), "AB_V");
  EXPECT_EQ(varcomp_type_string("EXP", 9), "EXP_p");
  EXPECT_EQ(varcomp_type_string("ID", 99), "ID_U");
}

TEST(VarcompBoundCodes, CodesLegendAndChange) {
  struct case_t {
    i8b a;
    wp b, x, x0, s;
    i8b ptype;
    const char *code;
    i8b percent;
    bool legend;
  };
  const case_t cases[] = {
      {1, 0.0, 1.0, 1.0, 1.0, 0, "?   ", 0, true},  // positive definite without a standard error
      {11, 2.0, 1.0, 1.0, 1.0, 0, "?   ", 0, true}, // 8 and above ending in 1
      {2, 2.0, 1.0, 1.0, 1.0, 0, "?   ", 0, true},  // "Z" is shown as "?"
      {0, 2.0, 1.0, 1.0, 1.0, 0, ".   ", 0, false},
      {-3, 2.0, 1.0, 1.0, 1.0, 0, ".   ", 0, false},
      {1, 2.0, 1.0, 1.0, 1.0, 0, "P   ", 0, false},
      {3, 2.0, 1.0, 1.0, 1.0, 0, "U   ", 0, false},
      {4, 2.0, 1.0, 1.0, 1.0, 0, "F   ", 0, false},
      {5, 2.0, 1.0, 1.0, 1.0, 0, "C   ", 0, true},
      {6, 2.0, 1.0, 1.0, 1.0, 0, "S   ", 0, true},
      {7, 2.0, 1.0, 1.0, 1.0, 0, "B   ", 0, true},
      {12, 2.0, 1.0, 1.0, 1.0, 0, "B   ", 0, true},
      {1, 2.0, 1.1, 1.0, 3.0, 0, "P   ", 60, false},   // b (x - x0) s
      {1, 2.0, 1.1, 1.0, 3.0, 2, "P   ", 60, false},   // a gamma keeps the scale
      {1, 2.0, 1.1, 1.0, 3.0, 3, "P   ", 20, false},   // other types do not
      {1, 0.0, 1.5, 1.0, 3.0, 0, "?   ", 50, true},    // relative change without a standard error
      {1, 0.0, 1.5, 1e-11, 3.0, 0, "?   ", 0, true},   // no previous value
      {4, 0.0, 11.0, 1.0, 1.0, 0, "F   ", 999, false}, // 1000 % or more
      {4, 0.0, -30.0, 1.0, 1.0, 0, "F   ", 999, false},
      {4, 0.0, 0.75, 1.0, 1.0, 0, "F   ", -25, false},
      {4, 0.0, 1.004, 1.0, 1.0, 0, "F   ", 0, false}, // truncates to 0: not counted
  };
  for (const case_t &k : cases) {
    bool legend = false;
    std::string code;
    wp change = 0.0;
    i8b percent = -1, count = 5;
    get_sflag_gflag_gmv_and_pc(legend, code, change, percent, k.a, k.b, k.x, k.x0, k.s, k.ptype, count);
    EXPECT_EQ(code, k.code) << "code " << k.a;
    EXPECT_EQ(percent, k.percent) << "code " << k.a << " x " << k.x;
    EXPECT_EQ(legend, k.legend) << "code " << k.a;
    EXPECT_EQ(count, k.percent != 0 ? 6 : 5) << "code " << k.a << " x " << k.x;
  }
}

} // namespace
} // namespace varcomp_labels_test
} // namespace ondrel
