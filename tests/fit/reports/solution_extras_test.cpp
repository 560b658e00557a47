// What the solutions writer does besides its table: the tau reset, the cross-validation store and the
// fitted spline curves (their values against the basis product worked out here, their lines on the
// residual file).
#include "fit/reports/solution_extras.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/output_files.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include "../../foundation/captured_unit.hpp"
#include "../../foundation/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace solution_extras_test {
namespace {

template <class T> fspan1<const T> view(const std::vector<T> &v) {
  return fspan1<const T>(v.data(), 1, static_cast<i8b>(v.size()));
}

// Terms with codes 3, 7 and 9 of 11, 4 and 2 equations: code 7 starts at equation 12 (row 13).
struct tau_model {
  std::vector<i8b> codes = {3, 7, 9}, sizes = {11, 4, 2};
  std::vector<std::string> names = std::vector<std::string>(9, "x");
  std::vector<wp> soln = std::vector<wp>(18, 0.0);
  tau_model() { names[6] = "site"; }
  void reset(error_handler &eh, i8b &entry, std::string &text) const {
    reset_tau(eh, entry, text, view(codes), view(sizes), view(names), view(soln), 18);
  }
};

TEST(SolutionExtras, TauReset) {
  const struct {
    wp value;
    const char *text;
  } values[] = {
      {1.25, "   1.2500000"}, {-100.0, "-100.0000000"}, {250.5, "     250.500"}, {-1234.5, "   -1234.500"}};
  for (const auto &c : values) {
    tau_model m;
    m.soln[12] = c.value; // row 13
    error_handler eh;
    i8b entry = -7;
    std::string text = "old";
    m.reset(eh, entry, text);
    EXPECT_EQ(entry, 12);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(eh.message_count, 0);
  }
  {
    tau_model m;
    error_handler eh;
    i8b entry = -8;
    std::string text = "0.5   ";
    m.reset(eh, entry, text);
    EXPECT_EQ(entry, -8);
    EXPECT_EQ(text, "0.5   ");
    ASSERT_EQ(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).etype, ehs_notice);
    EXPECT_EQ(std::string(eh.msg(1).message), "x not in model,  $Tau coefficient not reset from 0.5");
    EXPECT_FALSE(eh.terminate);
  }
  for (i8b start : {i8b{0}, i8b{18}, i8b{40}}) {
    tau_model m;
    m.soln.assign(18, 3.0);
    error_handler eh;
    i8b entry = start;
    std::string text = "kept";
    m.reset(eh, entry, text);
    EXPECT_EQ(entry, start);
    EXPECT_EQ(text, "kept");
  }
  {
    tau_model m;
    m.soln[17] = 2.0; // entry 17 < neq: row 18
    error_handler eh;
    i8b entry = 17;
    std::string text;
    m.reset(eh, entry, text);
    EXPECT_EQ(text, "   2.0000000");
  }
}

// Eight levels of the predicted factor (code 4) in five folds (fold factor code 2).
TEST(SolutionExtras, CrossValidationStore) {
  const std::vector<i8b> NLEV = {0, 5, 0, 8}, fold = {1, 3, 2, 3, 5, 4, 3, 1};
  const std::vector<wp> values = {10, 11, 12, 13, 14, 15, 16, 17};
  farray2<wp> out(1, 2, 1, 8);
  out.fill(-1e-37);
  crossvalb(out, view(fold), view(values), view(NLEV), 2, 4, 3);
  for (i8b j = 1; j <= 8; ++j) {
    EXPECT_EQ(out(1, j),
              fold[static_cast<std::size_t>(j - 1)] == 3 ? values[static_cast<std::size_t>(j - 1)] : -1e-37)
        << j;
    EXPECT_EQ(out(2, j), -1e-37);
  }
  crossvalb(out, view(fold), view(values), view(NLEV), 2, 4, 6);
  for (i8b j = 1; j <= 8; ++j)
    EXPECT_EQ(out(2, j), values[static_cast<std::size_t>(j - 1)]);
  // No levels: nothing changes.
  farray2<wp> none(1, 2, 1, 8);
  none.fill(0.0);
  crossvalb(none, view(fold), view(values), view(NLEV), 2, 3, 6);
  for (i8b j = 1; j <= 8; ++j)
    EXPECT_EQ(none(2, j), 0.0);
}

