// The one-way job (random gen) with columns added after y and gen; the first added column, x, is the
// covariate of the fixed model mu + x, and the dense problem of that model goes with it.
#pragma once

#include "fit_host.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::fit_testing {

struct covariate_job {
  oracle::job_data host;
  oracle::problem pb;
};

// `columns`: each added column's name and its value in record r (from 0).
inline covariate_job
one_way_with_columns(int groups,
                     const std::vector<std::pair<std::string, std::function<double(int)>>> &columns) {
  covariate_job c;
  const oracle::job_data &base = one_way();
  const int n = base.nrow;
  c.host.names = {"y", "gen"};
  c.host.nrow = n;
  c.host.data.assign(base.data.begin(), base.data.begin() + 2 * n);
  std::vector<std::string> described{R"({"name": "y"})", oracle::detail::factor("gen", groups)};
  for (const auto &[name, value] : columns) {
    c.host.names.push_back(name);
    for (int r = 0; r < n; ++r)
      c.host.data.push_back(value(r));
    described.push_back(R"({"name": ")" + name + R"("})");
  }
  c.host.dataset = oracle::detail::describe("one_way", n, described);
  c.pb.X = oracle::matrix(n, 2);
  c.pb.Z = oracle::matrix(n, groups);
  c.pb.G = oracle::matrix::identity(groups);
  c.pb.term_columns = {1, 1};
  for (int r = 0; r < n; ++r) {
    c.pb.y.push_back(c.host.column(r, 0));
    c.pb.X(r, 0) = 1.0;
    c.pb.X(r, 1) = c.host.column(r, 2);
    const int g = static_cast<int>(c.host.column(r, 1));
    if (g < 1 || g > groups)
      throw std::out_of_range("one_way_with_columns: the data hold more groups than given");
    c.pb.Z(r, g - 1) = 1.0;
  }
  return c;
}

} // namespace ondrel::fit_testing
