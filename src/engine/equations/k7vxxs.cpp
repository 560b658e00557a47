#include "engine/equations/k7vxxs.hpp"

#include "engine/equations/k7vxxm.hpp"
#include "engine/equations/k7vxxr.hpp"
#include "engine/equations/mme_rows.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/fetch_line.hpp"
#include "foundation/internal_error.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/large_pages.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

void linked_list_fault(error_handler &eh, i8b column) {
  eh.eht_add({.message = "Sparse matrix linked list not set up as expected",
              .etype = ehs_internal,
              .ecode = 136,
              .iv = column,
              .routine = "K7VXXS:L_K7VXXS_STORE_SSP"});
}

// Columns fspan2 view of `a` from column `first` on, renumbered from 1.
fspan2<const i8b> columns_from(fspan2<const i8b> a, i8b first, i8b count) {
  if (count <= 0 || first < a.lbound(2) || first + count - 1 > a.ubound(2))
    return {};
  return fspan2<const i8b>(&a(a.lbound(1), first), a.lbound(1), a.ubound(1), 1, count, a.ld());
}

// What one call works on: the arguments, and the walk over a record's design row.
struct section {
  error_handler &eh;
  fspan1<const wp> xv;
  fspan1<const i8b> xc;
  i8b len; // last usable position of the design store
  mme_rows rows;
  fspan1<const i8b> row_starts, excluded;
  i8b N, neq;
  bool residual_eqs;
  fspan1<wp> residual_tri;
  i8b record_offset;
  bool any_excluded = true; // false: no flag needs reading (set once the tables are checked)

  // Calls f(position, column) for record k's row, header first, while the columns ascend.
  template <class Fn> void walk(i8b k, Fn &&f) const {
    const i8b start = row_starts(row_starts.lbound() + k - 1);
    i8b previous = 0;
    for (i8b j = start + 1; j <= len; ++j) {
      const i8b c = xc(j);
      if (c <= previous)
        return;
      previous = c;
      f(j, c);
    }
  }
  // Calls f(position, column, value) for each entry of record k's row, header first, excluded ones
  // skipped.
  template <class Fn> void each_entry(i8b k, Fn &&f) const {
    walk(k, [&](i8b j, i8b c) {
      if (!(any_excluded && c >= 1 && c <= neq && excluded(excluded.lbound() + c - 1) > 0))
        f(j, c, xv(j));
    });
  }
  // Calls f(column) for the columns of record k's row above `above` (none past the last record),
  // exclusions not read: for asking ahead for the lines a record will touch.
  template <class Fn> void each_column_above(i8b k, i8b above, Fn &&f) const {
    if (k <= N)
      walk(k, [&](i8b, i8b c) {
        if (c > above && c <= neq)
          f(c);
      });
  }
  // each_entry with the columns checked: the first one outside 1..neq is reported and ends the walk
  // (false).
  template <class Fn> bool each_valid_entry(i8b k, Fn &&f) const {
    bool bad = false;
    each_entry(k, [&](i8b j, i8b c, wp x) {
      if (bad)
        return;
      if (c < 1 || c > neq) {
        linked_list_fault(eh, c);
        bad = true;
        return;
      }
      f(j, c, x);
    });
    return !bad;
  }
  wp &resid(i8b i, i8b j) { return residual_tri(residual_tri.lbound() - 1 + packed_index(i, j)); }
};

// One product of a sparse row: the column it lands in and its value.
struct product {
  i8b column;
  wp value;
};

// Gives a block of products back to large_block_allocator.
struct release_products {
  std::size_t n = 0;
  void operator()(product *p) const noexcept { large_block_allocator<product>().deallocate(p, n); }
};

// Inputs every form needs; false (reported) when a table is shorter than the section asks.
bool check_section(error_handler &eh, const section &s, i8b D, i8b F, fspan2<const i8b> STRUC,
                   fspan1<const wp> term_log_dets) {
  if (!s.rows.fits(eh, s.neq))
    return false;
  const bool ok = s.N >= 0 && D >= 1 && s.row_starts.size() >= s.N && s.excluded.size() >= s.neq &&
                  STRUC.extent(1) >= 5 && F >= STRUC.lbound(2) && F + D - 1 <= STRUC.ubound(2) &&
                  F >= term_log_dets.lbound() && F + D - 1 <= term_log_dets.ubound() && s.record_offset >= 0;
  if (!ok) {
    add_internal_error(eh,
                       "residual section of " + to_string_integer_i8b(s.N) + " records and structure terms " +
                           to_string_integer_i8b(F) + " to " + to_string_integer_i8b(F + D - 1) +
                           " does not match its tables (" + to_string_integer_i8b(s.row_starts.size()) +
                           " row starts, " + to_string_integer_i8b(s.excluded.size()) +
                           " exclusion flags for " + to_string_integer_i8b(s.neq) + " equations, " +
                           to_string_integer_i8b(STRUC.extent(2)) + " structure terms)",
                       s.N);
    return false;
  }
  for (i8b k = 1; k <= s.N; ++k) {
    const i8b p = s.row_starts(s.row_starts.lbound() + k - 1);
    if (p < 0 || p >= s.len || p + 1 < s.xc.lbound()) {
      add_internal_error(eh,
                         "record " + to_string_integer_i8b(k) + " starts after position " +
                             to_string_integer_i8b(p) + " of a design store of " +
                             to_string_integer_i8b(s.len) + " entries",
                         k);
      return false;
    }
  }
  if (s.residual_eqs && s.residual_tri.size() < packed_length(s.neq + s.record_offset + s.N)) {
    add_internal_error(
        eh, "the residual equations of " + to_string_integer_i8b(s.neq + s.record_offset + s.N) +
                " equations do not fit " + to_string_integer_i8b(s.residual_tri.size()) + " values");
    return false;
  }
  return true;
}