// A spline of P = 5 points and m = 3 equations held in store entry 1: points first, then the design
// values from z = 5 on. Term 1 is the spline (equations 1..3), term 2 its interaction with a factor of
// two levels (equations 4..9), whose second block has zero solutions.
struct spline_model {
  static constexpr i8b P = 5, m = 3;
  error_handler eh;
  communication ct;
  ainv_mtxs store;
  farray2<i8b> INTER{1, 4, 1, 3};
  farray2<i8b> table{1, 2, 1, 1};
  std::vector<i8b> NLEV = {m, 2 * m, 2};
  std::vector<wp> soln = {0, 0.5, -1.0, 2.0, 1.5, 0.25, -0.75, 0, 0, 0};
  solution_extras x;

  spline_model() {
    store.amtxs_get_free_pos(eh);
    farray1<wp> &E = store.m(1).AINV;
    E.allocate(1, P + P * m);
    for (i8b q = 1; q <= P; ++q)
      E(q) = 10.0 * static_cast<wp>(q);
    for (i8b k = 1; k <= P * m; ++k)
      E(P + k) = 0.1 * static_cast<wp>(k * k % 7) - 0.2;
    INTER.fill(0);
    INTER(1, 1) = -3, INTER(2, 1) = 1, INTER(4, 1) = P;
    INTER(1, 2) = 3, INTER(3, 2) = 1;
    table(1, 1) = 1, table(2, 1) = P;
    x.spline_table = fspan2<const i8b>(table);
    x.store = &store;
  }
  bool section(i8b t, i8b first, std::string_view name, i8b &last) {
    return spline_section(
        eh, ct,
        {.t = t, .u = 1, .first = first, .INTER = fspan2<const i8b>(INTER), .NLEV = view(NLEV), .name = name},
        x, view(soln), last);
  }
  std::vector<wp> product(i8b first) const {
    std::vector<wp> y;
    for (i8b q = 1; q <= P; ++q) {
      wp s = 0;
      for (i8b j = 1; j <= m; ++j)
        s += soln[static_cast<std::size_t>(first + j - 1)] * store.m(1).AINV(P + (q - 1) * m + j);
      y.push_back(s);
    }
    return y;
  }
};

TEST(SolutionExtras, SplineCurvesAndLines) {
  spline_model s;
  const std::vector<wp> y =
      spline_curve(view(s.soln).section(2, 4), fspan1<const wp>(s.store.m(1).AINV), 5, 3, 5);
  const std::vector<wp> want = s.product(1);
  ASSERT_EQ(y.size(), want.size());
  for (std::size_t q = 0; q < y.size(); ++q)
    EXPECT_NEAR(y[q], want[q], 1e-14);

  s.ct.output_to_file = true;
  test_support::captured_unit res(residual_file_unit);
  i8b last = -1;
  ASSERT_TRUE(s.section(1, 1, "spl(x,5)", last));
  ASSERT_TRUE(s.section(2, 4, "spl(x,5).site", last));
  EXPECT_EQ(last, 1);
  const std::vector<std::string> lines = scratch_lines(res.text());
  std::vector<std::string> heads;
  for (const std::string &l : lines)
    if (l.starts_with(" Fitted Spline"))
      heads.push_back(l);
  ASSERT_EQ(heads.size(), 3u) << res.text();
  EXPECT_EQ(heads[0], " Fitted Spline   5 (X) for spl(x,5)");
  EXPECT_EQ(heads[1], " Fitted Spline   5 (Y) for spl(x,5)    1");
  EXPECT_EQ(heads[2], " Fitted Spline   5 (Y) for spl(x,5).site    1"); // block 2 ends in 0: no line
  EXPECT_EQ(lines[2], "   10.0000   20.0000   30.0000   40.0000   50.0000");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines.size(), 2u + 1u + 2u + 8u + 2u + 8u);
}

TEST(SolutionExtras, SplineWithoutFilesOrValues) {
  spline_model s;
  test_support::captured_unit res(residual_file_unit);
  i8b last = -1;
  ASSERT_TRUE(s.section(1, 1, "spl(x,5)", last));
  EXPECT_EQ(res.text(), "");
  EXPECT_EQ(last, 1);
  // A spline number the table does not hold stops the writer.
  s.INTER(2, 1) = 4;
  EXPECT_FALSE(s.section(1, 1, "spl(x,5)", last));
  EXPECT_TRUE(s.eh.terminate);
}

} // namespace
} // namespace solution_extras_test
} // namespace ondrel
