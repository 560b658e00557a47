#include "engine/structures/k7vvrw.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace ondrel {

namespace k7vvrw_detail {

void pair_of(i8b k, bool strictly_lower, i8b &i, i8b &j) {
  // The root is taken in single precision on purpose: the numbering of the kinds was laid down so.
  i8b e = static_cast<i8b>(std::sqrt(static_cast<float>(2 * k)));
  i8b t = e * (e - 1) / 2;
  if (e * (e + 1) / 2 < k) {
    t = e * (e + 1) / 2;
    ++e;
  }
  i = strictly_lower ? e + 1 : e;
  j = k - t;
}

} // namespace k7vvrw_detail

namespace {

using k7vvrw_detail::pair_of;

void structure_fault(error_handler &eh, const std::string &message, i8b iv, i4b id = 0) {
  eh.eht_add({.message = message, .etype = ehs_internal, .iv = iv, .id = id});
}

// Values of an entry of a store from its offset on: element k is at d[k - 1], k = 1..len.
struct values_view {
  const wp *d = nullptr;
  i8b len = 0;
  wp operator()(i8b k) const { return d[k - 1]; }
  // Element (i, j) of the packed symmetric triangle held after `offset` (either order of i, j).
  wp l_xlt(i8b offset, i8b i, i8b j) const { return d[offset + packed_index_sym(i, j) - 1]; }
};

values_view entry_values(const ainv_mtx &e, i8b offset) {
  if (!e.AINV.allocated() || offset < 0 || offset >= e.AINV.size())
    return {};
  return {e.AINV.data() + offset, e.AINV.size() - offset};
}

// The row being built in the caller's buffers (both checked to hold n elements).
struct row_out {
  wp *v; // v[c - 1] is column c
  i8b *c;
  i8b count = 0;
  void put(i8b col, wp x) {
    c[count++] = col;
    v[col - 1] = x;
  }
  wp &at(i8b k) { return v[c[k] - 1]; } // value of the k-th listed entry (from 0)
};

struct server {
  error_handler &eh;
  row_out &row;
  i8b n, r, kind, a, d;
  values_view D{};
  i8b did = 0;     // identifier of D (sign removed); 0 when the store lacks it
  i8b field15 = 0; // 2: halved
  i8b field9 = 0;
  const ainv_mtxs &amtxs;

  bool need(const values_view &v, i8b len, i8b id) const {
    if (len <= v.len)
      return true;
    structure_fault(eh,
             "matrix " + to_string_integer_i8b(id) + " of the working store holds " +
                 to_string_integer_i8b(v.len) + " values where a row of kind " + to_string_integer_i8b(kind) +
                 " of order " + to_string_integer_i8b(n) + " needs " + to_string_integer_i8b(len),
             len);
    return false;
  }

  // The structure data entry (0 when there is none) and its record.
  const ainv_mtx *data_entry() const {
    if (field9 >= 0)
      return nullptr;
    i8b pos = 0;
    amtxs.amtxs_pos_integer_i8b(-field9, pos);
    if (pos == 0)
      return nullptr;
    const ainv_mtx &e = amtxs.m(pos);
    const i8b st = e.storage_type;
    if (st == 10)
      return &e;
    if (st >= 6000 && st <= 6999 && e.LAINV.allocated() && e.LAINV.size() >= 3 && e.LAINV(3) >= 2)
      return &e;
    return nullptr;
  }

  static i8b index_at(const ainv_mtx &e, i8b k) {
    return e.LAINV.allocated() && k >= e.LAINV.lbound() && k <= e.LAINV.ubound() ? e.LAINV(k) : 0;
  }

  bool bad_entry(const std::string &what) const {
    structure_fault(eh, "structure data entry " + to_string_integer_i8b(-field9) + ": " + what, r);
    return false;
  }

