// The XFA variance-partitioning display, written on a captured unit and compared byte for byte: the
// bar positions and digits, the fields' decimals by the level's total, the cap of 10 factors, and
// the line of averages.
#include "job/initial_values/xfa_display.hpp"

#include "../../foundation/captured_unit.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ondrel {
namespace xfa_display_test {
namespace {

constexpr i4b unit = 11;

// The 52-character bar field: a blank, then "|", 49 blanks and "|" with the digits put in.
std::string bar(const std::map<int, char> &marks) {
  std::string g = "|" + std::string(49, ' ') + "|";
  for (const auto &[pos, c] : marks)
    g[static_cast<std::size_t>(pos - 1)] = c;
  return " " + g;
}

const std::string average_bar = " |----+----+----+----+----+----+----+----+-- Average";

std::string heading(const std::string &name24) {
  return "\n DISPLAY of variance partitioning for XFA structure in " + name24 +
         "\n Lvl  |----+----+----+----+----+----+----+----+----+----|  TotalVar %expl    PsiVar  Loadings\n";
}

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

struct display_case {
  const char *what;
  std::vector<wp> X;
  i8b order, k;
  std::string name;
  std::string want;
};

TEST(XfaDisplay, WritesTheLevelsBarsAndAverages) {
  const std::vector<display_case> cases = {
      // Level 1: loadings 0, the first digit on the left border hides the second. Level 2: specific
      // variance 0, the last factor on the right border. Level 3: a total above 100, one decimal in
      // every width-10 field. The average share is the mean of the levels' shares.
      {"three levels",
       {2.0, 0.0, 150.0, 0.0, 3.0, 1.0, 0.0, 4.0, 2.0},
       5,
       2,
       "GxE",
       heading("GxE" + std::string(21, ' ')) + "   1 " + bar({{1, '1'}}) +
           "    2.0000   0.0    2.0000    0.0000    0.0000\n" + "   2 " + bar({{19, '1'}, {51, '2'}}) +
           "   25.0000 100.0    0.0000    3.0000    4.0000\n" + "   3 " + bar({{1, '1'}, {3, '2'}}) +
           "     155.0   3.2     150.0       1.0       2.0\n" + "   0 " + average_bar +
           "   60.6667  34.4   50.6667    1.3333    2.0000\n"},
      // A negative specific variance takes the share past 1: the run stops at the factor beyond the
      // border and the share counts it.
      {"negative specific variance",
       {-1.0, 2.0, 1.0},
       3,
       2,
       "T",
       heading("T" + std::string(23, ' ')) + "   1 " + bar({{51, '1'}}) +
           "    4.0000 125.0   -1.0000    2.0000    1.0000\n" + "   0 " + average_bar +
           "    4.0000 125.0   -1.0000    2.0000    1.0000\n"},
      {"two factors on one position",
       {1.0, 1.0, 0.01},
       3,
       2,
       "T",
       heading("T" + std::string(23, ' ')) + "   1 " + bar({{26, '1'}}) +
           "    2.0001  50.0    1.0000    1.0000    0.0100\n" + "   0 " + average_bar +
           "    2.0001  50.0    1.0000    1.0000    0.0100\n"},
      // Eleven factors: ten shown and counted, the tenth drawn as ":"; the name cut to 24 characters.
      {"eleven factors",
       {0.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0},
       12,
       11,
       "a_very_long_term_name_that_is_cut",
       heading("a_very_long_term_name_th") + "   1 " +
           bar({{6, '1'},
                {11, '2'},
                {16, '3'},
                {21, '4'},
                {26, '5'},
                {31, '6'},
                {36, '7'},
                {41, '8'},
                {46, '9'},
                {51, ':'}}) +
           "   10.0000 100.0    0.0000" + repeat("    1.0000", 10) + "\n" + "   0 " + average_bar +
           "   10.0000 100.0    0.0000" + repeat("    1.0000", 10) + "\n"},
  };
  for (const display_case &c : cases) {
    SCOPED_TRACE(c.what);
    test_support::captured_unit out(unit);
    aixfad(fspan1<const wp>(c.X.data(), 1, static_cast<i8b>(c.X.size())), c.order, c.k, unit, c.name);
    EXPECT_EQ(out.text(), c.want);
  }
}

} // namespace
} // namespace xfa_display_test
} // namespace ondrel
