#include "engine/solver/k7vslv.hpp"

#include "engine/solver/equation_store_compaction.hpp"
#include "engine/solver/equation_store_walk.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/large_pages.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

constexpr wp singular_pivot = 1e-9;
constexpr i8b default_limit = 12000;
constexpr wp gauss_seidel_converged = -10.0;
constexpr wp pcg_converged = -9.0;

// The sparse rows as flat views of the store's arrays: the solver walks every chain once or twice per
// cycle, so the walk reads the raw arrays (bounds are checked once, before the cycles, by `rows_ok`).
// In a compacted store (compact_store_rows) a chain's cells follow one another, and the walk steps
// through positions instead of waiting for each link.
struct store_rows {
  const i8b *ix = nullptr; // IX(1, e) at ix[2(e-1)], IX(2, e) at ix[2(e-1)+1]
  const wp *x = nullptr;   // X(e) at x[e-1]
  i8b NEQD = 0;

  i8b column(i8b e) const { return ix[2 * (e - 1)]; }
  i8b next(i8b e) const { return ix[2 * (e - 1) + 1]; }
  wp value(i8b e) const { return x[e - 1]; }
  i8b head(i8b i) const { return i - NEQD; }
  template <bool contiguous> i8b step(i8b e) const { return contiguous ? e + 1 : next(e); }
  // Whether sparse equation i takes part in sweeps and products.
  bool takes_part(i8b i) const { return column(head(i)) > 0 && next(head(i)) > 0; }
};

// Every row that takes part holds column 1 at its head, then columns ascending within 2..i-1, and ends
// with its diagonal; links stay among the cells in use. The solver relies on that layout.
bool rows_ok(const sparse_mtx_llist &store, i8b NEQD, i8b NEQ) {
  const i8b rows = NEQ - NEQD;
  if (rows <= 0)
    return true;
  if (store.LX < rows || !store.IX.allocated() || !store.X.allocated() || store.IX.lbound(1) != 1 ||
      store.IX.ubound(1) != 2 || store.IX.lbound(2) != 1 || store.X.lbound() != 1 ||
      store.IX.ubound(2) < store.LX || store.X.ubound() < store.LX)
    return false;
  for (i8b i = NEQD + 1; i <= NEQ; ++i) {
    const i8b h = i - NEQD;
    if (store.IX(1, h) <= 0 || store.IX(2, h) <= 0)
      continue;
    i8b prev = 0, count = 0;
    bool bad = false;
    const bool walked = walk_store_row(store, NEQD, NEQ, i, [&](i8b key, wp) {
      bad = bad || (count == 0 ? key != 1 : key <= prev || key > i);
      prev = key;
      ++count;
    });
    if (!walked || bad || prev != i || count < 2)
      return false;
  }
  return true;
}

std::string progress_text(i8b t, wp m) {
  std::string s = "Round " + format_text("(I6,F10.3)", {t, m});
  s.resize(72, ' ');
  return s;
}

void post_progress(error_handler &eh, const std::string &text) {
  eh.eht_add({.message = text, .etype = ehs_continuation});
}

void warn_unconverged(error_handler &eh, i8b t) {
  eh.eht_add(
      {.message = "iterative solution of the mixed model equations stopped before converging at round " +
                  std::to_string(t),
       .etype = ehs_warning,
       .terminate = false});
}

// The user's stop marker: present means deleted and true.
bool take_stop_marker() {
  i4b unit = -1;
  if (io_open_existing(unit, "ABORTODR.NOW") != io_ok)
    return false;
  io_close(unit, true);
  return true;
}

struct solve_state {
  fspan1<const wp> C; // CDENSE, lower bound 1
  store_rows S;
  i8b NEQD = 1, NEQ = 1;
  wp *x = nullptr;    // SOLN(1..NEQ) at x[1..NEQ]
  wp *work = nullptr; // WORK
  std::string *progress = nullptr;

  wp c(i8b i, i8b j) const { return C(packed_index(i, j)); }
};

