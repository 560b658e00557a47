// A term whose design columns come from a basis-function table ("mbf" item: a file of keys, each with a
// row of covariates) fitted through codr.h against the dense REML fit whose design is each record's
// matched row, written out in the test.
#include "covariate_job.hpp"
#include "dense_reml_oracle.hpp"

#include "report_files_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace basis_table_fit_test {
namespace {

constexpr int groups = 12, keys = 9;

int key_of(int r) {
  return (r * 5) % keys + 1;
}
// The table's three covariates of key k.
double basis(int k, int c) {
  return c == 0 ? 0.3 * k : c == 1 ? std::sin(0.7 * k) : std::cos(1.3 * k) + 0.01 * k * k;
}

const covariate_job &job_data() {
  static const covariate_job j = [] {
    covariate_job c =
        one_way_with_columns(groups, {{"key", [](int r) { return static_cast<double>(key_of(r)); }},
                                      {"b1", [](int r) { return basis(key_of(r), 0); }},
                                      {"b2", [](int r) { return basis(key_of(r), 1); }},
                                      {"b3", [](int r) { return basis(key_of(r), 2); }}});
    for (int r = 0; r < c.host.nrow; ++r) {
      c.host.data[static_cast<std::size_t>(r)] += 1.5 * basis(key_of(r), 1) - basis(key_of(r), 2);
      c.pb.y[static_cast<std::size_t>(r)] = c.host.data[static_cast<std::size_t>(r)];
    }
    return c;
  }();
  return j;
}

// The dense problem: fixed mean, random term with the matched rows of the table as its design.
oracle::problem matched_rows() {
  oracle::problem pb = job_data().pb;
  const int n = pb.X.rows;
  pb.X = oracle::matrix(n, 1);
  pb.term_columns = {1};
  pb.Z = oracle::matrix(n, 3);
  pb.G = oracle::matrix::identity(3);
  for (int r = 0; r < n; ++r) {
    pb.X(r, 0) = 1.0;
    for (int c = 0; c < 3; ++c)
      pb.Z(r, c) = basis(key_of(r), c);
  }
  return pb;
}

std::string job(const std::string &items, const std::string &random, const std::string &options = "") {
  return "{" + items + R"("model": {"response": "y", "fixed": "mu", "random": ")" + random +
         R"("}, "options": {)" + options + converge_tightly + "}}";
}

class basis_table_fit : public scratch_cwd {
protected:
  // The table, keys in descending order, with an extra key no record holds.
  std::string table() {
    std::string text;
    for (int k = keys + 1; k >= 1; --k) {
      text += std::to_string(k);
      for (int c = 0; c < 3; ++c) {
        char value[32];
        std::snprintf(value, sizeof value, " %.17g", basis(k, c));
        text += value;
      }
      text += "\n";
    }
    return file("basis.txt", text);
  }
  std::string item(const std::string &path) {
    return R"("mbf": ")" + std::string(11, ' ') + path + R"( !MBF mbf(key,3) !REN M1", )";
  }
};

// The term's columns for each record are its key's row of the table (keys need not be in order, nor
// all used): variances, log-likelihood and fitted values are those of the dense fit with those rows. A job
// that writes files lists the table on its results file.
TEST_F(basis_table_fit, RandomTermFitsLikeTheDenseMatchedRows) {
  const oracle::problem pb = matched_rows();
  const oracle::fit dense = oracle::reml_fit(pb);
  fit_host host;
  ASSERT_TRUE(write_report_files(host, "table"));
  ASSERT_EQ(host.dataset(job_data().host), 0);
  ASSERT_LE(host.process(job(item(table()), "M1")), 0) << host.all_messages();
  expect_loglik_and_components(host, dense);
  expect_dense_fitted_values(host, pb, dense);
  // The table is listed on the results file, a row per key.
  const std::optional<std::string> res = report_file_text(".res");
  ASSERT_TRUE(res);
  EXPECT_NE(res->find("\n M1  has  3  levels\n         1.00000   0.30000"), std::string::npos) << *res;
}

// A key value the table does not hold stops the job unless missing values are included or removed.
TEST_F(basis_table_fit, KeysMissingFromTheTableStopTheJob) {
  std::string text;
  for (int k = 2; k <= keys; ++k)
    text += std::to_string(k) + " 1 2 3\n";
  const std::string path = file("short.txt", text);
  fit_host host;
  ASSERT_EQ(host.dataset(job_data().host), 0);
  EXPECT_GT(host.process(job(item(path), "M1")), 0);
  const std::vector<std::string> said = host.messages();
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "use mvinclude or mvremove to handle missing KEY in MBF definition M1"),
            said.end())
      << host.all_messages();
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
}

} // namespace
} // namespace basis_table_fit_test
} // namespace ondrel::fit_testing
