// The report driver on a small hand-built fit state: order of the tables, what each step leaves for the
// later ones, structure labels, unbuilt builders, a terminating builder, the printed report, the
// dense inverse file in every shift case, and the fitted values of the records.
#include "fit/reports/new_aidrpt.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

#include "../../foundation/captured_unit.hpp"
#include "../../foundation/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace new_aidrpt_test {
namespace {

// Terms in equation order: mu (equation 2), A (3-4), G (5-6, owns structure 2), H (7-9, owns
// structures 2 and 3). Dense block: rows 1-4; the dense inverse has order 5 (15 packed elements).
// Structures: 1 residual (no owner), 2 and 3 unstructured, 4 without parameters.
class ReportDriver : public ScratchDir {
protected:
  // The base class goes first, since reset() builds the report base name from dir_, which the
  // scratch directory set-up has to have filled.
  void SetUp() override {
    ScratchDir::SetUp();
    reset();
  }
  // The fit state afresh, for tests that loop over cases.
  void reset() {
    // One column per structure; of the 16 rows only 1, 2, 3, 14 and 16 get values, and the others
    // stay 0.
    STRUC.allocate(1, 16, 1, 4);
    STRUC.fill(0);
    const i8b order[] = {1, 3, 2, 2}, params[] = {1, 3, 3, 0}, model[] = {0, 9, 9, 9}, r14[] = {0, 3, 4, 0},
              r16[] = {0, 5, 2, 0};
    for (i8b k = 1; k <= 4; ++k) {
      STRUC(1, k) = order[k - 1];
      STRUC(2, k) = params[k - 1];
      STRUC(3, k) = model[k - 1];
      STRUC(14, k) = r14[k - 1];
      STRUC(16, k) = r16[k - 1];
    }
    stats.allocate(1, 4, 1, 2);
    stats.fill(0.0);
    // The row is the term. Column 2 is what the driver hands on to finc, so the run is expected to
    // leave 40 for mu and 3 for A there.
    stats(1, 2) = 40.0;
    stats(2, 2) = 3.0;
    ddf.allocate(1, 2, 1, 4);
    ddf.fill(1.0);
    AIOPT.allocate(1, 80, 0);
    dense.clear();
    // An element's value tells its starting position: 7.5 sits at packed position 7, which is
    // (4,1). An element that was moved or overwritten by the driver is therefore recognisable.
    for (i8b p = 1; p <= 15; ++p)
      dense.push_back(static_cast<wp>(p) + 0.5);
    // Positive, zero and negative diagonals side by side: the run turns 4 into 2 and 9 into 3 but
    // must leave 0 and -1 as they are. The ones are their own square roots.
    cinv = {4.0, 0.0, -1.0, 9.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    working.assign(6, 0.0);
    residuals = {1.0, 2.0, 3.0};
    hats = {0.1, 0.2, 0.3};
    // No F value in this state is -1, so an element that still holds it after the run was not
    // written.
    finc.assign(4, -1.0);
    s = aidrpt_state{};

    s.terms = {.nterms = 4,
               .term_id = term_id,
               .term_sizes = term_sizes,
               .term_df = term_df,
               .term_struct = term_struct,
               .report_flag = zeros,
               .names = names,
               .INTER = inter,
               .neq = 9,
               .ndense = 4};
    // On the first call the aggregate above read inter before it had any bounds, so INTER is
    // assigned again once the array is allocated.
    inter.allocate(1, 1, 1, 4);
    inter.fill(0);
    s.terms.INTER = inter;
    s.wald_stats = stats;
    s.wald_ddf = ddf;
    s.marg_code = zeros;
    s.resid_df = 10;
    s.AIOPT = AIOPT;
    s.dense_order = 5;
    s.SOLN = soln;
    s.cinv_diag = cinv;
    s.dense_cinv = dense;
    s.sigma2 = 1.5;
    s.nstruct = 4;
    s.STRUC = STRUC;
    s.structure_names = structure_names;
    s.score_stat = score;
    s.NREC = 3;
    s.POS = pos;
    s.working = working;
    s.residuals = residuals;
    s.hats = hats;
    s.fitted_length = 3;
    s.finc = finc;
    base = dir_ + "/job";
    s.base_name = base;
  }

  // Builders that register their tables, keep a log of what they saw, and leave what the fit's would.
  aidrpt_builders logging_builders() {
    // The lambdas capture this, so scale and terminate_in are read when the driver calls a
    // builder. A test may set them at any time before new_aidrpt runs.
    aidrpt_builders b;
    b.chunk_of_aidrpt = [this](error_handler &eh, const communication &, output_table_store &otst,
                               aidrpt_state &st, aidrpt_scale &sc) {
      // The first diagonal shows on which side of the square-root step a builder ran: 4 before it,
      // 2 after it.
      log.push_back("varcomp cinv(1)=" + std::to_string(st.cinv_diag(1)));
      otst.table(otst.otst_register_table(eh, "TABLE_VARCOMP")).ott_setup(eh, "TABLE_VARCOMP");
      otst.table(otst.otst_register_table(eh, "TABLE_VARVAR")).ott_setup(eh, "TABLE_VARVAR");
      // This is how the fixture's scale reaches the driver: its root 1.414214 comes back as an
      // argument of the solutions builder, and its factor 2 shows up in the dense inverse file.
      sc = scale;
      // Checked after the run, to show that what a builder leaves in the state survives the later
      // steps.
      st.NPNC = 2;
      if (terminate_in == "varcomp")
        eh.eht_add({.message = "stop", .etype = ehs_error, .terminate = true});
    };
    b.matprt = [this](error_handler &eh, output_table_store &otst, const aidrpt_state &, i8b k,
                      std::string_view label, i8b &count) {
      log.push_back("matprt " + std::to_string(k) + " " + std::string(label));
      // The counter belongs to the driver and is raised here, so tables are numbered by calls and
      // not by structure. A structure that is passed over leaves no gap in the numbers.
      ++count;
      std::string name = "TABLE_FACTOR_COVCOR_" + std::to_string(count);
      otst.table(otst.otst_register_table(eh, name)).ott_setup(eh, name);
    };
    b.l_aidrpt_slnform_dump = [this](error_handler &eh, const communication &, const aidrpt_state &st,
                                     output_table &slot, std::string_view sep, wp sqrt_scale) {
      // Packed position 2 is (2,1), which has to hold the solution of equation 2 by now: 7, not
      // the 2.5 that reset() put there.
      log.push_back("sln se(1)=" + std::to_string(st.cinv_diag(1)) +
                    " c(2,1)=" + std::to_string(st.dense_cinv(2)) + " sep=[" + std::string(sep) +
                    "] root=" + std::to_string(sqrt_scale));
      slot.ott_setup(eh, "TABLE_SLN");
      if (terminate_in == "sln")
        eh.eht_add({.message = "stop", .etype = ehs_error, .terminate = true});
    };
    b.new_aidrst = [this](error_handler &eh, const communication &, aidrpt_state &st, output_table &slot) {
      log.push_back("yht residual(2)=" + std::to_string(st.residuals(2)));
      slot.ott_setup(eh, "TABLE_YHT");
      // Positions 1, 3 and 5 are pos + 1 for the three records. The missing value in the middle is
      // what the driver must carry over to the residual and hat of record 2.
      st.working(1) = 10.0;
      st.working(3) = missing_value;
      st.working(5) = 30.0;
      // The printed report shows this number again as the trace line in the residual file.
      return 12.5;
    };
    // Logged so that a test can tell whether the brief report was asked for; the API run expects
    // no such entry, the stand-alone run expects it last.
    b.l_aidrpt_brief_dump = [this](error_handler &, const communication &, const aidrpt_state &,
                                   const aidrpt_scale &) { log.push_back("brief"); };
    return b;
  }

  std::vector<std::string> table_names() const {
    std::vector<std::string> v;
    // A slot that was registered but never named shows up as <empty>, so comparing the whole list
    // also catches slots left behind by a step that built nothing.
    for (i8b i = 1; i <= otst.ntables; ++i)
      v.push_back(otst.table(i).name.value_or("<empty>"));
    return v;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> v;
    if (DIR *d = opendir(dir_.c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
          v.push_back(e->d_name);
      closedir(d);
    }
    // readdir promises no order, so the names are sorted before they are compared with a fixed
    // list.
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<wp> vrb_values() const {
    std::ifstream f(base + ".vrb");
    std::vector<wp> v;
    std::string line;
    while (std::getline(f, line)) {
      // A line holds at most five fields of 15 characters. The loop below reads complete fields
      // and stops at the end of a shorter last line.
      EXPECT_LE(line.size(), 75u);
      for (std::size_t p = 0; p + 15 <= line.size(); p += 15)
        v.push_back(std::stod(line.substr(p, 15)));
    }
    return v;
  }

  // The sizes 1 + 2 + 2 + 3 give 8 equations, and equation 1 in front of them makes the neq of 9.
  // The dense block of 4 is equation 1, mu and the two equations of A.
  std::vector<i8b> term_id{1, 2, 3, 4}, term_sizes{1, 2, 2, 3}, term_df{1, 1, 2, 3},
      term_struct{0, 0, 10002, 20002}, zeros{0, 0, 0, 0};
  std::vector<std::string> names{"mu", "A", "G", "H"};
  std::vector<std::string> structure_names{"x", "Site", "y", "z", "w"};
  std::vector<wp> score{0.0, 5.26, 12.0, 50.0};
  // Indexed by equation: 7, 8 and 9 belong to equations 2 to 4 and end up in the first column of
  // the dense inverse, at packed positions 2, 4 and 7.
  std::vector<wp> soln{0.0, 7.0, 8.0, 9.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  std::vector<wp> cinv;
  std::vector<wp> dense;
  // Offsets into working: the fitted value of record r is at pos(r) + 1, so record 3 is read from
  // element 5.
  std::vector<i8b> pos{0, 2, 4};
  std::vector<wp> working, residuals, hats, finc;
  farray2<i8b> STRUC, inter;
  farray2<wp> stats, ddf;
  farray1<i8b> AIOPT;
  std::string base;
  aidrpt_scale scale{.scale = 2.0, .sqrt_scale = std::sqrt(2.0), .gamma_param = true};
  std::string terminate_in;
  std::vector<std::string> log;

  // The handler, the tables, the log, scale and terminate_in are outside what reset() restores; a
  // test that loops over cases has to clear or set them itself.
  error_handler eh;
  communication ct;
  output_table_store otst;
  aidrpt_state s;
};

TEST_F(ReportDriver, ApiRunBuildsTablesInOrderAndWritesNoFile) {
  new_aidrpt(eh, ct, otst, s, logging_builders());
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  EXPECT_EQ(table_names(), (std::vector<std::string>{"TABLE_VARCOMP", "TABLE_VARVAR", "TABLE_FACTOR_COVCOR_1",
                                                     "TABLE_FACTOR_COVCOR_2", "TABLE_FACTOR_COVCOR_3",
                                                     "TABLE_SLN", "TABLE_YHT", "TABLE_WALD"}));
  // Variance components see the inverse as the fit left it; later builders the standard errors and
  // the first row of the dense inverse. A structure without parameters is passed over; structure 2
  // takes the name of the later of its two owners. No file without output_to_file: no brief report.
  EXPECT_EQ(log, (std::vector<std::string>{"varcomp cinv(1)=4.000000", "matprt 1 Residual", "matprt 2 H",
                                           "matprt 3 H",
                                           "sln se(1)=2.000000 c(2,1)=7.000000 sep=[    ] root=1.414214",
                                           "yht residual(2)=2.000000"}));
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(cinv, (std::vector<wp>{2.0, 0.0, -1.0, 3.0, 1.0, 1.0, 1.0, 1.0, 1.0}));
  // (1,1) sigma2, (j,1) the solutions of the dense rows; the rest untouched.
  EXPECT_EQ(std::vector<wp>(dense.begin(), dense.begin() + 8),
            (std::vector<wp>{1.5, 7.0, 3.5, 8.0, 5.5, 6.5, 9.0, 8.5}));
  // Records: record 2's fitted value is missing, so are its residual and hat now.
  ASSERT_TRUE(s.fitted.allocated());
  EXPECT_EQ(s.fitted(1), 10.0);
  EXPECT_EQ(s.fitted(2), missing_value);
  EXPECT_EQ(s.fitted(3), 30.0);
  EXPECT_EQ(residuals, (std::vector<wp>{1.0, missing_value, 3.0}));
  EXPECT_EQ(hats, (std::vector<wp>{0.1, missing_value, 0.3}));
  EXPECT_EQ(s.NPNC, 2);
  // F-inc of the tested dense terms mu and A.
  EXPECT_EQ(finc, (std::vector<wp>{40.0, 3.0, -1.0, -1.0}));
  EXPECT_EQ(s.sigma, std::sqrt(1.5));
}

TEST_F(ReportDriver, NegativeResidualVarianceIsRaisedToZero) {
  // The variance must be raised before it is stored at (1,1) and before its root is taken; the
  // root of -0.25 would be NaN, which equals nothing.
  s.sigma2 = -0.25;
  new_aidrpt(eh, ct, otst, s, logging_builders());
  EXPECT_EQ(s.sigma2, 0.0);
  EXPECT_EQ(dense[0], 0.0);
  EXPECT_EQ(s.sigma, 0.0);
}

TEST_F(ReportDriver, ReducedOutputSkipsFactorTablesOfLargeStructures) {
  s.reduced_output = 1;
  // Structure 2 grows to order 8 while structure 3 keeps order 2, so exactly one of the two factor
  // tables is expected to disappear.
  STRUC(1, 2) = 8;
  new_aidrpt(eh, ct, otst, s, logging_builders());
  EXPECT_EQ(std::count(log.begin(), log.end(), "matprt 2 H"), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "matprt 3 H"), 1);
}

TEST_F(ReportDriver, TerminatingBuilderStopsTheLaterSteps) {
  // One stop in the first builder and one in a builder that runs after the factor tables: in both
  // cases neither the Wald table nor the fitted values may follow.
  for (const char *where : {"varcomp", "sln"}) {
    reset();
    terminate_in = where;
    new_aidrpt(eh, ct, otst, s, logging_builders());
    EXPECT_TRUE(eh.terminate);
    const std::vector<std::string> t = table_names();
    EXPECT_EQ(std::count(t.begin(), t.end(), "TABLE_WALD"), 0) << where;
    EXPECT_FALSE(s.fitted.allocated()) << where;
    // Tables, messages and log would otherwise carry over into the next pass, where eh.terminate
    // would already be true before the driver starts.
    otst.otst_reset();
    eh = error_handler{};
    log.clear();
  }
}

TEST_F(ReportDriver, UnbuiltBuildersWarnOnceAndTheDriverGoesOn) {
  // These two settings bring in the optional steps for marker effects and for the regression
  // screen, so that their missing builders are reported as well.
  s.gblup_id = 1;
  s.screen_terms = 1;
  ct.output_to_file = false;
  new_aidrpt(eh, ct, otst, s, {});
  ASSERT_FALSE(eh.terminate);
  std::vector<std::string> warnings;
  for (i8b i = 1; i <= eh.message_count; ++i) {
    EXPECT_EQ(eh.msg(i).etype, ehs_warning);
    EXPECT_EQ(eh.msg(i).ecode, ehc_not_implemented);
    warnings.push_back(eh.msg(i).message);
  }
  // Three structures have parameters, yet matprt appears once: the warning is given per builder
  // and not per call. The brief report is not listed, as no report file is asked for.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "the variance components table (chunk_of_aidrpt) is not implemented yet",
                          "the factor covariance table (matprt) is not implemented yet",
                          "standard errors of marker effects (gbluppev) is not implemented yet",
                          "the solutions table (l_aidrpt_slnform_dump) is not implemented yet",
                          "the fitted values table (new_aidrst) is not implemented yet",
                          "the regression screen (aiscrn) is not implemented yet",
                      }));
  // The Wald table needs no builder from the caller, so it is the one table left; the slots of the
  // unbuilt ones must not stay registered.
  EXPECT_EQ(table_names(), std::vector<std::string>{"TABLE_WALD"});
  EXPECT_TRUE(s.fitted.allocated());
}

TEST_F(ReportDriver, StandAloneReportPrintsMessagesWaldTraceAndScoreTests) {
  ct.output_to_file = true;
  AIOPT(31) = 2;
  eh.eht_add({.message = "a pending notice", .etype = ehs_notice});
  // Both captures have to be in place before the driver runs, because it writes to units 7 and 11
  // while it works.
  test_support::captured_unit report(7), residual(11);
  new_aidrpt(eh, ct, otst, s, logging_builders());
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  EXPECT_EQ(files(), (std::vector<std::string>{"job.sln", "job.yht"}));
  EXPECT_EQ(log.back(), "brief");
  const std::string r7 = report.text();
  // Score tests of the two unstructured structures with parameters, each followed by an empty line.
  const std::string score_lines = " Score Test   2     5.3   3 df\n\n Score Test Site     12.0   3 df\n\n";
  // The values are score elements 2 and 3, with 5.26 rounded to 5.3, and the 3 df match the
  // parameter counts in row 2 of STRUC. The second structure is labelled by name, the first by its
  // number.
  const std::size_t scores = r7.find(score_lines);
  const std::size_t notice = r7.find("a pending notice");
  const std::size_t wald = r7.find("Wald F statistics");
  // npos is the largest size_t, so a missing Wald heading would satisfy the order check below;
  // presence is therefore asserted before order.
  ASSERT_NE(scores, std::string::npos) << r7;
  ASSERT_NE(notice, std::string::npos) << r7;
  ASSERT_NE(wald, std::string::npos) << r7;
  EXPECT_LT(scores, notice);
  EXPECT_LT(notice, wald);
  EXPECT_NE(r7.find("\n\n", notice), std::string::npos);
  for (i8b i = 1; i <= eh.message_count; ++i)
    EXPECT_NE(eh.msg(i).message, "a pending notice"); // printed and removed
  EXPECT_EQ(residual.text(), "          Trace of W(W'R^W+G^)^W'  12.500000    \n");
}

TEST_F(ReportDriver, DenseInverseFileInEveryShiftCase) {
  // The dense inverse after step 4: position p holds p + 0.5, except (1,1) = 1.5 (sigma2) and the
  // first column (2,1), (3,1), (4,1) at positions 2, 4, 7 = the solutions 7, 8, 9.
  std::vector<wp> o{0.0};
  // Element 0 is a filler that makes the index equal to the packed position.
  for (i8b p = 1; p <= 15; ++p)
    o.push_back(static_cast<wp>(p) + 0.5);
  o[1] = 1.5;
  o[2] = 7.0;
  o[4] = 8.0;
  o[7] = 9.0;
  struct case_t {
    i8b a;
    bool gamma;
    std::vector<std::pair<int, int>> moves; // destination position, source position
    wp factor;
  };
  // Rows 2..m of the packed order: (i,2)..(i,i) at 3; 5,6; 8,9,10; 12,13,14,15.
  const std::vector<std::pair<int, int>> rows_to_4 = {{3, 3}, {5, 5}, {6, 6}, {8, 8}, {9, 9}, {10, 10}};
  // In the third case position 3 takes element 4, the solution 8, doubled to 16, and position 10
  // takes element 11, doubled to 23. Positions missing from the moves, such as the first column
  // and the whole last row, stay as they were.
  const case_t cases[] = {
      {0, true, rows_to_4, 2.0},                                            // scaled rows 2..ndense
      {1, true, rows_to_4, 2.0},                                            // shift 0, scaled
      {-2, true, {{3, 4}, {5, 6}, {6, 7}, {8, 9}, {9, 10}, {10, 11}}, 2.0}, // one position later, scaled
      {0, false, {}, 1.0},                                                  // unchanged
      {1, false, {}, 1.0},                                                  // shift 0 over the whole order
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE("a = " + std::to_string(c.a) + (c.gamma ? ", gamma" : ""));
    // The driver changes its arrays in place, so without a fresh state the second case would start
    // from diagonals that are already square roots.
    reset();
    AIOPT(3) = c.a;
    s.write_vrb = true;
    // Takes effect through the variance components builder, which copies scale into the driver's
    // own.
    scale.gamma_param = c.gamma;
    new_aidrpt(eh, ct, otst, s, logging_builders());
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    // want counts from 0 while the moves count from 1, hence the to - 1 below; o keeps its filler
    // and is indexed by position directly.
    std::vector<wp> want(o.begin() + 1, o.end());
    for (auto [to, from] : c.moves)
      want[static_cast<std::size_t>(to - 1)] = o[static_cast<std::size_t>(from)] * c.factor;
    // Exact comparison works despite the trip through text, because the values are whole or half
    // numbers that a 15-character field can hold in full.
    EXPECT_EQ(vrb_values(), want);
    otst.otst_reset();
    eh = error_handler{};
    log.clear();
  }
}

TEST_F(ReportDriver, ShiftPastTheStoredElementsIsAnInternalError) {
  // Without the gamma scale the shift covers the whole order, so the last element wanted lies past
  // the 15 that are stored. The driver must stop before job.vrb exists and before the fitted
  // values are formed.
  AIOPT(3) = 2;
  s.write_vrb = true;
  scale.gamma_param = false;
  new_aidrpt(eh, ct, otst, s, logging_builders());
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).etype, ehs_internal);
  EXPECT_FALSE(s.fitted.allocated());
  std::vector<std::string> f = files();
  EXPECT_EQ(std::count(f.begin(), f.end(), "job.vrb"), 0);
}

TEST_F(ReportDriver, ArraysShorterThanTheirCountsAreRefused) {
  s.terms.neq = 10; // one more than cinv_diag holds
  new_aidrpt(eh, ct, otst, s, logging_builders());
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).etype, ehs_internal);
  // The lengths are checked before the first builder is called, so nothing has been logged.
  EXPECT_TRUE(log.empty());
}

} // namespace
} // namespace new_aidrpt_test
} // namespace ondrel
