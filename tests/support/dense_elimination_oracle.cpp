/*
 * Runs a dense elimination on numbers, the same elimination on a pattern of marks, and the product
 * X X′. Both eliminations take rows from n down to stop + 1 and use 1-based subscripts in rows n +
 * 1 wide, so row 0 and column 0 go unused.
 */
#include "dense_elimination_oracle.hpp"

#include <cstddef>

namespace ondrel::oracle {

void eliminate_lower_last_first(std::vector<double> &A, std::int64_t n, std::int64_t stop,
                                const std::vector<char> &skip) {
  auto a = [&](std::int64_t i, std::int64_t k) -> double & {
    return A[static_cast<std::size_t>(i * (n + 1) + k)];
  };
  for (std::int64_t r = n; r > stop; --r) {
    if (skip[static_cast<std::size_t>(r)])
      continue;
    // Row r is only read here, so the order of the updates does not matter; a(r, r) must not be
    // zero.
    for (std::int64_t i = 1; i < r; ++i)
      for (std::int64_t k = 1; k <= i; ++k)
        a(i, k) -= a(r, i) * a(r, k) / a(r, r);
  }
}

void boolean_elimination_last_first(std::vector<char> &has, std::int64_t n, std::int64_t stop) {
  const auto at = [&](std::int64_t i, std::int64_t k) { return static_cast<std::size_t>(i * (n + 1) + k); };
  std::vector<std::int64_t> keys;
  for (std::int64_t r = n; r > stop; --r) {
    keys.clear();
    for (std::int64_t k = 1; k < r; ++k)
      if (has[at(r, k)])
        keys.push_back(k);
    // keys ascends, so each mark falls below the diagonal: keys 1 and 3 of row 5 mark key 1 in row
    // 3.
    for (std::size_t b = 1; b < keys.size(); ++b)
      for (std::size_t a = 0; a < b; ++a)
        has[at(keys[b], keys[a])] = 1;
  }
}

std::vector<double> gram_rows(const std::vector<double> &x, std::int64_t n, std::int64_t c) {
  std::vector<double> a(static_cast<std::size_t>(n * n));
  for (std::int64_t r = 0; r < n; ++r)
    for (std::int64_t s = 0; s <= r; ++s) {
      double v = 0.0;
      for (std::int64_t k = 0; k < c; ++k)
        v += x[static_cast<std::size_t>(r + k * n)] * x[static_cast<std::size_t>(s + k * n)];
      a[static_cast<std::size_t>(r + s * n)] = a[static_cast<std::size_t>(s + r * n)] = v;
    }
  return a;
}

} // namespace ondrel::oracle
