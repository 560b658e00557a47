// A plain transcription of the A-inverse kernel, one individual at a time: the inbreeding of each
// individual by tracing all its ancestors in descending code order through an ordered list, the
// contributions linked in one by one through k7vllin. Slow and simple; the tests hold the kernel
// against it in every mode.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/k7vlli.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "pedigree/k7vaig.hpp"
#include "pedigree_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace ondrel::testing_support {

// Builds a relationship inverse as linked rows and checks such a result against a dense inverse.
// reference_k7vaig takes individuals in code order, derives parent weights, residual variance D
// and inbreeding F as the options direct, hands 1/D to k7vllin, and settles the groups last.
// Parents need lower codes than their progeny, since F and D of ancestors are read back. Row r
// starts at element r, where IX(1) is the column, IX(2) the next element or 0, and X the value;
// chains follows these links for the dense comparison.
struct kernel_options {
  wp alpha = 0;
  bool mgs = false;
  bool inbred = false;
  wp base = 0;
  bool sexlinked = false;
  bool fgen = false;
  wp c = 0;
  // Above 0 it is the starting diagonal of each group; below 0 empty groups are dropped silently;
  // at 0 they can produce a constraint.
  wp f = 0;
};

inline void reference_k7vaig(error_handler &eh, i8b n, sparse_mtx_llist &a, const farray2<i8b> &ped,
                             wp &logdet, const kernel_options &o, i8b &G, farray1<wp> &F, i8b &failure,
                             const farray1<i8b> &sex) {
  const wp PX[2][2] = {{0.0, 0.5}, {1.0, 0.5}};
  const wp PR[2] = {0.5, o.mgs ? std::max(0.25, o.c) : 0.5};
  const wp P0 = (1 + o.alpha) / 2;
  std::vector<wp> v(n + 1, 0.0), D(n + 1, 0.0), L(n + 1, 0.0);
  // In this mode F arrives holding input values, which are saved in v before F is reused for
  // results.
  if (o.fgen)
    for (i8b k = 1; k <= n; ++k) {
      v[k] = F(k);
      F(k) = 0;
    }
  a.spmt_empty();
  a.sm_type = sm_unknown;
  failure = 0;
  // With -1 for the unknown parent 0 and for groups, 0.5 - (Fs + Fd) / 4 needs no special cases:
  // it gives 1 when both are -1 and 0.75 when the other parent has F = 0.
  for (i8b k = 0; k <= G; ++k)
    F(k) = -1;
  a.spmt_reserve(eh, n);
  a.LX = n;
  for (i8b g = 1; g <= G; ++g) {
    a.IX(1, g) = g;
    a.IX(2, g) = 0;
    a.X(g) = o.f > 0 ? o.f : 0.0;
  }
  logdet = o.f > 0 ? -static_cast<wp>(G) * std::log(o.f) : 0.0;
  auto selfed = [](wp y, i8b t) {
    for (i8b k = 0; k < t; ++k)
      y = (y + 1) / 2;
    return y;
  };
  for (i8b i = G + 1; i <= n; ++i) {
    i8b s = ped(2, i);
    i8b d = ped(3, i);
    a.IX(1, i) = i;
    a.IX(2, i) = 0;
    a.X(i) = 0;
    if (G > 0 && s == 0) {
      eh.eht_add({.message = "Missing id in pedigree.", .etype = ehs_error});
      failure = i;
      return;
    }
    if (std::max(s, d) >= i) {
      eh.eht_add({.message = "Pedigree not sorted properly, Use !SORT.", .etype = ehs_error});
      failure = i;
      return;
    }
    const wp Fs = F(s), Fd = F(d);
    wp ps = 0.5, pd = PR[1], Di = 0, Fi = 0;
    bool pass = false;
    if (o.inbred) {
      Fi = o.base;
      if (s == 0 && d == 0)
        Di = 2;
      else if (s == 0 || d == 0)
        Di = 1.5;
      else if (s == d) {
        eh.eht_add({.message = "Selfing not allowed with inbred lines.", .etype = ehs_error});
        failure = i;
        return;
      } else {
        // kinship of fully inbred individuals: k(x,x) = 1, k(x,y) = (k(x,sire y) + k(x,dam y))/2
        std::function<wp(i8b, i8b)> kin = [&](i8b x, i8b y) -> wp {
          if (x == 0 || y == 0)
            return 0.0;
          if (x == y)
            return 1.0;
          // The larger code is expanded because it cannot be an ancestor of the smaller; full sibs
          // from two unrelated founders get 0.5.
          if (x > y)
            std::swap(x, y);
          return (kin(x, ped(2, y)) + kin(x, ped(3, y))) / 2;
        };
        Di = 1 - kin(s, d);
      }
    } else if (o.sexlinked) {
      const i8b sx = sex(i);
      if (sx != 1 && sx != 2) {
        eh.eht_add({.message = "Invalid Sex Code in pedigree field 4.", .etype = ehs_error});
        failure = i;
        return;
      }
      ps = PX[sx - 1][0];
      pd = PX[sx - 1][1];
      bool ok = true;
      if (s == 0 && d == 0)
        Di = sx == 1 ? 0.5 : 1.0;
      else if (d == 0)
        ok = sex(s) == 1, Di = 0.5;
      else if (s == 0 && sx == 2)
        ok = sex(d) == 2, Di = (3 - Fd) / 4;
      else {
        ok = !(s > G && sex(s) != 1) && !(d > G && sex(d) != 2);
        Di = (1 - Fd) / 4;
        pass = s > 0;
      }
      if (!ok) {
        failure = i;
        return;
      }
    } else if (s == 0 && d == 0) {
      const wp x = v[i];
      // Up to 1 the value is F itself; above 1 it counts selfing generations, so 3 gives 1 - 1/8 =
      // 0.875, and counts above 10 are treated as 10.
      Fi = !o.fgen || x <= 0 ? 0.0
           : x <= 1          ? x
           : x <= 10         ? 1 - std::ldexp(1.0, -static_cast<int>(x))
                             : 1 - std::ldexp(1.0, -10);
      Di = 1 + Fi;
    } else if (d == 0 && o.alpha > 0) {
      // With alpha 0.5 and Fs 0 this gives ps = 0.75, D = 0.6875 and F = 0.25, and ps squared plus
      // D is again 1 + F.
      ps = P0;
      Di = 1 - (1 + Fs) * (1 + o.alpha * o.alpha) / 4;
      Fi = (1 + Fs) * o.alpha / 2;
    } else if (o.fgen) {
      const wp x = 0.5 - (Fs + Fd) / 4;
      if (s == 0 || d == 0) {
        Fi = v[i] >= 1 ? selfed(0.0, static_cast<i8b>(v[i])) : v[i];
        Di = x + Fi;
      } else {
        Di = x;
        pass = true;
      }
    } else {
      // With weights 1/2 and 1/4 and no inbreeding, the mgs form is 1 - 1/4 - 1/16 = 11/16.
      Di = !o.mgs     ? 0.5 - (Fs + Fd) / 4
           : o.c <= 0 ? (11 - 4 * Fs - Fd) / 16
                      : 1 - o.c * o.c * (1 + Fd) - (1 + Fs) / 4;
      if (s == 0 || d == 0)
        Fi = o.base;
      else
        pass = true;
    }
    D[i] = Di;
    if (pass) {
      // Adjacent full sibs share F, except where v or the individual's own sex also enters it.
      if (i >= 2 && i - 1 > G && !o.fgen && !o.sexlinked && ped(2, i - 1) == s && ped(3, i - 1) == d) {
        Fi = F(i - 1);
      } else {
        // The trace adds up a diagonal of A, so it starts at minus the non-inbred diagonal. For 5
        // from full sibs 3 and 4, themselves from founders 1 and 2, the terms are -1 + 0.5 + 2 x
        // 0.25 x 0.5 + 2 x 0.25 x 1 = 0.25.
        wp sum = o.c > 0 ? -0.5 - o.c : (o.sexlinked && sex(i) == 1 ? -0.5 : -1.0);
        std::set<i8b, std::greater<>> list{i};
        L[i] = 1;
        auto give = [&](i8b k, wp share) {
          L[k] += share;
          list.insert(k);
        };
        while (!list.empty()) {
          // Taking the largest code first means that all shares from progeny of j have arrived
          // before L[j] is squared. L is then cleared, as the next trace expects zeros.
          const i8b j = *list.begin();
          wp qs = ps, qd = pd;
          if (o.sexlinked && j > G) {
            qs = PX[sex(j) - 1][0];
            qd = PX[sex(j) - 1][1];
          }
          const i8b sj = ped(2, j), dj = ped(3, j);
          if (sj > 0 && dj > 0) {
            if (sj == dj) {
              give(sj, o.mgs ? (qs + qd) * L[j] : L[j]);
            } else {
              give(std::max(sj, dj), (sj > dj ? qs : qd) * L[j]);
              give(std::min(sj, dj), (sj > dj ? qd : qs) * L[j]);
            }
          } else if (sj > 0) {
            give(sj, (o.sexlinked && j > G ? qs : P0) * L[j]);
          } else if (dj > 0) {
            give(dj, qd * L[j]);
          }
          sum += L[j] * L[j] * D[j];
          L[j] = 0;
          list.erase(list.begin());
        }
        if (o.fgen) {
          const i8b t = static_cast<i8b>(v[i]);
          const wp x = t > 0 ? selfed(sum, t) : std::max(sum, v[i]);
          // With c = 0, D rises by as much as F, which keeps the diagonal consistent: sum 0, D 0.5
          // and t = 2 give F = 0.75 and D = 1.25.
          D[i] = (1 - 2 * o.c) * x + D[i] - sum;
          sum = x;
        }
        Fi = sum;
      }
    }
    // The floor keeps the logarithm and 1 / kept finite; D[i] itself stays unfloored for later
    // traces.
    const wp kept = std::max(D[i], 5e-6);
    F(i) = std::min(Fi, 0.99999);
    logdet += std::log(kept);
    k7vllin(eh, a, i, s, d, ps, pd, 1 / kept, o.mgs);
  }
  if (o.f > 0)
    return;
  i8b count = G, S = 0;
  for (i8b g = 1; g <= G; ++g) {
    // A first element off the diagonal links g to a lower group. Progeny of two groups has D = 1
    // and adds 0.5 x 0.5 = 0.25, hence the factor 4 in the message.
    if (a.IX(1, g) != g) {
      eh.eht_add({.message = "possible error in genetic group pedigree, " +
                             to_string_integer_i8b(std::llround(4 * a.X(g))) + " direct progeny of groups " +
                             to_string_integer_i8b(a.IX(1, g)) + " and " + to_string_integer_i8b(g),
                  .etype = ehs_notice});
    } else if (a.X(g) == 0) {
      if (o.f < 0) {
        --count;
      } else if (g > S + 2) {
        // Row g becomes ones in columns S + 1 to g - 1 with a zero diagonal. With S = 0 and g = 4,
        // the head element takes column 1 and three new elements take columns 2, 3 and 4.
        a.spmt_reserve(eh, g - S);
        i8b prev = g;
        a.IX(1, g) = S + 1;
        a.X(g) = 1;
        for (i8b col = S + 2; col <= g; ++col) {
          const i8b p = ++a.LX;
          a.IX(2, prev) = p;
          a.IX(1, p) = col;
          a.X(p) = col < g ? 1 : 0;
          prev = p;
        }
        a.IX(2, prev) = 0;
        eh.eht_add({.message = "empty Genetic Group " + to_string_integer_i8b(g) + " generated a Constraint",
                    .etype = ehs_notice});
        count -= 2;
        S = g;
      } else {
        eh.eht_add({.message = "empty Genetic Group " + to_string_integer_i8b(g), .etype = ehs_notice});
        --count;
      }
    }
  }
  // The loop above runs over the old G, so the reduced count is handed back only here.
  G = count;
}

