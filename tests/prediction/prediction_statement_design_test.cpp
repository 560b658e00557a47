// The design of whole predict statements through the design driver: the stored coefficient rows
// against dense rows written here, the margin row, the var(PV) size, and the rows of a statement
// dropped half-way withdrawn so that later statements follow the earlier kept ones.
#include "../engine/solver/mme_fixture.hpp"
#include "engine/iteration/prediction_absorb.hpp"
#include "factor_table_fixture.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/error_handler_type.hpp"
#include "prediction/prediction_design.hpp"
#include "prediction/prediction_statement_design.hpp"
#include "prediction_design_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

namespace ondrel {
namespace prediction_statement_design_test {
namespace {

using namespace prediction_testing;

// Model mu (covariate) + A (3) + B (4) + C (5, random) [+ at(A,1):S with S a random sum-to-zero
// factor of 3 levels in 2 equations, a factor the design cannot use]. Equations: mu 2, A 3..5,
// B 6..9, C 10..14, the condition term 15..16. Base factors A, B, C, S on data positions 2..5.
struct statement_fixture {
  design_model_fixture model;
  prediction_request_arrays req;
  std::vector<i8b> term_factor, term_kind, term_group, size, data_levels;
  std::vector<wp> offsets = std::vector<wp>(6, 0.0);
  farray2<wp> summary{1, 2, 1, 7};
  std::vector<i8b> starts;
  std::vector<wp> values;
  std::vector<i8b> columns;
  std::optional<design_model_view> view_;
  i8b neq;

