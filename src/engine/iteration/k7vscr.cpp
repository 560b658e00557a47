#include "engine/equations/k7vxxr.hpp"
#include "engine/equations/k7vxxs.hpp"
#include "engine/iteration/score_drivers.hpp"
#include "engine/iteration/score_kernels.hpp"
#include "engine/iteration/score_kernels_detail.hpp"
#include "engine/solver/k7vxij.hpp"
#include "foundation/is_missing_value.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel {

using namespace score_detail;

namespace {

// The values of known-matrix store entry `id` (a section's weights or diagonal residual matrix), or
// nullptr after the internal error `message` when the entry holds fewer than `need` values.
const wp *stored_values(error_handler &eh, const ainv_mtxs &amtxs, i8b id, i8b need,
                        const std::string &message, i8b iv) {
  i8b pos = 0, off = 0;
  amtxs.amtxs_pos_integer_i8b(id, pos, &off);
  const ainv_mtx *e = pos != 0 ? &amtxs.m(pos) : nullptr;
  if (!e || !e->AINV.allocated() || e->AINV.size() - off < need) {
    eh.eht_add({.message = message, .etype = ehs_internal, .iv = iv});
    return nullptr;
  }
  return e->AINV.data() + off;
}

constexpr const char *weights_too_short =
    "the square roots of the weights hold fewer values than there are records";

// The entries of a record after its response: positions first..last of the design store.
struct record_run {
  i8b first = 0, last = -1;
};

record_run run_of(const design_rows_view &d, i8b r) {
  const i8b s = d.start(r) + 1, ub = d.columns.ubound();
  record_run run{s + 1, s};
  while (run.last + 1 <= ub && d.columns(run.last + 1) > d.columns(run.last))
    ++run.last;
  return run;
}

bool no_score_code(i8b code) {
  return code == 4 || (code >= 6 && code <= 8);
}

// Work sizes of unit blocks of L records from record `first` on (`count` records): the largest number of
// distinct equations taking part in one block, and the largest such equation.
struct block_extent {
  i8b equations = 0;
  i8b largest = 0;
};
template <class Takes>
block_extent unit_block_extent(const design_rows_view &d, i8b first, i8b count, i8b L,
                               const Takes &takes_part) {
  block_extent out;
  std::vector<i8b> blk;
  for (i8b i = 1; i <= count; ++i) {
    if ((i - 1) % L == 0)
      blk.clear();
    const record_run r = run_of(d, first + i - 1);
    for (i8b x = r.first; x <= r.last; ++x)
      if (const i8b e = d.columns(x); takes_part(e)) {
        blk.push_back(e);
        out.largest = std::max(out.largest, e);
      }
    std::sort(blk.begin(), blk.end());
    blk.erase(std::unique(blk.begin(), blk.end()), blk.end());
    out.equations = std::max(out.equations, static_cast<i8b>(blk.size()));
  }
  return out;
}

// A record of a unit block: its design entries after the response whose equation takes part merged
// into the block's sorted equation list, their values times w into vals (kept beside the list), then
// P += C⁻¹ vals over the listed equations, C⁻¹ from the dense part or the sparse rows. False when the
// sparse lookup failed (reported).
template <class Takes>
bool block_products(error_handler &eh, const design_rows_view &d, i8b record, wp w, const Takes &takes_part,
                    const selected_inverse_view &inv, std::vector<i8b> &list, std::vector<wp> &vals,
                    std::vector<wp> &P) {
  const record_run r = run_of(d, record);
  for (i8b x = r.first; x <= r.last; ++x) {
    const i8b e = d.columns(x);
    if (!takes_part(e))
      continue;
    auto at = std::lower_bound(list.begin(), list.end(), e);
    const auto l = static_cast<std::size_t>(at - list.begin());
    if (at == list.end() || *at != e) {
      list.insert(at, e);
      vals.insert(vals.begin() + static_cast<std::ptrdiff_t>(l), 0.0);
      vals.pop_back();
    }
    vals[l] += d.values(x) * w;
  }
  const sparse_mtx_llist &A = *inv.SMTX_A;
  const i8b d0 = inv.dense.lbound() - 1;
  for (std::size_t kk = 0; kk < list.size(); ++kk) {
    const i8b tk = list[kk];
    i8b hint = tk > inv.NDENSE ? inv.LAKEYM(tk) : 0;
    for (std::size_t l = 0; l <= kk; ++l) {
      const i8b tl = list[l];
      wp u = 0.0;
      if (tk <= inv.NDENSE) {
        u = inv.dense(d0 + tk * (tk - 1) / 2 + tl);
      } else {
        u = k7vxij(eh, A, hint, tl);
        if (eh.terminate)
          return false;
      }
      P[static_cast<std::size_t>(tl)] += u * vals[kk];
      if (l != kk)
        P[static_cast<std::size_t>(tk)] += u * vals[l];
    }
  }
  return true;
}

// One residual section: the working values of the two paths.
struct r_section {
  error_handler &eh;
  const design_rows_view &d;
  const residual_sections_view &sec;
  const score_structures_view &st;
  const selected_inverse_view &inv;
  ainv_mtxs &work;
  const ainv_mtxs &amtxs;
  const k7vvrw_fn &k7vvrw;
  fspan1<wp> scores;
  std::vector<i8b> &marker; // (N) equation marker
  i8b s = 0, ns = 0, ps = 0, k = 0, before = 0;
  wp gs = 1.0;

