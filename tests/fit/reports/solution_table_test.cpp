// TABLE_SLN on hand-built model tables: row labels of main effects and interactions in both styles,
// the "NA" outer labels, the GI checks, and the solutions and standard errors of a small mixed model
// against a dense solve in the test.
#include "fit/reports/solution_table.hpp"

#include "fit/reports/new_aidrpt.hpp"
#include "fit/reports/spatial_variogram.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/output_files.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/data_store_type.hpp"
#include "output/output_table_type.hpp"

#include "../../foundation/captured_unit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace solution_table_test {
namespace {

std::string text(const output_table &t, const char *tag, i8b row) {
  return t.string_col(t.cinfo.column(t.cinfo.cit_find_column(tag)).pos)
      .elements(row)
      .text.value_or("<unset>");
}
wp real(const output_table &t, const char *tag, i8b row) {
  return t.real_col(t.cinfo.column(t.cinfo.cit_find_column(tag)).pos, row);
}

// A model of data fields 0..2 (terms 1..3, fields f at term f + 1) and interaction terms after them.
// Factor 1: labels North, South; factor 2: labels E1, E2; factor 3: labels A, B, C.
class SolutionTable : public ::testing::Test {
protected:
  void SetUp() override {
    ct.ct_reset(false);
    FCTRLL.allocate(1, 8);
    const char *labels[] = {"North", "South", "E1", "E2", "A", "B", "C", " "};
    for (i8b i = 1; i <= 8; ++i)
      FCTRLL(i) = labels[i - 1];
    FLLKEY.allocate(1, 5, 1, 3);
    FLLKEY.fill(0);
    const i8b first[] = {0, 2, 4}, count[] = {2, 2, 3};
    for (i8b k = 1; k <= 3; ++k)
      FLLKEY(1, k) = first[k - 1], FLLKEY(2, k) = count[k - 1], FLLKEY(3, k) = -1, FLLKEY(5, k) = 1;
    AIOPT.assign(80, 0);
  }
  // Terms by code: (name, kind, rest, field or first count, rest count, main effect, levels).
  struct term {
    std::string name;
    i8b k1, k2, k3, k4, main, nlev;
  };
  void model(const std::vector<term> &codes, const std::vector<i8b> &fclass) {
    const i8b n = static_cast<i8b>(codes.size());
    INTER.allocate(1, 4, 1, n);
    names.clear(), MAINEFF.clear(), NLEV.clear();
    for (i8b t = 1; t <= n; ++t) {
      const term &c = codes[t - 1];
      INTER(1, t) = c.k1, INTER(2, t) = c.k2, INTER(3, t) = c.k3, INTER(4, t) = c.k4;
      names.push_back(c.name), MAINEFF.push_back(c.main), NLEV.push_back(c.nlev);
    }
    FCLASS.allocate(0, static_cast<i8b>(fclass.size()) - 1);
    for (std::size_t f = 0; f < fclass.size(); ++f)
      FCLASS(static_cast<i8b>(f)) = static_cast<i2b>(fclass[f]);
  }
  // The terms shown, in equation order; solutions 1, 2, ... and standard errors 0.5 from row 2 on.
  void shown(const std::vector<i8b> &ids, i8b ncol = 1) {
    term_id = ids;
    term_sizes.clear();
    for (i8b t : ids)
      term_sizes.push_back(NLEV[t - 1]);
    zeros.assign(ids.size(), 0);
    i8b neq = 1;
    for (i8b n : term_sizes)
      neq += n;
    SOLN.allocate(1, neq, 1, ncol);
    SOLN.fill(0.0);
    cinv.assign(neq, 0.5);
    for (i8b r = 1; r <= neq; ++r)
      SOLN(r, 1) = r - 1;
    s = aidrpt_state{};
    s.terms = {.nterms = static_cast<i8b>(ids.size()),
               .term_id = term_id,
               .term_sizes = term_sizes,
               .term_df = term_sizes,
               .term_struct = zeros,
               .report_flag = zeros,
               .names = names,
               .INTER = INTER,
               .neq = neq,
               .ndense = 1};
    s.MAINEFF = MAINEFF;
    s.AIOPT = AIOPT;
    s.SOLN = fspan1<const wp>(&SOLN(1, 1), 1, neq);
    s.cinv_diag = cinv;
    x = sln_label_state{};
    x.labels.FCTRLL = FCTRLL;
    x.labels.FLLKEY = FLLKEY;
    x.NLEV = NLEV;
    x.FCLASS = FCLASS;
    x.SOLN = SOLN;
    s.sln_labels = &x;
  }
  std::vector<std::string> run(bool sa_like = false) {
    ct.sa_like = sa_like;
    l_aidrpt_slnform_dump(eh, ct, s, table, "    ", 2.0);
    std::vector<std::string> rows;
    for (i8b r = 1; r <= table.nrows; ++r)
      rows.push_back(text(table, "LABEL", r) + (sa_like ? "|" + text(table, "LVL", r) : ""));
    return rows;
  }

