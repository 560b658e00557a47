#include "pedigree/k7vvodped.hpp"

#include "engine/structures/k7vsmi.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/memory_budget.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/k7vlli.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "pedigree/k7vain.hpp"
#include "pedigree/listing_files.hpp"
#include "pedigree/pedigree_detail.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ondrel {

namespace {

using pedigree_detail::at;

// Element (i, j), j <= i, of a packed lower triangle held 1-based.
inline i8b packed(i8b i, i8b j) {
  return i * (i - 1) / 2 + j;
}

// The dense additive relationships among the indexed individuals (l_getaij, l_addarow), held as a full
// square of order K (the indexed count) so that every individual's row is contiguous: a row is formed
// from its parents' rows, and the dominance coefficients read two rows per individual, all in cache.
struct relationship_rows {
  std::vector<i8b> index; // 0..n: position among the indexed individuals, 0 when not indexed
  std::vector<wp> sq;     // K x K, row a at (a - 1) K
  i8b K = 0;

  const wp *row(i8b x) const { return sq.data() + (index[at(x)] - 1) * K; }
  wp operator()(i8b x, i8b y) const {
    if (x <= 0 || y <= 0)
      return 0.0;
    const i8b a = index[at(x)], b = index[at(y)];
    return a == 0 || b == 0 ? 0.0 : sq[at((a - 1) * K + b - 1)];
  }
  // Row of individual i (when indexed): A(i, x) = r1 A(p, x) + r2 A(q, x) for the indexed x below i,
  // A(i, i) = diag, and the same values down its column.
  void fill(i8b i, i8b p, wp r1, i8b q, wp r2, wp diag) {
    const i8b a = index[at(i)];
    if (a == 0)
      return;
    wp *ri = sq.data() + (a - 1) * K;
    std::fill(ri, ri + (a - 1), 0.0);
    for (const auto &[par, r] : {std::pair{p, r1}, std::pair{q, r2}}) {
      if (par <= 0 || r == 0.0 || index[at(par)] == 0)
        continue;
      const wp *rp = row(par);
      for (i8b b = 0; b < a - 1; ++b)
        ri[b] += r * rp[b];
    }
    ri[a - 1] = diag;
    for (i8b b = 0; b < a - 1; ++b)
      sq[at(b * K + a - 1)] = ri[b];
  }
  // Row x gathered for lookups by index position: out[0] = 0 (an unknown or unindexed individual),
  // out[b] = A(x, individual at position b).
  void gather(i8b x, std::vector<wp> &out) const {
    out.assign(at(K + 1), 0.0);
    if (x <= 0 || index[at(x)] == 0)
      return;
    const wp *r = row(x);
    std::copy(r, r + K, out.begin() + 1);
  }
};

// The model's matrices, in the order they are registered after "Dominance" / "BetFamInv ".
struct dominance_matrices {
  farray1<wp> dom;     // c = 1: packed n x n
  farray1<wp> betfam;  // c >= 2: packed, order families
  farray1<i8b> family; // c >= 2: n, then the family of each individual
  farray1<wp> within;  // c >= 2: diagonal
  farray1<wp> di;      // c >= 3
  farray1<wp> e;       // c >= 4
  farray1<wp> cov_ad;  // c >= 5: packed n x n, diagonal only
  farray1<wp> h_dom;   // c = 6
  wp ld_within = 0.0, ld_di = 0.0, ld_e = 0.0, ld_dom = 0.0, ld_betfam = 0.0, ld_cov = 0.0, ld_h = 0.0;
};

void order_error(error_handler &eh, i8b &failure) {
  failure = 99;
  eh.eht_add({.message = "Pedigree order error", .etype = ehs_error, .terminate = true});
}

// Inverts a packed symmetric matrix in place (generalised inverse in input order: a row without a
// usable pivot, such as that of a non-inbred individual in "Cov_AD", gives a zero row and column);
// ldet receives the log-determinant of the matrix itself.
void invert_packed(error_handler &eh, farray1<wp> &a, i8b order, wp &ldet) {
  ldet = 0.0;
  if (order <= 0)
    return;
  std::vector<i8b> ipvt(at(order)), index(at(order));
  i8b mode = -100, n = order, nneg = 0;
  k7vsmi(eh, fspan1<wp>(a), ldet, fspan1<i8b>(ipvt), fspan1<i8b>(index), mode, n, nneg);
}

// The same for a packed matrix that holds only its diagonal ("Cov_AD", "H_Dominance"): element by
// element under the general inverse's pivot rule (a pivot passes above 1e-7 times the smallest
// diagonal magnitude above 1e-7, capped at 1), without its elimination of order n cubed.
void invert_packed_diagonal(farray1<wp> &a, i8b order, wp &ldet) {
  ldet = 0.0;
  wp smallest = 1.0;
  for (i8b i = 1; i <= order; ++i)
    if (const wp v = std::abs(a(packed(i, i))); v > 1e-7 && v < smallest)
      smallest = v;
  const wp tol = 1e-7 * smallest;
  for (i8b i = 1; i <= order; ++i) {
    wp &x = a(packed(i, i));
    if (std::abs(x) > tol) {
      ldet += std::log(std::abs(x));
      x = 1.0 / x;
    } else {
      x = 0.0;
    }
  }
}

} // namespace

