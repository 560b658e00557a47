// Assembly of an A-inverse from each individual's contributions: the additions of one individual,
// and a builder that writes them row by row and links every row in one pass. Shared by the kernels
// that form an A-inverse (the general kernel and the kernel of method 4).
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"
#include "foundation/large_pages.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "pedigree/k7vaig.hpp"
#include "pedigree/pedigree_detail.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace ondrel::k7vaig_detail {

using pedigree_detail::at;

// The additions of individual i to the lower triangle, as add(row, column, value), in the order of
// the contribution table; within a row the columns ascend.
template <class Add>
void for_each_contribution(i8b i, i8b s, i8b d, wp ps, wp pd, wp delta, bool mgs, Add &&add) {
  if (s > 0 && d > 0) {
    if (s == d) {
      const wp w = mgs ? ps + pd : 1.0;
      if (mgs) {
        add(s, s, delta * (w * w));
        add(i, s, -(delta * w));
      } else {
        add(s, s, delta);
        add(i, s, -delta);
      }
      return;
    }
    const i8b lo = std::min(s, d);
    const i8b hi = std::max(s, d);
    const wp plo = s < d ? ps : pd;
    const wp phi = s < d ? pd : ps;
    add(lo, lo, delta * (plo * plo));
    add(hi, lo, delta * ps * pd);
    add(hi, hi, delta * (phi * phi));
    add(i, lo, -(delta * plo));
    add(i, hi, -(delta * phi));
  } else if (s > 0) {
    add(s, s, delta * (ps * ps));
    add(i, s, -(delta * ps));
  } else if (d > 0) {
    add(d, d, delta * (pd * pd));
    add(i, d, -(delta * pd));
  }
}

// Writes the additions row by row, in the order they are made, into slots of the container after
// the row heads, then merges and links each row in one go: each element is its first addition plus
// the later ones in order, as if each had been linked in as it came, without walking a row's chain
// for every addition (a sire with thousands of mates has a long row). A row's diagonal is kept in
// its head meanwhile.
class triangle_builder {
public:
  // Slots for the additions of rows G+1..n whose parents are in order. Vectors may throw
  // std::bad_alloc; the container reports its own failure.
  void allocate(error_handler &eh, sparse_mtx_llist &a, i8b n, i8b G, const pedigree_columns &ped) {
    n_ = n;
    // Counts per row, then where each row's slots start (from 0).
    assign_large(next_, at(n) + 1, i8b{0});
    for (i8b i = G + 1; i <= n; ++i) {
      const i8b s = ped.s(i);
      const i8b d = ped.d(i);
      if (s < 0 || d < 0 || s >= i || d >= i)
        continue;
      if (s > 0 && d > 0 && s != d) {
        next_[at(i)] += 2;
        ++next_[at(std::max(s, d))];
      } else if (s > 0 || d > 0) {
        ++next_[at(i)];
      }
    }
    i8b total = 0;
    for (i8b r = 1; r <= n; ++r)
      total += std::exchange(next_[at(r)], total);
    a.spmt_reserve(eh, n + total, {.add = false, .form = sm_linked_list});
    if (eh.terminate)
      return;
    ix_ = a.IX.data() - 2;
    x_ = a.X.data() - 1;
  }
  void set_diagonal(i8b r, wp v) { x_[r] = v; }
  void add(i8b r, i8b c, wp v) {
    if (r == c) {
      x_[r] += v;
      return;
    }
    const i8b k = n_ + 1 + next_[at(r)]++;
    ix_[2 * k] = c;
    x_[k] = v;
  }
  // Rows 1..n: head r holds the row's first element, the rest follow after position n in row
  // order, the diagonal last.
  void build(sparse_mtx_llist &a) {
    i8b w = n_ + 1; // next free position; never past the slots still to be read
    for (i8b r = 1; r <= n_; ++r) {
      const i8b b = n_ + 1 + next_[at(r - 1)];
      const i8b e = b + merge_row(b, n_ + 1 + next_[at(r)]);
      if (e == b) {
        ix_[2 * r] = r;
        ix_[2 * r + 1] = 0;
        continue;
      }
      const wp diagonal = x_[r];
      ix_[2 * r] = ix_[2 * b];
      x_[r] = x_[b];
      i8b prev = r;
      for (i8b j = b + 1; j < e; ++j, ++w) {
        ix_[2 * w] = ix_[2 * j];
        x_[w] = x_[j];
        ix_[2 * prev + 1] = w;
        prev = w;
      }
      ix_[2 * w] = r;
      ix_[2 * w + 1] = 0;
      x_[w] = diagonal;
      ix_[2 * prev + 1] = w++;
    }
    a.LX = w - 1;
    a.sm_type = sm_linked_list;
  }

private:
  // Sorts the additions in positions b..e-1 by column, keeping their order among equal columns,
  // and sums each run in that order; returns the number of elements left (from b).
  i8b merge_row(i8b b, i8b e) {
    if (e - b > 24) {
      std::vector<std::pair<i8b, wp>> &row = scratch_;
      row.clear();
      for (i8b k = b; k < e; ++k)
        row.emplace_back(ix_[2 * k], x_[k]);
      std::stable_sort(row.begin(), row.end(),
                       [](const auto &p, const auto &q) { return p.first < q.first; });
      for (i8b k = b; k < e; ++k) {
        ix_[2 * k] = row[at(k - b)].first;
        x_[k] = row[at(k - b)].second;
      }
    } else {
      for (i8b k = b + 1; k < e; ++k) {
        const i8b c = ix_[2 * k];
        const wp v = x_[k];
        i8b j = k;
        for (; j > b && ix_[2 * (j - 1)] > c; --j) {
          ix_[2 * j] = ix_[2 * (j - 1)];
          x_[j] = x_[j - 1];
        }
        ix_[2 * j] = c;
        x_[j] = v;
      }
    }
    i8b out = b;
    for (i8b k = b; k < e; ++k) {
      if (out > b && ix_[2 * (out - 1)] == ix_[2 * k]) {
        x_[out - 1] += x_[k];
      } else {
        ix_[2 * out] = ix_[2 * k];
        x_[out] = x_[k];
        ++out;
      }
    }
    return out - b;
  }

  i8b n_ = 0;
  // Per row, from 0: its next free slot. Every row is filled exactly as counted, so once all are
  // filled next_[r - 1] is where row r starts (next_[0] stays 0).
  std::vector<i8b> next_;
  std::vector<std::pair<i8b, wp>> scratch_; // a long row while it is sorted
  i8b *ix_ = nullptr;                       // node k: key ix_[2k], link ix_[2k+1]
  wp *x_ = nullptr;
};

} // namespace ondrel::k7vaig_detail
