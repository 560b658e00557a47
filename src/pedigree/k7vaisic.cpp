/*
 * Computes inbreeding coefficients and from them the A-inverse. Codes that occur as a parent get a
 * compact numbering; for each sire, one sweep up and one down this reduced pedigree give its
 * relationships with its mates, and half of such a relationship is the progeny's coefficient. Rows
 * are sorted so that progeny of one sire form a run and share the sweeps. The coefficients stay in
 * a working array until the inverse is assembled, so a failure on the way leaves the caller's F as
 * it was.
 */
#include "pedigree/k7vaisic.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/large_pages.hpp"
#include "foundation/unit_io.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "pedigree/triangle_builder.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <vector>

namespace ondrel {

namespace {

using pedigree_detail::at;

// Writes row i and its ancestors (code, sire, dam, F), one list-directed line each.
void trace_row(const farray2<i8b> &ped, const std::vector<wp> &F, i8b i) {
  std::vector<i8b> todo{i};
  std::vector<char> seen(F.size(), 0);
  while (!todo.empty()) {
    const i8b k = todo.back();
    todo.pop_back();
    // An ancestor reached along several paths is stacked more than once but written once.
    if (k <= 0 || seen[at(k)])
      continue;
    seen[at(k)] = 1;
    std::string line;
    write_list({k, ped(2, k), ped(3, k), F[at(k)]}, line, false);
    io_write_line(unit_stdout, line);
    todo.push_back(ped(2, k));
    todo.push_back(ped(3, k));
  }
}

} // namespace

void k7vaisic(error_handler &eh, i8b n, sparse_mtx_llist &ainv, const farray2<i8b> &ped, farray1<wp> &F,
              bool mgs, wp base_inbreeding, i8b G, wp f, wp &logdet) {
  eht_scope scope(eh, "K7VAISIC");
  logdet = 0.0;
  const wp ps = 0.5, pd = mgs ? 0.25 : 0.5;
  if (G > 0) {
    eh.eht_add({.message = "genetic groups are not taken by pedigree method 4", .etype = ehs_internal});
    return;
  }
  (void)f;
  if (n < 0 || ped.extent(1) < 3 || ped.extent(2) < n || !F.allocated() || F.lbound() > 0 || F.ubound() < n) {
    eh.eht_add(
        {.message = "the pedigree arrays do not hold the rows of pedigree method 4", .etype = ehs_internal});
    return;
  }
  if (n == 0) {
    ainv.spmt_empty();
    F(0) = 0.0;
    return;
  }
  try {
    const auto s_of = [&ped](i8b k) { return ped(2, k); };
    const auto d_of = [&ped](i8b k) { return ped(3, k); };
    for (i8b k = 1; k <= n; ++k)
      if (s_of(k) < 0 || d_of(k) < 0 || s_of(k) >= k || d_of(k) >= k) {
        eh.eht_add({.message = "pedigree method 4 needs parents before their progeny (row " +
                               std::to_string(k) + ")",
                    .etype = ehs_internal});
        return;
      }
    // F over codes 0..n during the trace; an unknown parent counts -1.
    std::vector<wp> Fw;
    assign_large(Fw, at(n) + 1, 0.0);
    // With -1 for an unknown parent, 0.5 - (Fs + Fd) / 4 covers the variance in each case: 1 with
    // no known parent, 0.75 with one non-inbred parent, 0.5 with two.
    Fw[0] = -1.0;

    // The reduced pedigree of the parents: reduced codes in order of first appearance as a parent.
    std::vector<i8b> M, rs{0}, rd{0}, P{0};
    assign_large(M, at(n) + 1, i8b{0});
    i8b nr = 0;
    const auto reduce = [&](i8b k) {
      if (k == 0 || M[at(k)] != 0)
        return;
      M[at(k)] = ++nr;
      // Row k was passed earlier, so its own parents are numbered already; reduced parents thus
      // stay below their progeny, as both sweeps need.
      rs.push_back(M[at(s_of(k))]);
      rd.push_back(M[at(d_of(k))]);
      P.push_back(nr);
    };
    for (i8b k = 1; k <= n; ++k) {
      const i8b s = s_of(k), d = d_of(k);
      reduce(s);
      reduce(d);
      // P holds the highest reduced code among a sire and its mates, beyond which the downward
      // sweep need not go.
      if (s > 0 && d > 0 && M[at(d)] > P[at(M[at(s)])])
        P[at(M[at(s)])] = M[at(d)];
    }
    // Processing order: by key, ties in code order.
    std::vector<i8b> order(at(n));
    std::iota(order.begin(), order.end(), i8b{1});
    std::stable_sort(order.begin(), order.end(), [&ped](i8b a, i8b b) { return ped(1, a) < ped(1, b); });

    std::vector<wp> X(at(nr) + 1, 0.0), Dred(at(nr) + 1, 0.0);
    i8b done = 0; // codes whose within-family variance is up to date
    for (std::size_t q = 0; q < order.size();) {
      const i8b i = order[q];
      const i8b s = s_of(i);
      if (s == 0) {
        Fw[at(i)] = base_inbreeding;
        ++q;
        continue;
      }
      const i8b ks = M[at(s)], e = P[at(ks)];
      // Each code is done once. A parent of a code up to s has its own sire below s, so in sire
      // order its coefficient is final by now.
      for (; done < s; ++done) {
        const i8b k = done + 1;
        if (M[at(k)] != 0)
          Dred[at(M[at(k)])] = 0.5 - (Fw[at(s_of(k))] + Fw[at(d_of(k))]) / 4.0;
      }
      X[at(ks)] = 1.0;
      // Upward, progeny before parents: an ancestor passes on half its path sum before that sum is
      // scaled by its variance.
      for (i8b r = ks; r >= 1; --r) {
        const wp x = X[at(r)];
        if (x > 0.0) {
          if (rs[at(r)] > 0)
            X[at(rs[at(r)])] += x / 2.0;
          if (rd[at(r)] > 0)
            X[at(rd[at(r)])] += x / 2.0;
          X[at(r)] = x * Dred[at(r)];
        }
      }
      // Downward, X becomes the sire's relationships. With 3 from 1 x 2 and base inbreeding 0,
      // sire 3 gets X = 0.5, 0.5, 1, so its progeny with dam 2 has F = 0.5 / 2 = 0.25.
      for (i8b r = 1; r <= e; ++r) // X(0), the unknown parent, stays 0
        X[at(r)] += (X[at(rs[at(r)])] + X[at(rd[at(r)])]) / 2.0;
      for (; q < order.size() && s_of(order[q]) == s; ++q) {
        const i8b d = d_of(order[q]);
        Fw[at(order[q])] = d > 0 ? X[at(M[at(d)])] / 2.0 : 0.0;
      }
      // The upward sweep adds into X, so leftovers would enter the next sire's sums; nothing above
      // e was touched.
      std::fill(X.begin(), X.begin() + e + 1, 0.0);
    }

    // Assembly.
    k7vaig_detail::pedigree_columns cols{&ped(2, 1), &ped(3, 1), 3};
    k7vaig_detail::triangle_builder tb;
    tb.allocate(eh, ainv, n, 0, cols);
    if (eh.terminate)
      return;
    for (i8b r = 1; r <= n; ++r)
      tb.set_diagonal(r, 0.0);
    Fw[0] = 0.0;
    for (i8b i = 1; i <= n; ++i) {
      if (Fw[at(i)] < 0.0 || Fw[at(i)] > 1.0) {
        trace_row(ped, Fw, i);
        eh.eht_add({.message = "Something went from creating Ainverse", .etype = ehs_internal});
        ainv.spmt_empty();
        return;
      }
      const i8b s = s_of(i), d = d_of(i);
      wp delta = 1.0;
      // The reciprocal of the variance used in the trace: two non-inbred parents give 4 / 2 = 2,
      // which adds ln 0.5 to logdet.
      if (s > 0 && d > 0)
        delta = 4.0 / (2.0 - Fw[at(s)] - Fw[at(d)]);
      else if (s > 0 || d > 0)
        delta = 4.0 / (3.0 - Fw[at(s > 0 ? s : d)]);
      logdet -= std::log(delta);
      tb.add(i, i, delta);
      k7vaig_detail::for_each_contribution(i, s, d, ps, pd, delta, mgs,
                                           [&tb](i8b r, i8b c, wp v) { tb.add(r, c, v); });
    }
    tb.build(ainv);
    for (i8b i = 0; i <= n; ++i)
      F(i) = Fw[at(i)];
  } catch (const std::bad_alloc &) {
    ainv.spmt_empty();
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
  }
}

} // namespace ondrel