  bool kind0(const i8b *extra, k7vvar_cursors &cursors);
  bool toeplitz();
  bool band();
  bool diagonal();
  bool packed();
  bool packed_blocks(const ainv_mtx &e);
  bool diagonal_pattern();
  bool pair_pattern(i8b pi, i8b pj);
  bool lag_pattern();
  bool ldl_factor(bool chol);
  bool loading(i8b base);
  bool extended_factor();
};

bool server::kind0(const i8b *extra, k7vvar_cursors &cursors) {
  if (!need(D, 1, did))
    return false;
  const wp g = D(1);
  const i8b cls = extra ? *extra : 0;
  if (cls >= 0) {
    row.put(r, g);
    return true;
  }
  i8b kp = 0, ko = 0;
  amtxs.amtxs_pos_integer_i8b(-cls, kp, &ko);
  i8b st = kp != 0 ? amtxs.m(kp).storage_type : storage_unused;
  i8b lead = 0;
  if (kp != 0 && st > 10) { // the same forms after a leading vector of n values
    st -= 10;
    lead = amtxs.m(kp).nrow;
  }
  if (st != storage_sparse && st != storage_diagonal && st != storage_dense && st != storage_tridiagonal) {
    structure_fault(eh, "fixed ainverse", 116, 1);
    return false;
  }
  const ainv_mtx &e = amtxs.m(kp);
  if (e.nrow != n) {
    structure_fault(eh,
             "known matrix " + to_string_integer_i8b(-cls) + " of order " + to_string_integer_i8b(e.nrow) +
                 " serves a structure of order " + to_string_integer_i8b(n),
             e.nrow);
    return false;
  }
  const values_view M = entry_values(e, ko + lead);
  if (st == storage_diagonal) {
    if (!need(M, n, -cls))
      return false;
    row.put(r, g * M(r));
  } else if (st == storage_tridiagonal) { // d₁, e₁, d₂, …, d_n: the row is the band
    if (!need(M, 2 * n - 1, -cls))
      return false;
    if (r > 1)
      row.put(r - 1, g * M(2 * r - 2));
    row.put(r, g * M(2 * r - 1));
    if (r < n)
      row.put(r + 1, g * M(2 * r));
  } else if (st == storage_dense) {
    if (!need(M, packed_length(n), -cls))
      return false;
    for (i8b c = 1; c <= n; ++c)
      row.put(c, g * M.l_xlt(0, r, c));
  } else {
    if (!e.LAINV.allocated() || e.LAINV.size() < n) {
      structure_fault(eh, "known matrix " + to_string_integer_i8b(-cls) + " lacks its row starts", -cls);
      return false;
    }
    const i8b *ix = e.LAINV.data();
    i8b cnt = 0;
    k7vvar(eh, fspan1<wp>(row.v, 1, n), fspan1<i8b>(row.c, 1, n), cnt, g, r, n,
           fspan1<const wp>(M.d, 1, M.len), fspan1<const i8b>(ix, 1, n),
           fspan1<const i8b>(ix + n, 1, e.LAINV.size() - n), 0, cursors);
    row.count = cnt;
    if (eh.terminate)
      return false;
  }
  return true;
}

bool server::toeplitz() {
  const ainv_mtx *e = data_entry();
  if (e == nullptr || e->storage_type != 10) {
    if (!need(D, n, did))
      return false;
    for (i8b c = 1; c <= n; ++c)
      row.put(c, D(std::abs(r - c) + 1));
    return true;
  }
  // Block-diagonal Toeplitz: element 2c - 1 of the index names the first row of c's block, whose
  // first row of values is held at D(b), D(b + 1), ...
  const i8b b = index_at(*e, 2 * r - 1);
  if (b > n)
    return true;
  if (b < 1)
    return bad_entry("row " + to_string_integer_i8b(r) + " has block start " + to_string_integer_i8b(b));
  for (i8b c = b; c <= n && index_at(*e, 2 * c - 1) == b; ++c) {
    if (!need(D, b + std::abs(r - c), did))
      return false;
    row.put(c, D(b + std::abs(r - c)));
  }
  return true;
}

bool server::band() {
  const i8b w = kind - 2;
  i8b len = 0;
  for (i8b k = 0; k <= w && k < n; ++k)
    len += n - k;
  if (!need(D, len, did))
    return false;
  const i8b lo = r - w > 1 ? r - w : 1, hi = r + w < n ? r + w : n;
  for (i8b c = lo; c <= hi; ++c) {
    const i8b i = r > c ? r : c, j = r > c ? c : r, k = i - j;
    row.put(c, D(k * n - k * (k - 1) / 2 + j)); // sub-diagonal k, indexed by column
  }
  return true;
}

bool server::diagonal() {
  if (field15 != 2) {
    if (!need(D, n, did))
      return false;
    if (D(r) != missing_value)
      row.put(r, D(r));
    return true;
  }
  const i8b h = n / 2;
  if (r <= h) {
    row.put(r + h, 1.0);
    return true;
  }
  if (!need(D, h, did))
    return false;
  row.put(r - h, 1.0);
  row.put(r, -D(r - h));
  return true;
}

bool server::packed() {
  if (const ainv_mtx *e = data_entry(); e != nullptr && e->storage_type != 10) {
    if (field15 == 2)
      return bad_entry("a halved structure cannot be block-diagonal");
    return packed_blocks(*e);
  }
  if (field15 != 2) {
    if (!need(D, packed_length(n), did))
      return false;
    for (i8b c = 1; c <= n; ++c)
      if (const wp x = D.l_xlt(0, r, c); x != 0.0)
        row.put(c, x);
    if (row.count == 0)
      row.put(r, 0.0);
    return true;
  }
  const i8b h = n / 2;
  if (r <= h) {
    row.put(r + h, 1.0);
    return true;
  }
  if (!need(D, packed_length(h), did))
    return false;
  row.put(r - h, 1.0);
  for (i8b c = 1; c <= h; ++c)
    if (const wp x = D.l_xlt(0, r - h, c); x != 0.0)
      row.put(h + c, -x);
  return true;
}

// Row r of a block-diagonal packed matrix: block g = index(2r + 2) starting at row f = index(2r + 3);
// the entry's two-row table holds each block's size and the offset of its triangle within D.
bool server::packed_blocks(const ainv_mtx &e) {
  const i8b g = index_at(e, 2 * r + 2), f = index_at(e, 2 * r + 3);
  if (!e.NESTA.allocated() || g < e.NESTA.lbound(2) || g > e.NESTA.ubound(2) || e.NESTA.extent(1) < 2)
    return bad_entry("row " + to_string_integer_i8b(r) + " names block " + to_string_integer_i8b(g) +
                     ", which its table lacks");
  const i8b lb = e.NESTA.lbound(1);
  const i8b s = e.NESTA(lb, g), off = e.NESTA(lb + 1, g);
  if (s < 1 || f < 1 || r < f || r > f + s - 1 || f + s - 1 > n || off < 0)
    return bad_entry("block " + to_string_integer_i8b(g) + " of size " + to_string_integer_i8b(s) +
                     " from row " + to_string_integer_i8b(f) + " does not hold row " +
                     to_string_integer_i8b(r));
  if (!need(D, off + packed_length(s), did))
    return false;
  for (i8b c = 1; c <= s; ++c)
    if (const wp x = D.l_xlt(off, r - f + 1, c); x != 0.0)
      row.put(f + c - 1, x);
  if (row.count == 0)
    row.put(r, 0.0);
  return true;
}

bool server::diagonal_pattern() {
  const i8b m = kind - 100;
  if (did == 0) {
    if (field15 > 1) {
      structure_fault(eh, "derivative of R", 108, 6);
      return false;
    }
    if (r == m)
      row.put(m, 1.0);
    return true;
  }
  // With a scale matrix as auxiliary the element is served alike; the scale step then applies.
  if (r == m) {
    if (!need(D, m, did))
      return false;
    row.put(m, D(m) * D(m));
  }
  return true;
}

bool server::pair_pattern(i8b pi, i8b pj) {
  if (did == 0) {
    if (r == pi)
      row.put(pj, 1.0);
    else if (r == pj)
      row.put(pi, 1.0);
    return true;
  }
  if (pi > n || pj < 1) {
    structure_fault(eh,
             "pair (" + to_string_integer_i8b(pi) + "," + to_string_integer_i8b(pj) + ") of kind " +
                 to_string_integer_i8b(kind) + " outside order " + to_string_integer_i8b(n),
             kind);
    return false;
  }
  if (!need(D, packed_length(n), did))
    return false;
  const wp ri = D.l_xlt(0, r, pi), rj = D.l_xlt(0, r, pj);
  for (i8b c = 1; c <= n; ++c)
    row.put(c, pi == pj ? ri * D.l_xlt(0, c, pi) : ri * D.l_xlt(0, c, pj) + rj * D.l_xlt(0, c, pi));
  return true;
}

bool server::lag_pattern() {
  const i8b l = kind - 5000;
  if (did == 0) {
    if (r - l >= 1)
      row.put(r - l, 1.0);
    if (r + l <= n)
      row.put(r + l, 1.0);
    return true;
  }
  if (!need(D, packed_length(n), did))
    return false;
  // Row r of P B_l P: the sum over u of P(r, u) (P(u - l, c) + P(u + l, c)).
  for (i8b c = 1; c <= n; ++c) {
    wp s = 0.0;
    for (i8b u = 1; u <= n; ++u) {
      wp b = 0.0;
      if (u - l >= 1)
        b += D.l_xlt(0, u - l, c);
      if (u + l <= n)
        b += D.l_xlt(0, u + l, c);
      s += D.l_xlt(0, r, u) * b;
    }
    row.put(c, s);
  }
  return true;
}

// A row of dV/dθ (positive d) or V^-1 (dV/dθ) V^-1 (negative d) for the factor element k of a CHOL
// (V = L D L') or ANTE (V^-1 = L' D L) structure. P is the packed triangle held in d, Q the one that
// follows it. Columns ascend; an absent d gives an empty row.
bool server::ldl_factor(bool chol) {
  if (did == 0)
    return true;
  const i8b k = kind - (chol ? 6000 : 7000);
  i8b i = 0, j = 0;
  pair_of(k, false, i, j);
  if (i > n || j < 1) {
    structure_fault(eh,
             "factor element " + to_string_integer_i8b(k) + " of kind " + to_string_integer_i8b(kind) +
                 " outside order " + to_string_integer_i8b(n),
             kind);
    return false;
  }
  const i8b q = packed_length(n);
  if (!need(D, 2 * q, did))
    return false;
  const auto P = [&](i8b x, i8b y) { return D.l_xlt(0, x, y); };
  const auto Q = [&](i8b x, i8b y) { return D.l_xlt(q, x, y); };
  // The unit lower factor held below P's diagonal: f(x, y) for x >= y, 0 above.
  const auto f = [&](i8b x, i8b y) { return x == y ? 1.0 : x > y ? P(x, y) : 0.0; };
  const bool positive = d > 0;
  if (chol && positive) { // P: d on the diagonal, L below
    if (i == j) {
      if (r >= i)
        for (i8b c = i; c <= n; ++c)
          row.put(c, f(r, i) * f(c, i));
      return true;
    }
    const wp dj = P(j, j);
    if (r == i) {
      for (i8b c = j; c <= n; ++c)
        row.put(c, (c == i ? 2.0 : 1.0) * dj * f(c, j));
    } else if (r >= j) {
      row.put(i, dj * f(r, j));
    }
    return true;
  }
  if (chol) { // P: 1/d on the diagonal, M = L^-1 below; Q = V^-1
    if (i == j) {
      if (r <= i)
        for (i8b c = 1; c <= i; ++c)
          row.put(c, P(i, i) * P(i, i) * f(i, r) * f(i, c));
      return true;
    }
    if (r <= j) {
      for (i8b c = 1; c <= n; ++c)
        row.put(c, Q(r, i) * f(j, c) + f(j, r) * Q(c, i));
    } else {
      for (i8b c = 1; c <= j; ++c)
        row.put(c, Q(r, i) * f(j, c));
    }
    return true;
  }
  if (!positive) { // ANTE, P: d on the diagonal, rows v_i below; Q = V^-1
    if (i == j) {
      if (r <= i)
        for (i8b c = 1; c <= i; ++c)
          row.put(c, -f(i, r) * f(i, c));
      return true;
    }
    const wp di = P(i, i);
    if (r == j) {
      for (i8b c = 1; c <= i; ++c)
        row.put(c, (c == j ? 2.0 : 1.0) * -di * f(i, c));
    } else if (r <= i) {
      row.put(j, -di * f(i, r));
    }
    return true;
  }
  // ANTE, P: the factors of V = M Δ M' (Δ on the diagonal, M below); Q = V
  if (i == j) {
    if (r >= i)
      for (i8b c = i; c <= n; ++c)
        row.put(c, -P(i, i) * P(i, i) * f(r, i) * f(c, i));
    return true;
  }
  if (r < i) {
    for (i8b c = i; c <= n; ++c)
      row.put(c, -Q(r, j) * f(c, i));
  } else {
    for (i8b c = 1; c <= n; ++c)
      row.put(c, -(Q(r, j) * f(c, i) + f(r, i) * Q(c, j)));
  }
  return true;
}

// A row of dV/dλ (positive d) or V^-1 (dV/dλ) V^-1 (negative d) for loading k = kind - base of a
// factor-analytic structure: base 10000 the correlation form (the diagonal of C does not move), 13000
// the covariance form, 17500 reduced-rank loadings. The loadings of factor q (from 0) follow the
// stored matrix at n(n+1)/2 + q n; after the inverse they follow a second triangle (the matrix's).
bool server::loading(i8b base) {
  const i8b k = kind - base, X = packed_length(n);
  if (did == 0) {
    structure_fault(eh, "loading " + to_string_integer_i8b(k) + " of kind " + to_string_integer_i8b(kind) +
                     " has no matrix in the working store",
             kind);
    return false;
  }
  if (base == 17500) {
    if (d > 0 && k > n * (n - 1) / 2) {
      structure_fault(eh, "dV/dD", 119, 4);
      return false;
    }
    if (d <= 0 && k >= n * (n - 1) / 2) {
      structure_fault(eh, "v-1 dV/dD V-1", 119, 5);
      return false;
    }
  }
  const i8b q = (k - 1) / n, i = k - q * n;
  const bool positive = d > 0;
  const i8b at = (positive ? X : 2 * X) + q * n;
  if (k < 1 || !need(D, at + n, did))
    return false;
  const auto lam = [&](i8b u) { return D(at + u); };
  const bool unit_diagonal = base == 10000;
  if (positive) {
    if (r == i) {
      for (i8b c = 1; c <= n; ++c)
        row.put(c, c != i ? lam(c) : unit_diagonal ? 0.0 : 2.0 * lam(c));
    } else {
      row.put(i, lam(r));
    }
    return true;
  }
  // Row r of P (e_i λ' + λ e_i') P with P = V^-1, λ without its element i for the correlation form.
  const auto w = [&](i8b c) {
    wp t = 0.0;
    for (i8b u = 1; u <= n; ++u)
      if (!unit_diagonal || u != i)
        t += D.l_xlt(0, u, c) * lam(u);
    return t;
  };
  const wp wr = w(r), pri = D.l_xlt(0, r, i);
  for (i8b c = 1; c <= n; ++c)
    row.put(c, wr * D.l_xlt(0, c, i) + pri * w(c));
  return true;
}

// A row of the derivatives of the extended factor-analytic matrix R = [Λ Λ' + Ψ, Λ; Λ', I] of order n
// whose first m = |a| rows are the levels: dR/dθ from R (positive d), R^-1 (dR/dθ) R^-1 from R^-1
// (non-positive d). k = kind - 15000: k <= m the specific variance of level k, else the loading of
// level ((k - 1) mod m) + 1 on factor (k - 1) div m.
bool server::extended_factor() {
  const i8b m = a < 0 ? -a : a, k = kind - 15000;
  if (m < 1 || m >= n || k > m * (n - m + 1)) {
    structure_fault(eh, "parameter " + to_string_integer_i8b(k) + " of an extended factor-analytic structure of " +
                     to_string_integer_i8b(m) + " levels and order " + to_string_integer_i8b(n),
             kind);
    return false;
  }
  if (did == 0) {
    structure_fault(eh, "extended factor-analytic kind " + to_string_integer_i8b(kind) +
                     " has no matrix in the working store",
             kind);
    return false;
  }
  if (!need(D, packed_length(n), did))
    return false;
  const auto P = [&](i8b x, i8b y) { return D.l_xlt(0, x, y); };
  const bool positive = d > 0;
  if (k <= m) {
    if (positive) {
      row.put(r, r == k ? 1.0 : 0.0);
      return true;
    }
    const wp x = P(k, k);
    if (r == k) {
      row.put(k, x * x);
      for (i8b c = m + 1; c <= n; ++c)
        row.put(c, x * P(c, k));
    } else if (r > m) {
      row.put(k, x * P(k, r));
      for (i8b c = m + 1; c <= n; ++c)
        row.put(c, P(c, k) * P(k, r));
    } else {
      row.put(std::min(r, k), 0.0);
    }
    return true;
  }
  const i8b t = (k - 1) % m + 1, F = m + (k - 1) / m;
  if (positive) {
    if (r == t) {
      for (i8b c = 1; c <= m; ++c)
        row.put(c, (c == t ? 2.0 : 1.0) * P(F, c));
      if (a > 0)
        row.put(F, 1.0);
    } else if (r <= m) {
      row.put(t, P(r, F));
    } else if (r == F && a > 0) {
      row.put(t, 1.0);
    } else {
      row.put(r, 0.0);
    }
    return true;
  }
  const wp x = P(t, t);
  if (std::abs(x) <= 1e-16) {
    if (r == t)
      row.put(F, 1.0);
    else if (r == F)
      row.put(t, 1.0);
    else
      row.put(t, 0.0);
    return true;
  }
  if (r == t) {
    row.put(F, x);
  } else if (r == F) {
    row.put(t, x);
    for (i8b c = m + 1; c <= n; ++c)
      row.put(c, (c == F ? 2.0 : 1.0) * P(c, t));
  } else if (r > m) {
    row.put(F, P(r, t));
  } else {
    row.put(t, 0.0);
  }
  return true;
}

// The scale step on the row formed.
bool scale(error_handler &eh, row_out &row, const ainv_mtxs &work, i8b a, i8b t, i8b r, i8b n) {
  if (a >= 0 && a <= ainv_id_flag)
    return true;
  i8b sp = 0, so = 0;
  work.amtxs_pos_integer_i8b(a > 0 ? a : -a, sp, &so);
  const values_view s = sp != 0 ? entry_values(work.m(sp), so) : values_view{};
  const i8b len = a > 0 ? n : 1;
  if (s.len < len) {
    structure_fault(eh,
             "scale matrix " + to_string_integer_i8b(a) + " of the working store holds " +
                 to_string_integer_i8b(s.len) + " values where " + to_string_integer_i8b(len) + " are needed",
             a);
    return false;
  }
  if (a < 0) {
    const wp g = s(1);
    if (t > 0 && !(t == n - 1 && n >= 3))
      return true;
    const wp f = t < 0 ? g * g : g;
    for (i8b k = 0; k < row.count; ++k)
      row.at(k) *= f;
    return true;
  }
  const i8b u = t < 0 ? -t : t;
  if (u > n) {
    structure_fault(eh, "selector " + to_string_integer_i8b(t) + " outside order " + to_string_integer_i8b(n), t);
    return false;
  }
  for (i8b k = 0; k < row.count; ++k) {
    const i8b c = row.c[k];
    wp &x = row.at(k);
    if (t == 0)
      x *= s(r) * s(c);
    else if (t > 0 && r == t)
      x *= c == t ? 1.0 : 0.5 * s(c) / s(t);
    else if (t > 0)
      x = c == t ? x * 0.5 * s(r) / s(t) : 0.0;
    else if (u == r)
      x *= (c == r ? 1.0 : 0.5) * s(r) * s(r) * s(r) * s(c);
    else
      x = c == u ? x * 0.5 * s(u) * s(u) * s(u) * s(r) : 0.0;
  }
  return true;
}

} // namespace