// The rows of a linked-list container as (column, value) lists in chain order.
inline std::vector<std::vector<std::pair<i8b, wp>>> chains(const sparse_mtx_llist &a, i8b n) {
  std::vector<std::vector<std::pair<i8b, wp>>> rows(n + 1);
  for (i8b r = 1; r <= n; ++r)
    for (i8b p = r; p > 0; p = a.IX(2, p))
      rows[r].emplace_back(a.IX(1, p), a.X(p));
  return rows;
}

// Checks a formed A-inverse (every stored element, columns ascending, the diagonal last, nothing
// stored left out), the inbreeding and the log-determinant against the dense inverse of the tabular
// relationship matrix; returns the largest inbreeding coefficient.
inline wp expect_matches_dense_oracle(const kernel_pedigree &p, const sparse_mtx_llist &ainv,
                                      const farray1<wp> &F, wp logdet_found) {
  const auto A = tabular_A(p);
  wp logdet = 0;
  const auto inv = dense_inverse(A, p.n, logdet);
  EXPECT_NEAR(logdet_found, logdet, 1e-9 * std::abs(logdet) + 1e-10);
  wp maxF = 0;
  for (i8b i = 1; i <= p.n; ++i) {
    EXPECT_NEAR(F(i), A[i][i] - 1, 1e-12) << "F of " << i;
    maxF = std::max(maxF, F(i));
  }
  // Starting from zeros means that an element absent from the chains is still compared with the
  // dense inverse.
  std::vector<std::vector<wp>> sparse(p.n + 1, std::vector<wp>(p.n + 1, 0.0));
  const auto rows = chains(ainv, p.n);
  i8b stored = 0;
  for (i8b i = 1; i <= p.n; ++i) {
    if (rows[i].empty()) {
      ADD_FAILURE() << "row " << i << " is empty";
      return maxF;
    }
    EXPECT_EQ(rows[i].back().first, i) << "diagonal last in row " << i;
    for (std::size_t k = 0; k < rows[i].size(); ++k) {
      if (k > 0) {
        EXPECT_LT(rows[i][k - 1].first, rows[i][k].first) << "columns ascend in row " << i;
      }
      sparse[i][rows[i][k].first] = rows[i][k].second;
      ++stored;
    }
  }
  // LX is the last element in use, so equality shows that the chains reach them all.
  EXPECT_EQ(stored, ainv.LX);
  for (i8b i = 1; i <= p.n; ++i)
    for (i8b j = 1; j <= i; ++j)
      if (std::abs(sparse[i][j] - inv[i][j]) > 1e-10) {
        ADD_FAILURE() << "element (" << i << "," << j << ") " << sparse[i][j] << " against " << inv[i][j];
        return maxF;
      }
  return maxF;
}

} // namespace ondrel::testing_support