// Step 3: the dense block solved by elimination from its last equation up, on a copy.
void dense_solution(solve_state &s, std::vector<wp> &a, fspan2<i8b> EQTERM, fspan1<i8b> DFTERM) {
  const i8b nd = s.NEQD;
  auto el = [&](i8b i, i8b j) -> wp & { return a[static_cast<std::size_t>(packed_index(i, j))]; };
  auto singular = [&](i8b k) {
    const i8b t = EQTERM(1, k);
    if (t > 0) {
      DFTERM(t) -= 1;
      EQTERM(1, k) = 0;
    }
  };
  for (i8b k = nd; k >= 3; --k) {
    const wp p = el(k, k);
    if (std::abs(p) <= singular_pivot) {
      singular(k);
      continue;
    }
    for (i8b j = 2; j <= k - 1; ++j)
      for (i8b l = 1; l <= j; ++l)
        el(j, l) -= el(k, l) * el(k, j) / p;
  }
  if (nd >= 2) {
    const wp p = el(2, 2);
    if (std::abs(p) <= singular_pivot)
      singular(2);
    else
      s.x[2] = el(2, 1) / p;
  }
  for (i8b i = 3; i <= nd; ++i) {
    if (EQTERM(1, i) < 1)
      continue;
    wp v = el(i, 1);
    for (i8b j = 2; j <= i - 1; ++j)
      v -= el(i, j) * s.x[j];
    s.x[i] = v / el(i, i);
  }
}

enum class cycles_end { converged, limit, stopped, diverged, degenerate };

// Step 7: Gauss-Seidel sweeps, from the last equation up; ω = 1 + f moves each solution beyond its
// Gauss-Seidel value (f = 0: plain Gauss-Seidel).
template <bool contiguous> cycles_end gauss_seidel(error_handler &eh, solve_state &s, i8b L, rp f, i8b &t) {
  const wp omega = f > 0.0f ? 1.0 + static_cast<wp>(f) : 1.0;
  wp *x = s.x, *r = s.work;
  const store_rows &S = s.S;
  for (t = 1;; ++t) {
    std::fill(r + 1, r + s.NEQ + 1, 0.0);
    wp sdx = 0.0, sx = 0.0;
    auto update = [&](i8b i, wp v) {
      const wp old = x[i];
      const wp nv = old + omega * (v - old);
      x[i] = nv;
      sdx += (nv - old) * (nv - old);
      sx += nv * nv;
    };
    for (i8b i = s.NEQ; i >= s.NEQD + 1; --i) {
      if (!S.takes_part(i))
        continue;
      const i8b h = S.head(i);
      wp ri = r[i] + S.value(h);
      i8b e = S.next(h);
      for (; S.column(e) != i; e = S.step<contiguous>(e))
        ri -= x[S.column(e)] * S.value(e);
      r[i] = ri;
      if (ri == 0.0) {
        x[i] = 0.0;
        continue;
      }
      update(i, ri / S.value(e));
      const wp xi = x[i];
      for (i8b k = S.next(h); S.column(k) != i; k = S.step<contiguous>(k))
        r[S.column(k)] -= S.value(k) * xi;
    }
    for (i8b i = s.NEQD; i >= 2; --i) {
      const wp d = s.c(i, i);
      if (d == 0.0)
        continue;
      wp ri = r[i] + s.c(i, 1);
      for (i8b j = 2; j <= i - 1; ++j)
        ri -= s.c(i, j) * x[j];
      r[i] = ri;
      update(i, ri / d);
      const wp xi = x[i];
      for (i8b j = 2; j <= i - 1; ++j)
        r[j] -= s.c(i, j) * xi;
    }
    if (take_stop_marker())
      return cycles_end::stopped;
    const wp m = std::log10(sdx / sx);
    const std::string text = progress_text(t, m);
    if (s.progress)
      *s.progress = text;
    if ((t <= 99 && t % 10 == 0) || (t >= 100 && t % 100 == 0))
      post_progress(eh, text);
    if (m > 1.0 && t >= 6) {
      eh.eht_add({.message = f <= 0.0f ? "convergence failure"
                                       : "convergence failure, try reducing the acceleration factor",
                  .etype = ehs_error,
                  .terminate = false});
      return cycles_end::diverged;
    }
    if (t >= L || m <= gauss_seidel_converged) {
      post_progress(eh, text);
      return m <= gauss_seidel_converged ? cycles_end::converged : cycles_end::limit;
    }
  }
}