  i8b pos_of(i8b p) const {
    const i8b j = p >= 1 && p <= st.PARPOS.ubound(2) ? st.PARPOS(1, p) : 0;
    return j >= 1 && j <= scores.ubound() ? j : 0;
  }
  i8b NG() const { return st.gamma.size(); }

  // The kept W'W when it stands for this section's records and equations.
  const residual_products *kept_sums() const {
    const residual_products *k = sec.kept;
    if (k == nullptr || !k->readable || sec.RSECT.extent(2) != 1 || k->N != ns ||
        k->record_offset != before || k->neq != inv.N || k->ndense != inv.NDENSE || inv.N <= inv.NDENSE ||
        static_cast<i8b>(k->sums.first.size()) != inv.N - inv.NDENSE + 1)
      return nullptr;
    return k;
  }

  // What the general path's half traces share: the residual matrix of the section (W: -3 a row server,
  // -1 a scaled identity w0, else a stored diagonal wdiag scaled by f), the section's sparse equations
  // and the workspace of one pass over its records.
  struct general_work {
    i8b W = -3;
    wp w0 = 0.0, f = 0.0;
    const wp *wdiag = nullptr;
    farray2<i8b> SEC; // the section's structure columns for the row server
    std::vector<wp> term_row, row, K, cell, E;
    std::vector<i8b> rlist, list, sparse;
    std::vector<char> listed;
  };