  statement_fixture(bool with_condition, i8b npred) : req(empty_requests(4, npred)) {
    model.mt = factor_table({{"mu", {1, 0, 0, 0}, 1, 1},
                             {"A", {3, 0, 1, 0}, 3, 1},
                             {"B", {4, 0, 2, 0}, 4, 1},
                             {"C", {5, 0, 3, 0}, 5, 1},
                             {"S", {3, 0, 4, -1}, 3, 1},
                             {"at(A,1):S", {2, 5, -1, 0}, 2, 0}});
    size = {1, 3, 4, 5, 2, 2};
    data_levels = {0, 3, 4, 5, 3, 0};
    term_factor = {1, 2, 3, 4};
    term_kind = {0, 0, 0, 1};
    if (with_condition) {
      term_factor.push_back(6);
      term_kind.push_back(1);
    }
    term_group.assign(term_factor.size(), 0);
    neq = with_condition ? 16 : 14;
    model.factor_list = term_factor;
    model.indicator.assign(6, 1);
    summary.fill(0.0);
    summary(2, 1) = 1.0; // mu's column (data-row position 1) holds 1 in every record
    for (i8b i = 1; i <= 4; ++i) {
      req.FREC(1, i) = i + 1;
      req.FREC(2, i) = i + 1;
      req.FREC(4, i) = i + 1;
      for (i8b s = 1; s <= npred; ++s)
        req.FREC(8, frec_column(req, s, i)) = i;
    }
    req.LPVALS = 50;
    // One record per equation of A, B and C keeps every level in the data.
    for (i8b e = 3; e <= neq; ++e) {
      starts.push_back(static_cast<i8b>(values.size())); // the response follows the start
      values.insert(values.end(), {1.0, 1.0, 1.0});
      columns.insert(columns.end(), {1, 2, e});
    }
  }
  // Statement s classifies A at the given levels (values from PVALS(at)).
  void classify_a(i8b s, const std::vector<wp> &levels, i8b at) {
    const i8b c = frec_column(req, s, 1);
    req.FREC(1, c) = 1;
    req.FREC(2, c) = at;
    req.FREC(3, c) = static_cast<i8b>(levels.size());
    for (std::size_t k = 0; k < levels.size(); ++k)
      req.PVALS(at + static_cast<i8b>(k)) = levels[k];
  }
  prediction_design_context context() {
    view_.emplace(model.view());
    return {.record_starts = starts,
            .design_values = values,
            .design_columns = columns,
            .neq = neq,
            .ncol = 5,
            .model = &*view_,
            .term_kind = term_kind,
            .term_group = term_group,
            .current_group = 0,
            .term_factor = term_factor,
            .factor_size = size,
            .factor_data_levels = data_levels,
            .data_summary = summary,
            .factor_offset = offsets,
            .covariate_coefficients = {},
            .nterm = static_cast<i8b>(term_factor.size()),
            .default_inner_count = 1,
            .pvals_limit = 100,
            .design_statement = design_statement};
  }
};

// The stored design as a dense (rows x neq) table, with a check that every chain ascends.
std::vector<std::vector<wp>> dense_design(const prediction_design &d, i8b neq) {
  std::vector<std::vector<wp>> rows(static_cast<std::size_t>(d.row_counter + 1),
                                    std::vector<wp>(static_cast<std::size_t>(neq + 1), 0.0));
  for (i8b e = 1; e <= neq; ++e) {
    if (d.store.cells(e).column == 0)
      continue;
    i8b previous = 0;
    for (i8b k = e; k != 0; k = d.store.cells(k).next) {
      const linklist &cell = d.store.cells(k);
      EXPECT_GT(cell.column, previous) << "equation " << e;
      EXPECT_LE(cell.column, d.row_counter) << "equation " << e;
      previous = cell.column;
      if (cell.column <= d.row_counter)
        rows[static_cast<std::size_t>(cell.column)][static_cast<std::size_t>(e)] += cell.value;
    }
  }
  return rows;
}

// The row of A = a: mu 1, A_a 1 and a quarter of every B level; C (random) is left out.
std::vector<wp> expected_row(i8b a, i8b neq) {
  std::vector<wp> r(static_cast<std::size_t>(neq + 1), 0.0);
  r[2] = 1.0;
  r[static_cast<std::size_t>(2 + a)] = 1.0;
  for (std::size_t b = 6; b <= 9; ++b)
    r[b] = 0.25;
  return r;
}

TEST(prediction_statement_design, classify_a_average_b_with_and_without_a_margin_row) {
  for (const bool margin : {true, false}) {
    SCOPED_TRACE(margin ? "margin row" : "no margin row");
    statement_fixture f(false, 1);
    f.classify_a(1, {1, 2, 3}, 10);
    if (!margin)
      f.req.NPTABL(nptabl_print_selection, 1) = 1;
    error_handler eh;
    eh.eht_initialise();
    prediction_design d;
    k7vprd(eh, f.context(), f.req, d);
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    EXPECT_EQ(eh.message_count, 0) << eh.eht_last_message();
    EXPECT_EQ(f.req.NPTABL(nptabl_outcome, 1), 0);
    EXPECT_EQ(f.req.NPTABL(15, 1), 3);
    const auto rows = dense_design(d, f.neq);
    ASSERT_EQ(d.row_counter, margin ? 4 : 3);
    std::vector<wp> sum(static_cast<std::size_t>(f.neq + 1), 0.0);
    for (i8b a = 1; a <= 3; ++a) {
      const std::vector<wp> want = expected_row(a, f.neq);
      EXPECT_EQ(rows[static_cast<std::size_t>(a)], want) << "row " << a;
      for (std::size_t e = 0; e < sum.size(); ++e)
        sum[e] += want[e];
      EXPECT_EQ(d.row_table(2, a), margin ? a : 1);
    }
    if (margin) {
      for (std::size_t e = 0; e < sum.size(); ++e)
        EXPECT_NEAR(rows[4][e], sum[e], 1e-15) << "equation " << e;
      EXPECT_EQ(d.row_table(1, 4), 0);
      EXPECT_EQ(d.row_table(2, 4), 4);
      EXPECT_EQ(d.var_pv_size, 4);
    } else {
      EXPECT_EQ(d.var_pv_size, 3 * 4 / 2);
    }
  }
}

// Statements 1 and 3 classify A at levels 2 and 3; statement 2 at 2 and then 1, where the condition
// term reaches a factor the design cannot use and drops it. Statement 3's rows follow statement 1's,
// no cell of statement 2 stays, and var(PV) counts statements 1 and 3 only.
TEST(prediction_statement_design, a_statement_dropped_after_its_first_point_leaves_no_rows) {
  statement_fixture f(true, 3);
  f.classify_a(1, {2, 3}, 10);
  f.classify_a(2, {2, 1}, 20);
  f.classify_a(3, {3, 2}, 30);
  for (i8b s = 1; s <= 3; ++s)
    f.req.NPTABL(nptabl_print_selection, s) = 1;
  error_handler eh;
  eh.eht_initialise();
  prediction_design d;
  k7vprd(eh, f.context(), f.req, d);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{"aborting predict statement 2",
                                      "factor: S, number of levels: 2, iterm: 5, tyfact: 1, nlev: 3, "
                                      "inter: 3 0 4 -1"}));
  EXPECT_EQ(f.req.NPTABL(nptabl_outcome, 1), 0);
  EXPECT_EQ(f.req.NPTABL(nptabl_outcome, 2), -1);
  EXPECT_EQ(f.req.NPTABL(nptabl_outcome, 3), 0);
  EXPECT_EQ(f.req.NPTABL(15, 1), 2);
  EXPECT_EQ(f.req.NPTABL(15, 3), 4);
  ASSERT_EQ(d.row_counter, 4);
  const auto rows = dense_design(d, f.neq);
  const i8b levels[5] = {0, 2, 3, 3, 2};
  for (i8b r = 1; r <= 4; ++r)
    EXPECT_EQ(rows[static_cast<std::size_t>(r)], expected_row(levels[r], f.neq)) << "row " << r;
  EXPECT_EQ(d.row_table(2, 3), 3);
  EXPECT_EQ(d.var_pv_size, 3 + 3);
  // Cells in use: the heads, then a cell for every coefficient after the first of its equation:
  // mu 3, A 2 (levels 2 and 3 twice each), B 4 x 3.
  EXPECT_EQ(d.store.cell_counter, f.neq + 3 + 2 + 12);
}

// The design's store, row table and var(PV) size are what the absorb step eliminates: equations of
// the fixture's layout (mu, A, B dense, C random) from records drawn here, factorised by the solver;
// the predicted values and every stored element of VPV equal x'b̂ and x'C⁻¹x' of the rows the design
// stored, C⁻¹ by LAPACK without the aliased equations.
TEST(prediction_statement_design, the_design_is_absorbed_into_the_dense_values) {
  constexpr i8b neq = 14, ndense = 9;
  solver_test::mme m(neq, ndense);
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int r = 0; r < 48; ++r) {
    const i8b eqs[] = {2, 3 + r % 3, 6 + (r / 3) % 4, 10 + (r * 7) % 5};
    const double y = 4.0 + (r % 3) - 0.5 * ((r / 3) % 4) + u(rng);
    for (i8b i : eqs) {
      m.add(i, 1, y);
      for (i8b j : eqs)
        if (j <= i)
          m.add(i, j, 1.0);
    }
    m.add(1, 1, y * y);
  }
  for (i8b e = 10; e <= neq; ++e)
    m.add(e, e, 1.0 / 0.6);
  solver_test::pass p(m, solver_test::shuffled_order(rng, m));
  p.run(m);
  ASSERT_FALSE(p.eh.terminate);
  std::vector<i8b> keep;
  for (i8b e = 2; e <= neq; ++e)
    if (p.f.D(e) != 0.0 || e > ndense)
      keep.push_back(e);
  const auto n = static_cast<blas_int>(keep.size());
  std::vector<double> Ci(static_cast<std::size_t>(n * n)), b(static_cast<std::size_t>(neq + 1), 0.0);
  for (blas_int c = 0; c < n; ++c)
    for (blas_int r = 0; r < n; ++r)
      Ci[static_cast<std::size_t>(r + c * n)] =
          m.at(keep[static_cast<std::size_t>(r)], keep[static_cast<std::size_t>(c)]);
  blas_int info = 0;
  dpotrf_("L", &n, Ci.data(), &n, &info, 1);
  ASSERT_EQ(info, 0);
  dpotri_("L", &n, Ci.data(), &n, &info, 1);
  auto cinv = [&](i8b e, i8b f) {
    const auto ie = std::find(keep.begin(), keep.end(), e), jf = std::find(keep.begin(), keep.end(), f);
    if (ie == keep.end() || jf == keep.end())
      return 0.0;
    const auto i = ie - keep.begin(), j = jf - keep.begin();
    return Ci[static_cast<std::size_t>(std::max(i, j) + std::min(i, j) * n)];
  };
  for (i8b e : keep)
    for (i8b f : keep)
      b[static_cast<std::size_t>(e)] += cinv(e, f) * m.at(f, 1);

