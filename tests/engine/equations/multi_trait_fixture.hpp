// Records of three traits for the multivariate tests: 12 units, each three consecutive design records
// (trait fastest), traits missing in the patterns (1, 0, 1), (0, 1, 1) and (1, 1, 1) and one unit with
// nothing present; a US trait matrix Σ whose inverse per pattern (zero rows and columns for the absent
// traits) is registered in a working store as a packed triangle, and the dense oracles: W over every
// value, R⁻¹ = blockdiag(σ² Σ_present)⁻¹ over every value (zero for missing ones), log|R|.
#pragma once

#include "mme_fixture.hpp"

#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include <vector>

extern "C" void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info, std::size_t uplo_len);

namespace ondrel::test {

struct multi_trait {
  static constexpr i8b t = 3, units = 12, N = t * units, ngroup = 4, ndense = 1 + t, neq = ndense + ngroup;
  // Presence per unit (bits, trait 1 highest): 5 = (1, 0, 1), 3 = (0, 1, 1), 7 = all, 0 = none.
  std::vector<i8b> bits{7, 5, 3, 7, 5, 7, 3, 0, 7, 5, 3, 7};
  std::vector<i8b> group{1, 2, 3, 4, 1, 2, 3, 4, 1, 3, 2, 4};
  dense Sigma{2.0, 0.6, -0.4, 0.6, 1.5, 0.5, -0.4, 0.5, 1.8};
  // Design store: per value header (1, y), trait mean (1 + i), group (ndense + g), then an end entry.
  std::vector<double> xv;
  std::vector<i8b> xc, starts;
  // The patterns in order of first appearance, and each unit's pattern (0: none present).
  std::vector<i8b> pattern_bits, unit_pattern, pattern_count;

  multi_trait() {
    for (i8b u = 1; u <= units; ++u) {
      const i8b b = bits[static_cast<std::size_t>(u - 1)];
      for (i8b i = 1; i <= t; ++i) {
        const bool present = ((b >> (t - i)) & 1) != 0;
        const double y = present ? 1.0 + 0.37 * static_cast<double>(u) - 0.21 * static_cast<double>(i * i) +
                                       0.13 * static_cast<double>((u * i) % 5)
                                 : missing_value;
        starts.push_back(static_cast<i8b>(xv.size()));
        xv.insert(xv.end(), {y, 1.0, 1.0});
        xc.insert(xc.end(), {1, 1 + i, ndense + group[static_cast<std::size_t>(u - 1)]});
      }
      i8b L = 0;
      for (std::size_t p = 0; p < pattern_bits.size() && b != 0; ++p)
        if (pattern_bits[p] == b)
          L = static_cast<i8b>(p) + 1;
      if (L == 0 && b != 0) {
        pattern_bits.push_back(b);
        pattern_count.push_back(0);
        L = static_cast<i8b>(pattern_bits.size());
      }
      if (L != 0)
        ++pattern_count[static_cast<std::size_t>(L - 1)];
      unit_pattern.push_back(L);
    }
    xv.push_back(0.0);
    xc.push_back(0);
  }
  bool present(i8b v) const { return xv[static_cast<std::size_t>(starts[static_cast<std::size_t>(v - 1)])] != missing_value; }
  i8b npattern() const { return static_cast<i8b>(pattern_bits.size()); }