  // uni_not_ixu: the general path.
  void general() {
    i8b W = -3;
    wp w0 = 0.0, f = 0.0;
    get_wt_info_uni(eh, sec.R, st.STRUC, amtxs, k, gs, st.gamma, NG(), W, w0, f, true);
    if (eh.terminate)
      return;
    // Without a row server the record weights do not depend on the parameter: the half trace is one
    // number for the whole section, taken from the kept W'W for a scaled identity.
    const residual_products *kept = W == -1 ? kept_sums() : nullptr;
    const bool same_for_all = W != -3;
    bool have_shared = false;
    wp shared = 0.0;
    const i8b N = inv.N, NDENSE = inv.NDENSE;
    general_work g;
    g.W = W;
    g.w0 = w0;
    g.f = f;
    std::vector<wp> &K = g.K, &cell = g.cell, &E = g.E, &row = g.row;
    std::vector<i8b> &rlist = g.rlist, &sparse = g.sparse;
    std::vector<char> &listed = g.listed;
    if (kept == nullptr) {
      const i8b ncells = N > NDENSE ? inv.LAKEYM(N) : 0;
      const i8b dsize = inv.dense.size();
      if (!allocate(eh, K, N + 1, N) || !allocate(eh, cell, ncells + 1, ncells) ||
          !allocate(eh, E, dsize, dsize) || !allocate(eh, listed, N + 1, N))
        return;
      // The residual rows of the section for the row server path.
      if (W == -3) {
        if (!prepare_rows(g.SEC, g.term_row) || !allocate(eh, row, ns, ns) ||
            !allocate(eh, rlist, 2 * ns + 1, 2 * ns))
          return;
      } else if (W >= 0) {
        g.wdiag =
            stored_values(eh, amtxs, W, ns,
                          "the diagonal residual matrix holds fewer values than the section has records", W);
        if (g.wdiag == nullptr)
          return;
      }
      // The section's equations; its sparse ones in increasing order.
      for (i8b i = 1; i <= ns; ++i) {
        const record_run r = run_of(d, before + i);
        for (i8b e = r.first - 1; e <= r.last; ++e)
          marker[static_cast<std::size_t>(d.columns(e))] = -s;
      }
      for (i8b e = NDENSE + 1; e <= N; ++e)
        if (marker[static_cast<std::size_t>(e)] == -s)
          sparse.push_back(e);
    }
    const auto half_trace = [&](i8b c, i8b h, wp &Dv) {
      if (have_shared) {
        Dv = shared;
        return true;
      }
      if (kept != nullptr)
        Dv = w0 * kept_half_trace(*kept);
      else if (!one_parameter(g, c, h, Dv))
        return false;
      have_shared = same_for_all;
      shared = Dv;
      return true;
    };

    const bool single_skip = sec.R * sec.RSECT.extent(2) == 1 && gs == 1.0 && st.STRUC(4, 1) >= 1 &&
                             st.STRUC(4, 1) <= NG() && sec.codes(st.STRUC(4, 1)) >= 5;
    for (i8b c = 0; c <= sec.R && !eh.terminate; ++c) {
      const i8b col = k + c - 1;
      if (c == 0) {
        if (single_skip || ps < 1 || no_score_code(sec.codes(ps)))
          continue;
        wp Dv = 0.0;
        if (!half_trace(0, 0, Dv))
          return;
        if (W == -1 && st.STRUC(4, k) > 0)
          Dv *= st.gamma(st.STRUC(4, k));
        if (const i8b j = pos_of(ps); j != 0)
          scores(j) += (Dv - 0.5 * static_cast<wp>(ns)) / gs;
        continue;
      }
      const i8b first = st.STRUC(4, col);
      if (first == 0)
        continue;
      for (i8b h = 0; h < st.STRUC(2, col) && !eh.terminate; ++h) {
        const i8b p = first + h;
        if (single_skip || (h >= 1 && no_score_code(sec.codes(p))))
          continue;
        wp Dv = 0.0;
        if (!half_trace(c, h, Dv))
          return;
        const i8b j = pos_of(p);
        if (j == 0)
          continue;
        if (W < 1 || first < 1)
          scores(j) += Dv - 0.5 * static_cast<wp>(sec.C + ns) * st.tau(p) / static_cast<wp>(st.STRUC(1, col));
        else
          scores(j) += Dv / st.gamma(first) - 0.5 * st.tau(p);
      }
    }
  }

