// A field trial of 8 rows by 10 columns with the residual ar1(Row):ar1(Column), fitted through codr.h:
// the fit is the dense REML fit and says nothing of the residual diagnostics, which a host run never
// writes; a run that writes its report files (in a scratch folder) puts the two-dimensional
// diagnostics of the residuals in its ".res" file, with the autocorrelations of the fitted residuals.
#include "report_files_host.hpp"

#include "foundation/fortran_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace spatial_diagnostics_fit_test {
namespace {

constexpr int rows = 8, columns = 10, treatments = 5;

// Row by row, column fastest: the residual's own order. Errors AR1 0.6 along the columns and 0.3 down
// the rows, treatments in a random order within each row.
oracle::job_data field() {
  oracle::seeded rng(7717);
  std::vector<double> err(rows * columns);
  for (double &e : err)
    e = rng.normal();
  for (int r = 0; r < rows; ++r)
    for (int c = 1; c < columns; ++c)
      err[r * columns + c] = 0.6 * err[r * columns + c - 1] + 0.8 * err[r * columns + c];
  for (int c = 0; c < columns; ++c)
    for (int r = 1; r < rows; ++r)
      err[r * columns + c] = 0.3 * err[(r - 1) * columns + c] + std::sqrt(1 - 0.09) * err[r * columns + c];
  oracle::job_data d;
  d.names = {"y", "treatment", "Row", "Column"};
  d.nrow = rows * columns;
  d.data.resize(4 * static_cast<std::size_t>(d.nrow));
  for (int r = 0; r < rows; ++r) {
    int t[columns] = {1, 2, 3, 4, 5, 1, 2, 3, 4, 5};
    for (int k = columns - 1; k > 0; --k)
      std::swap(t[k], t[rng.integer(0, k)]);
    for (int c = 0; c < columns; ++c) {
      const std::size_t i = static_cast<std::size_t>(r * columns + c);
      d.data[i] = 12.0 + 0.7 * t[c] + 1.1 * err[i];
      d.data[d.nrow + i] = t[c];
      d.data[2 * d.nrow + i] = r + 1;
      d.data[3 * d.nrow + i] = c + 1;
    }
  }
  d.dataset = oracle::detail::describe("field", d.nrow,
                                       {R"({"name": "y"})", oracle::detail::factor("treatment", treatments),
                                        oracle::detail::factor("Row", rows),
                                        oracle::detail::factor("Column", columns)});
  return d;
}

const std::string job = R"j({"model": {"response": "y", "fixed": "mu + treatment", "residual": )j"
                        R"j("ar1(Row):ar1(Column)"}, "options": {)j" +
                        converge_tightly + "}}";

// V = σ² C_row ⊗ C_column with AR1 correlations, at θ = (σ², ρ_row, ρ_column).
oracle::matrix field_V(const std::vector<double> &theta) {
  const int n = rows * columns;
  oracle::matrix V(n, n);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      V(a, b) = theta[0] * std::pow(theta[1], std::abs(a / columns - b / columns)) *
                std::pow(theta[2], std::abs(a % columns - b % columns));
  return V;
}

oracle::matrix field_X(const oracle::job_data &d) {
  oracle::matrix X(d.nrow, treatments);
  for (int i = 0; i < d.nrow; ++i) {
    X(i, 0) = 1.0;
    const int t = static_cast<int>(d.data[static_cast<std::size_t>(d.nrow + i)]);
    if (t > 1)
      X(i, t - 1) = 1.0;
  }
  return X;
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> v;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        v.emplace_back(e->d_name);
    closedir(d);
  }
  return v;
}

class spatial_diagnostics_fit : public scratch_cwd {};

TEST_F(spatial_diagnostics_fit, host_fit_is_the_dense_fit_and_writes_nothing) {
  const oracle::job_data d = field();
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  const int status = host.process(job);
  ASSERT_GE(status, -3) << host.all_messages();
  ASSERT_LE(status, 0) << host.all_messages();
  const std::string said = host.all_messages();
  for (const char *routine : {"VARRES", "AUTO2D", "aiduus", "S2DSVG"})
    EXPECT_EQ(said.find(routine), std::string::npos) << said;
  // The components are where the dense log-likelihood is the reported one and is flat.
  const std::vector<double> theta = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(theta.size(), 3u) << said;
  const std::vector<double> y(d.data.begin(), d.data.begin() + d.nrow);
  const oracle::matrix X = field_X(d);
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  oracle::expect_reml_maximum(*logl, field_V, X, y, theta);
  EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(spatial_diagnostics_fit, report_files_hold_the_diagnostics_of_the_fitted_residuals) {
  const oracle::job_data d = field();
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  ASSERT_TRUE(write_report_files(host, "field"));
  const int status = host.process(job);
  ASSERT_GE(status, -3) << host.all_messages();
  ASSERT_LE(status, 0) << host.all_messages();
  const std::string said = host.all_messages();
  for (const char *routine : {"VARRES", "AUTO2D", "aiduus"})
    EXPECT_EQ(said.find(routine), std::string::npos) << said;

  const std::vector<double> e = host.reals("TABLE_YHT:RESID");
  ASSERT_EQ(e.size(), static_cast<std::size_t>(rows * columns));
  // The autocorrelations about the mean, over row offsets -2..2 and column offsets 0..2.
  double m = 0.0;
  for (const double x : e)
    m += x;
  m /= static_cast<double>(e.size());
  const auto R = [&](int j, int i) { return e[static_cast<std::size_t>((i - 1) * columns + j - 1)] - m; };
  const auto S = [&](int r, int c, bool plus) {
    double s = 0.0;
    for (int i = 1; i + r <= rows; ++i)
      for (int j = 1; j + c <= columns; ++j)
        s += plus ? R(j, i) * R(j + c, i + r) : R(j + c, i) * R(j, i + r);
    return s;
  };
  const std::string res = scratch_read(dir_ + "/field.res");
  const auto block = res.find(" Spatial diagnostic statistics of ");
  ASSERT_NE(block, std::string::npos) << res;
  EXPECT_NE(res.find("    8   10\n", block), std::string::npos) << res.substr(block, 200);
  const auto scale = res.find("   <LOo- +xXH>  [se", block);
  ASSERT_NE(scale, std::string::npos) << res.substr(block);
  std::vector<std::string> map = scratch_lines(res.substr(res.find('\n', scale) + 1));
  map.resize(rows);
  for (int c = 0; c < 3; ++c) {
    std::vector<fmt_item> items{fmt_item(c + 1)};
    std::vector<double> acf;
    for (int r = -2; r <= 2; ++r)
      acf.push_back(S(std::abs(r), c, r >= 0) / S(0, 0, true));
    for (const double a : acf)
      items.emplace_back(a);
    const std::string &line = map[static_cast<std::size_t>(c)];
    ASSERT_EQ(line.size(), 3u + columns + 1u + 4u + 5u * 7u) << line;
    EXPECT_EQ(line.substr(3 + columns + 1), format_text("(I4,5F7.3)", items)) << line;
  }
  EXPECT_EQ(map[3].size(), 3u + columns + 1u);
  // The variogram, the percentages and the profiles follow.
  EXPECT_NE(res.find(" Abbreviated Variogram of ", block), std::string::npos);
  EXPECT_NE(res.find("   Residuals [Percentage of sigma = ", block), std::string::npos);
}

} // namespace
} // namespace spatial_diagnostics_fit_test
} // namespace ondrel::fit_testing