// While the conjugate-gradient cycles run, a laid-out store whose chains all belong to rows that take
// part holds its chain keys as 32-bit integers, packed at the start of the chains' key/link block: the
// products, bound by memory traffic, then stream 12 bytes a cell instead of 24. The links are implied
// by the layout (the next position, 0 after a row's diagonal), so both are put back exactly afterwards.
struct packed_keys {
  i8b *ix = nullptr; // the store's IX
  i8b first = 0;     // cells first..end-1 packed
  i8b end = 0;
  bool all_take_part = false; // every sparse row: the heads need not be read
  unsigned char *bytes() const { return reinterpret_cast<unsigned char *>(ix + 2 * (first - 1)); }
  std::int32_t key(i8b e) const {
    std::int32_t k;
    std::memcpy(&k, bytes() + 4 * (e - first), sizeof k);
    return k;
  }
};

// Keys and links back in place; the cells are unpacked from the last, whose place lies beyond every
// packed key still to be read.
void unpack_keys(const store_rows &S, i8b NEQD, i8b NEQ, const packed_keys &pk) {
  for (i8b e = pk.end - 1; e >= pk.first; --e) {
    const i8b k = pk.key(e);
    pk.ix[2 * (e - 1)] = k;
    pk.ix[2 * (e - 1) + 1] = e + 1;
  }
  i8b e = pk.first;
  for (i8b i = NEQ; i >= NEQD + 1 && e < pk.end; --i) {
    if (!S.takes_part(i))
      continue;
    while (pk.ix[2 * (e - 1)] != i)
      ++e;
    pk.ix[2 * (e - 1) + 1] = 0;
    ++e;
  }
}

// Packs the keys of a laid-out store (compact_store_rows) from the first chain on; false, with the
// store as it was, when a row that takes no part has a chain or the chains do not follow one another.
// A key is written over bytes already read (its own or earlier cells').
bool pack_keys(i8b *ix, const store_rows &S, i8b NEQD, i8b NEQ, packed_keys &pk) {
  const i8b heads = NEQ - NEQD;
  if (NEQ > std::numeric_limits<std::int32_t>::max() || heads <= 0)
    return false;
  bool all = true;
  for (i8b h = 1; h <= heads; ++h) {
    if (S.next(h) > 0 && S.column(h) <= 0)
      return false;
    all = all && S.next(h) > 0;
  }
  pk = {.ix = ix, .first = heads + 1, .end = heads + 1, .all_take_part = all};
  i8b e = pk.first;
  for (i8b i = NEQ; i >= NEQD + 1; --i) {
    if (!S.takes_part(i))
      continue;
    if (S.next(S.head(i)) != e) {
      pk.end = e;
      unpack_keys(S, NEQD, NEQ, pk);
      return false;
    }
    for (;;) {
      const i8b k = ix[2 * (e - 1)];
      const auto k32 = static_cast<std::int32_t>(k);
      std::memcpy(pk.bytes() + 4 * (e - pk.first), &k32, sizeof k32);
      ++e;
      if (k == i)
        break;
    }
  }
  pk.end = e;
  return true;
}

// The dense rows' share of q = C v (v and q side by side as in `product`).
void dense_product(const solve_state &s, wp *vq) {
  for (i8b k = s.NEQD; k >= 2; --k) {
    if (s.c(k, k) == 0.0)
      continue;
    wp qk = 0.0;
    for (i8b j = 2; j <= k; ++j)
      qk += s.c(k, j) * vq[2 * j];
    vq[2 * k + 1] += qk;
    for (i8b j = 2; j <= k - 1; ++j)
      vq[2 * j + 1] += s.c(k, j) * vq[2 * k];
  }
}