// Simple and diagonal sums, R⁻¹ = diag(w), in two steps. gather_products adds each record's products
// x_c (x_c' w_k) into the dense block as the record comes, and sums those of the sparse rows a row at a
// time: a counting pass sizes each row's stretch of products, a fill pass in record order writes every
// product of a sparse entry into its row's stretch, and each row is then summed from its stretch alone
// (the records are read twice, in order, never at random); merge_rows then writes each chain once.
// Walking a chain from its head for every product made the assembly grow with records times row
// length. A cell still receives its products one record at a time in record order, so a fresh row
// holds the sums of the record-by-record accumulation.
//
// w(k) is record k's weight (0: skipped). The dense products go to `dense` (lower bound 1); the sparse
// rows' sums to `out`. False when reported.
bool gather_products(section &s, const std::vector<wp> &w, fspan1<wp> dense, residual_sums &out) {
  error_handler &eh = s.eh;
  const i8b N = s.N, neq = s.neq, nd = s.rows.ndense;
  const i8b heads = std::max<i8b>(neq - nd, 0);
  large_vector<i8b> &first = out.first;
  std::unique_ptr<product[], release_products> products; // not zeroed: every slot is written before it is read
  std::vector<std::pair<i8b, wp>> list; // the record's entries so far: column, value times weight
  large_vector<wp> acc;
  large_vector<i8b> mark;
  std::vector<i8b> touched;
  out.keys.clear();
  out.values.clear();
  try {
    first.assign(static_cast<std::size_t>(heads + 2), 0);
    list.reserve(64);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max(neq, N)});
    return false;
  }
  // Records a few places ahead ask for the counters they will raise: the sparse rows are met at random.
  // Counters (and flags) that stay in a core's cache are not asked for: the walk would cost more.
  constexpr i8b ahead = 6;
  constexpr i8b cached_bytes = i8b{1} << 20;
  const bool fetch_counters = heads * static_cast<i8b>(sizeof(i8b)) > cached_bytes;
  // The dense block, the residual equations, and how many products reach each sparse row (a sparse
  // entry takes one with every entry of its record up to itself).
  for (i8b k = 1; k <= N; ++k) {
    if (fetch_counters)
      s.each_column_above(k + ahead, nd, [&](i8b c) {
        fetch_line(&first[static_cast<std::size_t>(c - nd)]);
        if (s.any_excluded)
          fetch_line(&s.excluded(s.excluded.lbound() + c - 1));
      });
    const wp wk = w[static_cast<std::size_t>(k - 1)];
    if (wk == 0.0)
      continue;
    const i8b S = neq + s.record_offset + k;
    if (s.residual_eqs)
      s.resid(S, S) = wk;
    list.clear();
    const bool ok = s.each_valid_entry(k, [&](i8b, i8b c, wp x) {
      const wp o = x * wk;
      list.emplace_back(c, o);
      if (s.residual_eqs)
        s.resid(S, c) = o;
      if (c > nd) {
        first[static_cast<std::size_t>(c - nd)] += static_cast<i8b>(list.size());
        return;
      }
      for (const auto &[cp, op] : list)
        dense(packed_index(c, cp)) += x * op;
    });
    if (!ok)
      return false;
  }
  // first[r] becomes the start of row r's stretch of `products`.
  i8b total = 0;
  for (i8b r = 1; r <= heads; ++r) {
    const i8b n = first[static_cast<std::size_t>(r)];
    first[static_cast<std::size_t>(r)] = total;
    total += n;
  }
  first[static_cast<std::size_t>(heads + 1)] = total;
  if (total == 0) {
    first.assign(static_cast<std::size_t>(heads + 1), 0);
    return true;
  }
  try {
    const auto n = static_cast<std::size_t>(total);
    products = std::unique_ptr<product[], release_products>(large_block_allocator<product>().allocate(n),
                                                            release_products{n});
    acc.assign(static_cast<std::size_t>(neq + 1), 0.0);
    mark.assign(static_cast<std::size_t>(neq + 1), 0);
    // At most one cell per product: the sums never move once written.
    reserve_large(out.keys, static_cast<std::size_t>(total));
    reserve_large(out.values, static_cast<std::size_t>(total));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = total});
    return false;
  }
  try {
    std::vector<i8b> next(first.begin(), first.end());
    for (i8b k = 1; k <= N; ++k) {
      if (fetch_counters)
        s.each_column_above(k + 2 * ahead, nd, [&](i8b c) {
          fetch_line(&next[static_cast<std::size_t>(c - nd)]);
          if (s.any_excluded)
            fetch_line(&s.excluded(s.excluded.lbound() + c - 1));
        });
      s.each_column_above(k + ahead, nd, [&](i8b c) {
        const i8b at = next[static_cast<std::size_t>(c - nd)];
        if (at < total)
          fetch_line(products.get() + at);
      });
      const wp wk = w[static_cast<std::size_t>(k - 1)];
      if (wk == 0.0)
        continue;
      list.clear();
      s.each_entry(k, [&](i8b, i8b c, wp x) {
        list.emplace_back(c, x * wk);
        if (c <= nd)
          return;
        product *to = products.get() + next[static_cast<std::size_t>(c - nd)];
        for (const auto &[cp, op] : list)
          *to++ = {cp, x * op};
        next[static_cast<std::size_t>(c - nd)] += static_cast<i8b>(list.size());
      });
    }
    // Row by row: its products, summed in record order. From here on first[r - 1] .. first[r] - 1 are
    // row r's cells in out.keys.
    for (i8b r = 1; r <= heads; ++r) {
      const i8b from = first[static_cast<std::size_t>(r)], to = first[static_cast<std::size_t>(r + 1)];
      first[static_cast<std::size_t>(r)] = static_cast<i8b>(out.keys.size());
      if (from == to)
        continue;
      const i8b e = nd + r;
      touched.clear();
      for (i8b q = from; q < to; ++q) {
        const product &pq = products[static_cast<std::size_t>(q)];
        wp &a = acc[static_cast<std::size_t>(pq.column)];
        if (mark[static_cast<std::size_t>(pq.column)] == e) {
          a += pq.value;
        } else {
          mark[static_cast<std::size_t>(pq.column)] = e;
          a = pq.value;
          touched.push_back(pq.column);
        }
      }
      std::sort(touched.begin(), touched.end());
      for (const i8b cp : touched) {
        out.keys.push_back(cp);
        out.values.push_back(acc[static_cast<std::size_t>(cp)]);
      }
    }
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = total});
    return false;
  }
  first[0] = 0;
  std::rotate(first.begin(), first.begin() + 1, first.end());
  first[static_cast<std::size_t>(heads)] = static_cast<i8b>(out.keys.size());
  first.resize(static_cast<std::size_t>(heads + 1));
  return true;
}

