#include "pedigree/reduceai.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/ainv_mtx_type.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace ondrel {

namespace {

std::string num(i8b v) {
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

} // namespace

void reduceai(error_handler &eh, i8b &n, farray2<i8b> &parents, ainv_mtx &entry, bool &reduce, i8b groups,
              const std::function<std::string(i8b)> &label) {
  eht_scope scope(eh, "REDUCEAI");
  // Checks
  if (n != entry.nrow || entry.storage_type != storage_sparse) {
    eh.eht_add(
        {.message = "unexpected value for NAN, observed = " + num(n) + ", expected = " + num(entry.nrow),
         .etype = ehs_internal,
         .terminate = true});
    eh.eht_add({.message = "or unexpected type for AMX, observed = " + num(entry.storage_type) +
                           ", expected = " + num(storage_sparse),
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

  wp logdet = entry.ldet;
  farray1<i8b> index;
  farray1<wp> values;
  i8b nnz = 0;
  try {
    reduction r(n, code, m);
    if (!r.load(eh, entry))
      return;
    i8b bad = 0;
    wp pivot = 0.0;
    if (!r.eliminate(logdet, bad, pivot)) {
      eh.eht_add({.message = "reducing the inverse relationship matrix failed: pivot " +
                             to_string_real_wp(pivot) + " of identity " + (label ? label(bad) : num(bad)),
                  .etype = ehs_error,
                  .terminate = true});
      return;
    }
    r.index_old_codes();
    for (i8b c = 1; c <= m; ++c)
      nnz += static_cast<i8b>(r.low(c).size()) + 1;
    if (!alloc_guarded(eh, m + nnz, m + 2 * nnz, sizeof(wp), [&] {
          index.allocate(1, m + nnz);
          values.allocate(1, nnz);
        }))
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
