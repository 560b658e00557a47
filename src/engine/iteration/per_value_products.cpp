#include "engine/iteration/per_value_products.hpp"

#include "engine/equations/row_linked_store.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/fetch_line.hpp"
#include "foundation/internal_error.hpp"
#include "foundation/small_count.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

bool row_empty(const farray1<linklist> &cells, i8b c) {
  return c < 1 || c > cells.ubound() || cells(c).column == 0;
}

// Calls f(key, value) for the cells of row c of a row-linked store (nothing for an empty row).
template <class Fn> void each_cell(const farray1<linklist> &cells, i8b c, Fn &&f) {
  if (row_empty(cells, c))
    return;
  for (i8b p = c; p != 0; p = cells(p).next)
    f(cells(p).column, cells(p).value);
}

// Calls f(column, value) for the design entries after the header at `start`, while the columns exceed 1.
template <class Fn> void each_design_entry(fspan1<const wp> xv, fspan1<const i8b> xc, i8b start, Fn &&f) {
  const i8b last = std::min(xv.ubound(), xc.ubound());
  for (i8b j = start + 1; j <= last && xc(j) > 1; ++j)
    f(xc(j), xv(j));
}

// The position after the design row whose header is at `start` (the entries while the columns ascend):
// where the next data value's header sits when the values are stored one after another.
i8b after_row(fspan1<const i8b> xc, i8b start, i8b last) {
  i8b previous = 0, j = start;
  for (; j <= last && xc(j) > previous; ++j)
    previous = xc(j);
  return j;
}

// Calls f(column) for at most 16 entries of the design row whose header is at `at`, while the columns
// ascend and exceed 1.
template <class Fn> void each_entry_ahead(fspan1<const i8b> xc, i8b at, i8b last, Fn &&f) {
  i8b previous = 1;
  for (i8b j = at + 1; j <= last && j <= at + 16 && xc(j) > previous; ++j)
    f(previous = xc(j));
}

// Data values come one after another, and the solution and right-hand-side rows of a large factor are
// met at random: while this value is summed, the chains of the next value's rows (whose heads were asked
// for one value earlier) and the heads of the value after it are fetched, so that no value waits for
// its rows one after another (with row sums, their lines instead of the store's). Prefetching only:
// nothing is written.
void fetch_ahead(fspan1<const i8b> xc, i8b start, const farray1<linklist> &solutions,
                 const farray1<linklist> &rhs_cells, fspan2<const i8b> equation_table,
                 const rhs_row_sums *row_sums) {
  const i8b last = xc.ubound();
  if (!solutions.allocated() || !rhs_cells.allocated() || solutions.size() == 0 || rhs_cells.size() == 0)
    return;
  // Cells lo..hi of either store; the stores' rows and links are cell numbers.
  const i8b sl = solutions.lbound(), su = solutions.ubound(), rl = rhs_cells.lbound(),
            ru = rhs_cells.ubound();
  const linklist *sol = solutions.data() - sl, *rc = rhs_cells.data() - rl;
  const i8b next = after_row(xc, start, last);
  if (next > last)
    return;
  each_entry_ahead(xc, next, last, [&](i8b c) {
    if (c >= sl && c <= su) {
      const i8b q = sol[c].next;
      if (q >= sl && q <= su)
        fetch_line(sol + q);
    }
    if (row_sums == nullptr && c >= rl && c <= ru) {
      const i8b q = rc[c].next;
      if (q >= rl && q <= ru)
        fetch_line(rc + q);
    }
  });
  const i8b after = after_row(xc, next, last);
  if (after > last)
    return;
  each_entry_ahead(xc, after, last, [&](i8b c) {
    if (c >= sl && c <= su)
      fetch_line(sol + c);
    if (row_sums != nullptr) {
      if (c >= 1 && c <= row_sums->rows)
        fetch_line(row_sums->sums.data() + (c - 1) * row_sums->n_keys);
    } else if (c >= rl && c <= ru) {
      fetch_line(rc + c);
    }
    if (equation_table.extent(1) >= 1 && c >= equation_table.lbound(2) && c <= equation_table.ubound(2))
      fetch_line(&equation_table(equation_table.lbound(1), c));
  });
}

