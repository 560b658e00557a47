// The residual diagnostics of a field section through the results phase, with the fit's connections:
// the residual covariance matrices (with the phase's switch set) and the two-dimensional diagnostics
// of a 4 x 6 field, written to the residual file from the residuals the phase holds.
#include "fit/aiwork.hpp"
#include "fit/results_connections.hpp"
#include "fit/results_phase.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "job/output_files.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "output/output_table_store_type.hpp"

#include "../foundation/captured_unit.hpp"
#include "fit_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace results_spatial_test {
namespace {

// One fixed term "mu" and a residual section of 4 rows (AR) by 6 columns (AR), records row by row.
class ResultsSpatial : public ::testing::Test {
protected:
  static constexpr i8b rows = 4, cols = 6, n = rows * cols;
  std::vector<i8b> sizes{1}, marks{0}, factor{1}, ftype{0}, numdf{1}, struc = std::vector<i8b>(32, 0),
                                                                      resp{1, 0}, ends;
  std::vector<std::string> names{"mu"}, resp_labels{"yield"};
  std::vector<wp> sols{0, 5.0}, residuals, ss{8.0}, hats = std::vector<wp>(n, 0.0);
  communication ct;
  output_table_store otst;
  results_job_state job;
  results_callees c;
  core_data options = default_fit_options();
  aiwork_args a;
  aiwork_state fit;
  results_phase_state s{a, fit};
  ainv_mtxs store;

  void SetUp() override {
    for (i8b k = 1; k <= n; ++k)
      residuals.push_back(std::sin(1.7 * static_cast<wp>(k)) * 1.5 + 0.1 * static_cast<wp>(k % 4));
    a.ctl.AIOPT.fill(0);
    fit.RSTAT.fill(0.0);
    fit.RSTAT(20) = 2.0;
    a.par.GAMMAS = odr_testing::array_of<wp>({1.0, 1.0}), a.par.PCON = odr_testing::array_of<i8b>({0, 0});
    a.par.NG = 2;
    a.LOGL = -50.0, a.S2 = 1.44, a.NEDF = 23, a.ctl.ITER = 4, a.MAXIT = 30, a.FINAL = true;
    a.outcome().ERRTXT = "LogL Converged";
    a.outcome().ERRTXT.resize(120, ' ');
    a.layout().NEQ = 2, a.layout().NEQD = 2, a.own_model.NFACTP = 1, fit.NFIXT = 1, a.NDATA = n;
    fit.NOOUTPUT = false, fit.DDFOK = true; // as the fit leaves them once it has output
    s.terms = {1, fspan1<const i8b>(sizes), fspan1<const i8b>(marks), fspan1<const i8b>(factor),
               fspan1<const std::string>(names)};
    s.factor_type = ftype;
    s.SOLS = sols;
    s.term_ss = ss, s.term_numdf = numdf;
    s.response_list = resp, s.response_labels = fspan1<const std::string>(resp_labels);
    a.structures().NSECT = 1, a.structures().NDIM = 2;
    options.NTRT = 1, a.cdt = &options;
    a.structures().NRSECT = odr_testing::table_of<i8b>({n, 2, 1}, 3, 1);
    // Column 1 the rows' structure, column 2 the columns'; row 14 (third-last) names no term.
    struc[0] = rows, struc[2] = 1;
    struc[16] = cols, struc[18] = 1;
    a.structures().STRUC = odr_testing::table_of(struc, 16, 2);
    s.residuals = residuals;
    s.hats = hats;
    ends.assign(2, 0);
    s.design.start = fspan1<const i8b>(ends.data(), 1, 0);
    s.residual_covariance = 1;
    a.comm = &ct;
    a.AMTXS = &store;
    connect_spatial_diagnostics(c, a, fit);
  }
  wp R(i8b j, i8b i) const { return residuals[static_cast<std::size_t>((i - 1) * cols + j - 1)]; }
};

TEST_F(ResultsSpatial, FieldSectionWritesItsCovarianceAndDiagnostics) {
  ct.output_to_file = true;
  test_support::captured_unit res(residual_file_unit), odr(report_file_unit);
  error_handler eh;
  results_phase(eh, ct, otst, s, job, results_entry::without_notices, c);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  for (i8b k = 1; k <= eh.message_count; ++k) {
    EXPECT_EQ(eh.msg(k).message.find("(VARRES)"), std::string::npos);
    EXPECT_EQ(eh.msg(k).message.find("(AUTO2D)"), std::string::npos);
  }
  const std::string text = res.text();

  // The covariance of the 4 rows ("traits", a = 4 <= b = 6) over the 6 columns, times 4 / NEDF.
  std::string want = "\n  Covariance/Variance/Correlation matrix of Residuals    Section  1\n";
  std::vector<std::vector<wp>> H(rows, std::vector<wp>(rows));
  for (i8b p = 1; p <= rows; ++p)
    for (i8b q = 1; q <= rows; ++q) {
      wp sum = 0.0;
      for (i8b j = 1; j <= cols; ++j)
        sum += R(j, p) * R(j, q);
      H[static_cast<std::size_t>(p - 1)][static_cast<std::size_t>(q - 1)] = sum * 4.0 / 23.0;
    }
  for (std::size_t p = 0; p < rows; ++p) {
    std::vector<wp> row;
    for (std::size_t q = 0; q <= p; ++q)
      row.push_back(H[p][q]);
    for (std::size_t q = p + 1; q < rows; ++q)
      row.push_back(H[q][p] / std::sqrt(H[p][p]) / std::sqrt(H[q][q]));
    want += format_text("(2X,8F9.3)", row) + "\n";
  }
  EXPECT_EQ(text.rfind(want, 0), 0u) << text;

  // The diagnostics with sd = sqrt(S2): the heading, then the map of 4 rows of 6 symbols.
  EXPECT_NE(text.find("\n Spatial diagnostic statistics of Residuals    4    6\n"), std::string::npos)
      << text;
  const std::string scale = "   <LOo- +xXH>  [se   0.209]\n";
  const auto at = text.find(scale);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string symbols = "<LOo- +xXH>";
  for (i8b i = 1; i <= rows; ++i) {
    std::string line = "  |";
    for (i8b j = 1; j <= cols; ++j) {
      const wp z = R(j, i) / 1.2;
      const auto k = static_cast<std::size_t>(std::clamp(std::trunc(2.0 * z + 6.5), 1.0, 11.0));
      line += symbols[k - 1];
    }
    EXPECT_NE(text.find(line + "|", at), std::string::npos) << line << "\n" << text;
  }
  EXPECT_NE(text.find("   Residuals [Percentage of sigma =   1.200    ]"), std::string::npos);
}

TEST_F(ResultsSpatial, WithoutReportFilesOnlyTheCovarianceIsCalledAndWritesNothing) {
  test_support::captured_unit res(residual_file_unit), odr(report_file_unit);
  error_handler eh;
  results_phase(eh, ct, otst, s, job, results_entry::without_notices, c);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  EXPECT_EQ(res.text(), "");
  EXPECT_EQ(odr.text(), "");
  for (i8b k = 1; k <= eh.message_count; ++k)
    EXPECT_EQ(eh.msg(k).message.find("(VARRES)"), std::string::npos) << eh.msg(k).message;
}

} // namespace
} // namespace results_spatial_test
} // namespace ondrel