// q = C v over equations 2..NEQ, q zero on entry (q(1) stays 0), v(i) and q(i) side by side at
// vq[2i] and vq[2i + 1]: the product reads and updates both at the rows' columns, all over the
// vectors, and finds them in one cache line. Packed keys (pk.end > 0) are walked from the first chain
// on, the others by the rows' heads.
template <bool contiguous> void product(const solve_state &s, const packed_keys &pk, wp *vq) {
  const store_rows &S = s.S;
  i8b e = pk.first;
  for (i8b i = s.NEQ; i >= s.NEQD + 1; --i) {
    if (!pk.all_take_part && !S.takes_part(i))
      continue;
    const wp vi = vq[2 * i];
    wp qi = 0.0;
    if (pk.end > 0) {
      for (i8b j; (j = pk.key(e)) != i; ++e) {
        const wp a = S.value(e);
        vq[2 * j + 1] += a * vi;
        qi += a * vq[2 * j];
      }
      vq[2 * i + 1] += qi + S.value(e) * vi;
      ++e;
      continue;
    }
    e = S.next(S.head(i));
    for (; S.column(e) != i; e = S.step<contiguous>(e)) {
      const i8b j = S.column(e);
      const wp a = S.value(e);
      vq[2 * j + 1] += a * vi;
      qi += a * vq[2 * j];
    }
    vq[2 * i + 1] += qi + S.value(e) * vi;
  }
  dense_product(s, vq);
}

// Step 8: conjugate gradients preconditioned by the inverse diagonal. The direction p and the product
// q = C p lie side by side in `pq` (p(i) at 2i, q(i) at 2i + 1, see `product`); the residual r, read in
// order only, goes in WORK.
template <bool contiguous>
cycles_end pcg(error_handler &eh, solve_state &s, i8b *ix, i8b L, std::vector<wp> &pq, std::vector<wp> &M,
               i8b &t) {
  const i8b n = s.NEQ;
  wp *x = s.x, *r = s.work, *v = pq.data();
  auto p = [v](i8b i) -> wp & { return v[2 * i]; };
  auto w = [v](i8b i) -> wp & { return v[2 * i + 1]; };
  const store_rows &S = s.S;
  std::fill(M.begin(), M.end(), 1.0);
  for (i8b i = n; i >= s.NEQD + 1; --i) {
    if (!S.takes_part(i))
      continue;
    const i8b h = S.head(i);
    r[i] = S.value(h);
    i8b e = h;
    while (S.next(e) > 0)
      e = S.next(e);
    if (S.value(e) != 0.0)
      M[i] = 1.0 / S.value(e);
  }
  for (i8b i = 2; i <= s.NEQD; ++i) {
    r[i] = s.c(i, 1);
    if (s.c(i, i) != 0.0)
      M[i] = 1.0 / s.c(i, i);
  }
  // Each pass over the vectors also prepares the next: the sum of r²M of a cycle is formed where r
  // takes its new values (the same terms in the same order), and q is cleared for the next product as
  // its values are used.
  std::fill(pq.begin(), pq.end(), 0.0);
  for (i8b i = 1; i <= n; ++i)
    p(i) = x[i];
  struct packing {
    const solve_state &s;
    packed_keys pk;
    ~packing() {
      if (pk.end > 0)
        unpack_keys(s.S, s.NEQD, s.NEQ, pk);
    }
  } packed{.s = s, .pk = {}};
  if (contiguous && !pack_keys(ix, S, s.NEQD, n, packed.pk))
    packed.pk = {};
  wp rho = 0.0;
  for (t = 1;; ++t) {
    product<contiguous>(s, packed.pk, v);
    if (t == 1) {
      for (i8b i = 2; i <= n; ++i) {
        r[i] -= w(i);
        w(i) = 0.0;
        p(i) = M[i] * r[i];
        rho += r[i] * r[i] * M[i];
      }
      continue;
    }
    wp qp = 0.0;
    for (i8b i = 2; i <= n; ++i)
      qp += w(i) * p(i);
    if (qp == 0.0)
      return cycles_end::degenerate;
    const wp alpha = rho / qp;
    wp sp = 0.0, sx = 0.0, rz = 0.0, next_rho = 0.0;
    for (i8b i = 2; i <= n; ++i) {
      x[i] += alpha * p(i);
      sp += p(i) * p(i);
      sx += x[i] * x[i];
      r[i] -= alpha * w(i);
      w(i) = M[i] * r[i];
      rz += r[i] * w(i);
      next_rho += r[i] * r[i] * M[i];
    }
    const wp beta = rz / rho;
    rho = next_rho;
    for (i8b i = 2; i <= n; ++i) {
      p(i) = w(i) + beta * p(i);
      w(i) = 0.0;
    }
    const wp m = std::log10(alpha * alpha * sp / sx);
    const std::string text = progress_text(t, m);
    if (s.progress)
      *s.progress = text;
    if (t <= 9 || t % 10 == 0)
      post_progress(eh, text);
    if (m <= pcg_converged || std::isnan(m) || t >= L) {
      post_progress(eh, text);
      return m <= pcg_converged || std::isnan(m) ? cycles_end::converged : cycles_end::limit;
    }
  }
}

} // namespace