// The sums of `r` whose keys the chains of their rows lack; `most` when a chain is not as expected (the
// merge then reports it).
i8b new_cells(const sparse_mtx_llist &sp, const residual_sums &r, i8b most) {
  const i8b heads = static_cast<i8b>(r.first.size()) - 1;
  i8b count = 0;
  for (i8b row = 1; row <= heads; ++row) {
    i8b q = r.first[static_cast<std::size_t>(row - 1)];
    const i8b to = r.first[static_cast<std::size_t>(row)];
    if (q == to)
      continue;
    if (row > sp.LX || sp.IX(2, row) < -1)
      return most;
    i8b previous = 0;
    for (i8b p = row;;) {
      const i8b key = sp.IX(1, p);
      if (key <= previous)
        return most;
      previous = key;
      for (; q < to && r.keys[static_cast<std::size_t>(q)] < key; ++q)
        ++count;
      if (q < to && r.keys[static_cast<std::size_t>(q)] == key)
        ++q;
      const i8b next = sp.IX(2, p);
      if (next <= 0)
        break;
      if (next > sp.LX)
        return most;
      p = next;
    }
    count += to - q;
  }
  return count;
}

// Adds scale times the row sums `r` into the sparse rows: each chain is read, merged with the row's
// sums by key and written once, its own positions first and new ones after the container's last.
void merge_rows(section &s, const residual_sums &r, wp scale) {
  error_handler &eh = s.eh;
  sparse_mtx_llist &sp = s.rows.sparse;
  const i8b nd = s.rows.ndense;
  const i8b heads = static_cast<i8b>(r.first.size()) - 1;
  std::vector<i8b> places, keys;
  std::vector<wp> vals;
  // Room for the new cells, taken at once: every sum in a new cell at most; when that does not fit, the
  // sums whose keys the chains lack (a store reserved for last pass's equations then does not grow).
  i8b most = static_cast<i8b>(r.keys.size());
  if (most > 0 && sp.LX + most > sp.SIZE) {
    most = new_cells(sp, r, most);
    if (sp.LX + most > sp.SIZE) {
      sp.spmt_reserve(eh, most, {.add = true, .exact = false});
      if (eh.terminate || sp.LX + most > sp.SIZE)
        return;
    }
  }
  for (i8b row = 1; row <= heads; ++row) {
    const i8b from = r.first[static_cast<std::size_t>(row - 1)], to = r.first[static_cast<std::size_t>(row)];
    if (from == to)
      continue;
    const i8b e = nd + row;
    if (sp.IX(2, row) < -1) {
      linked_list_fault(eh, e);
      return;
    }
    // A row holding nothing but its head, whose key no sum precedes (every row of a fresh store): its
    // sums follow the head in new cells, as the merge below would lay them, without gathering them first.
    if (const i8b head = sp.IX(1, row);
        sp.IX(2, row) == -1 && head >= 1 && head <= e && r.keys[static_cast<std::size_t>(from)] >= head) {
      i8b q = from;
      wp v = sp.X(row);
      if (r.keys[static_cast<std::size_t>(q)] == head)
        v += scale * r.values[static_cast<std::size_t>(q++)];
      const i8b more = to - q;
      if ((more > 0 ? r.keys[static_cast<std::size_t>(to - 1)] : head) != e) {
        linked_list_fault(eh, more > 0 ? r.keys[static_cast<std::size_t>(to - 1)] : head);
        return;
      }
      if (sp.LX + more > sp.SIZE) {
        linked_list_fault(eh, sp.SIZE);
        return;
      }
      sp.X(row) = v;
      sp.IX(2, row) = more > 0 ? sp.LX + 1 : 0;
      if (more > 0) {
        // The new cells through plain pointers: the columns of IX (key, link) lie one after another.
        const i8b first = sp.LX + 1, stride = sp.IX.extent(1);
        i8b *ix = &sp.IX(1, first);
        wp *x = &sp.X(first);
        const i8b *keys = r.keys.data() + q;
        const wp *values = r.values.data() + q;
        for (i8b t = 0; t < more; ++t) {
          ix[t * stride] = keys[t];
          ix[t * stride + 1] = t + 1 < more ? first + t + 1 : 0;
          x[t] = scale * values[t];
        }
      }
      sp.LX += more;
      continue;
    }
    places.clear();
    keys.clear();
    vals.clear();
    // The chain and the row's sums, both ascending, merged.
    i8b p = row, q = from;
    for (;;) {
      const i8b key = sp.IX(1, p);
      if (key < 1 || key > e || (!keys.empty() && key <= keys.back())) {
        linked_list_fault(eh, key);
        return;
      }
      places.push_back(p);
      for (; q < to && r.keys[static_cast<std::size_t>(q)] < key; ++q) {
        keys.push_back(r.keys[static_cast<std::size_t>(q)]);
        vals.push_back(scale * r.values[static_cast<std::size_t>(q)]);
      }
      wp v = sp.X(p);
      if (q < to && r.keys[static_cast<std::size_t>(q)] == key)
        v += scale * r.values[static_cast<std::size_t>(q++)];
      keys.push_back(key);
      vals.push_back(v);
      const i8b next = sp.IX(2, p);
      if (next <= 0)
        break;
      p = next;
    }
    for (; q < to; ++q) {
      keys.push_back(r.keys[static_cast<std::size_t>(q)]);
      vals.push_back(scale * r.values[static_cast<std::size_t>(q)]);
    }
    if (keys.back() != e) {
      linked_list_fault(eh, keys.back());
      return;
    }
    const i8b more = static_cast<i8b>(keys.size() - places.size());
    if (more > 0) {
      if (sp.LX + more > sp.SIZE) {
        linked_list_fault(eh, sp.SIZE);
        return;
      }
      for (i8b t = 1; t <= more; ++t)
        places.push_back(sp.LX + t);
      sp.LX += more;
    }
    const std::size_t n = keys.size();
    for (std::size_t t = 0; t < n; ++t) {
      const i8b at = places[t];
      sp.IX(1, at) = keys[t];
      sp.IX(2, at) = t + 1 < n ? places[t + 1] : 0;
      sp.X(at) = vals[t];
    }
  }
}

