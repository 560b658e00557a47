#include "pedigree/reduceai.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/ainv_mtx_type.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <new>
#include <vector>

namespace ondrel {

namespace {

std::string int_text(i8b v) {
  return to_string_integer_i8b(v);
}

struct cell {
  i8b col;
  wp val;
};

using row = std::vector<cell>;

// Sorts a row by column and sums repeated columns.
void settle(row &r) {
  std::sort(r.begin(), r.end(), [](const cell &a, const cell &b) { return a.col < b.col; });
  std::size_t out = 0;
  for (std::size_t k = 0; k < r.size(); ++k) {
    if (out > 0 && r[out - 1].col == r[k].col)
      r[out - 1].val += r[k].val;
    else
      r[out++] = r[k];
  }
  r.resize(out);
}

// The elimination of the absorbed identities. Absorbed identities keep their whole row (every
// neighbour, by old code) until they are eliminated; retained ones keep their lower triangle by new
// code, which is all the reduced matrix needs. Absorbed identities go youngest first: on a pedigree
// (parents before progeny) an identity whose progeny are gone has few neighbours left, where oldest
// first joins every generation below a founder.
class reduction {
public:
  reduction(i8b n, const std::vector<i8b> &code, i8b m) : n_(n), m_(m), code_(code) {}

  // The rows from the entry; false when storage could not be had (reported).
  bool load(error_handler &eh, const ainv_mtx &entry) {
    const bool ok = alloc_guarded(eh, n_, 3 * (n_ + 1), sizeof(row), [&] {
      adj_.resize(static_cast<std::size_t>(n_ + 1));
      low_.resize(static_cast<std::size_t>(m_ + 1));
      diag_.assign(static_cast<std::size_t>(n_ + 1), 0.0);
    });
    if (!ok)
      return false;
    const i8b nnz = entry.nnz;
    for (i8b i = 1; i <= n_; ++i) {
      const i8b first = entry.LAINV(i) + 1, last = i < n_ ? entry.LAINV(i + 1) : nnz;
      for (i8b q = first; q <= last; ++q) {
        const i8b j = entry.LAINV(n_ + q);
        add(std::max(i, j), std::min(i, j), entry.AINV(q));
        if (j >= i)
          break;
      }
    }
    for (row &r : adj_)
      settle(r);
    for (row &r : low_)
      settle(r);
    return true;
  }

  // Eliminates the absorbed identities; false at a pivot of 0 or below (`bad` the identity, `pivot`
  // its value).
  bool eliminate(wp &logdet, i8b &bad, wp &pivot) {
    row n_x, merged;
    for (i8b x = n_; x >= 1; --x) {
      if (retained(x))
        continue;
      const wp p = diag_[at(x)];
      if (!(p > 0.0)) {
        bad = x;
        pivot = p;
        return false;
      }
      logdet += std::log(p);
      n_x.swap(adj_[at(x)]);
      row().swap(adj_[at(x)]);
      for (const cell &y : n_x) {
        const wp w = y.val / p;
        if (retained(y.col)) {
          const i8b c = code_[at(y.col)];
          diag_[at(y.col)] -= w * y.val;
          merge_into(low_[at(c)], merged, n_x, w, [&](i8b z) -> i8b {
            if (!retained(z))
              return 0;
            const i8b cz = code_[at(z)];
            return cz < c ? cz : 0;
          });
        } else {
          diag_[at(y.col)] -= w * y.val;
          merge_into(
              adj_[at(y.col)], merged, n_x, w, [&](i8b z) -> i8b { return z == y.col ? 0 : z; }, x);
        }
      }
      n_x.clear();
    }
    return true;
  }

  // The reduced rows: row c (new code) is low(c) then its diagonal.
  const row &low(i8b c) const { return low_[at(c)]; }
  wp diagonal(i8b c) const { return diag_[at(old_of(c))]; }
  void index_old_codes() {
    old_.assign(static_cast<std::size_t>(m_ + 1), 0);
    for (i8b k = 1; k <= n_; ++k)
      if (retained(k))
        old_[at(code_[at(k)])] = k;
  }

private:
  static std::size_t at(i8b k) { return static_cast<std::size_t>(k); }
  bool retained(i8b k) const { return code_[at(k)] <= m_; }
  i8b old_of(i8b c) const { return old_[at(c)]; }