void k7vslv(error_handler &eh, fspan1<const wp> CDENSE, i8b NCDENSE, sparse_mtx_llist &CSPARSE,
            const equations_view &eq, fspan2<i8b> EQTERM, fspan1<wp> SSTERM, fspan1<i8b> DFTERM,
            fspan1<wp> SOLN, fspan1<wp> WORK, wp &S2, i8b &AIOPT5, i8b &RESDF, std::string *progress) {
  eht_scope scope(eh, "K7VSLV");
  const i8b NEQD = eq.NDENSE, NEQ = eq.NEQ, NFACT = eq.NT, CURSUB = eq.active_status;
  const fspan1<const i8b> RLEVEL = eq.term_sizes, TYFACT = eq.term_links, TERMSUB = eq.term_status;
  // Inputs: views rebased to 1 and long enough; a store in the layout the sweeps rely on.
  if (NEQD < 1 || NEQ < NEQD || NCDENSE < packed_length(NEQD) || CDENSE.size() < NCDENSE ||
      RLEVEL.size() < NFACT || DFTERM.size() < NFACT || SSTERM.size() < NFACT || TYFACT.size() < NFACT ||
      TERMSUB.size() < NFACT || EQTERM.extent(1) < 1 || EQTERM.extent(2) < NEQ || SOLN.size() < NEQ ||
      WORK.size() < NEQ) {
    eh.eht_add({.message = "the iterative solver was handed arrays shorter than the equations",
                .etype = ehs_internal});
    return;
  }
  // Laid out first, so that the check below already streams; a store that cannot be laid out is
  // walked by its links.
  const bool contiguous = compact_store_rows(CSPARSE, NEQD, NEQ);
  if (!rows_ok(CSPARSE, NEQD, NEQ)) {
    report_malformed_store(eh, "K7VSLV");
    return;
  }
  const auto rebase = [](auto v) { return decltype(v)(v.data(), 1, v.size()); };
  const fspan1<const wp> C = rebase(CDENSE);
  const fspan1<const i8b> rlevel = rebase(RLEVEL), tyfact = rebase(TYFACT), termsub = rebase(TERMSUB);
  const fspan1<wp> ssterm = rebase(SSTERM);
  const fspan1<i8b> dfterm = rebase(DFTERM);
  const fspan2<i8b> eqterm(EQTERM.data(), 1, EQTERM.extent(1), 1, EQTERM.extent(2), EQTERM.ld());

  // 1. Work vectors, limit and method.
  const i8b length = std::max({NCDENSE, NEQD, NEQ, i8b{3}});
  // Conjugate gradients keep their direction and product side by side in `change` (two vectors' worth
  // after the dense block's elimination); the Gauss-Seidel sweeps need neither.
  const std::size_t change_length =
      static_cast<std::size_t>(AIOPT5 % 10 == 4 ? std::max(length + 1, 2 * (NEQ + 1)) : length + 1);
  std::vector<wp> change, M;
  try {
    assign_large(change, change_length, 0.0);
    assign_large(M, static_cast<std::size_t>(NEQ + 1), 1.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = length});
    return;
  }
  const i8b L = AIOPT5 >= 101 ? AIOPT5 : default_limit;
  const i8b d = AIOPT5 % 10;
  AIOPT5 = d;
  const rp f = static_cast<rp>(d) * 0.1f;

  // 2.
  solve_state s{.C = C,
                .S = {.ix = CSPARSE.IX.allocated() ? CSPARSE.IX.data() : nullptr,
                      .x = CSPARSE.X.allocated() ? CSPARSE.X.data() : nullptr,
                      .NEQD = NEQD},
                .NEQD = NEQD,
                .NEQ = NEQ,
                .x = SOLN.data() - 1,
                .work = WORK.data() - 1,
                .progress = progress};
  std::fill(s.x + 1, s.x + NEQ + 1, 0.0);
  std::fill(s.work + 1, s.work + NEQ + 1, 0.0);
  for (i8b k = 1; k <= NFACT; ++k)
    dfterm(k) = rlevel(k);

  // 3.
  std::copy(C.data(), C.data() + NCDENSE, change.begin() + 1);
  dense_solution(s, change, eqterm, dfterm);

  // 5 before 4: every path divides y'Py by the residual df, the dense-only one included.
  for (i8b k = 1; k <= NFACT; ++k)
    if (tyfact(k) == 0 && (termsub(k) < 1 || termsub(k) == CURSUB))
      RESDF -= dfterm(k);
  if (RESDF <= 0)
    eh.eht_add(
        {.message = "no residual degrees of freedom", .etype = ehs_error, .terminate = true, .iv = RESDF});

  if (NEQ > NEQD && RESDF > 0) {
    // 6.
    std::string notice;
    if (d == 0)
      notice = "solving mixed model equations by Gauss Seidel iteration";
    else if (d == 4)
      notice = "solving mixed model equations by PCG iteration method";
    else
      notice = "solving mixed model equations by Gauss Seidel iteration, with relaxation factor " +
               format_text("(F4.1)", {static_cast<wp>(1.0f + f)});
    eh.eht_add({.message = notice, .etype = ehs_notice});
    std::fill(change.begin(), change.end(), 0.0);
    // 7 and 8.
    i8b t = 0;
    cycles_end end;
    if (d == 4)
      end = contiguous ? pcg<true>(eh, s, CSPARSE.IX.data(), L, change, M, t)
                       : pcg<false>(eh, s, CSPARSE.IX.data(), L, change, M, t);
    else
      end = contiguous ? gauss_seidel<true>(eh, s, L, f, t) : gauss_seidel<false>(eh, s, L, f, t);
    if (end == cycles_end::limit || end == cycles_end::stopped)
      warn_unconverged(eh, t);
  }

  // 9. Closing sums.
  wp sum = C(1);
  for (i8b k = 1; k <= NFACT; ++k)
    ssterm(k) = 0.0;
  auto close = [&](i8b i, wp rhs) {
    const i8b t = eqterm(1, i);
    if (t <= 0 || t > NFACT)
      return;
    const wp u = s.x[i] * rhs;
    sum -= u;
    ssterm(t) += u;
  };
  for (i8b i = 2; i <= NEQD; ++i)
    close(i, s.c(i, 1));
  for (i8b i = NEQD + 1; i <= NEQ; ++i)
    close(i, s.S.value(s.S.head(i)));
  if (RESDF > 0)
    S2 = sum / static_cast<wp>(RESDF);
}

} // namespace ondrel