  // The half trace of the selected inverse against W'W as one_parameter sums it from the records (the
  // diagonal weighted 1/2, each off-diagonal pair once, the data row's own entries and the first
  // dense pair left out, sparse rows with a zero inverse diagonal skipped), read from the kept sums.
  wp kept_half_trace(const residual_products &kp) const {
    const i8b NDENSE = inv.NDENSE, d0 = inv.dense.lbound() - 1;
    const i8b dn = std::min(static_cast<i8b>(kp.dense.size()), inv.dense.size());
    wp Dv = 0.0;
    for (i8b pos = 3; pos <= dn; ++pos)
      Dv += kp.dense[static_cast<std::size_t>(pos - 1)] * inv.dense(d0 + pos);
    for (i8b e = 2; e <= NDENSE && e * (e + 1) / 2 <= dn; ++e)
      Dv -= 0.5 * kp.dense[static_cast<std::size_t>(e * (e + 1) / 2 - 1)] * inv.dense(d0 + e * (e + 1) / 2);
    const sparse_mtx_llist &A = *inv.SMTX_A;
    const i8b *ix = A.IX.data() - 2; // ix[2 p] is IX(1, p)
    const wp *x = A.X.data() - 1;
    const large_vector<i8b> &first = kp.sums.first, &keys = kp.sums.keys;
    const large_vector<wp> &values = kp.sums.values;
    const i8b heads = static_cast<i8b>(first.size()) - 1;
    for (i8b r = 1; r <= heads; ++r) {
      i8b q = first[static_cast<std::size_t>(r - 1)];
      const i8b to = first[static_cast<std::size_t>(r)];
      const i8b e = NDENSE + r;
      const i8b a = inv.LAKEYM(e - 1) + 1, b = inv.LAKEYM(e);
      if (q == to || a > b || x[a] == 0.0)
        continue;
      // The row's keys ascend from position b down to a (its diagonal); the sums' keys ascend too.
      wp sum = 0.0;
      i8b p = b;
      for (; q < to; ++q) {
        const i8b key = keys[static_cast<std::size_t>(q)];
        while (p > a && ix[2 * p] < key)
          --p;
        if (ix[2 * p] == key)
          sum += (p == a ? 0.5 : 1.0) * values[static_cast<std::size_t>(q)] * x[p];
      }
      Dv += sum;
    }
    return Dv;
  }

  // The section's structure columns for the row server, an identity first term sized to the records.
  bool prepare_rows(farray2<i8b> &SEC, std::vector<wp> &term_row) {
    const i8b R = sec.R, rows = st.STRUC.extent(1);
    try {
      SEC.allocate(1, rows, 1, R);
    } catch (const std::bad_alloc &) {
      memory_failure(eh, rows * R);
      return false;
    }
    i8b others = 1, largest = 1;
    for (i8b t = 1; t <= R; ++t) {
      for (i8b r = 1; r <= rows; ++r)
        SEC(r, t) = st.STRUC(st.STRUC.lbound(1) + r - 1, k + t - 1);
      if (t > 1)
        others *= std::max<i8b>(SEC(1, t), 1);
    }
    if (R > 1 && SEC(3, 1) == 0)
      SEC(1, 1) = ns / others;
    for (i8b t = 1; t <= R; ++t)
      largest = std::max(largest, SEC(1, t));
    return allocate(eh, term_row, largest, largest);
  }