// A 64-bit fingerprint of the section's records and exclusions: a scaled-identity section whose
// fingerprint, sizes and equations are those the kept products were built from refills them.
std::uint64_t fingerprint(const section &s) {
  std::uint64_t h[4] = {0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL,
                        0x27d4eb2f165667c5ULL};
  auto mix = [](std::uint64_t &x, std::uint64_t v) { x = (x ^ v) * 0x100000001b3ULL + (x >> 29); };
  const i8b n = s.len - s.xv.lbound() + 1;
  const wp *xv = s.xv.data();
  const i8b *xc = s.xc.data();
  i8b k = 0;
  for (; k + 1 < n; k += 2) {
    std::uint64_t a, b;
    std::memcpy(&a, xv + k, 8);
    std::memcpy(&b, xv + k + 1, 8);
    mix(h[0], a);
    mix(h[1], b);
    mix(h[2], static_cast<std::uint64_t>(xc[k]));
    mix(h[3], static_cast<std::uint64_t>(xc[k + 1]));
  }
  for (; k < n; ++k) {
    std::uint64_t a;
    std::memcpy(&a, xv + k, 8);
    mix(h[0], a);
    mix(h[2], static_cast<std::uint64_t>(xc[k]));
  }
  for (i8b r = 0; r < s.N; ++r)
    mix(h[1], static_cast<std::uint64_t>(s.row_starts.data()[r]));
  for (i8b e = 0; e < s.neq; ++e)
    mix(h[3], static_cast<std::uint64_t>(s.excluded.data()[e]));
  std::uint64_t f = static_cast<std::uint64_t>(n);
  for (const std::uint64_t x : h)
    mix(f, x);
  return f;
}