void k7vvrw(error_handler &eh, fspan1<wp> values, fspan1<i8b> columns, i8b &count, i8b &index, i8b order,
            fspan1<const i8b> record, fspan2<const i8b> struc, ainv_mtxs &work, i8b code, const i8b *extra,
            const ainv_mtxs &amtxs, k7vvar_cursors &cursors) {
  eht_scope scope(eh, "K7VVRW");
  count = 0;
  const i8b n = order;
  if (n < 1 || index < 0 || values.size() < n || columns.size() < n || record.size() < 3 ||
      struc.extent(1) < 15 || struc.extent(2) < 1) {
    structure_fault(eh,
             "row of a structure matrix of order " + to_string_integer_i8b(n) + " asked with index " +
                 to_string_integer_i8b(index) + ", row buffers of " + to_string_integer_i8b(values.size()) +
                 " and " + to_string_integer_i8b(columns.size()) + " elements, a reference of " +
                 to_string_integer_i8b(record.size()) + " and a structure column of " +
                 to_string_integer_i8b(struc.extent(1)),
             n);
    return;
  }
  const i8b r = index % n + 1;
  index /= n;
  const i8b lb = record.lbound(), kind = record(lb), a = record(lb + 1), d = record(lb + 2);
  row_out row{values.data(), columns.data()};
  const i8b did = d < 0 ? -d : d;
  i8b p = 0, o = 0;
  work.amtxs_pos_integer_i8b(did, p, &o);
  const i8b s1 = struc.lbound(1), s2 = struc.lbound(2);
  server sv{eh,
            row,
            n,
            r,
            kind,
            a,
            d,
            p != 0 ? entry_values(work.m(p), o) : values_view{},
            p != 0 ? did : 0,
            struc(s1 + 14, s2),
            struc(s1 + 8, s2),
            amtxs};

  bool ok = true;
  if (kind > 6000 && kind <= 10000) {
    // Never scaled: the auxiliary of these kinds is a row number, not an identifier.
    sv.ldl_factor(kind <= 7000);
    count = row.count;
    return;
  }
  if (kind > 15000 && kind <= 17500) {
    // The auxiliary is the level count m, never a scale: no scale step.
    sv.extended_factor();
    count = row.count;
    return;
  }
  if (kind > 10000) {
    if (sv.loading(kind > 17500 ? 17500 : kind > 13000 ? 13000 : 10000))
      scale(eh, row, work, a, code, r, n);
    count = row.count;
    return;
  }
  if (kind == -1) {
    row.put(r, 0.0);
  } else if (p == 0 && kind < 100) {
    row.put(r, 1.0);
  } else if (kind == 0) {
    ok = sv.kind0(extra, cursors);
  } else if (kind == 2) {
    ok = sv.toeplitz();
  } else if (kind >= 3 && kind <= 5) {
    ok = sv.band();
  } else if (kind == 8) {
    ok = sv.diagonal();
  } else if (kind == 9) {
    ok = sv.packed();
  } else if (kind >= 101 && kind <= 1000) {
    ok = sv.diagonal_pattern();
  } else if (kind >= 1001 && kind <= 5000) {
    i8b pi = 0, pj = 0;
    pair_of(kind - 1000, false, pi, pj);
    ok = sv.pair_pattern(pi, pj);
  } else if (kind >= 5001 && kind <= 5100) {
    ok = sv.lag_pattern();
  } else if (kind >= 5101) {
    i8b pi = 0, pj = 0;
    pair_of(kind - 5100, true, pi, pj);
    ok = sv.pair_pattern(pi, pj);
  } else if (kind == 1) {
    structure_fault(eh, "undefined structure", 119, 2);
    ok = false;
  } else if (kind == 6) {
    structure_fault(eh, "undefined structure", 115, 3);
    ok = false;
  } else {
    structure_fault(eh, "undefined structure", 119, 7);
    ok = false;
  }
  if (ok)
    scale(eh, row, work, a, code, r, n);
  count = row.count;
}

} // namespace ondrel
