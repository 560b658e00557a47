// Marker files the tests write and read back: a scratch directory, a reader call with its messages,
// and the codes and means recomputed from the raw values the test wrote.
#pragma once

#include "../../foundation/scratch_dir.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/markers/getmarkers.hpp"
#include "json_access/marker_data_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace ondrel::marker_test {

// A raw value of the file; NaN for a value written as missing or out of range.
using genotype_values = std::vector<wp>;

inline std::string messages(const error_handler &eh) {
  std::string out;
  for (i8b i = 1; i <= eh.message_count; ++i)
    out += std::to_string(eh.msg(i).etype) + ": " + eh.msg(i).message + "\n";
  return out;
}

inline i8b count_of(const std::string &text, const std::string &part) {
  i8b n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// The code step of a storage mode in single precision, from its number of codes.
inline rp step_of(i8b smode) {
  const i8b codes = smode == 2 ? 3 : smode >= 9 ? 65001 : 201;
  return 2.0f / static_cast<rp>(codes - 1);
}

// Means and 2p(1-p) of coded markers recomputed from the raw values (range 0..2).
struct coded_summary {
  std::vector<std::vector<i8b>> codes; // [genotype][marker]; -1 missing
  std::vector<wp> mean, het;           // [marker]
  wp sum = 0.0, squares = 0.0;
};

inline coded_summary summarise(const std::vector<genotype_values> &g, rp step) {
  coded_summary s;
  const std::size_t m = g.front().size();
  s.mean.assign(m, 0.0);
  s.het.assign(m, 0.0);
  for (const genotype_values &row : g) {
    std::vector<i8b> c;
    for (wp x : row)
      c.push_back(std::isnan(x) ? -1 : std::lround(x / static_cast<wp>(step)));
    s.codes.push_back(c);
  }
  for (std::size_t k = 0; k < m; ++k) {
    i8b total = 0, count = 0;
    for (const auto &c : s.codes)
      if (c[k] >= 0) {
        total += c[k];
        ++count;
      }
    const wp f = count > 0 ? static_cast<wp>(step) * static_cast<wp>(total) / static_cast<wp>(count) : 1.0;
    s.mean[k] = f;
    s.het[k] = f * (2.0 - f) / 2.0;
    s.sum += s.het[k];
    s.squares += s.het[k] * s.het[k];
  }
  return s;
}

// n genotypes x m markers of 0/1/2 with about 2 % written missing ("NA", ".", "*" or, in the packed
// layout, "5") and a few out-of-range 5s; keys G0001 ...
struct random_file {
  std::vector<genotype_values> values;
  std::string text;
};

// The label line "ID 1 2 ... m".
inline std::string label_line(i8b m) {
  std::string text = "ID";
  for (i8b k = 1; k <= m; ++k)
    text += " " + std::to_string(k);
  return text + "\n";
}

inline random_file random_markers(i8b n, i8b m, bool packed, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> value(0, 2), percent(0, 999);
  const char *tokens[] = {"NA", ".", "*", "5"};
  random_file f;
  f.text = label_line(m);
  for (i8b i = 1; i <= n; ++i) {
    genotype_values row;
    const std::string number = std::to_string(i);
    f.text += "G" + std::string(4 - std::min<std::size_t>(number.size(), 4), '0') + number;
    f.text += packed ? " " : "";
    for (i8b k = 1; k <= m; ++k) {
      const int u = percent(gen);
      std::string token;
      if (u < 20) {
        token = packed ? "5" : tokens[u % 4];
        row.push_back(std::numeric_limits<wp>::quiet_NaN());
      } else {
        const int x = value(gen);
        token = std::to_string(x);
        row.push_back(x);
      }
      f.text += packed ? token : " " + token;
    }
    f.text += "\n";
    f.values.push_back(row);
  }
  return f;
}

class MarkerFile : public ScratchDir {
protected:
  // Reads `contents` written as `name` with the given options (their name replaced by the file's).
  void read(const std::string &contents, marker_file_options o = {}, const std::string &name = "m.mkr") {
    o.name = file(name, contents);
    in_.options = o;
    in_.base_name = dir_ + "/job";
    eh_ = error_handler{};
    getmarkers(eh_, in_, md_, leading_);
  }
  std::string text() const { return messages(eh_); }
  bool has(const std::string &part) const { return text().find(part) != std::string::npos; }

  getmarkers_inputs in_;
  error_handler eh_;
  marker_data md_;
  i8b leading_ = -1;
};

} // namespace ondrel::marker_test
