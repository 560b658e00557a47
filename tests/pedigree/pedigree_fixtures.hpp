// Small pedigrees for the kernel tests: hand-written ones and random ones with inbreeding.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace ondrel::testing_support {

struct kernel_pedigree {
  i8b n = 0;
  farray2<i8b> ped; // 3 x n
  farray1<i8b> sex; // 1..n, 1 male 2 female
  farray1<wp> fgen; // 1..n generations of selfing (used as F on entry)

  // Rows given as (sire, dam), codes 1..n in order.
  static kernel_pedigree of(const std::vector<std::pair<i8b, i8b>> &rows,
                            const std::vector<i8b> &sexes = {}) {
    kernel_pedigree p;
    p.n = static_cast<i8b>(rows.size());
    p.ped.allocate(1, 3, 1, p.n);
    p.sex.allocate(1, std::max<i8b>(p.n, 1), 1);
    p.fgen.allocate(1, std::max<i8b>(p.n, 1), 0.0);
    for (i8b k = 1; k <= p.n; ++k) {
      p.ped(1, k) = k;
      p.ped(2, k) = rows[k - 1].first;
      p.ped(3, k) = rows[k - 1].second;
      if (!sexes.empty())
        p.sex(k) = sexes[k - 1];
    }
    return p;
  }
};

struct random_pedigree_options {
  i8b n = 300;
  i8b groups = 0;    // rows 1..groups; every other row then has a known sire
  i8b founders = 20; // rows after the groups without parents
  i8b window = 60;   // parents are drawn from the last `window` rows: a small population
  double unknown_dam = 0.1;
  double unknown_sire = 0.05;
  double selfing = 0.0;  // one parent in both places
  bool sexed = false;    // sires male, dams female
  double max_fgen = 0.0; // fgen values drawn from 0..max_fgen
};

inline kernel_pedigree random_pedigree(unsigned seed, const random_pedigree_options &o) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::pair<i8b, i8b>> rows;
  std::vector<i8b> sexes;
  auto pick = [&](i8b i, i8b want_sex) -> i8b {
    const i8b lo = std::max<i8b>(o.groups + 1, i - o.window);
    for (int tries = 0; tries < 200; ++tries) {
      const i8b k = lo + static_cast<i8b>(u(rng) * static_cast<double>(i - lo));
      if (k >= lo && k < i && (want_sex == 0 || sexes[k - 1] == want_sex))
        return k;
    }
    return 0;
  };
  auto group = [&]() -> i8b {
    return 1 + static_cast<i8b>(u(rng) * static_cast<double>(o.groups)) % o.groups;
  };
  for (i8b i = 1; i <= o.n; ++i) {
    const i8b sx = u(rng) < 0.5 ? 1 : 2;
    sexes.push_back(sx);
    if (i <= o.groups) {
      rows.emplace_back(0, 0);
      continue;
    }
    if (i <= o.groups + o.founders) {
      rows.emplace_back(o.groups > 0 ? group() : 0, o.groups > 0 ? group() : 0);
      continue;
    }
    i8b s = u(rng) < o.unknown_sire ? 0 : pick(i, o.sexed ? 1 : 0);
    i8b d = u(rng) < o.unknown_dam ? 0 : pick(i, o.sexed ? 2 : 0);
    if (!o.sexed && s > 0 && u(rng) < o.selfing)
      d = s;
    else if (s == d)
      d = 0; // one parent in both places only when asked for
    if (o.groups > 0 && s == 0)
      s = group();
    if (o.groups > 0 && d == 0 && u(rng) < 0.5)
      d = group();
    rows.emplace_back(s, d);
  }
  kernel_pedigree p = kernel_pedigree::of(rows, sexes);
  for (i8b k = 1; k <= p.n; ++k)
    p.fgen(k) = o.max_fgen > 0 ? std::floor(u(rng) * o.max_fgen * 4) / 4 : 0.0;
  return p;
}

// ---------------------------------------------------------------------------------------------
// Oracle: A by the tabular method, inverted densely.

inline std::vector<std::vector<wp>> tabular_A(const kernel_pedigree &p) {
  const i8b n = p.n;
  std::vector<std::vector<wp>> A(n + 1, std::vector<wp>(n + 1, 0.0));
  auto a = [&](i8b x, i8b y) { return x == 0 || y == 0 ? 0.0 : A[x][y]; };
  for (i8b i = 1; i <= n; ++i) {
    const i8b s = p.ped(2, i), d = p.ped(3, i);
    for (i8b j = 1; j < i; ++j)
      A[i][j] = A[j][i] = 0.5 * (a(j, s) + a(j, d));
    A[i][i] = 1.0 + 0.5 * a(s, d);
  }
  return A;
}

// Inverse and log-determinant of a symmetric positive-definite matrix (1-based) by Cholesky.
inline std::vector<std::vector<wp>> dense_inverse(std::vector<std::vector<wp>> A, i8b n, wp &logdet) {
  std::vector<std::vector<wp>> Lm(n + 1, std::vector<wp>(n + 1, 0.0));
  logdet = 0;
  for (i8b j = 1; j <= n; ++j) {
    wp s = A[j][j];
    for (i8b k = 1; k < j; ++k)
      s -= Lm[j][k] * Lm[j][k];
    Lm[j][j] = std::sqrt(s);
    logdet += 2 * std::log(Lm[j][j]);
    for (i8b i = j + 1; i <= n; ++i) {
      wp t = A[i][j];
      for (i8b k = 1; k < j; ++k)
        t -= Lm[i][k] * Lm[j][k];
      Lm[i][j] = t / Lm[j][j];
    }
  }
  // W = L^-1, then A^-1 = W' W.
  std::vector<std::vector<wp>> W(n + 1, std::vector<wp>(n + 1, 0.0));
  for (i8b i = 1; i <= n; ++i) {
    W[i][i] = 1 / Lm[i][i];
    for (i8b j = i - 1; j >= 1; --j) {
      wp t = 0;
      for (i8b k = j; k < i; ++k)
        t += Lm[i][k] * W[k][j];
      W[i][j] = -t / Lm[i][i];
    }
  }
  std::vector<std::vector<wp>> inv(n + 1, std::vector<wp>(n + 1, 0.0));
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j) {
      wp t = 0;
      for (i8b k = i; k <= n; ++k)
        t += W[k][i] * W[k][j];
      inv[i][j] = inv[j][i] = t;
    }
  return inv;
}

} // namespace ondrel::testing_support