  for (const bool margin : {true, false}) {
    SCOPED_TRACE(margin ? "margin row" : "no margin row");
    statement_fixture f(false, 1);
    f.classify_a(1, {1, 2, 3}, 10);
    if (!margin)
      f.req.NPTABL(nptabl_print_selection, 1) = 1;
    error_handler eh;
    eh.eht_initialise();
    prediction_design d;
    k7vprd(eh, f.context(), f.req, d);
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    const auto rows = dense_design(d, f.neq);
    const i8b npv = d.row_counter;
    farray1<wp> PV, VPV;
    PV.allocate(1, npv, -1.23e23);
    VPV.allocate(1, d.var_pv_size, 0.0);
    farray1<i8b> status;
    status.allocate(1, neq, 0);
    prediction_model_view mdl{};
    mdl.equation_status = fspan1<const i8b>(status);
    const prediction_factor_view fac{.NEQ = neq,
                                     .NEQD = ndense,
                                     .dense = fspan1<const wp>(p.C),
                                     .sparse = &p.f.SMTX_A,
                                     .row_end = fspan1<const i8b>(p.f.LAKEYM),
                                     .inverse_pivots = fspan1<const wp>(p.f.D),
                                     .equation_map = fspan2<const i8b>(p.f.IORD)};
    i8b lx = d.store.cell_counter;
    k7vpra(eh, fac, mdl, d.store.cells, lx, npv, fspan2<i8b>(d.row_table), fspan1<wp>(PV), fspan1<wp>(VPV));
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    for (i8b k = 1; k <= npv; ++k) {
      const auto &x = rows[static_cast<std::size_t>(k)];
      double pv = 0.0;
      for (i8b e = 2; e <= neq; ++e)
        pv += x[static_cast<std::size_t>(e)] * b[static_cast<std::size_t>(e)];
      EXPECT_NEAR(PV(k), pv, 1e-10 * std::abs(pv)) << k;
      EXPECT_GT(d.row_table(2, k), 0) << k;
      for (i8b j = d.row_table(2, k); j <= k; ++j) {
        const auto &z = rows[static_cast<std::size_t>(j)];
        double v = 0.0;
        for (i8b e = 2; e <= neq; ++e)
          for (i8b g = 2; g <= neq; ++g)
            v += x[static_cast<std::size_t>(e)] * cinv(e, g) * z[static_cast<std::size_t>(g)];
        EXPECT_NEAR(VPV(d.row_table(1, k) + j), v, 1e-10 * std::abs(v)) << k << "," << j;
      }
    }
  }
}

} // namespace
} // namespace prediction_statement_design_test
} // namespace ondrel