  void add(i8b i, i8b j, wp v) {
    if (i == j) {
      diag_[at(i)] += v;
      return;
    }
    if (retained(i) && retained(j)) {
      const i8b a = code_[at(i)], b = code_[at(j)];
      low_[at(std::max(a, b))].push_back({std::min(a, b), v});
      return;
    }
    if (!retained(i))
      adj_[at(i)].push_back({j, v});
    if (!retained(j))
      adj_[at(j)].push_back({i, v});
  }

  // target += -w * v(z) for the cells z of `n_x` that `key` maps to a column above 0, the column
  // `drop` left out of the target; both runs ascend, so one pass merges them.
  template <class K>
  static void merge_into(row &target, row &merged, const row &n_x, wp w, K key, i8b drop = 0) {
    merged.clear();
    merged.reserve(target.size() + n_x.size());
    std::size_t a = 0;
    for (const cell &z : n_x) {
      const i8b col = key(z.col);
      if (col <= 0)
        continue;
      while (a < target.size() && target[a].col < col) {
        if (target[a].col != drop)
          merged.push_back(target[a]);
        ++a;
      }
      if (a < target.size() && target[a].col == col) {
        merged.push_back({col, target[a].val - w * z.val});
        ++a;
      } else {
        merged.push_back({col, -w * z.val});
      }
    }
    for (; a < target.size(); ++a)
      if (target[a].col != drop)
        merged.push_back(target[a]);
    target.swap(merged);
  }

  i8b n_, m_;
  const std::vector<i8b> &code_;
  std::vector<row> adj_, low_;
  std::vector<wp> diag_;
  std::vector<i8b> old_;
};

// The reduction through A over the retained identities. A pedigree's A-inverse is C' D C, C unit
// lower triangular with a row's other values at the identity's parents: eliminating the identities
// youngest first meets no fill, which gives C and D. Columns of A = C^-1 D^-1 C'^-1 over the retained
// identities then cost O(n) each, and their dense inverse (LAPACK) is the reduced matrix. The values
// are those of the elimination of the absorbed identities; it serves pedigrees without groups (whose
// group block of the A-inverse is singular), and gives way to the elimination when the entry is not of
// that form or the retained block is large and sparse.
class through_a {
public:
  through_a(i8b n, const std::vector<i8b> &code, i8b m, const farray2<i8b> &parents)
      : n_(n), m_(m), code_(code), parents_(parents) {}

  // The structural pattern: pairs of retained identities joined directly or through absorbed ones.
  // False when it would be too large to hold as a bit table, or is sparse enough for the elimination.
  bool pattern(const ainv_mtx &e) {
    if (m_ > 20000)
      return false;
    std::vector<i8b> root(at(n_ + 1));
    for (i8b k = 0; k <= n_; ++k)
      root[at(k)] = k;
    const auto find = [&](i8b x) {
      while (root[at(x)] != x)
        x = root[at(x)] = root[at(root[at(x)])];
      return x;
    };
    bits_.assign(at((m_ * m_ + 63) / 64), 0);
    std::vector<std::pair<i8b, i8b>> border; // (component, retained new code)
    for_each_stored(e, [&](i8b i, i8b j, wp) {
      const bool ri = kept(i), rj = kept(j);
      if (ri && rj)
        set(code_[at(i)], code_[at(j)]);
      else if (!ri && !rj)
        root[at(find(i))] = find(j);
    });
    for_each_stored(e, [&](i8b i, i8b j, wp) {
      if (kept(i) != kept(j))
        border.push_back(kept(i) ? std::pair{j, code_[at(i)]} : std::pair{i, code_[at(j)]});
    });
    for (auto &b : border)
      b.first = find(b.first);
    std::sort(border.begin(), border.end());
    border.erase(std::unique(border.begin(), border.end()), border.end());
    for (std::size_t a = 0; a < border.size();) {
      std::size_t b = a;
      while (b < border.size() && border[b].first == border[a].first)
        ++b;
      for (std::size_t x = a; x < b; ++x)
        for (std::size_t y = a; y <= x; ++y)
          set(border[x].second, border[y].second);
      a = b;
    }
    nnz_ = 0;
    for (const std::uint64_t w : bits_)
      nnz_ += std::popcount(w);
    return 8 * nnz_ >= m_ * m_;
  }