// add_design_row_rhs into the row sums: the same entries, the same products, the same rule for small
// ones. K > 0: n_keys is K, known to the compiler.
template <int K>
void add_design_row_sums(error_handler &eh, fspan1<const wp> design_values, fspan1<const i8b> design_columns,
                         i8b first, fspan2<const i8b> equation_table, rhs_row_sums &row_sums, const wp *u,
                         i8b n_keys_given) {
  const i8b n_keys = K > 0 ? K : n_keys_given;
  const i8b last = std::min(design_values.ubound(), design_columns.ubound());
  const i8b e_lo = equation_table.lbound(2);
  // Read once: the stores of `reached` may alias anything, and would have them read again per entry.
  const i8b rows = row_sums.rows, stride = row_sums.n_keys;
  // The equations a row may name: none when the rows hold fewer sums than there are keys, so that the
  // first entry is reported as before.
  const i8b e_hi = n_keys > stride ? e_lo - 1 : std::min(equation_table.ubound(2), rows);
  const i8b ld = equation_table.ld();
  const i8b *const status = equation_table.data() - e_lo * ld; // status of equation e at e ld
  wp *const sums = row_sums.sums.data();
  unsigned char *const reached_all = row_sums.reached.data();
  // A few keys: their factors held in registers rather than read again for every entry.
  wp uk[K > 0 ? K : 1];
  if constexpr (K > 0)
    for (i8b k = 0; k < K; ++k)
      uk[k] = u[k];
  const wp *const uu = K > 0 ? uk : u;
  i8b previous = 0;
  for (i8b j = std::max(first, design_columns.lbound()); j <= last; ++j) {
    const i8b e = design_columns(j);
    if (e <= previous)
      break;
    previous = e;
    if (e < e_lo || e > e_hi) {
      eht_scope scope(eh, "K7VWV1");
      add_internal_error(eh, "design column " + to_string_integer_i8b(e) + " is not in the equation table",
                         e);
      return;
    }
    if (status[e * ld] < 0)
      continue;
    const wp scale = design_values(j);
    if (std::abs(scale) < 1e-15)
      continue;
    const std::size_t at = static_cast<std::size_t>((e - 1) * stride);
    add_scaled_keys(sums + at, reached_all + at, uu, scale, n_keys);
  }
}

} // namespace

bool rhs_row_sums::prepare(i8b keys, i8b equations, i8b most) {
  if (keys < 1 || equations < 1 || keys > most / equations)
    return false;
  try {
    sums.assign(static_cast<std::size_t>(keys * equations), 0.0);
    reached.assign(sums.size(), 0);
  } catch (const std::bad_alloc &) {
    sums = {};
    reached = {};
    return false;
  }
  n_keys = keys;
  rows = equations;
  return true;
}

bool rhs_row_sums::write_rows(error_handler &eh, const equation_row_store &rhs) const {
  const auto total = static_cast<i8b>(std::count(reached.begin(), reached.end(), 1));
  if (rhs.used + total > rhs.capacity) {
    growll(eh, rhs.cells, rhs.used, rhs.capacity, std::max(2 * rhs.capacity, rhs.used + total));
    if (eh.terminate)
      return false;
  }
  if (rhs.cells.ubound() < std::max(rhs.used + total, rows)) {
    add_internal_error(eh, "the right-hand sides do not fit the equation-row store", rows);
    return false;
  }
  for (i8b e = 1; e <= rows; ++e) {
    const std::size_t at = static_cast<std::size_t>((e - 1) * n_keys);
    i8b p = 0;
    for (i8b j = 1; j <= n_keys; ++j) {
      if (!reached[at + static_cast<std::size_t>(j - 1)])
        continue;
      const linklist cell{j, 0, sums[at + static_cast<std::size_t>(j - 1)]};
      if (p == 0) {
        if (rhs.cells(e).column != 0) {
          add_internal_error(
              eh, "row " + to_string_integer_i8b(e) + " of the equation-row store is not empty", e);
          return false;
        }
        p = e;
      } else {
        const i8b q = ++rhs.used;
        rhs.cells(p).next = q;
        p = q;
      }
      rhs.cells(p) = cell;
    }
  }
  return true;
}