void k7vvodped(error_handler &eh, const dominance_request &req, ainv_mtxs &store,
               std::vector<std::string> &names, farray1<wp> &F, i8b &registered, i8b &failure) {
  eht_scope scope(eh, "K7VVODPED");
  registered = 0;
  failure = 0;
  const i8b n = req.n;
  const i8b c = std::clamp<i8b>(req.c, 1, 6);
  const farray2<i8b> &ped = *req.parents;
  auto sire = [&](i8b i) { return std::max<i8b>(ped(2, i), 0); };
  auto dam = [&](i8b i) { return std::max<i8b>(ped(3, i), 0); };

  // A parent coded at or after its progeny would read relationships not yet formed: every model
  // number checks the order before anything is formed or registered.
  for (i8b i = 1; i <= n; ++i)
    if (sire(i) >= i || dam(i) >= i) {
      order_error(eh, failure);
      return;
    }
  if (!req.fgen)
    for (i8b i = 1; i <= n; ++i)
      F(i) = 0.0;

  // Coefficients of the (sire, dam) pair and their squares.
  const std::array<wp, 2> R = {0.5, req.mgs ? 0.25 : 0.5};
  const std::array<wp, 2> R2 = {R[0] * R[0], R[1] * R[1]};
  std::array<wp, 21> FII{};
  for (int k = 0; k <= 20; ++k)
    FII[at(k)] = std::ldexp(1.0, -k);

  relationship_rows A;
  dominance_matrices M;
  sparse_mtx_llist cells;
  std::vector<i8b> fam_p, fam_q; // families' smaller and larger parents, 1-based (element 0 unused)
  i8b parents_indexed = 0;
  try {
    A.index.assign(at(n + 1), 0);
    for (i8b i = 1; i <= n; ++i) {
      if (c >= 5)
        A.index[at(i)] = 1;
      A.index[at(sire(i))] = 1;
      A.index[at(dam(i))] = 1;
    }
    A.index[0] = 0;
    for (i8b i = 1; i <= n; ++i)
      if (A.index[at(i)] != 0)
        A.index[at(i)] = ++parents_indexed;
    if (c >= 2) {
      M.family.allocate(1, n + 1, 0);
      M.family(1) = n;
      std::unordered_map<i8b, i8b> number;
      fam_p.push_back(0);
      fam_q.push_back(0);
      for (i8b i = 1; i <= n; ++i) {
        const i8b s = sire(i), d = dam(i);
        if (s == 0 || d == 0)
          continue;
        const i8b p = std::min(s, d), q = std::max(s, d);
        const auto [it, added] = number.try_emplace(q + p * (n + 1), static_cast<i8b>(fam_p.size()));
        if (added) {
          fam_p.push_back(p);
          fam_q.push_back(q);
        }
        M.family(i + 1) = it->second;
      }
      M.within.allocate(1, n, 0.0);
    }
    // The dense matrices grow as n squared: weighed before they are asked for, so that a pedigree too
    // large for them ends with a message rather than with the process killed.
    const double dense_n = static_cast<double>(packed(n + 1, 0));
    const double need =
        8.0 * (static_cast<double>(parents_indexed) * static_cast<double>(parents_indexed) +
               (c == 1 ? dense_n : 0.0) + (c >= 5 ? dense_n : 0.0) + (c == 6 ? dense_n : 0.0) +
               static_cast<double>(packed(static_cast<i8b>(fam_p.size()), 0))) +
        20.0 * 24.0 * static_cast<double>(n);
    if (!memory_for(eh, need, "the additive and dominance relationship matrices"))
      return;
    A.K = parents_indexed;
    A.sq.assign(at(parents_indexed * parents_indexed), 0.0);
    if (c == 1)
      M.dom.allocate(1, packed(n + 1, 0), 0.0);
    if (c >= 3)
      M.di.allocate(1, n, 0.0);
    if (c >= 4)
      M.e.allocate(1, n, 0.0);
    if (c >= 5)
      M.cov_ad.allocate(1, packed(n + 1, 0), 0.0);
    if (c == 6)
      M.h_dom.allocate(1, packed(n + 1, 0), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 20 * n});
    return;
  }
  // The A-inverse's rows: row i's chain starts at position i with its diagonal, the only key a row
  // holds that is not below i.
  cells.spmt_reserve(eh, 20 * std::max<i8b>(n, 1));
  if (eh.terminate)
    return;
  for (i8b i = 1; i <= n; ++i) {
    cells.IX(1, i) = i;
    cells.IX(2, i) = 0;
    cells.X(i) = 0.0;
  }
  cells.LX = n;
  cells.sm_type = sm_linked_list;
  auto add = [&](i8b r, i8b col, wp v) {
    i8b position = r;
    k7vlli(eh, cells, position, col, v);
  };

  // The parents' index positions (0 unknown), for the rows gathered per individual.
  std::vector<i8b> pos_s, pos_d;
  std::vector<wp> gs, gd;
  try {
    pos_s.assign(at(n + 1), 0);
    pos_d.assign(at(n + 1), 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  for (i8b i = 1; i <= n; ++i) {
    pos_s[at(i)] = A.index[at(sire(i))];
    pos_d[at(i)] = A.index[at(dam(i))];
  }
  wp ldet_sum = 0.0; // sum of ln(delta)
  for (i8b i = 1; i <= n && !eh.terminate; ++i) {
    const wp v = F(i);
    const wp t = std::trunc(v);
    const wp fii = FII[at(static_cast<i8b>(std::clamp<wp>(t, 0.0, 20.0)))];
    const i8b s = sire(i), d = dam(i);
    wp Fi = 0.0, delta = 0.0;
    i8b p = 0, q = 0;
    wp r1 = 0.0, r2 = 0.0;
    if (s == 0 && d == 0) {
      Fi = 1.0 - (1.0 - (v - t)) * fii;
      delta = 1.0 / (1.0 + Fi);
    } else if (s == 0 || d == 0) {
      p = s > 0 ? s : d;
      r1 = s > 0 ? R[0] : R[1];
      const wp sq = s > 0 ? R2[0] : R2[1];
      Fi = t >= 1.0 ? 1.0 - (1.0 - (v - t)) * fii : v;
      // The Mendelian variance is A(i,i) less the parent's share, with A(i,i) = 1 + F_i as recorded.
      delta = 1.0 / ((1.0 + Fi) - sq * (1.0 + F(p)));
    } else {
      p = std::min(s, d);
      q = std::max(s, d);
      r1 = p == s ? R[0] : R[1];
      r2 = p == s ? R[1] : R[0];
      wp g = 0.0;
      if (p == q) {
        g = 2.0 * R[0] * R[1] * A(p, p);
        r1 = R[0] + R[1];
        r2 = 0.0;
        q = 0;
      } else {
        g = 2.0 * r1 * r2 * A(p, q);
      }
      const wp parents_share = R2[0] * (1.0 + F(s)) + R2[1] * (1.0 + F(d));
      wp D = 0.0;
      if (t >= 1.0) {
        Fi = 1.0 - (1.0 - g) * fii;
        D = (1.0 + Fi) - parents_share - g;
      } else if (g >= v) {
        Fi = g;
        D = 1.0 - parents_share;
      } else {
        Fi = v;
        D = (1.0 + v) - parents_share - g;
      }
      delta = 1.0 / D;
    }
    F(i) = Fi;
    // l_baseid: the diagonal, and the individual's entries of the inbreeding matrices.
    add(i, i, delta);
    if (c >= 3 && Fi > 1e-10 && Fi < 1.0 - 1e-10) {
      M.di(i) = 1.0 / (Fi * (1.0 - Fi));
      M.ld_di -= std::log(M.di(i));
      if (c >= 4) {
        M.e(i) = 1.0 / (Fi * Fi);
        M.ld_e -= std::log(M.e(i));
      }
    }
    if (c >= 2)
      M.within(i) = 1.0 - Fi;
    if (c >= 5)
      M.cov_ad(packed(i, i)) = 2.0 * Fi;
    if (c == 6)
      M.h_dom(packed(i, i)) = Fi;
    // l_addaip: the parents' block, then row i's off-diagonal cells.
    if (p > 0) {
      add(p, p, r1 * r1 * delta);
      if (q > p) {
        add(q, p, r1 * r2 * delta);
        add(q, q, r2 * r2 * delta);
      }
      add(i, p, -r1 * delta);
      if (q > p)
        add(i, q, -r2 * delta);
    }
    A.fill(i, p, r1, q, r2, 1.0 + Fi);
    ldet_sum += std::log(delta);
    if (c == 1) {
      const i8b row = packed(i, 0);
      M.dom(row + i) = 1.0 - Fi;
      if (s > 0 && d > 0) {
        A.gather(s, gs);
        A.gather(d, gd);
        for (i8b j = 1; j < i; ++j) {
          const i8b sj = pos_s[at(j)], dj = pos_d[at(j)];
          if (sj == 0 && dj == 0)
            continue;
          M.dom(row + j) =
              0.25 * (1.0 - Fi) * (1.0 - F(j)) * (gs[at(sj)] * gd[at(dj)] + gs[at(dj)] * gd[at(sj)]);
        }
      }
    }
  }
  if (eh.terminate)
    return;

  // Families: the between-family matrix, and the within-family values as their inverses.
  const i8b families = static_cast<i8b>(fam_p.size()) - 1;
  if (c >= 2) {
    try {
      M.betfam.allocate(1, std::max<i8b>(packed(families + 1, 0), 1), 0.0);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = packed(families + 1, 0)});
      return;
    }
    // Per family: 1 - A(p, q)/2 and the parents' index positions.
    std::vector<wp> h(at(families + 1), 0.0);
    std::vector<i8b> fp(at(families + 1), 0), fq(at(families + 1), 0);
    for (i8b f = 1; f <= families; ++f) {
      h[at(f)] = 1.0 - A(fam_p[at(f)], fam_q[at(f)]) / 2.0;
      fp[at(f)] = A.index[at(fam_p[at(f)])];
      fq[at(f)] = A.index[at(fam_q[at(f)])];
    }
    for (i8b f = 1; f <= families; ++f) {
      A.gather(fam_p[at(f)], gs);
      A.gather(fam_q[at(f)], gd);
      for (i8b g = 1; g <= f; ++g) {
        const i8b pg = fp[at(g)], qg = fq[at(g)];
        M.betfam(packed(f, g)) =
            0.25 * h[at(f)] * h[at(g)] * (gs[at(pg)] * gd[at(qg)] + gs[at(qg)] * gd[at(pg)]);
      }
    }
    i8b not_positive = 0, first = 0;
    for (i8b i = 1; i <= n; ++i) {
      if (const i8b f = M.family(i + 1); f > 0)
        M.within(i) = (1.0 - F(i)) - M.betfam(packed(f, f));
      const wp W = M.within(i);
      if (W <= 0.0 && ++not_positive == 1)
        first = i;
      if (W != 0.0) {
        M.within(i) = 1.0 / W;
        M.ld_within += std::log(std::abs(W));
      }
    }
    if (not_positive > 0)
      eh.eht_add({.message = "the within-family dominance value is not positive for " +
                             to_string_integer_i8b(not_positive) + " individuals, the first individual " +
                             to_string_integer_i8b(first),
                  .etype = ehs_warning});
  }

  // Inversions, and the files asked for.
  const bool files = req.write == 1;
  if (req.write != 0 && c >= 3)
    write_matrix_file(eh, req.root, 'I', M.di, n, true);
  if (req.write != 0 && c >= 4 && !eh.terminate)
    write_matrix_file(eh, req.root, 'E', M.e, n, true);
  if (eh.terminate)
    return;
  struct dense_step {
    farray1<wp> *a;
    i8b order;
    char before, after;
    wp *ldet;
    bool diagonal; // no off-diagonal elements
  };
  std::vector<dense_step> dense;
  if (c == 1)
    dense.push_back({&M.dom, n, '4', 'D', &M.ld_dom, false});
  if (c >= 5)
    dense.push_back({&M.cov_ad, n, '3', 'C', &M.ld_cov, true});
  if (c == 6)
    dense.push_back({&M.h_dom, n, '8', 'H', &M.ld_h, true});
  if (c >= 2)
    dense.push_back({&M.betfam, families, '2', 0, &M.ld_betfam, false});
  for (const dense_step &d : dense) {
    if (files)
      write_matrix_file(eh, req.root, d.before, *d.a, d.order, false);
    if (eh.terminate)
      return;
    if (d.diagonal)
      invert_packed_diagonal(*d.a, d.order, *d.ldet);
    else
      invert_packed(eh, *d.a, d.order, *d.ldet);
    if (eh.terminate)
      return;
    if (files && d.after != 0)
      write_matrix_file(eh, req.root, d.after, *d.a, d.order, false);
  }
  if (files && c >= 2) {
    write_matrix_file(eh, req.root, 'B', M.betfam, families, false);
    if (!eh.terminate)
      write_matrix_file(eh, req.root, 'W', M.within, n, true);
  }
  if (eh.terminate)
    return;

  // Registration: the A-inverse as component 2, then components m + 1 .. m + c.
  const i8b nrm = store.amtxs_register_to_ainv(eh, 2);
  if (eh.terminate || nrm < 1)
    return;
  k7vaip(eh, store.m(nrm), cells, n, F, F, 0.0);
  if (eh.terminate)
    return;
  store.m(nrm).name = "NRM";
  store.m(nrm).ldet = -ldet_sum;
  pedigree_detail::set_component_name(names, 2, "NRM");
  struct entry_step {
    const char *name;
    i8b storage;
    i8b order;
    farray1<wp> *values;
    farray1<i8b> *index;
    wp ldet;
  };
  std::vector<entry_step> entries;
  if (c == 1) {
    entries.push_back({"Dominance", storage_dense, n, &M.dom, nullptr, M.ld_dom});
  } else {
    entries.push_back({"BetFamInv ", storage_dense, families, &M.betfam, &M.family, M.ld_betfam});
    entries.push_back({"DomWIfam", storage_diagonal, n, &M.within, nullptr, M.ld_within});
    if (c >= 3)
      entries.push_back({"Genetic_Di", storage_diagonal, n, &M.di, nullptr, M.ld_di});
    if (c >= 4)
      entries.push_back({"Genetic_E", storage_diagonal, n, &M.e, nullptr, M.ld_e});
    if (c >= 5)
      entries.push_back({"Cov_AD", storage_dense, n, &M.cov_ad, nullptr, M.ld_cov});
    if (c == 6)
      entries.push_back({"H_Dominance", storage_dense, n, &M.h_dom, nullptr, M.ld_h});
  }
  store.amtxs_reserve_space(eh, static_cast<i8b>(entries.size()));
  if (eh.terminate)
    return;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const entry_step &s = entries[k];
    const i8b component = req.m + 1 + static_cast<i8b>(k);
    const i8b pos = store.amtxs_register_to_ainv(eh, component);
    if (eh.terminate || pos < 1)
      return;
    // The entry takes the arrays over; the family index keeps its n + 1 elements.
    if (s.values->size() != packed(s.order + 1, 0) && s.storage == storage_dense) {
      farray1<wp> exact;
      exact.allocate(1, std::max<i8b>(packed(s.order + 1, 0), 0), 0.0);
      for (i8b k2 = 1; k2 <= exact.size(); ++k2)
        exact(k2) = (*s.values)(k2);
      s.values->swap(exact);
    }
    store.m(pos).amtx_create(eh, s.storage,
                             {.nrow = s.order,
                              .ldet = s.ldet,
                              .values = s.values,
                              .index = s.index,
                              .resize = false,
                              .name = s.name});
    if (eh.terminate)
      return;
    store.m(pos).ldet = s.ldet;
    pedigree_detail::set_component_name(names, component, s.name);
    ++registered;
  }
}

} // namespace ondrel
