// The fixture of the tests that run one "grm_file" entry through getgiv, and the matrices and file
// texts they share.
#pragma once

#include "../api/dense_reml_oracle.hpp"
#include "../foundation/scratch_dir.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "grm_files.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "relationship_files/getgiv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace ondrel {

using namespace grm_test;
using oracle::matrix;

// G = M M' / m + 0.01 I for centred random marker codes: positive definite, far from diagonal.
inline matrix marker_grm(std::mt19937 &rng, int n, int markers) {
  std::uniform_int_distribution<int> code(0, 2);
  matrix z(n, markers);
  for (int j = 0; j < markers; ++j)
    for (int i = 0; i < n; ++i)
      z(i, j) = code(rng) - 1.0;
  matrix out(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int k = 0; k < markers; ++k)
        s += z(i, k) * z(j, k);
      out(i, j) = s / markers + (i == j ? 0.01 : 0.0);
    }
  return out;
}

inline std::string number(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// The lower triangle as "i j value" lines (every element, zeros included) or as full square rows.
inline std::string grm_text(const matrix &g, bool triples) {
  std::string s;
  for (int i = 0; i < g.rows; ++i) {
    for (int j = 0; j < (triples ? i + 1 : g.rows); ++j) {
      if (triples)
        s += std::to_string(i + 1) + " " + std::to_string(j + 1) + " " + number(g(i, j)) + "\n";
      else
        s += number(g(i, j)) + (j + 1 < g.rows ? " " : "\n");
    }
  }
  return s;
}

// The entry's packed values of order n as a full matrix.
inline matrix unpacked(const ainv_mtx &e, int n) {
  matrix m(n, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j)
      m(i - 1, j - 1) = m(j - 1, i - 1) = e.AINV(static_cast<i8b>(i) * (i - 1) / 2 + j);
  return m;
}

inline double max_abs(const matrix &m) {
  double s = 0.0;
  for (double v : m.a)
    s = std::max(s, std::fabs(v));
  return s;
}

inline void expect_inverse_of(const ainv_mtx &e, const matrix &g, const char *what) {
  const oracle::cholesky c(g);
  const matrix want = c.inverse();
  const matrix got = unpacked(e, g.rows);
  double diff = 0.0;
  for (std::size_t k = 0; k < want.a.size(); ++k)
    diff = std::max(diff, std::fabs(got.a[k] - want.a[k]));
  EXPECT_LE(diff, 1e-9 * max_abs(want)) << what;
  EXPECT_NEAR(e.ldet, c.logdet, 1e-9 * std::max(1.0, std::fabs(c.logdet))) << what;
}

class GetgivEntry : public ScratchDir {
protected:
  // Runs getgiv on the entry text with "%d" replaced by the scratch directory.
  void run(const std::string &entry_text, const user_dataset_store *store = nullptr) {
    std::string text = entry_text;
    const std::size_t at = text.find("%d");
    if (at != std::string::npos)
      text.replace(at, 2, dir_);
    json_core json;
    const json_value *item = json.parse(text);
    ASSERT_NE(item, nullptr) << text;
    eh_ = error_handler{};
    const user_dataset_store empty;
    getgiv(eh_, json, item, number_, entry_, count_, store ? *store : empty);
  }
  // Messages with the scratch directory written as "%d".
  std::string block() const {
    std::string m = messages(eh_);
    for (std::size_t at; (at = m.find(dir_)) != std::string::npos;)
      m.replace(at, dir_.size(), "%d");
    return m;
  }
  error_handler eh_;
  ainv_mtx entry_;
  i8b number_ = 1, count_ = 0;
};

} // namespace ondrel