bool dense_solution_rows::build(const farray1<linklist> &solutions, i8b keys, i8b rows_wanted) {
  n_keys = rows = 0;
  if (keys < 1 || keys > 8 || rows_wanted < 0)
    return false;
  try {
    values.assign(static_cast<std::size_t>((rows_wanted + 1) * keys), 0.0);
    present.assign(static_cast<std::size_t>(rows_wanted + 1), 0);
  } catch (const std::bad_alloc &) {
    values = {};
    present = {};
    return false;
  }
  const i8b lo = solutions.allocated() ? solutions.lbound() : 1;
  const i8b hi = solutions.allocated() ? std::min(solutions.ubound(), rows_wanted) : 0;
  for (i8b c = std::max<i8b>(lo, 1); c <= hi; ++c) {
    if (solutions(c).column == 0)
      continue;
    unsigned char held = 0;
    wp *tuple = values.data() + c * keys;
    // A row holds each key at most once, so more than `keys` cells (or a cycle) fails below.
    i8b cells = 0;
    for (i8b p = c; p != 0; p = solutions(p).next) {
      if (p < lo || p > solutions.ubound() || ++cells > keys)
        return false;
      const i8b key = solutions(p).column;
      if (key < 1 || key > keys || (held >> (key - 1) & 1u))
        return false;
      held = static_cast<unsigned char>(held | 1u << (key - 1));
      tuple[key - 1] = solutions(p).value;
    }
    present[static_cast<std::size_t>(c)] = held;
  }
  n_keys = keys;
  rows = rows_wanted;
  return true;
}

data_value_products::data_value_products(error_handler &eh, fspan1<const wp> design_values,
                                         fspan1<const i8b> design_columns, const farray1<linklist> &solutions,
                                         i8b n_keys, fspan1<wp> cross_products, const equation_row_store &rhs,
                                         fspan2<const i8b> equation_table, fspan1<wp> u,
                                         rhs_row_sums *row_sums)
    : eh_(eh), xv_(design_values), xc_(design_columns), solutions_(solutions), solutions_view_(solutions),
      n_keys_(n_keys), tri_(cross_products), rhs_(rhs), table_(equation_table), u_(u), row_sums_(row_sums),
      fits_(n_keys >= 0 && u.size() >= n_keys && cross_products.size() >= packed_length(n_keys)),
      fetch_(static_cast<double>(std::max<i8b>(equation_table.extent(2), 0)) *
                 static_cast<double>(sizeof(linklist) +
                                     static_cast<std::size_t>(std::max<i8b>(n_keys, 0)) * (sizeof(wp) + 1)) >
             static_cast<double>(cached_rows_bytes)) {}

void data_value_products::add(fspan1<wp> d, i8b start, wp weight) {
  // A few keys, as a fit of one or two variance ratios has: their loops known to the compiler.
  with_small_count(n_keys_, [&]<int K>() { add_keys<K>(d, start, weight); });
}