namespace ondrel {
namespace prediction_statement_design_test {
namespace {

using namespace prediction_testing;

// Given weights for B of 2 values where B has 4 levels: the excess-or-shortfall notice at the end of
// the statement, and rows carrying the two weights. A design row past the equations abandons every
// statement and leaves no rows.
TEST(prediction_statement_design, averaging_notice_and_invalid_design) {
  {
    statement_fixture f(false, 1);
    f.classify_a(1, {1}, 10);
    f.req.NPTABL(nptabl_print_selection, 1) = 1;
    const i8b c = frec_column(f.req, 1, 2);
    f.req.FREC(4, c) = 20;
    f.req.FREC(5, c) = 2;
    f.req.PVALS(20) = 0.5;
    f.req.PVALS(21) = 0.5;
    error_handler eh;
    eh.eht_initialise();
    prediction_design d;
    k7vprd(eh, f.context(), f.req, d);
    EXPECT_EQ(texts(eh), (std::vector<std::string>{"in averaging B with 4 levels for predict statement 1",
                                                   "any excess weights are ignored and &any shortfall are "
                                                   "treated as zero"}));
    ASSERT_EQ(d.row_counter, 1);
    std::vector<wp> want(static_cast<std::size_t>(f.neq + 1), 0.0);
    want[2] = want[3] = 1.0;
    want[6] = want[7] = 0.5;
    EXPECT_EQ(dense_design(d, f.neq)[1], want);
  }
  {
    statement_fixture f(false, 2);
    f.classify_a(1, {1, 2}, 10);
    f.classify_a(2, {3}, 20);
    // Only 8 equations: B's last level (equation 9) lies past them.
    f.neq = 8;
    f.starts.clear();
    f.values.clear();
    f.columns.clear();
    for (i8b e = 3; e <= f.neq; ++e) {
      f.starts.push_back(static_cast<i8b>(f.values.size()));
      f.values.insert(f.values.end(), {1.0, 1.0, 1.0});
      f.columns.insert(f.columns.end(), {1, 2, e});
    }
    error_handler eh;
    eh.eht_initialise();
    prediction_design d;
    k7vprd(eh, f.context(), f.req, d);
    EXPECT_EQ(texts(eh), std::vector<std::string>{"invalid predict design"});
    EXPECT_EQ(f.req.NPTABL(nptabl_outcome, 1), -4);
    EXPECT_EQ(f.req.NPTABL(nptabl_outcome, 2), -4);
    EXPECT_EQ(d.row_counter, 0);
    EXPECT_EQ(d.var_pv_size, 0);
  }
}

} // namespace
} // namespace prediction_statement_design_test
} // namespace ondrel