  // The half trace D of the selected inverse against the section's design under the matrix of pass c,
  // parameter h.
  bool one_parameter(general_work &g, i8b c, i8b h, wp &Dv) {
    const i8b W = g.W;
    std::vector<wp> &K = g.K, &cell = g.cell, &E = g.E, &row = g.row;
    std::vector<i8b> &list = g.list, &rlist = g.rlist;
    std::vector<char> &listed = g.listed;
    std::fill(E.begin(), E.end(), 0.0);
    k7vvar_cursors cursors;
    const sparse_mtx_llist &A = *inv.SMTX_A;
    fspan1<wp> cells(cell.data(), 0, static_cast<i8b>(cell.size()) - 1);
    for (i8b i = 1; i <= ns; ++i) {
      const i8b rec = before + i;
      const record_run ri = run_of(d, rec);
      list.clear();
      if (W == -3) {
        i8b m = 0;
        k7vxxr(
            eh, i, ns,
            {.D = sec.R,
             .STRUC = g.SEC,
             .sigma2 = gs,
             .param_refs = st.parrec,
             .term_refs = columns_from(st.strrec, k),
             .scale_pos = sec.sqrt_weights,
             .record_offset = before},
            c, h,
            {.values = fspan1<wp>(row), .index_list = fspan1<i8b>(rlist), .term_row = fspan1<wp>(g.term_row)},
            m, work, amtxs, cursors);
        if (eh.terminate)
          return false;
        for (i8b e = 0; e < m; ++e) {
          const i8b v = rlist[static_cast<std::size_t>(e)];
          const wp rv = row[static_cast<std::size_t>(v - 1)];
          const record_run rv_run = run_of(d, before + v);
          for (i8b x = rv_run.first; x <= rv_run.last; ++x) {
            const i8b eq = d.columns(x);
            K[static_cast<std::size_t>(eq)] += rv * d.values(x);
            if (!listed[static_cast<std::size_t>(eq)]) {
              listed[static_cast<std::size_t>(eq)] = 1;
              list.push_back(eq);
            }
          }
        }
        std::sort(list.begin(), list.end());
      } else {
        const wp mi = W == -1 ? g.w0 : g.wdiag[i - 1] * g.f;
        for (i8b x = ri.first - 1; x <= ri.last; ++x) {
          K[static_cast<std::size_t>(d.columns(x))] = d.values(x) * mi;
          list.push_back(d.columns(x));
        }
      }
      for (i8b x = ri.first; x <= ri.last; ++x) {
        const i8b e = d.columns(x);
        const wp xv = d.values(x);
        i8b hint = e > inv.NDENSE ? inv.LAKEYM(e) : 0;
        const i8b floor = e > inv.NDENSE ? inv.LAKEYM(e - 1) + 1 : 0;
        for (const i8b t : list) {
          if (t > e)
            break;
          const wp v = xv * K[static_cast<std::size_t>(t)];
          if (e > inv.NDENSE)
            k7vscc_in_row(cells, A, hint, floor, t, v);
          else
            E[static_cast<std::size_t>(e * (e - 1) / 2 + t - 1)] += v;
        }
      }
      for (const i8b t : list) {
        K[static_cast<std::size_t>(t)] = 0.0;
        listed[static_cast<std::size_t>(t)] = 0;
      }
    }
    // Half the trace: the diagonal weighted 1/2, each off-diagonal pair once.
    Dv = 0.0;
    const i8b d0 = inv.dense.lbound() - 1;
    for (i8b pos = 3; pos <= static_cast<i8b>(E.size()); ++pos)
      Dv += E[static_cast<std::size_t>(pos - 1)] * inv.dense(d0 + pos);
    for (i8b e = 2; e <= inv.NDENSE; ++e)
      Dv -= 0.5 * E[static_cast<std::size_t>(e * (e + 1) / 2 - 1)] * inv.dense(d0 + e * (e + 1) / 2);
    for (const i8b e : g.sparse) {
      const i8b a = inv.LAKEYM(e - 1) + 1, b = inv.LAKEYM(e);
      if (A.X(a) != 0.0) {
        Dv += 0.5 * A.X(a) * cell[static_cast<std::size_t>(a)];
        for (i8b pos = a + 1; pos <= b; ++pos)
          Dv += cell[static_cast<std::size_t>(pos)] * A.X(pos);
      }
      for (i8b pos = a; pos <= b; ++pos)
        cell[static_cast<std::size_t>(pos)] = 0.0;
    }
    return true;
  }