void l_simple_ssp(section &s, i8b form, wp simple, wp scaled, const ainv_mtxs &amtxs, i8b &zero_weights,
                  residual_products *kept) {
  error_handler &eh = s.eh;
  zero_weights = 0;
  const i8b N = s.N;
  // A scaled identity: the kept products times the weight, built once.
  if (kept != nullptr && form == residual_form_simple && simple != 0.0 && !s.residual_eqs) {
    const std::uint64_t f = fingerprint(s);
    residual_products &k = *kept;
    if (!k.built || k.fingerprint != f || k.N != N || k.neq != s.neq || k.ndense != s.rows.ndense ||
        k.record_offset != s.record_offset) {
      k.built = false;
      std::vector<wp> ones;
      try {
        ones.assign(static_cast<std::size_t>(N), 1.0);
        k.dense.assign(static_cast<std::size_t>(packed_length(s.rows.ndense)), 0.0);
      } catch (const std::bad_alloc &) {
        eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
        return;
      }
      if (!gather_products(s, ones, fspan1<wp>(k.dense.data(), 1, static_cast<i8b>(k.dense.size())), k.sums))
        return;
      k = {true, N, s.neq, s.rows.ndense, s.record_offset, f, std::move(k.sums), std::move(k.dense), false};
    }
    for (std::size_t t = 0; t < k.dense.size(); ++t)
      s.rows.dense(s.rows.dense.lbound() + static_cast<i8b>(t)) += simple * k.dense[t];
    merge_rows(s, k.sums, simple);
    k.readable = !eh.terminate && !s.any_excluded;
    return;
  }

  fspan1<const wp> diag;
  if (form > 0) {
    const ainv_mtx &e = amtxs.m(form);
    diag = e.AINV;
    if (diag.size() < N) {
      add_internal_error(eh,
                         "the diagonal residual matrix " + to_string_integer_i8b(form) + " holds " +
                             to_string_integer_i8b(diag.size()) + " values for " + to_string_integer_i8b(N) +
                             " records",
                         form);
      return;
    }
  }
  std::vector<wp> w;
  residual_sums sums;
  try {
    w.resize(static_cast<std::size_t>(N));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
    return;
  }
  for (i8b k = 1; k <= N; ++k) {
    wp &wk = w[static_cast<std::size_t>(k - 1)];
    wk = simple;
    if (form > 0) {
      wk = scaled * diag(diag.lbound() + k - 1);
      if (!std::isfinite(wk)) {
        eh.eht_add({.message = "the residual weight of record " + to_string_integer_i8b(s.record_offset + k) +
                               " is not a finite number",
                    .etype = ehs_error,
                    .terminate = true,
                    .iv = s.record_offset + k});
        return;
      }
    }
    if (wk == 0.0)
      ++zero_weights;
  }
  if (gather_products(s, w, s.rows.dense, sums))
    merge_rows(s, sums, 1.0);
}

