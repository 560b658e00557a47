// The synthetic dairy-like pedigree of the benchmarks: 15 overlapping generations, 300 sires (20
// new ones a generation, each used for three) with many mates, dams from the last four generations,
// 2% unknown sires and 3% unknown dams, the first generation given only as parents.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "pedigree/k7vaig.hpp"
#include "pedigree/k7vain.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ondrel {

struct splitmix {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  i8b below(i8b n) { return static_cast<i8b>(next() % static_cast<std::uint64_t>(n)); }
  double unif() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Codes 1..n in birth order; sire(k), dam(k), 0 unknown; generation 0 has no parents.
struct synthetic_pedigree {
  i8b n = 0;
  i8b founders = 0; // generation 0
  std::vector<i8b> sire, dam;
};

inline synthetic_pedigree make_pedigree(i8b n, int generations = 15, int new_sires = 20, int sire_life = 3,
                                        int dam_generations = 4) {
  splitmix rng{12345};
  synthetic_pedigree p;
  p.n = n;
  p.sire.assign(n + 1, 0);
  p.dam.assign(n + 1, 0);
  std::vector<int> sex(n + 1);
  const i8b per = n / generations;
  std::vector<i8b> start(generations + 1);
  for (int g = 0; g < generations; ++g)
    start[g] = 1 + g * per;
  start[generations] = n + 1;
  p.founders = start[1] - 1;
  for (i8b k = 1; k <= n; ++k)
    sex[k] = 1 + static_cast<int>(rng.below(2));
  std::vector<std::vector<i8b>> chosen(generations);
  for (int g = 1; g < generations; ++g) {
    // New sires: sons of the previous generation.
    while (static_cast<int>(chosen[g - 1].size()) < new_sires) {
      const i8b k = start[g - 1] + rng.below(start[g] - start[g - 1]);
      if (sex[k] == 1)
        chosen[g - 1].push_back(k);
    }
    std::vector<i8b> active;
    for (int h = std::max(0, g - sire_life); h < g; ++h)
      active.insert(active.end(), chosen[h].begin(), chosen[h].end());
    const i8b lo = start[std::max(0, g - dam_generations)];
    for (i8b k = start[g]; k < start[g + 1]; ++k) {
      if (rng.unif() > 0.02)
        p.sire[k] = active[rng.below(static_cast<i8b>(active.size()))];
      if (rng.unif() > 0.03) {
        i8b d;
        do
          d = lo + rng.below(start[g] - lo);
        while (sex[d] != 2);
        p.dam[k] = d;
      }
    }
  }
  return p;
}

// The pedigree as the kernel takes it: a 3 x n array of codes.
inline farray2<i8b> kernel_codes(const synthetic_pedigree &p) {
  farray2<i8b> ped(1, 3, 1, p.n);
  for (i8b k = 1; k <= p.n; ++k) {
    ped(1, k) = k;
    ped(2, k) = p.sire[k];
    ped(3, k) = p.dam[k];
  }
  return ped;
}

// The A-inverse of the pedigree as a linked list: no groups, selfing, inbred lines or sex linkage.
inline void plain_ainverse(error_handler &eh, const synthetic_pedigree &p, sparse_mtx_llist &ainv) {
  wp logdet = 0;
  i8b G = 0, failure = 0;
  farray1<wp> F(0, p.n);
  const farray1<i8b> sex(1, 1);
  k7vaig(eh, p.n, ainv, kernel_codes(p), logdet, 0.0, false, false, 0.0, false, false, 0.0, G, 0.0, F,
         failure, sex);
}

// The herd-year levels of the animal-model benchmarks: n/2000 (at least 1) times 15.
inline i8b animal_model_herd_years(i8b n) {
  return std::max<i8b>(n / 2000, 1) * 15;
}

// The records of the animal model of the benchmarks: one for 70 % of the non-founders, in a random one
// of H herd-years. Asked for the animals in ascending order, herd_year(a) is 1..H, or 0 for no record.
struct animal_model_records {
  const synthetic_pedigree &ped;
  i8b H;
  splitmix rng{777};
  i8b herd_year(i8b a) { return a > ped.founders && rng.unif() < 0.7 ? 1 + rng.below(H) : 0; }
};

// The couplings of the animal model of the benchmarks over `ped`: equation 2 the mean, 3..2+H the
// herd-years, then the animals; parents with their offspring and with each other, and the records of
// animal_model_records (mean, herd-year, animal). Calls link(i, j) for every pair.
template <class Link> void animal_model_links(const synthetic_pedigree &ped, i8b H, Link &&link) {
  const i8b hy0 = 2, an0 = 2 + H;
  animal_model_records records{ped, H};
  for (i8b a = 1; a <= ped.n; ++a) {
    const i8b s = ped.sire[static_cast<std::size_t>(a)], d = ped.dam[static_cast<std::size_t>(a)];
    for (i8b p : {s, d})
      if (p > 0)
        link(an0 + a, an0 + p);
    if (s > 0 && d > 0)
      link(an0 + s, an0 + d);
    if (const i8b h = records.herd_year(a); h > 0) {
      const i8b hy = hy0 + h;
      link(2, hy), link(2, an0 + a), link(hy, an0 + a);
    }
  }
}

// The animal model of `n` animals as a coupling pattern: any pattern type constructed from (order, dense
// equations) with link(i, j), the term sizes and links, and finish().
template <class Pattern> Pattern animal_model_pattern(i8b n) {
  const synthetic_pedigree ped = make_pedigree(n);
  const i8b H = animal_model_herd_years(n);
  Pattern q(2 + H + n, 2);
  animal_model_links(ped, H, [&](i8b i, i8b j) { q.link(i, j); });
  q.sizes = {1, H, n};
  q.links = {0, 0, 1};
  q.finish();
  return q;
}

// The A-inverse of the synthetic pedigree as the sparse lower triangle by rows.
struct giv_input {
  i8b n = 0;
  std::vector<i8b> ends, columns;
  std::vector<wp> values;
  wp logdet_a = 0.0;
};
inline const giv_input &synthetic_ainverse(i8b n) {
  static giv_input g;
  if (g.n == n)
    return g;
  const synthetic_pedigree p = make_pedigree(n);
  farray2<i8b> ped = kernel_codes(p);
  // The production kernel: the simple method's column-by-column diagonal takes minutes at 10^6.
  error_handler eh;
  sparse_mtx_llist list;
  const farray1<i8b> sex(1, 1);
  farray1<wp> F(0, n);
  F.fill(0.0);
  i8b groups = 0, failure = 0;
  k7vaig(eh, n, list, ped, g.logdet_a, 0.0, false, false, 0.0, false, false, 0.0, groups, 0.0, F, failure, sex);
  ainv_mtx entry;
  farray1<wp> in(1, n), out(1, n);
  in.fill(0.0);
  k7vaip(eh, entry, list, n, in, out, 0.0);
  g.n = n;
  g.ends.assign(entry.LAINV.data(), entry.LAINV.data() + n);
  g.ends.push_back(entry.nnz);
  g.columns.assign(entry.LAINV.data() + n, entry.LAINV.data() + n + entry.nnz);
  g.values.assign(entry.AINV.data(), entry.AINV.data() + entry.nnz);
  return g;
}

} // namespace ondrel