  // Σ restricted to the traits of `b`, inverted, in the full order (zero rows and columns elsewhere).
  dense pattern_inverse(const dense &S, i8b b) const {
    std::vector<std::int64_t> keep;
    for (i8b i = 1; i <= t; ++i)
      if ((b >> (t - i)) & 1)
        keep.push_back(i);
    const i8b m = static_cast<i8b>(keep.size());
    const dense inv = inverse(submatrix(S, t, keep), m);
    dense full(static_cast<std::size_t>(t * t), 0.0);
    for (i8b a = 1; a <= m; ++a)
      for (i8b c = 1; c <= m; ++c)
        at(full, t, keep[static_cast<std::size_t>(a - 1)], keep[static_cast<std::size_t>(c - 1)]) = at(inv, m, a, c);
    return full;
  }
  // The pattern table (5, npattern) with each pattern's inverse registered in `work`; row 2 as the
  // presence patterns leave it for a section whose first structure is `first`.
  std::vector<i8b> register_patterns(error_handler &eh, ainv_mtxs &work, const dense &S, i8b first = 1) const {
    std::vector<i8b> table(static_cast<std::size_t>(5 * npattern()), 0);
    for (i8b L = 1; L <= npattern(); ++L) {
      const auto c = static_cast<std::size_t>(5 * (L - 1));
      table[c] = pattern_bits[static_cast<std::size_t>(L - 1)];
      table[c + 1] = 100000000 * first + 100000000 + pattern_count[static_cast<std::size_t>(L - 1)];
      table[c + 2] = 9;
      table[c + 3] = 0;
      table[c + 4] = add_entry(eh, work, pack_lower(pattern_inverse(S, table[c]), t), storage_vector,
                               t * (t + 1) / 2) + ainv_id_flag;
    }
    return table;
  }
  // Σ_p count_p log|Σ_p|: the trait term's log-determinant.
  double pattern_log_det(const dense &S) const {
    double ld = 0.0;
    for (i8b L = 1; L <= npattern(); ++L) {
      std::vector<std::int64_t> keep;
      for (i8b i = 1; i <= t; ++i)
        if ((pattern_bits[static_cast<std::size_t>(L - 1)] >> (t - i)) & 1)
          keep.push_back(i);
      ld += static_cast<double>(pattern_count[static_cast<std::size_t>(L - 1)]) *
            log_abs_det(submatrix(S, t, keep), static_cast<std::int64_t>(keep.size()));
    }
    return ld;
  }
  // W (N x neq), every value's design row.
  dense W() const {
    dense w(static_cast<std::size_t>(N * neq), 0.0);
    for (i8b v = 1; v <= N; ++v)
      for (i8b k = 0; k < 3; ++k) {
        const auto j = static_cast<std::size_t>(starts[static_cast<std::size_t>(v - 1)] + k);
        at(w, N, v, xc[j]) = xv[j];
      }
    return w;
  }
  // R = blockdiag(σ² Σ_present) over the present values, identity elsewhere (for log|R|), and its
  // inverse with zeros at the missing values.
  dense R(const dense &S, double sigma2, bool inverted) const {
    dense r(static_cast<std::size_t>(N * N), 0.0);
    for (i8b v = 1; v <= N; ++v)
      if (!present(v))
        at(r, N, v, v) = inverted ? 0.0 : 1.0;
    for (i8b u = 1; u <= units; ++u) {
      std::vector<std::int64_t> keep;
      for (i8b i = 1; i <= t; ++i)
        if (present(t * (u - 1) + i))
          keep.push_back(i);
      const i8b m = static_cast<i8b>(keep.size());
      if (m == 0)
        continue;
      dense sub = submatrix(S, t, keep);
      for (double &x : sub)
        x *= sigma2;
      const dense blk = inverted ? inverse(sub, m) : sub;
      for (i8b a = 1; a <= m; ++a)
        for (i8b c = 1; c <= m; ++c)
          at(r, N, t * (u - 1) + keep[static_cast<std::size_t>(a - 1)], t * (u - 1) + keep[static_cast<std::size_t>(c - 1)]) =
              at(blk, m, a, c);
    }
    return r;
  }
};

// log|A| of a symmetric positive definite A through its Cholesky factor (LAPACK dpotrf).
inline double cholesky_log_det(dense a, i8b n) {
  const int m = static_cast<int>(n);
  int info = 0;
  dpotrf_("L", &m, a.data(), &m, &info, 1);
  EXPECT_EQ(info, 0);
  double ld = 0.0;
  for (i8b i = 1; i <= n; ++i)
    ld += 2.0 * std::log(at(a, n, i, i));
  return ld;
}

} // namespace ondrel::test