// Direct product: u = Σ_j R⁻¹(i, j) (row of record j) gathered in a sorted list of touched columns,
// then record i's row times u.
void l_direct_product_r_structure(section &s, ainv_mtxs &work, i8b D, fspan2<const i8b> struc,
                                  fspan2<const i8b> param_refs, fspan2<const i8b> term_refs, wp sigma2,
                                  i8b scale_pos, const ainv_mtxs &amtxs, fspan1<wp> term_row) {
  error_handler &eh = s.eh;
  const i8b N = s.N, neq = s.neq, end = neq + 1;
  i8b largest = 0;
  for (i8b t = 1; t <= D; ++t)
    largest = std::max(largest, struc(struc.lbound(1), t));
  std::vector<wp> U, values;
  std::vector<i8b> next, index, cols;
  k7vvar_cursors cursors;
  try {
    U.assign(static_cast<std::size_t>(neq + 2), 0.0);
    next.assign(static_cast<std::size_t>(neq + 2), 0);
    cols.reserve(static_cast<std::size_t>(std::min<i8b>(neq + 1, 1024)));
    values.assign(static_cast<std::size_t>(N), 0.0);
    index.assign(static_cast<std::size_t>(N + largest + 1), 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail});
    return;
  }
  // next[c] = 0: c not listed; the list runs 1 -> ... -> end.
  auto *nx = next.data();
  const direct_product_view product{.D = D,
                                    .STRUC = struc,
                                    .sigma2 = sigma2,
                                    .param_refs = param_refs,
                                    .term_refs = term_refs,
                                    .scale_pos = scale_pos,
                                    .record_offset = s.record_offset};
  const product_row_buffers buffers{
      .values = fspan1<wp>(values), .index_list = fspan1<i8b>(index), .term_row = term_row};
  for (i8b i = 1; i <= N; ++i) {
    i8b m = 0;
    k7vxxr(eh, i, N, product, 0, 0, buffers, m, work, amtxs, cursors);
    if (eh.terminate)
      return;
    const i8b S = neq + s.record_offset + i;
    nx[1] = end;
    U[1] = 0.0;
    bool bad = false;
    for (i8b l = 0; l < m && !bad; ++l) {
      const i8b j = index[static_cast<std::size_t>(l)];
      const wp rij = values[static_cast<std::size_t>(j - 1)];
      if (s.residual_eqs && j <= i)
        s.resid(S, neq + s.record_offset + j) = rij;
      i8b cur = 1; // the search restarts at the head for every record
      bad = !s.each_valid_entry(j, [&](i8b, i8b c, wp x) {
        while (nx[cur] < c)
          cur = nx[cur];
        if (cur != c) {
          if (nx[cur] != c) {
            nx[c] = nx[cur];
            nx[cur] = c;
            U[static_cast<std::size_t>(c)] = 0.0;
          }
          cur = c;
        }
        U[static_cast<std::size_t>(c)] += rij * x;
      });
    }
    if (bad)
      return;
    cols.clear();
    for (i8b c = 1; c != end;) {
      cols.push_back(c);
      const i8b n = nx[c];
      nx[c] = 0;
      c = n;
    }
    if (s.residual_eqs)
      for (const i8b c : cols)
        s.resid(S, c) = U[static_cast<std::size_t>(c)];
    cols.push_back(end);
    // l_k7vxxs_store_ssp: record i's row times u, lower triangle.
    s.each_entry(i, [&](i8b, i8b c, wp x) {
      if (eh.terminate)
        return;
      i8b cursor = 0;
      for (const i8b cp : cols) {
        if (cp > c)
          break;
        s.rows.add(eh, c, cp, x * U[static_cast<std::size_t>(cp)], cursor);
        if (eh.terminate)
          return;
      }
    });
    if (eh.terminate)
      return;
  }
}

