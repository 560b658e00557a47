// The record pass over one section of single values with a few keys, the records taken in one loop:
// what k7vybr and data_value_products::add check and look up for every record (bounds, the equation
// table, the row sums, the chain of each solution row) is taken once per pass. A record whose design
// row is regular (its header in the equation table, then entries whose columns ascend from 2 within
// the equations, ended by a column of 1 or less or the store's end) is summed here with the same
// additions in the same order, so every sum keeps its bits; any other record goes the per-record way.
#pragma once

#include "engine/iteration/per_value_products.hpp"
#include "foundation/fetch_line.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/tylinklist.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <emmintrin.h>
#include <vector>

namespace ondrel {

// K keys (1 to 3). Holds views; the caller keeps the stores alive and unchanged through the pass,
// apart from what add writes (the cross-product triangle and the row sums).
template <int K> class record_products_batch {
public:
  //   in     design_values, design_columns   compressed design store
  //   in     solutions    the working-variable solution rows, built for K keys
  //   in     x, neq       the equations' solutions: k7vybr's vector and count
  //   in/out cross_products   packed lower triangle over the K keys
  //   in     equation_table   (2, neq): a negative first integer keeps an equation out of the sums
  //   in/out row_sums     prepared for K keys
  record_products_batch(fspan1<const wp> design_values, fspan1<const i8b> design_columns,
                        const dense_solution_rows &solutions, fspan1<const wp> x, i8b neq,
                        fspan1<wp> cross_products, fspan2<const i8b> equation_table, rhs_row_sums &row_sums) {
    const i8b lo = std::max(design_values.lbound(), design_columns.lbound());
    last_ = std::min(design_values.ubound(), design_columns.ubound());
    first_ = lo;
    xv_ = design_values.data() - design_values.lbound();
    xc_ = design_columns.data() - design_columns.lbound();
    x_ = x.data() - x.lbound();
    e_lo_ = equation_table.lbound(2);
    e_hi_ = std::min(equation_table.ubound(2), row_sums.rows);
    // Entries beyond any of these go the per-record way, which reports or skips them.
    limit_ = std::min({e_hi_, std::min(neq, x.ubound()), solutions.rows});
    ld_ = equation_table.ld();
    status_ = equation_table.data() - e_lo_ * ld_;
    sol_ = solutions.values.data();
    mask_ = solutions.present.data();
    sums_ = row_sums.sums.data();
    reached_ = row_sums.reached.data();
    tri_ = cross_products.data();
    ready_ = solutions.n_keys == K && row_sums.n_keys == K && cross_products.size() >= K * (K + 1) / 2 &&
             equation_table.extent(1) >= 1 && x.lbound() <= 2 && e_lo_ >= 1;
    // Rows of more than a core's cache are met at random: each record asks for the rows of the one
    // two ahead (as data_value_products does).
    fetch_ = static_cast<double>(std::max<i8b>(solutions.rows, 0)) * (K * 2 * sizeof(wp) + 2.0) >
             static_cast<double>(std::size_t{1} << 20);
  }
  // False: the per-record path must take this pass.
  bool ready() const { return ready_; }
  bool fetch() const { return fetch_; }

  // k7vybr(design_values, design_columns, x, neq, header) for the record whose header is at `header`,
  // when its design row is regular; false (nothing done) otherwise. add then takes that record.
  bool fitted(i8b header, wp &fit) {
    const i8b *const xc = xc_;
    const wp *const xv = xv_, *const x = x_;
    const i8b last = last_, limit = limit_;
    if (header < first_ || header > last)
      return false;
    const i8b hc = xc[header];
    if (hc < e_lo_ || hc > e_hi_)
      return false;
    i8b previous = hc, j = header + 1;
    wp sum = 0.0;
    for (; j <= last; ++j) {
      const i8b c = xc[j];
      if (c <= 1)
        break;
      if (c <= previous || c > limit)
        return false;
      previous = c;
      sum += xv[j] * x[c];
    }
    header_ = header;
    end_ = j;
    fit = sum;
    return true;
  }

  // Asks for the lines the record at `header` will read (prefetching only).
  void fetch_record(i8b header) const {
    if (header < first_)
      return;
    for (i8b j = header + 1; j <= last_ && j <= header + 16; ++j) {
      const i8b c = xc_[j];
      if (c <= 1 || c > limit_)
        break;
      fetch_line(sol_ + c * K);
      fetch_line(sums_ + (c - 1) * K);
    }
  }

  // data_value_products::add(d, header, weight) for the record fitted() took last: d (K values) in as
  // the caller set it, out as the fitted values.
  void add(wp *d, wp weight) const {
    // Local copies: the stores into `reached` may alias anything, and would have the members read
    // again for every entry.
    const i8b *const xc = xc_, *const status = status_;
    const wp *const xv = xv_, *const sol = sol_;
    const unsigned char *const mask = mask_;
    wp *const sums = sums_;
    unsigned char *const reached_all = reached_;
    const i8b header = header_, end = end_, ld = ld_;
    wp dk[K];
    for (int k = 0; k < K; ++k)
      dk[k] = d[k];
    for (i8b j = header + 1; j < end; ++j) {
      const i8b c = xc[j];
      const wp x = xv[j];
      const unsigned m = mask[c];
      const wp *s = sol + c * K;
      for (int k = 0; k < K; ++k)
        if (m >> k & 1u)
          dk[k] += s[k] * x;
    }
    wp u[K];
    for (int k = 0; k < K; ++k) {
      d[k] = dk[k];
      u[k] = dk[k] * weight;
    }
    for (int i = 0; i < K; ++i) {
      const wp di = dk[i];
      if (di == 0.0)
        continue;
      wp *row = tri_ + i * (i + 1) / 2;
      for (int m = 0; m <= i; ++m)
        row[m] += u[m] * di;
    }
    [[maybe_unused]] const __m128d u2 = K == 2 ? _mm_loadu_pd(u) : _mm_setzero_pd();
    for (i8b j = header; j < end; ++j) {
      const i8b e = xc[j];
      if (status[e * ld] < 0)
        continue;
      const wp scale = xv[j];
      if (std::abs(scale) < 1e-15)
        continue;
      const std::size_t at = static_cast<std::size_t>((e - 1) * K);
      wp *sum = sums + at;
      unsigned char *reached = reached_all + at;
      if constexpr (K == 2) {
        // Both keys at once, without branches: a product of 1e-15 or less adds +0, which leaves its sum
        // as it was (a sum of such products is never -0), and marks nothing. Each lane rounds as the
        // scalar product and sum do.
        const __m128d w = _mm_mul_pd(u2, _mm_set1_pd(scale));
        const __m128d take = _mm_cmpnle_pd(_mm_andnot_pd(_mm_set1_pd(-0.0), w), _mm_set1_pd(1e-15));
        _mm_storeu_pd(sum, _mm_add_pd(_mm_loadu_pd(sum), _mm_and_pd(take, w)));
        const int taken = _mm_movemask_pd(take);
        reached[0] = static_cast<unsigned char>(reached[0] | (taken & 1));
        reached[1] = static_cast<unsigned char>(reached[1] | (taken >> 1));
      } else {
        add_scaled_keys(sum, reached, u, scale, K);
      }
    }
  }

private:
  const wp *xv_ = nullptr, *x_ = nullptr, *sol_ = nullptr;
  const i8b *xc_ = nullptr, *status_ = nullptr;
  const unsigned char *mask_ = nullptr;
  wp *sums_ = nullptr, *tri_ = nullptr;
  unsigned char *reached_ = nullptr;
  i8b first_ = 1, last_ = 0, e_lo_ = 1, e_hi_ = 0, limit_ = 0, ld_ = 1;
  i8b header_ = 0, end_ = 0;
  bool ready_ = false, fetch_ = false;
};

} // namespace ondrel