  // C and D from the entry; false when the entry is not of that form (or a pivot is not positive:
  // `bad` the identity, `pivot` its value).
  bool factor(const ainv_mtx &e, i8b &bad, wp &pivot) {
    diag_.assign(at(n_ + 1), 0.0);
    link_.assign(at(2 * (n_ + 1)), 0.0);
    for_each_stored(e, [&](i8b i, i8b j, wp v) {
      if (i == j)
        diag_[at(i)] += v;
      else if (const int s = slot(i, j); s >= 0)
        link_[at(2 * i + s)] += v;
    });
    for (i8b k = n_; k >= 1; --k) {
      const wp d = diag_[at(k)];
      if (!(d > 0.0)) {
        bad = k;
        pivot = d;
        return false;
      }
      for (int s = 0; s < 2; ++s)
        link_[at(2 * k + s)] /= d;
      for (int s = 0; s < 2; ++s) {
        const i8b p = parent(k, s);
        if (p == 0)
          continue;
        const wp lp = link_[at(2 * k + s)];
        diag_[at(p)] -= d * lp * lp;
        const i8b q = parent(k, 1 - s);
        if (s == 0 && q != 0)
          if (const int t = slot(std::max(p, q), std::min(p, q)); t >= 0)
            link_[at(2 * std::max(p, q) + t)] -= d * lp * link_[at(2 * k + 1)];
      }
    }
    return reproduces(e);
  }

  // The reduced values by new code, lower triangle, column-major m x m; ln det of A over the
  // retained identities. False when LAPACK finds A there not positive definite.
  bool invert(wp &logdet) {
    a_.assign(at(m_ * m_), 0.0);
    std::vector<wp> y(at(n_ + 1));
    std::vector<i8b> old(at(m_ + 1));
    for (i8b k = 1; k <= n_; ++k)
      if (kept(k))
        old[at(code_[at(k)])] = k;
    for (i8b c = 1; c <= m_; ++c) {
      const i8b o = old[at(c)];
      std::fill(y.begin(), y.end(), 0.0);
      y[at(o)] = 1.0;
      for (i8b k = o; k >= 1; --k) // C' y = e
        if (y[at(k)] != 0.0)
          for (int s = 0; s < 2; ++s)
            if (const i8b p = parent(k, s); p != 0)
              y[at(p)] -= link_[at(2 * k + s)] * y[at(k)];
      for (i8b k = 1; k <= n_; ++k) { // C x = D^-1 y
        wp x = y[at(k)] / diag_[at(k)];
        for (int s = 0; s < 2; ++s)
          if (const i8b p = parent(k, s); p != 0)
            x -= link_[at(2 * k + s)] * y[at(p)];
        y[at(k)] = x;
      }
      for (i8b r = c; r <= m_; ++r)
        a_[at((c - 1) * m_ + r - 1)] = y[at(old[at(r)])];
    }
    blas_int nb = 0, info = 0;
    if (!blas_int_from(m_, nb))
      return false;
    dpotrf_("L", &nb, a_.data(), &nb, &info, blas_char_len);
    if (info != 0)
      return false;
    logdet = 0.0;
    for (i8b c = 0; c < m_; ++c)
      logdet += 2.0 * std::log(a_[at(c * m_ + c)]);
    dpotri_("L", &nb, a_.data(), &nb, &info, blas_char_len);
    return info == 0;
  }