  error_handler eh;
  communication ct;
  output_table table;
  farray1<std::string> FCTRLL;
  farray2<i8b> FLLKEY;
  farray2<i8b> INTER;
  farray1<i2b> FCLASS;
  farray2<wp> SOLN;
  std::vector<std::string> names;
  std::vector<i8b> MAINEFF, NLEV, AIOPT, term_id, term_sizes, zeros;
  std::vector<wp> cinv;
  aidrpt_state s;
  sln_label_state x;
};

TEST_F(SolutionTable, MainEffectsInBothStyles) {
  model({{"Variety", 0, 0, 2, 0, 1, 3}, {"x", 0, 0, -1, 0, 1, 1}}, {0, 0, 3});
  shown({2, 1});
  EXPECT_EQ(run(), (std::vector<std::string>{"x", "Variety_A", "Variety_B", "Variety_C"}));
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(run(true), (std::vector<std::string>{"x|1", "Variety|A", "Variety|B", "Variety|C"}));
  EXPECT_EQ(table.cinfo.ncol, 4);
  EXPECT_EQ(real(table, "EFFECT", 3), 3.0); // equation 3 in row 4
  EXPECT_EQ(real(table, "SE", 3), 1.0);     // 0.5 times the square-root scale 2
}

TEST_F(SolutionTable, InteractionOfLabelledFactors) {
  model({{"Site", 0, 0, 0, 0, 1, 2}, {"Env", 0, 0, 1, 0, 1, 2}, {"Site.Env", 1, 2, 2, 2, 0, 4}}, {1, 2});
  shown({3});
  EXPECT_EQ(run(), (std::vector<std::string>{"Site.Env_North.E1", "Site.Env_North.E2", "Site.Env_South.E1",
                                             "Site.Env_South.E2"}));
  EXPECT_EQ(run(true)[2], "Site.Env|South.E1");
}

// A.B.C with B and C of 2 and 3 levels: the outer code is the block number.
TEST_F(SolutionTable, ThreeFactorPrefixes) {
  model({{"A", 0, 0, 0, 0, 1, 2},
         {"B", 0, 0, 1, 0, 1, 2},
         {"C", 0, 0, 2, 0, 1, 3},
         {"B.C", 2, 3, 2, 3, 0, 6},
         {"A.B.C", 1, 4, 2, 6, 0, 12}},
        {0, 0, 0});
  shown({5});
  const std::vector<std::string> rows = run(true);
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[5], "A.B.C|      2.003");
  EXPECT_EQ(run()[5], "A.B.C_2.003");
  // The innermost factor labelled: the level text carries its label.
  FCLASS(2) = 3;
  EXPECT_EQ(run(true)[4], "A.B.C|      2.B");
}

// Integer pedigree identities inside an interaction: zero-padded to 6 digits, 9 from 1000000 on.
TEST_F(SolutionTable, IdentityLevelsInsideAnInteraction) {
  model({{"Site", 0, 0, 0, 0, 1, 2}, {"Animal", -1, 0, 1, 0, 1, 3}, {"Site.Animal", 1, 2, 2, 3, 0, 6}},
        {1, -1});
  shown({3});
  const std::vector<i8b> PEDID{1234, 56, 7890123};
  x.labels.PEDID = PEDID;
  x.labels.id_count = 3;
  const std::vector<std::string> rows = run();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], "Site.Animal_North.001234");
  EXPECT_EQ(rows[4], "Site.Animal_South.000056");
  EXPECT_EQ(rows[5], "Site.Animal_South.007890123");
}

TEST_F(SolutionTable, NaOuterLabelsAreRenamedForTheJob) {
  FCTRLL(2) = "NA";
  model({{"Site", 0, 0, 0, 0, 1, 2}, {"Env", 0, 0, 1, 0, 1, 2}, {"Site.Env", 1, 2, 2, 2, 0, 4}}, {1, 2});
  shown({3});
  EXPECT_EQ(run()[3], "Site.Env_Class__2.E2");
  EXPECT_EQ(FCTRLL(2), "Class__2");
  struct row {
    i8b v, xfa;
    const char *label;
  };
  const row cases[] = {{4, 0, "Class__4"}, {12, 0, "Class_12"},   {123, 0, "Class123"},
                       {5000, 0, "5000"},  {999999, 0, "999999"}, {1000000, 0, " 1000000"},
                       {9, 2, "Factor_2"}, {20, 11, "Factor_11"}};
  for (const row &c : cases)
    EXPECT_EQ(fixed_na_label(c.v, c.xfa), c.label) << c.v;
}