// Several traits: value v = t(r - 1) + i is trait i of record r. Row i of record r's block inverse
// (k7vxxm) couples value v with the record's other values; u = Σ_j coefficient(i, j) (row of value
// t(r - 1) + j), then value v's row times u. The section's share is log|R|: the log-determinant of each
// of its terms (the trait term's already sums the pattern blocks over their records) and -log w for
// every value that enters with weight w.
void l_multi_trait(section &s, const residual_section_view &section_view, wp &log_det, i8b &zero_weights) {
  ainv_mtxs &work = section_view.work;
  const ainv_mtxs &amtxs = section_view.known;
  const i8b F = section_view.F, D = section_view.D, ngamma = section_view.ngamma, t = section_view.ntrait,
            scale_pos = section_view.scale_pos;
  const fspan2<const i8b> STRUC = section_view.STRUC, pattern_table = section_view.pattern_table;
  const fspan1<const wp> GAMMAS = section_view.GAMMAS, term_log_dets = section_view.term_log_dets;
  const fspan1<const i8b> pattern_numbers = section_view.pattern_numbers;
  const wp sigma2 = section_view.sigma2;
  error_handler &eh = s.eh;
  const i8b N = s.N, neq = s.neq, r1 = STRUC.lbound(1);
  zero_weights = 0;
  if (t < 1 || N % t != 0) {
    add_internal_error(eh,
                       "residual section of " + to_string_integer_i8b(N) +
                           " values is not made of records of " + to_string_integer_i8b(t) + " traits",
                       N);
    return;
  }
  const i8b records = N / t;
  if (pattern_numbers.size() < records) {
    add_internal_error(eh,
                       "the " + to_string_integer_i8b(records) + " records of the section have " +
                           to_string_integer_i8b(pattern_numbers.size()) + " pattern numbers",
                       records);
    return;
  }
  // w₀ and the form of the weights.
  wp w0 = 1.0 / sigma2;
  const i8b b = STRUC(r1 + 2, F), p = STRUC(r1 + 3, F);
  const auto divide = [&] {
    if (p < 1 || p > ngamma || p < GAMMAS.lbound() || p > GAMMAS.ubound()) {
      add_internal_error(eh,
                         "variance parameter " + to_string_integer_i8b(p) +
                             " of the residual is not among the " + to_string_integer_i8b(ngamma) +
                             " parameters",
                         p);
      return false;
    }
    w0 /= GAMMAS(p);
    return true;
  };
  bool apply = false;
  const wp *known_weights = nullptr;
  if (b > 0) {
    eh.eht_add({.message = "Invalid Multivariate Error Structure",
                .etype = ehs_internal,
                .ecode = 1000 + F,
                .routine = "K7VXXS_MULT"});
    return;
  }
  if (b < 0) {
    i8b kp = 0, ko = 0;
    amtxs.amtxs_pos_integer_i8b(-b, kp, &ko);
    if (kp == 0) {
      add_internal_error(
          eh, "known matrix " + to_string_integer_i8b(-b) + " of the residual is not in the store", -b);
      return;
    }
    const ainv_mtx &K = amtxs.m(kp);
    if (STRUC(r1 + 1, F) == 1 && !divide())
      return;
    if (K.nrow == 1) {
      const char *text = F <= 5    ? "Correlation structure is not positive definite"
                         : F <= 25 ? "Variance structure is not positive definite"
                                   : "Failed absorbing C matrix";
      eh.eht_add({.message = text, .etype = ehs_error, .terminate = true, .iv = 1000 + F});
      return;
    }
    if (K.storage_type == storage_diagonal) {
      if (!K.AINV.allocated() || K.AINV.size() - ko < records) {
        add_internal_error(eh,
                           "known matrix " + to_string_integer_i8b(-b) + " holds fewer weights than the " +
                               to_string_integer_i8b(records) + " records",
                           -b);
        return;
      }
      known_weights = K.AINV.data() + ko;
    }
    apply = sigma2 != 1.0 || K.storage_type == storage_diagonal;
  } else {
    if (STRUC(r1 + 1, F) == 1) {
      if (!divide())
        return;
      apply = true;
    } else {
      apply = sigma2 != 1.0;
    }
  }
  for (i8b k = F; k < F + D; ++k)
    log_det += term_log_dets(k);

  std::vector<wp> U, coef;
  std::vector<i8b> cols;
  k7vvar_cursors cursors;
  try {
    U.assign(static_cast<std::size_t>(neq + 1), 0.0);
    coef.assign(static_cast<std::size_t>(N), 0.0);
    cols.reserve(static_cast<std::size_t>(std::min<i8b>(neq + 1, std::max<i8b>(N, 16))));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max(neq, N)});
    return;
  }
  const fspan2<const i8b> first_column = columns_from(STRUC, F, 1);
  const fspan1<const i8b> pn(pattern_numbers.data(), 1, records);
  const auto response = [&](i8b v) { return s.xv(s.row_starts(s.row_starts.lbound() + v - 1) + 1); };
  for (i8b i = 1; i <= t; ++i) {
    k7vxxm(eh, fspan1<wp>(coef), i, records, t, pn, first_column, work, scale_pos, s.record_offset, amtxs,
           cursors, pattern_table);
    if (eh.terminate)
      return;
    for (i8b r = 1; r <= records; ++r) {
      const i8b v = t * (r - 1) + i;
      if (is_missing_value(response(v))) {
        ++zero_weights;
        continue;
      }
      const wp *c = coef.data() + t * (r - 1);
      const i8b S = neq + s.record_offset + v;
      if (s.residual_eqs)
        for (i8b j = 1; j <= i; ++j)
          s.resid(S, neq + s.record_offset + t * (r - 1) + j) = c[j - 1];
      for (const i8b k : cols)
        U[static_cast<std::size_t>(k)] = 0.0;
      cols.clear();
      bool bad = false;
      for (i8b j = 1; j <= t && !bad; ++j) {
        const wp cij = c[j - 1];
        if (cij == 0.0)
          continue;
        bad = !s.each_valid_entry(t * (r - 1) + j, [&](i8b, i8b k, wp x) {
          wp &u = U[static_cast<std::size_t>(k)];
          if (u == 0.0)
            cols.push_back(k);
          u += x * cij;
        });
      }
      if (bad)
        return;
      if (apply) {
        wp w = w0;
        if (known_weights != nullptr)
          w *= known_weights[r - 1];
        if (w == 0.0)
          ++zero_weights;
        else
          log_det -= std::log(w);
        for (const i8b k : cols)
          U[static_cast<std::size_t>(k)] *= w;
      }
      if (s.residual_eqs)
        for (const i8b k : cols)
          s.resid(S, k) = U[static_cast<std::size_t>(k)];
      std::sort(cols.begin(), cols.end());
      cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
      // l_k7vxxs_store_ssp: value v's row times u, lower triangle.
      s.each_entry(v, [&](i8b, i8b k, wp x) {
        if (eh.terminate)
          return;
        i8b cursor = 0;
        for (const i8b kp : cols) {
          if (kp > k)
            break;
          s.rows.add(eh, k, kp, x * U[static_cast<std::size_t>(kp)], cursor);
          if (eh.terminate)
            return;
        }
      });
      if (eh.terminate)
        return;
    }
  }
}

} // namespace