  i8b nnz() const { return nnz_; }
  bool joined(i8b r, i8b c) const {
    return (bits_[at((r - 1) * m_ + c - 1) / 64] >> (((r - 1) * m_ + c - 1) % 64)) & 1U;
  }
  wp value(i8b r, i8b c) const { return a_[at((c - 1) * m_ + r - 1)]; }

private:
  static std::size_t at(i8b k) { return static_cast<std::size_t>(k); }
  bool kept(i8b k) const { return code_[at(k)] <= m_; }
  void set(i8b a, i8b b) {
    const i8b r = std::max(a, b), c = std::min(a, b), bit = (r - 1) * m_ + c - 1;
    bits_[at(bit / 64)] |= std::uint64_t{1} << (bit % 64);
  }
  // The parents of k, a parent named twice once.
  i8b parent(i8b k, int s) const {
    const i8b p = parents_(2 + s, k);
    if (p < 1 || p >= k || (s == 1 && p == parents_(2, k)))
      return 0;
    return p;
  }
  int slot(i8b i, i8b j) const {
    for (int s = 0; s < 2; ++s)
      if (parent(i, s) == j && j != 0)
        return s;
    return -1;
  }
  template <class F> void for_each_stored(const ainv_mtx &e, F &&f) const {
    for (i8b i = 1; i <= n_; ++i) {
      const i8b last = i < n_ ? e.LAINV(i + 1) : e.nnz;
      for (i8b q = e.LAINV(i) + 1; q <= last; ++q) {
        const i8b j = e.LAINV(n_ + q);
        f(std::max(i, j), std::min(i, j), e.AINV(q));
        if (j >= i)
          break;
      }
    }
  }
  // Whether C' D C gives back every stored value, and nothing where none is stored.
  bool reproduces(const ainv_mtx &e) const {
    std::vector<wp> dg(at(n_ + 1), 0.0);
    std::map<std::pair<i8b, i8b>, wp> off;
    for (i8b k = 1; k <= n_; ++k) {
      const wp d = diag_[at(k)];
      dg[at(k)] += d;
      for (int s = 0; s < 2; ++s) {
        const i8b p = parent(k, s);
        if (p == 0)
          continue;
        const wp lp = link_[at(2 * k + s)];
        dg[at(p)] += d * lp * lp;
        off[{k, p}] += d * lp;
        if (s == 0 && parent(k, 1) != 0) {
          const i8b q = parent(k, 1);
          off[{std::max(p, q), std::min(p, q)}] += d * lp * link_[at(2 * k + 1)];
        }
      }
    }
    const auto close = [&](wp a, wp b, i8b i, i8b j) {
      return std::abs(a - b) <= 1e-9 * (std::abs(dg[at(i)]) + std::abs(dg[at(j)]));
    };
    bool ok = true;
    std::map<std::pair<i8b, i8b>, wp> stored;
    for_each_stored(e, [&](i8b i, i8b j, wp v) {
      if (i == j)
        ok = ok && close(v, dg[at(i)], i, i);
      else
        stored[{i, j}] += v;
    });
    for (const auto &[ij, v] : stored) {
      const auto f = off.find(ij);
      ok = ok && close(v, f == off.end() ? 0.0 : f->second, ij.first, ij.second);
    }
    for (const auto &[ij, v] : off)
      if (!stored.count(ij))
        ok = ok && close(v, 0.0, ij.first, ij.second);
    return ok;
  }