  // uni_is_ixu: identity by structure, through one L x L sum matrix.
  void identity_by_structure() {
    const i8b sig = k + 1, L = st.STRUC(1, sig);
    const auto takes_part = [&](i8b e) { return sec.order(1, e) >= 0; };
    // Sizes: the largest count of equations in a block, and the largest equation.
    const block_extent ext = unit_block_extent(d, before + 1, ns, L, takes_part);
    const i8b m = ext.equations, emax = ext.largest;
    const i8b npk = L * (L + 1) / 2, plen = std::max(emax, npk);
    const i8b report = std::max(plen, m);
    std::vector<wp> P, S, vals, T;
    std::vector<i8b> list;
    if (!allocate(eh, P, plen + 1, report) || !allocate(eh, S, npk, report) ||
        !allocate(eh, vals, m, report) || !allocate(eh, T, npk, report))
      return;
    list.reserve(static_cast<std::size_t>(m));
    // The square roots of the weights, one per data record.
    const wp *sw = nullptr;
    if (sec.sqrt_weights != 0) {
      sw = stored_values(eh, amtxs, sec.sqrt_weights, before + ns, weights_too_short, before + ns);
      if (sw == nullptr)
        return;
    }
    const auto weight = [&](i8b i) { return sw ? sw[before + i - 1] : 1.0; };
    const auto pk = [](i8b i, i8b j) { return i * (i - 1) / 2 + j; };
    for (i8b i = 1; i <= ns; ++i) {
      const i8b a = (i - 1) % L + 1;
      // P is cleared at every record, block start included: it holds C v for one record only.
      for (std::size_t l = 0; l < list.size(); ++l) {
        P[static_cast<std::size_t>(list[l])] = 0.0;
        vals[l] = 0.0;
      }
      if (a == 1)
        list.clear();
      if (!block_products(eh, d, before + i, weight(i), takes_part, inv, list, vals, P))
        return;
      for (i8b b = i - a + 1; b <= i; ++b) {
        const i8b ab = (b - 1) % L + 1;
        const record_run rb = run_of(d, before + b);
        wp sum = 0.0;
        for (i8b x = rb.first; x <= rb.last; ++x)
          if (const i8b e = d.columns(x); takes_part(e))
            sum += P[static_cast<std::size_t>(e)] * d.values(x);
        S[static_cast<std::size_t>(pk(a, ab) - 1)] += sum * weight(b);
      }
    }
    wp trace = 0.0;
    k7vscm(eh, fspan1<const wp>(S), L, work, st.strrec.column(sig).section(4, 6, 4),
           columns_from(st.STRUC, sig), trace, fspan1<wp>(T), amtxs, k7vvrw);
    if (eh.terminate)
      return;
    const i8b Q = std::max(ns + sec.C, ns);
    if (const i8b j = pos_of(ps); j != 0)
      scores(j) += (trace / gs - static_cast<wp>(Q)) * 0.5 / gs;
    const i8b first = st.STRUC(4, sig);
    if (first == 0)
      return;
    for (i8b l = 1; l <= L; ++l)
      T[static_cast<std::size_t>(l * (l + 1) / 2 - 1)] *= 0.5;
    i8b pp = pos_of(first), ip = first;
    if (pp == 0)
      return;
    k7vsce(eh, {.s = sig, .t = st.STRUC(3, sig), .b = 1}, Q / L, L, gs, scores, pp, ip, fspan1<wp>(T), st,
           {.work = work, .known = amtxs, .serve = k7vvrw, .extra = &st.STRUC(3, sig)});
  }
};

// k7vscr_uni: the sections in turn.
void k7vscr_uni(error_handler &eh, const design_rows_view &design, const residual_sections_view &sec,
                const score_structures_view &st, const selected_inverse_view &inv, ainv_mtxs &work,
                const ainv_mtxs &amtxs, const k7vvrw_fn &k7vvrw, fspan1<wp> scores) {
  eht_scope scope(eh, "K7VSCR_UNI");
  std::vector<i8b> marker;
  if (!allocate(eh, marker, inv.N + 1, inv.N))
    return;
  r_section rs{eh, design, sec, st, inv, work, amtxs, k7vvrw, scores, marker};
  for (i8b s = 1; s <= sec.RSECT.extent(2) && !eh.terminate; rs.before += rs.ns, ++s) {
    rs.s = s;
    rs.ns = sec.RSECT(1, s);
    rs.ps = sec.RSECT(2, s);
    rs.k = sec.RSECT(3, s);
    rs.gs = rs.ps >= 1 && rs.ps <= st.gamma.size() ? st.gamma(rs.ps) : 1.0;
    const i8b k = rs.k;
    if (sec.R == 2 && st.STRUC(2, k) == 0 && st.STRUC(3, k) == 0 && st.STRUC(1, k + 1) < st.STRUC(1, k))
      rs.identity_by_structure();
    else
      rs.general();
  }
}

// k7vscr_mult: sections of multivariate units. Per section b with scale g_b and trait structure Σ
// (the column after the section's first): one pass sums, per presence pattern j, the packed matrix S_j
// of the selected inverse against each unit's present records (every product carrying the record
// weights and 1/g_b, and the parameter of the first term when it has one, set afresh per section);
// then T = Σ_j Σ_j⁻¹ S_j Σ_j⁻¹ (k7vscm, Σ_j⁻¹ the pattern's inverse) and t = Σ_j tr(S_j Σ_j⁻¹) give the
// Σ scores T - τ/2 and the scale score (t - n_b) / (2 g_b), n_b the section's present values.
void k7vscr_mult(error_handler &eh, const design_rows_view &d, const residual_sections_view &sec,
                 const score_structures_view &st, const selected_inverse_view &inv, ainv_mtxs &work,
                 const ainv_mtxs &amtxs, const k7vvrw_fn &k7vvrw, fspan1<wp> scores) {
  eht_scope scope(eh, "K7VSCR_MULT");
  const i8b L = sec.NCELL, NP = L * (L + 1) / 2, npat = sec.traits;
  const i8b nsect = sec.RSECT.extent(2);
  const auto takes_part = [&](i8b e) { return sec.order(1, e) >= 0; };
  const auto missing = [&](i8b r) { return is_missing_value(d.values(d.start(r) + 1)); };
  const auto pos_of = [&](i8b p) {
    const i8b j = p >= 1 && p <= st.PARPOS.ubound(2) ? st.PARPOS(1, p) : 0;
    return j >= 1 && j <= scores.ubound() ? j : 0;
  };
  i8b total = 0;
  for (i8b b = 1; b <= nsect; ++b)
    total += sec.RSECT(1, b);
  if (L < 1 || total % L != 0 || sec.unit_patterns.size() < total / L || sec.pattern_table.extent(2) < npat ||
      (npat > 0 && sec.pattern_table.extent(1) < 5)) {
    eh.eht_add({.message = "multivariate scores of " + std::to_string(total) + " records of " +
                           std::to_string(L) + " traits with " + std::to_string(sec.unit_patterns.size()) +
                           " unit patterns and " + std::to_string(npat) + " patterns",
                .etype = ehs_internal,
                .iv = total});
    return;
  }
  // l_allocate_workspace: the largest block's equations, the product vector, the sum matrices.
  const block_extent ext = unit_block_extent(d, 1, total, L, takes_part);
  const i8b m = ext.equations, emax = ext.largest;
  const i8b plen = std::max({inv.N, emax, NP});
  std::vector<wp> P, S, vals, T;
  std::vector<i8b> list;
  if (!allocate(eh, P, plen + 1, plen) || !allocate(eh, S, NP * std::max<i8b>(npat, 1), NP * npat) ||
      !allocate(eh, vals, std::max<i8b>(m, 1), m) || !allocate(eh, T, NP, NP))
    return;
  list.reserve(static_cast<std::size_t>(m));
  const wp *sw = nullptr;
  if (sec.sqrt_weights != 0) {
    sw = stored_values(eh, amtxs, sec.sqrt_weights, total, weights_too_short, total);
    if (sw == nullptr)
      return;
  }
  const auto pk = [](i8b i, i8b j) { return i * (i - 1) / 2 + j; };
  const auto gamma_of = [&](i8b p) { return p >= 1 && p <= st.gamma.size() ? st.gamma(p) : 1.0; };

  i8b before = 0;
  for (i8b b = 1; b <= nsect; before += sec.RSECT(1, b), ++b) {
    const i8b ns = sec.RSECT(1, b), ps = sec.RSECT(2, b), k = sec.RSECT(3, b), sig = k + 1;
    const wp gs = ps >= 1 ? gamma_of(ps) : 1.0;
    // The weights of this section only.
    wp f = 1.0 / gs;
    if (st.STRUC(2, k) == 1 && st.STRUC(4, k) >= 1)
      f /= gamma_of(st.STRUC(4, k));
    const wp *unit_weight = nullptr;
    if (const i8b c = st.STRUC(3, k); c < 0) {
      i8b pos = 0, off = 0;
      amtxs.amtxs_pos_integer_i8b(-c, pos, &off);
      const ainv_mtx *e = pos != 0 ? &amtxs.m(pos) : nullptr;
      if (e && e->storage_type == storage_diagonal) {
        if (!e->AINV.allocated() || e->AINV.size() - off < ns / L) {
          eh.eht_add({.message = "the diagonal residual matrix holds fewer values than the section has units",
                      .etype = ehs_internal,
                      .iv = -c});
          return;
        }
        unit_weight = e->AINV.data() + off;
      }
    }
    const auto weight = [&](i8b r) { return sw ? sw[r - 1] : 1.0; };
    std::fill(S.begin(), S.end(), 0.0);
    i8b present = 0;
    for (i8b i = 1; i <= ns; ++i) {
      const i8b r = before + i, a = (r - 1) % L + 1, u = (r - 1) / L + 1;
      for (std::size_t l = 0; l < list.size(); ++l) {
        P[static_cast<std::size_t>(list[l])] = 0.0;
        vals[l] = 0.0;
      }
      if (a == 1)
        list.clear();
      const i8b j = sec.unit_patterns(sec.unit_patterns.lbound() + u - 1);
      if (missing(r) || j < 1 || j > npat)
        continue;
      ++present;
      if (!block_products(eh, d, r, weight(r), takes_part, inv, list, vals, P))
        return;
      const wp scale = f * (unit_weight ? unit_weight[u - (before / L) - 1] : 1.0);
      for (const i8b e : list)
        P[static_cast<std::size_t>(e)] *= scale;
      wp *Sj = S.data() + NP * (j - 1);
      for (i8b q = r - a + 1; q <= r; ++q) {
        if (missing(q))
          continue;
        const record_run rq = run_of(d, q);
        wp sum = 0.0;
        for (i8b x = rq.first; x <= rq.last; ++x)
          if (const i8b e = d.columns(x); takes_part(e))
            sum += P[static_cast<std::size_t>(e)] * d.values(x);
        Sj[pk(a, (q - 1) % L + 1) - 1] += sum * weight(q);
      }
    }
    for (std::size_t l = 0; l < list.size(); ++l) {
      P[static_cast<std::size_t>(list[l])] = 0.0;
      vals[l] = 0.0;
    }
    list.clear();
    // The sandwich per pattern of the section.
    std::fill(T.begin(), T.end(), 0.0);
    wp trace = 0.0;
    const i8b p1 = sec.pattern_table.lbound(1), pc = sec.pattern_table.lbound(2);
    for (i8b j = 1; j <= npat; ++j) {
      if (sec.pattern_table(p1 + 1, pc + j - 1) / 100000000 != sig)
        continue;
      wp tj = 0.0;
      k7vscm(eh, fspan1<const wp>(S.data() + NP * (j - 1), 1, NP), L, work,
             fspan1<const i8b>(&sec.pattern_table(p1 + 2, pc + j - 1), 1, 3), columns_from(st.STRUC, sig), tj,
             fspan1<wp>(T), amtxs, k7vvrw);
      if (eh.terminate)
        return;
      trace += tj;
    }
    for (i8b l = 1; l <= L; ++l)
      T[static_cast<std::size_t>(pk(l, l) - 1)] *= 0.5;
    if (const i8b q = st.STRUC(4, sig); q >= 1)
      for (i8b kk = 0; kk < NP; ++kk)
        if (const i8b jp = pos_of(q + kk); jp != 0 && !no_score_code(sec.codes(q + kk)))
          scores(jp) += T[static_cast<std::size_t>(kk)] - 0.5 * st.tau(q + kk);
    if (ps >= 1 && !no_score_code(sec.codes(ps)))
      if (const i8b jp = pos_of(ps); jp != 0)
        scores(jp) += 0.5 * (trace - static_cast<wp>(present)) / gs;
  }
}

} // namespace

void k7vscr(error_handler &eh, const design_rows_view &design, const residual_sections_view &sec,
            const score_structures_view &st, const selected_inverse_view &inv, ainv_mtxs &work,
            const ainv_mtxs &amtxs, const k7vvrw_fn &k7vvrw, fspan1<wp> scores) {
  eht_scope scope(eh, "K7VSCR");
  if (sec.traits > 0) {
    guarded(eh, [&] { k7vscr_mult(eh, design, sec, st, inv, work, amtxs, k7vvrw, scores); });
    return;
  }
  guarded(eh, [&] { k7vscr_uni(eh, design, sec, st, inv, work, amtxs, k7vvrw, scores); });
}

} // namespace ondrel