void get_wt_info_uni(error_handler &eh, i8b D, fspan2<const i8b> STRUC, const ainv_mtxs &amtxs, i8b F,
                     wp sigma2, fspan1<const wp> GAMMAS, i8b ngamma, i8b &form, wp &simple, wp &scaled,
                     std::optional<bool> squared) {
  eht_scope scope(eh, "GET_WT_INFO_UNI");
  form = residual_form_product;
  if (D != 1)
    return;
  if (F < STRUC.lbound(2) || F > STRUC.ubound(2) || STRUC.extent(1) < 4) {
    add_internal_error(eh, "structure term " + to_string_integer_i8b(F) + " is not in the structure table",
                       F);
    return;
  }
  const i8b r1 = STRUC.lbound(1);
  const i8b b = STRUC(r1 + 2, F), p = STRUC(r1 + 3, F);
  auto theta = [&](wp &value) {
    if (p > ngamma || p < GAMMAS.lbound() || p > GAMMAS.ubound()) {
      add_internal_error(eh,
                         "variance parameter " + to_string_integer_i8b(p) +
                             " of the residual is not among the " + to_string_integer_i8b(ngamma) +
                             " parameters",
                         p);
      return false;
    }
    value = GAMMAS(p);
    return true;
  };
  if (b == 0) {
    form = residual_form_simple;
    simple = 1.0 / sigma2;
    wp t = 1.0;
    if (p != 0 && theta(t))
      simple /= squared.value_or(false) ? t * t : t;
  } else if (b < 0) {
    if (-b > amtxs.MUSED || -b > amtxs.SIZE()) {
      add_internal_error(
          eh, "known matrix " + to_string_integer_i8b(-b) + " of the residual is not in the store", -b);
      return;
    }
    const i8b code = amtxs.m(-b).storage_type;
    if (code == 6) {
      add_internal_error(eh, "unknown value of 6 for sparse matrix type", code);
      return;
    }
    if (code == storage_diagonal)
      form = -b;
    scaled = 1.0 / sigma2;
    wp t = 1.0;
    if (p > 0 && theta(t))
      scaled /= t;
  }
}

namespace {

// The walk over the view's design rows and the equations it adds into (check_section then checks
// the tables against the section).
section section_of(error_handler &eh, const residual_section_view &v) {
  const design_rows_view &d = v.design;
  return section{eh,          d.values,       d.columns,      std::min(d.values.ubound(), d.columns.ubound()),
                 v.equations, d.start,        v.excluded,     v.N,
                 v.neq,       v.residual_eqs, v.residual_tri, v.record_offset};
}

} // namespace

void k7vxxs(error_handler &eh, const residual_section_view &v, wp &log_det, i8b &zero_weights,
            residual_products *kept) {
  eht_scope scope(eh, "K7VXXS");
  if (kept != nullptr)
    kept->readable = false;
  if (v.npattern > 0) {
    eht_scope multi(eh, "K7VXXS_MULTI");
    section s = section_of(eh, v);
    if (!check_section(eh, s, v.D, v.F, v.STRUC, v.term_log_dets))
      return;
    s.any_excluded = std::any_of(v.excluded.data(), v.excluded.data() + v.neq, [](i8b x) { return x > 0; });
    l_multi_trait(s, v, log_det, zero_weights);
    return;
  }
  k7vxxs_uni(eh, v, log_det, zero_weights, kept);
}

void k7vxxs_uni(error_handler &eh, const residual_section_view &v, wp &log_det, i8b &zero_weights,
                residual_products *kept) {
  eht_scope scope(eh, "K7VXXS_UNI");
  if (kept != nullptr)
    kept->readable = false;
  section s = section_of(eh, v);
  const fspan2<const i8b> STRUC = v.STRUC;
  const i8b F = v.F, D = v.D, N = v.N;
  if (!check_section(eh, s, D, F, STRUC, v.term_log_dets))
    return;
  s.any_excluded = std::any_of(v.excluded.data(), v.excluded.data() + v.neq, [](i8b x) { return x > 0; });

  i8b form = residual_form_product;
  wp simple = 0.0, scaled = 0.0;
  get_wt_info_uni(eh, D, STRUC, v.known, F, v.sigma2, v.GAMMAS, v.ngamma, form, simple, scaled);
  if (eh.terminate)
    return;

  const i8b r1 = STRUC.lbound(1);
  for (i8b t = F; t < F + D; ++t) {
    const i8b n = STRUC(r1, t);
    if (n > 0)
      log_det += v.term_log_dets(t) * static_cast<wp>(N) / static_cast<wp>(n);
  }
  if (v.sigma2 > 1e-9)
    log_det += static_cast<wp>(N) * std::log(v.sigma2);

  if (form == residual_form_product) {
    fspan2<const i8b> struc = columns_from(STRUC, F, D);
    fspan2<const i8b> refs = columns_from(v.term_refs, F, D);
    if (refs.empty()) {
      add_internal_error(eh,
                         "the residual structure terms " + to_string_integer_i8b(F) + " to " +
                             to_string_integer_i8b(F + D - 1) + " have no matrix references",
                         F);
      return;
    }
    l_direct_product_r_structure(s, v.work, D, struc, v.param_refs, refs, v.sigma2, v.scale_pos, v.known,
                                 v.term_row);
    zero_weights = 0;
  } else {
    l_simple_ssp(s, form, simple, scaled, v.known, zero_weights, kept);
  }
}

} // namespace ondrel