  i8b n_, m_;
  const std::vector<i8b> &code_;
  const farray2<i8b> &parents_;
  std::vector<std::uint64_t> bits_;
  std::vector<wp> diag_, link_, a_;
  i8b nnz_ = 0;
};

} // namespace

void reduceai(error_handler &eh, i8b &n, farray2<i8b> &parents, ainv_mtx &entry, bool &reduce, i8b groups,
              const std::function<std::string(i8b)> &label) {
  eht_scope scope(eh, "REDUCEAI");
  // Checks
  if (n != entry.nrow || entry.storage_type != storage_sparse) {
    eh.eht_add({.message = "unexpected value for NAN, observed = " + int_text(n) +
                           ", expected = " + int_text(entry.nrow),
                .etype = ehs_internal,
                .terminate = true});
    eh.eht_add({.message = "or unexpected type for AMX, observed = " + int_text(entry.storage_type) +
                           ", expected = " + int_text(storage_sparse),
                .etype = ehs_continuation});
    return;
  }
  i8b m = 0;
  for (i8b k = 1; k <= n; ++k)
    if (k <= groups || parents(1, k) == 1)
      ++m;
  if (n < 1 || m == std::min(groups, n)) {
    // Nothing but the groups would be kept.
    eh.eht_add(
        {.message = "reducing the inverse relationship matrix would result in zero", .etype = ehs_notice});
    eh.eht_add({.message = "individuals being used. No reduction will therefore be done",
                .etype = ehs_continuation});
    reduce = false;
    return;
  }

  // Renumbering, kept aside until the reduction has succeeded.
  std::vector<i8b> code;
  if (!alloc_guarded(eh, n, n + 1, sizeof(i8b), [&] { code.assign(static_cast<std::size_t>(n + 1), 0); }))
    return;
  i8b front = 0, back = n + 1;
  for (i8b k = 1; k <= n; ++k)
    code[static_cast<std::size_t>(k)] = k <= groups || parents(1, k) == 1 ? ++front : --back;

  if (m == n) {
    // Everything retained: the entry stands as it is.
    for (i8b k = 1; k <= n; ++k)
      parents(2, k) = parents(3, k) = k;
    return;
  }

  wp logdet = entry.ldet;
  farray1<i8b> index;
  farray1<wp> values;
  i8b nnz = 0;
  // The reduced entry's arrays for nnz values.
  const auto reserve_output = [&] {
    return alloc_guarded(eh, m + nnz, m + 2 * nnz, sizeof(wp), [&] {
      index.allocate(1, m + nnz);
      values.allocate(1, nnz);
    });
  };
  bool done = false;
  if (groups == 0) {
    // A pedigree without groups: through A, when its pattern is dense enough to pay.
    try {
      through_a d(n, code, m, parents);
      i8b bad = 0;
      wp pivot = 0.0;
      if (d.pattern(entry) && d.factor(entry, bad, pivot) && d.invert(logdet)) {
        nnz = d.nnz();
        if (!reserve_output())
          return;
        i8b q = 0;
        for (i8b c = 1; c <= m; ++c) {
          index(c) = q;
          for (i8b b = 1; b <= c; ++b)
            if (d.joined(c, b)) {
              ++q;
              index(m + q) = b;
              values(q) = d.value(c, b);
            }
        }
        done = true;
      }
    } catch (const std::bad_alloc &) {
      // the elimination below needs less at once
    }
  }
  if (!done)
    try {
      reduction r(n, code, m);
      if (!r.load(eh, entry))
        return;
      i8b bad = 0;
      wp pivot = 0.0;
      if (!r.eliminate(logdet, bad, pivot)) {
        eh.eht_add({.message = "reducing the inverse relationship matrix failed: pivot " +
                               to_string_real_wp(pivot) + " of identity " +
                               (label ? label(bad) : int_text(bad)),
                    .etype = ehs_error,
                    .terminate = true});
        return;
      }
      r.index_old_codes();
      for (i8b c = 1; c <= m; ++c)
        nnz += static_cast<i8b>(r.low(c).size()) + 1;
      if (!reserve_output())
        return;
      i8b q = 0;
      for (i8b c = 1; c <= m; ++c) {
        index(c) = q;
        for (const cell &v : r.low(c)) {
          ++q;
          index(m + q) = v.col;
          values(q) = v.val;
        }
        ++q;
        index(m + q) = c;
        values(q) = r.diagonal(c);
      }
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
      return;
    }

  // Write back
  for (i8b k = 1; k <= n; ++k) {
    const i8b c = code[static_cast<std::size_t>(k)];
    parents(3, k) = c;
  }
  for (i8b k = 1; k <= n; ++k)
    parents(2, code[static_cast<std::size_t>(k)]) = k;
  entry.LAINV.swap(index);
  entry.AINV.swap(values);
  entry.nrow = m;
  entry.nnz = nnz;
  entry.ldet = logdet;
  n = m;
}

} // namespace ondrel
