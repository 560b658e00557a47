// The convergence sequence in the residual file, from a history store filled iteration by iteration
// as the fit driver fills it: the heading, the blocks, the final print and the change column.
#include "fit/reports/parameter_history.hpp"
#include "fit/reports/parameter_history_print.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/output_files.hpp"

#include "../../foundation/captured_unit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace parameter_history_print_test {
namespace {

farray1<wp> vec(const std::vector<wp> &v) {
  farray1<wp> a(1, static_cast<i8b>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i)
    a(static_cast<i8b>(i) + 1) = v[i];
  return a;
}

// One iteration of the script: the values it was evaluated at, its LogL and its step statistics.
struct iteration {
  std::vector<wp> at;
  wp logl;
  i8b change = 0, adjusted = 0, step = 1000;
  i8b number = 0; // 0: the position in the script
};

// Runs the iterations as the fit driver does (the resfile writer before each save) and then the final
// print with `newest`; returns what unit 11 received.
std::string run(const std::vector<iteration> &its, const std::vector<wp> &newest,
                const std::vector<i8b> &types, bool files = true) {
  test_support::captured_unit res(residual_file_unit);
  communication ct;
  ct.output_to_file = files;
  error_handler eh;
  parameter_history h;
  const i8b n = static_cast<i8b>(types.size());
  EXPECT_TRUE(h.allocate(eh, n));
  k7vitr_parameters par;
  k7vitr_control ctl{.ITER = 0, .AIOPT = farray1<i8b>(1, 80)};
  par.NG = n;
  par.PTYPE = farray1<i8b>(1, n);
  par.PCON = farray1<i8b>(1, n);
  const farray1<i8b> &ptype = par.PTYPE;
  for (i8b i = 1; i <= n; ++i)
    par.PTYPE(i) = types[static_cast<std::size_t>(i - 1)];
  i8b iter = 0;
  farray1<wp> current;
  for (std::size_t k = 0; k < its.size(); ++k) {
    const iteration &it = its[k];
    iter = it.number != 0 ? it.number : static_cast<i8b>(k) + 1;
    current = vec(it.at);
    farray1<wp> next = vec(k + 1 < its.size() ? its[k + 1].at : newest);
    keepgm_to_resfile(ct, h, current, next, n, ptype);
    ctl.ITER = iter;
    ctl.AIOPT(23) = it.change;
    ctl.AIOPT(37) = it.step;
    ctl.AIOPT(25) = it.adjusted;
    par.GAMMA0.swap(current);
    par.GAMMAS.swap(next);
    keepgm_save_and_adjust(eh, h, par, ctl, it.logl, true, 0);
    par.GAMMA0.swap(current);
    par.GAMMAS.swap(next);
  }
  keepgm_print(ct, h, current, vec(newest), n, ptype, iter);
  EXPECT_EQ(eh.message_count, 0);
  return res.text();
}

// Iteration k (1-based) evaluated at p1 = 0.5 + 0.05(k-1), p2 = 1 throughout, p3 = 2000 + 100(k-1).
std::vector<iteration> steady(int count) {
  std::vector<iteration> v;
  for (int k = 1; k <= count; ++k)
    v.push_back({{0.5 + 0.05 * (k - 1), 1.0, 2000.0 + 100.0 * (k - 1)}, -100.0 + k, 10 * k, k % 2, 1000});
  return v;
}

const std::string heading = "\n Convergence sequence of variance parameters\n";

TEST(ParameterHistoryPrint, FourIterationsGiveTheHeadingAndAFinalPrintOfFourColumns) {
  // The third parameter's type code is outside 1..12: a blank letter.
  const std::string text = run(steady(4), {0.7, 1.0, 2400.0}, {1, 2, 99});
  EXPECT_EQ(text, heading +
                      "\n"
                      " Iteration    1           2           3           4\n"
                      " LogL   -99.000     -98.000     -97.000     -96.000\n"
                      " Change %    10          20          30          40\n"
                      " Adjusted     1           0           1           0\n"
                      " StepSz     1.000       1.000       1.000       1.000\n"
                      "   1 V    0.500000    0.550000    0.600000    0.650000    0.700000    7.692308\n"
                      "   3       2000.00     2100.00     2200.00     2300.00     2400.00        4.35\n");
}

TEST(ParameterHistoryPrint, BlocksAfterSlotSixAndTheFinalPrintInChronologicalOrder) {
  // Twelve iterations: the block 1..6 at iteration 7, the block 1, 7..11 at iteration 12, and the final
  // print 1, 8..12. The change is in per cent of the
  // slot-5 (block) or last evaluated (final) value.
  const std::string text = run(steady(12), {1.1, 1.0, 3200.0}, {1, 2, 3});
  const std::string block1 =
      "\n"
      " Iteration    1           2           3           4           5           6\n"
      " LogL    -99.000     -98.000     -97.000     -96.000     -95.000     -94.000\n"
      " Change %    10          20          30          40          50          60\n"
      " Adjusted     1           0           1           0           1           0\n"
      " StepSz     1.000       1.000       1.000       1.000       1.000       1.000\n"
      "   1 V    0.500000    0.550000    0.600000    0.650000    0.700000    0.750000    7.1\n"
      "   3 R     2000.00     2100.00     2200.00     2300.00     2400.00     2500.00    4.2\n";
  const std::string block2 =
      "\n"
      " Iteration    1           7           8           9          10          11\n"
      " LogL    -99.000     -93.000     -92.000     -91.000     -90.000     -89.000\n"
      " Change %    10          70          80          90         100         110\n"
      " Adjusted     1           1           0           1           0           1\n"
      " StepSz     1.000       1.000       1.000       1.000       1.000       1.000\n"
      "   1 V    0.500000    0.800000    0.850000    0.900000    0.950000    1.000000    5.3\n"
      "   3 R     2000.00     2600.00     2700.00     2800.00     2900.00     3000.00    3.4\n";
  const std::string final =
      "\n"
      " Iteration    1           8           9          10          11          12\n"
      " LogL   -99.000     -92.000     -91.000     -90.000     -89.000     -88.000\n"
      " Change %    10          80          90         100         110         120\n"
      " Adjusted     1           0           1           0           1           0\n"
      " StepSz     1.000       1.000       1.000       1.000       1.000       1.000\n"
      "   1 V    0.500000    0.850000    0.900000    0.950000    1.000000    1.050000    1.100000"
      "    4.8\n"
      "   3 R     2000.00     2700.00     2800.00     2900.00     3000.00     3100.00     3200.00"
      "    3.2\n";
  EXPECT_EQ(text, heading + block1 + block2 + final);
}

TEST(ParameterHistoryPrint, ChangeRulesAndPrecisions) {
  // Per parameter: the values of iterations 1..6 (the block's h1..h6), the newest value, and what the
  // block's change field and the final print's last fields show.
  struct row_case {
    const char *what;
    std::vector<wp> at; // iterations 1..6
    wp newest;
    std::string block, final;
  };
  const std::vector<row_case> cases = {
      {"0.5 to 0.55 is 10",
       {0.1, 0.2, 0.3, 0.4, 0.5, 0.55},
       0.5,
       "    0.550000   10.0",
       "    0.500000   -9.1"},
      {"0.0001 on 0.001 is 0",
       {0.1, 0.1, 0.1, 0.1, 0.001, 0.0011},
       0.0011,
       "    0.001100    0.0",
       "    0.001100    0.0"},
      {"below 1e-7 in slot 5: no change field", {0.1, 0.1, 0.1, 0.1, 0.0, 0.5}, 0.5, "    0.500000", ""},
      {"precision 4 below 1000, and the upper bound",
       {0.1, 0.1, 0.1, 0.1, 2.0, 500.0},
       500.0,
       "    500.0000 9999.9",
       "    500.0000    0.0"},
      {"a negative slot value divides the block change, not the final one",
       {0.1, 0.1, 0.1, 0.1, -0.5, -0.4},
       -0.3,
       "   -0.400000  -20.0",
       "   -0.300000   10.0"},
      {"the lower bound",
       {0.1, 0.1, 0.1, 0.1, 0.1, -2.0},
       -1.0,
       "   -2.000000 -999.9",
       "   -1.000000  100.0"},
  };
  for (const row_case &c : cases) {
    std::vector<iteration> its;
    for (int k = 0; k < 6; ++k)
      its.push_back({{c.at[static_cast<std::size_t>(k)]}, -10.0 + k});
    // A seventh iteration, at the values of the sixth, writes the block.
    its.push_back({{c.at[5]}, -3.0});
    const std::string text = run(its, {c.newest}, {1});
    const std::size_t block_row = text.find("   1 V");
    ASSERT_NE(block_row, std::string::npos) << c.what << "\n" << text;
    const std::string block = text.substr(block_row, text.find('\n', block_row) - block_row);
    EXPECT_TRUE(block.ends_with(c.block)) << c.what << ": " << block;
    const std::size_t final_row = text.rfind("   1 V");
    const std::string final = text.substr(final_row, text.find('\n', final_row) - final_row);
    if (!c.final.empty()) {
      EXPECT_TRUE(final.ends_with(c.final)) << c.what << ": " << final;
    }
  }
}

TEST(ParameterHistoryPrint, RepeatedIterationNumberAddsTheNote) {
  std::vector<iteration> its = steady(3);
  its[2].number = 2; // iteration 2 repeated after a step back
  const std::string text = run(its, {0.65, 1.0, 2300.0}, {1, 2, 1});
  EXPECT_TRUE(text.ends_with(" Each LogL value pertains to the parameter values listed below it.\n"
                             " Where iteration numbers are repeated, the parameter values were obtained\n"
                             " by regressing towards the previous iteration.\n"))
      << text;
  EXPECT_EQ(run(steady(3), {0.65, 1.0, 2300.0}, {1, 2, 1}).find("Each LogL"), std::string::npos);
}

TEST(ParameterHistoryPrint, NothingWithoutReportFiles) {
  EXPECT_EQ(run(steady(12), {1.1, 1.0, 3200.0}, {1, 2, 3}, false), "");
}

TEST(ParameterHistoryPrint, TypeLetters) {
  const std::string expect = "VGRCPLUKNzzz";
  for (i8b c = 1; c <= 12; ++c)
    EXPECT_EQ(parameter_type_letter(c), expect[static_cast<std::size_t>(c - 1)]);
  for (i8b c : {i8b{0}, i8b{13}, i8b{-1}})
    EXPECT_EQ(parameter_type_letter(c), ' ');
}

} // namespace
} // namespace parameter_history_print_test
} // namespace ondrel