TEST_F(SolutionTable, GiColumnsAndTheirChecks) {
  model({{"Variety", 0, 0, 2, 0, 1, 3}}, {0, 0, 3});
  for (i8b option : {2, 3}) {
    AIOPT[50] = option;
    shown({1}, 2);
    eh = error_handler{};
    run();
    ASSERT_TRUE(eh.terminate) << option;
    EXPECT_EQ(eh.messages[0].message,
              "expected the second dimension of SOLN array to be at least 3, size = 2");
    EXPECT_EQ(table.nrows, 0);
  }
  AIOPT[50] = 2;
  shown({1}, 3);
  SOLN(2, 2) = 3.0, SOLN(2, 3) = 4.0; // AOMstat 3 / 2
  SOLN(3, 2) = 3.0, SOLN(3, 3) = 0.0; // no variance: 0
  SOLN(4, 2) = 3.0, SOLN(4, 3) = -1.0;
  eh = error_handler{};
  run();
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(table.cinfo.ncol, 5);
  EXPECT_EQ(real(table, "GI", 1), 3.0);
  EXPECT_EQ(real(table, "AOM", 1), 1.5);
  EXPECT_EQ(real(table, "AOM", 2), 0.0);
  EXPECT_EQ(real(table, "AOM", 3), 0.0);
}

TEST_F(SolutionTable, InteractionWithoutInnerLevelsIsAnInternalError) {
  model({{"Site", 0, 0, 0, 0, 1, 2}, {"Env", 0, 0, 1, 0, 1, 2}, {"Site.Env", 1, 2, 2, 0, 0, 4}}, {1, 2});
  shown({3});
  run();
  ASSERT_TRUE(eh.terminate);
  EXPECT_NE(eh.messages[0].message.find("Site.Env"), std::string::npos);
}

TEST_F(SolutionTable, WithoutLabelTablesNotImplemented) {
  model({{"Variety", 0, 0, 2, 0, 1, 3}}, {0, 0, 3});
  shown({1});
  s.sln_labels = nullptr;
  run();
  EXPECT_FALSE(eh.terminate);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.messages[0].ecode, ehc_not_implemented);
  aidrpt_builders b;
  plug_solution_table(b);
  EXPECT_TRUE(static_cast<bool>(b.l_aidrpt_slnform_dump));
}

// A fixed factor of 3 levels and a random factor of 5 levels over 20 records, variance ratio 0.5:
// Effect and seEffect against C = [X Z]'[X Z] + diag(0, I / gamma) solved and inverted here.
TEST_F(SolutionTable, SolutionsAgainstADenseSolve) {
  constexpr int nf = 3, nr = 5, n = nf + nr, nrec = 20;
  const wp gamma = 0.5, sigma2 = 2.25;
  std::vector<wp> C(n * n, 0.0), rhs(n, 0.0);
  for (int i = 0; i < nrec; ++i) {
    const int cols[] = {i % nf, nf + (i * 7 + 3) % nr};
    const wp y = 10.0 + 0.3 * i - 0.02 * i * i + (i % 4);
    for (int a : cols) {
      rhs[a] += y;
      for (int b : cols)
        C[a + b * n] += 1.0;
    }
  }
  for (int j = nf; j < n; ++j)
    C[j + j * n] += 1.0 / gamma;
  std::vector<wp> A = C, sol = rhs, inv = C;
  std::vector<blas_int> piv(n);
  blas_int nn = n, one = 1, info = 0;
  dgesv_(&nn, &one, A.data(), &nn, piv.data(), sol.data(), &nn, &info);
  ASSERT_EQ(info, 0);
  dpotrf_("L", &nn, inv.data(), &nn, &info, 1);
  ASSERT_EQ(info, 0);
  dpotri_("L", &nn, inv.data(), &nn, &info, 1);
  ASSERT_EQ(info, 0);

  model({{"F", 0, 0, 0, 0, 1, nf}, {"R", 0, 0, 1, 0, 1, nr}}, {0, 0});
  shown({1, 2});
  for (int e = 0; e < n; ++e) {
    SOLN(e + 2, 1) = sol[e];
    cinv[e + 1] = std::sqrt(inv[e + e * n]);
  }
  ct.sa_like = false;
  l_aidrpt_slnform_dump(eh, ct, s, table, "    ", std::sqrt(sigma2));
  ASSERT_FALSE(eh.terminate);
  ASSERT_EQ(table.nrows, n);
  for (int e = 0; e < n; ++e) {
    EXPECT_NEAR(real(table, "EFFECT", e + 1), sol[e], 1e-10) << e;
    EXPECT_NEAR(real(table, "SE", e + 1), std::sqrt(inv[e + e * n] * sigma2), 1e-10) << e;
  }
  EXPECT_EQ(text(table, "LABEL", 4), "R_1");
}

