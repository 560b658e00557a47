// The one table of model-function codes both term readers use: the three-letter names, their
// one-letter forms (a repeated letter keeps its first meaning) and the longer spellings.
#include "model_description/function_codes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace function_codes_test {

namespace {

using namespace ondrel;

TEST(FunctionCodes, NamesGiveTheirCodes) {
  struct row {
    const char *name;
    i8b code;
  };
  // Spellings of one function share a code, so "at", "@", "sat" and "satv" all give -15. The
  // letter "s" shows the first-meaning rule: it stays with "spl" at -3, although "sat", "sin" and
  // "sqr" begin with it too.
  for (const row &r : std::vector<row>{
           {"lin", 1},   {"l", 1},     {"con", -1},  {"c", -1},    {"smz", -1},  {"z", -1},   {"ide", -2},
           {"i", -2},    {"giv", -2},  {"grm", -2},  {"g", -2},    {"spl", -3},  {"s", -3},   {"fac", -5},
           {"d", -5},    {"ma1", -6},  {"m", -6},    {"pol", -7},  {"p", -7},    {"uni", -9}, {"u", -9},
           {"dev", -10}, {"f", -10},   {"xfa", -11}, {"x", -11},   {"and", -12}, {"a", -12},  {"leg", -13},
           {"lnk", -14}, {"sat", -15}, {"at", -15},  {"@", -15},   {"satv", -15}, {"sin", -16}, {"cos", -17},
           {"sqr", -18}, {"sqrt", -18}, {"exp", -19}, {"e", -19},  {"inv", -20}, {"log", -21}, {"agt", -22},
           {"gt", -22},  {"ge", -22},  {"alt", -23}, {"lt", -23},  {"le", -23},  {"mbf", -24}, {"zzz", -25},
           {"qtl", -26}, {"q", -26},   {"out", -28}, {"o", -28},   {"hel", -29}, {"h", -29},  {"pow", -30},
           {"bis", -31}, {"vec", -32}, {"vect", -32}, {"vecp", -32}, {"fam", -33}, {"mdz", -34}, {"mdf", -35},
           {"abs", -36}, {"grr", -38}, {"snp", -39}, {"hs", -42},  {"ref", -44},
       }) {
    EXPECT_EQ(model_function_code(r.name), r.code) << r.name;
  }
  // The whole spelling has to match, case included: "pols" and "Pol" are both refused although
  // "pol" is -7. The empty name has no code either.
  for (const char *unknown : {"", "b", "pols", "Pol", "ar", "us"})
    EXPECT_FALSE(model_function_code(unknown)) << unknown;
}

TEST(FunctionCodes, VarianceModelsAreTriedLongestFirstWhereNamesShareAPrefix) {
  // Returns the code of the first entry that begins the text, so table order decides between
  // overlapping names. An entry "ma" placed ahead of "mat" would claim "mat(" and give the wrong
  // structure.
  const auto first = [](std::string_view text) -> i8b {
    for (const variance_model_name &vm : variance_model_names)
      if (text.starts_with(vm.name))
        return vm.structure_code;
    return -1;
  };
  EXPECT_EQ(first("arma("), 3);
  EXPECT_EQ(first("ar1("), 1);
  EXPECT_EQ(first("mat("), 23);
  EXPECT_EQ(first("ma2("), 2);
  EXPECT_EQ(first("facv("), 29);
  EXPECT_EQ(first("fa2("), 26);
  EXPECT_EQ(first("rr("), 31);
  // Letter values are meant to be added up. An unknown letter gives -1, which has to be tested
  // before adding, or it would quietly lower the sum by one.
  EXPECT_EQ(variance_model_letter('v') + variance_model_letter('h'), 3000);
  EXPECT_EQ(variance_model_letter('x'), -1);
}

} // namespace

} // namespace function_codes_test