template <int K> void data_value_products::add_keys(fspan1<wp> d, i8b start, wp weight) {
  error_handler &eh = eh_;
  const i8b n_keys = K > 0 ? K : n_keys_;
  if (!fits_ || d.size() < n_keys || start < xc_.lbound() || start > xc_.ubound()) {
    eht_scope scope(eh, "K7VWV1");
    add_internal_error(eh,
                       "the products of the data value at " + to_string_integer_i8b(start) + " over " +
                           to_string_integer_i8b(n_keys) + " keys do not fit their vectors",
                       n_keys);
    return;
  }
  if (fetch_)
    fetch_ahead(xc_, start, solutions_, rhs_.cells, table_, row_sums_);
  wp *dv = d.data() - 1, *uv = u_.data() - 1, *tri = tri_.data() - 1;
  bool bad_key = false;
  // The solution rows through a plain view: the store's bounds taken once, not per row.
  const linklist *sol = solutions_view_.data() - solutions_view_.lbound();
  const i8b sol_hi = solutions_view_.ubound();
  each_design_entry(xv_, xc_, start, [&](i8b c, wp x) {
    if (c < 1 || c > sol_hi || sol[c].column == 0)
      return;
    for (i8b p = c; p != 0; p = sol[p].next) {
      const i8b key = sol[p].column;
      if (key < 1 || key > n_keys)
        bad_key = true;
      else
        dv[key] += sol[p].value * x;
    }
  });
  if (bad_key) {
    eht_scope scope(eh, "K7VWV1");
    add_internal_error(eh, "a solution row holds a key beyond the " + to_string_integer_i8b(n_keys) + " keys",
                       n_keys);
    return;
  }
  for (i8b i = 1; i <= n_keys; ++i)
    uv[i] = dv[i] * weight;
  for (i8b i = 1; i <= n_keys; ++i) {
    const wp di = dv[i];
    if (di == 0.0)
      continue;
    wp *row = tri + packed_index(i, 1) - 1;
    for (i8b m = 1; m <= i; ++m)
      row[m] += uv[m] * di;
  }
  if (row_sums_ != nullptr) {
    add_design_row_sums<K>(eh, xv_, xc_, start, table_, *row_sums_, uv + 1, n_keys);
    return;
  }
  eht_scope scope(eh, "K7VWV1");
  bool free_negative = false;
  if (!add_design_row_rhs(eh, xv_, xc_, start, table_, rhs_, fspan1<const wp>(u_.data(), 1, n_keys), n_keys,
                          free_negative) &&
      free_negative)
    eh.eht_add({.message = "something wrong with workspace", .etype = ehs_internal, .iv = 6});
}

void k7vwv1(error_handler &eh, fspan1<wp> d, fspan1<const wp> design_values, fspan1<const i8b> design_columns,
            const farray1<linklist> &solutions, i8b start, i8b n_keys, fspan1<wp> cross_products,
            const equation_row_store &rhs, wp weight, fspan2<const i8b> equation_table, fspan1<wp> u,
            rhs_row_sums *row_sums) {
  data_value_products(eh, design_values, design_columns, solutions, n_keys, cross_products, rhs,
                      equation_table, u, row_sums)
      .add(d, start, weight);
}

bool add_design_row_rhs(error_handler &eh, fspan1<const wp> design_values, fspan1<const i8b> design_columns,
                        i8b first, fspan2<const i8b> equation_table, const equation_row_store &rhs,
                        fspan1<const wp> u, i8b n_keys, bool &free_negative) {
  // The header first, then the design entries while the columns ascend.
  free_negative = false;
  const i8b last = std::min(design_values.ubound(), design_columns.ubound());
  i8b previous = 0;
  for (i8b j = std::max(first, design_columns.lbound()); j <= last; ++j) {
    const i8b e = design_columns(j);
    if (e <= previous)
      break;
    previous = e;
    if (e < equation_table.lbound(2) || e > equation_table.ubound(2)) {
      add_internal_error(eh, "design column " + to_string_integer_i8b(e) + " is not in the equation table",
                         e);
      return false;
    }
    if (equation_table(equation_table.lbound(1), e) < 0)
      continue;
    k7vwvv(eh, rhs.cells, rhs.used, rhs.cursor, rhs.free_count, rhs.capacity, e, design_values(j), u, n_keys);
    if (eh.terminate)
      return false;
    if (rhs.free_count < 0) {
      free_negative = true;
      return false;
    }
  }
  return true;
}