// The tau reset and the cross-validation store on the solutions of the table's terms: x (equation 1)
// then Variety (equations 2..4, solutions 2, 3, 4); Variety's levels lie in folds 2, 1, 2 of the two
// levels of "fold".
TEST_F(SolutionTable, TauAndCrossValidationFromTheSolutions) {
  model({{"Variety", 0, 0, 2, 0, 1, 3}, {"x", 0, 0, -1, 0, 1, 1}, {"fold", 0, 0, 0, 0, 1, 2}}, {0, 0, 3});
  const std::vector<i8b> fold = {2, 1, 2};
  farray2<wp> cv(1, 2, 1, 3);
  cv.fill(-1e-37);
  i8b tau = -1;
  std::string tau_text = "0.1";
  for (const i8b current : {2, 3}) {
    shown({2, 1});
    x.crossval_term = 1;
    x.extras.tau_entry = &tau, x.extras.tau_text = &tau_text, x.extras.cv_effects = &cv;
    x.extras.level_fold = fspan1<const i8b>(fold.data(), 1, 3);
    x.extras.fold_factor = 3, x.extras.current_fold = current;
    run();
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  }
  EXPECT_EQ(tau, 2); // Variety's first equation
  EXPECT_EQ(tau_text, "   2.0000000");
  EXPECT_EQ(cv(1, 1), 2.0);
  EXPECT_EQ(cv(1, 2), -1e-37); // fold 1 was never left out
  EXPECT_EQ(cv(1, 3), 4.0);
  for (i8b j = 1; j <= 3; ++j)
    EXPECT_EQ(cv(2, j), static_cast<wp>(j + 1)); // the run past the last fold: every level
  EXPECT_EQ(eh.message_count, 0);

  // A tau term the model does not fit: the notice, and the text stays.
  shown({2, 1});
  tau = -3;
  x.extras.tau_entry = &tau, x.extras.tau_text = &tau_text;
  run();
  EXPECT_EQ(tau, -3);
  EXPECT_EQ(tau_text, "   2.0000000");
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(std::string(eh.msg(1).message),
            "fold not in model,  $Tau coefficient not reset from    2.0000000");
}

// A random term on a distance structure whose six coordinate pairs the store holds: with report files,
// the variogram of its solutions (equations 2..7) on the residual file, named by the term.
TEST_F(SolutionTable, VariogramOfASpatialTerm) {
  model({{"x", 0, 0, -1, 0, 1, 1}, {"row", 0, 0, 0, 0, 1, 6}, {"sp(row)", -5, 2, 0, 6, 0, 6}}, {0});
  shown({1, 3});
  std::vector<i8b> links = {0, 10001}, struc(16, 0);
  struc[0] = 6, struc[2] = 6;
  s.terms.term_struct = fspan1<const i8b>(links.data(), 1, 2);
  s.STRUC = fspan2<const i8b>(struc.data(), 1, 16, 1, 1);
  ainv_mtxs store;
  const i8b id = store.amtxs_register_to_ainv(eh, 3);
  ASSERT_GE(id, 1);
  ainv_mtx &e = store.m(id);
  e.storage_type = 6001, e.nrow = 6;
  e.LAINV.allocate(1, 4, 0);
  e.LAINV(2) = 2;
  e.AINV.allocate(1, 12);
  for (i8b i = 1; i <= 12; ++i)
    e.AINV(i) = static_cast<wp>((i * 5) % 7);
  x.labels.store = &store;
  x.vgsectors = 6;
  ct.output_to_file = true;
  std::string want;
  {
    test_support::captured_unit u(residual_file_unit);
    spatvg(-3, fspan1<const wp>(e.AINV), 6, 2, fspan1<const wp>(&SOLN(3, 1), 1, 6), residual_file_unit, false,
           "sp(row)", 6);
    want = u.text();
  }
  test_support::captured_unit u(residual_file_unit);
  run();
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  EXPECT_EQ(u.text(), want);
  EXPECT_NE(want.find(" Spatial variogram for sp(row)\n"), std::string::npos);
  EXPECT_NE(want.find(" Angles:  150"), std::string::npos);
}

} // namespace
} // namespace solution_table_test
} // namespace ondrel