void k7vwvz(error_handler &eh, farray1<linklist> &wv_cells, i8b target_row, i8b &hint, i8b &wv_used,
            i8b wv_capacity, fspan1<const wp> design_values, fspan1<const i8b> design_columns,
            const farray1<linklist> &solutions, i8b start) {
  each_design_entry(design_values, design_columns, start, [&](i8b c, wp x) {
    each_cell(solutions, c, [&](i8b key, wp value) {
      if (!eh.terminate)
        k7vwvs(eh, wv_cells, wv_used, hint, wv_capacity, target_row, key, value * x);
    });
  });
}

void k7vwvc(error_handler &eh, const farray1<linklist> &solutions, const equation_row_store &rhs, i8b n_keys,
            i8b n_random_terms, fspan1<const i8b> term_sizes, fspan1<const i8b> term_sections,
            i8b current_section, fspan1<const i8b> term_codes, fspan2<const i8b> term_table) {
  eht_scope scope(eh, "K7VWVC");
  if (n_random_terms < 0 || term_sizes.size() < n_random_terms || term_sections.size() < n_random_terms ||
      term_codes.size() < n_random_terms || term_table.extent(1) < 15) {
    add_internal_error(
        eh, "the tables of " + to_string_integer_i8b(n_random_terms) + " random terms are too short",
        n_random_terms);
    return;
  }
  std::vector<wp> u;
  try {
    u.assign(static_cast<std::size_t>(std::max<i8b>(n_keys, 0)), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n_keys});
    return;
  }
  const i8b r1 = term_table.lbound(1);
  i8b f = 1;
  for (i8b t = 1; t <= n_random_terms; f += term_sizes(term_sizes.lbound() + t - 1), ++t) {
    const i8b b = term_codes(term_codes.lbound() + t - 1);
    const i8b section = term_sections(term_sections.lbound() + t - 1);
    // Code 10000 itself is a scaled identity (it names no structure column).
    if (b < 10000 || b % 10000 == 0 || (section >= 1 && section != current_section))
      continue;
    const i8b q = b / 10000, s = b % 10000;
    if (s < term_table.lbound(2) || s + q - 1 > term_table.ubound(2)) {
      add_internal_error(eh,
                         "random term " + to_string_integer_i8b(t) + " has the code " +
                             to_string_integer_i8b(b) + ", which names structure terms the table lacks",
                         b);
      return;
    }
    i8b P = 1, F = 1;
    for (i8b c = s; c < s + q; ++c) {
      P *= term_table(r1, c);
      F *= term_table(r1 + 14, c);
    }
    if (F == 1)
      continue;
    for (i8b e = f + 1; e <= f + P; ++e) {
      if (row_empty(solutions, e))
        continue;
      bool bad_key = false;
      each_cell(solutions, e, [&](i8b key, wp value) {
        if (key < 1 || key > n_keys)
          bad_key = true;
        else
          u[static_cast<std::size_t>(key - 1)] = value;
      });
      if (bad_key) {
        add_internal_error(
            eh, "a solution row holds a key beyond the " + to_string_integer_i8b(n_keys) + " keys", n_keys);
        return;
      }
      k7vwvv(eh, rhs.cells, rhs.used, rhs.cursor, rhs.free_count, rhs.capacity, e, 1.0, fspan1<const wp>(u),
             n_keys);
      std::fill(u.begin(), u.end(), 0.0);
      if (eh.terminate)
        return;
      if (rhs.free_count < 0) {
        eh.eht_add({.message = "workspace issues", .etype = ehs_internal, .iv = 6});
        return;
      }
    }
  }
}

} // namespace ondrel
