// Steps 13 and 14 of the iteration: the record working variables, straight into the AI matrix and
// store B in fast mode, or as rows of store C handed to the residual stages block by block.
//
// These are what an iteration of a univariate fit with a scale-only residual still forms from the
// records (the residual part of the equations is refilled from the kept W'W): each record's fitted
// values of the working-variable solutions change with the iteration's solutions, and their products
// enter the AI matrix and store B record by record. Forming them from the kept W'W instead (M' W'W M)
// would regroup those sums, and the fitted values would move by rounding.
#include "engine/equations/row_linked_store.hpp"
#include "engine/iteration/k7vitr_steps.hpp"
#include "engine/iteration/per_value_products.hpp"
#include "engine/iteration/record_products_batch.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/small_count.hpp"
#include "foundation/time_utilities.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b status_block_end = 2400;
constexpr i8b status_section_end = 2240;
constexpr i8b status_last_block = 2301;
constexpr i8b status_all_sections = 3000;

void raise(k7vitr_call &c, i8b code) {
  if (c.res.FAULT == 0)
    c.res.FAULT = code;
}

// Store C grows by NREC cells, keeping its first u; at least enough for a record of NAI cells.
void grow_C(error_handler &eh, k7vitr_call &c) {
  const i8b need = c.res.NAI + c.wv_used_C - c.wv.capC;
  c.ts.ts_start("GROWLL", k7vitr_timer, false);
  growll(eh, c.wv.C, c.wv_used_C, c.wv.capC, c.wv.capC + std::max(c.model.NREC, need));
  c.ts.ts_end("GROWLL", k7vitr_timer);
}

void timed(error_handler &eh, k7vitr_call &c, k7vitr_stage stage, const char *timer) {
  if (timer)
    c.ts.ts_start(timer, k7vitr_timer, false);
  stage(eh, c);
  if (timer)
    c.ts.ts_end(timer, k7vitr_timer);
}

// The residual working variables of the block block_first..block_last, the file, the XFA ones.
void block_stages(error_handler &eh, k7vitr_call &c, const k7vitr_stages &S, bool check_C) {
  timed(eh, c, S.record_wv_block, "K7VWVR");
  if (eh.terminate)
    return;
  if (c.AIOPT[52] == 1 && c.AIOPT[63] >= 1) {
    S.wv_file(eh, c);
    if (eh.terminate)
      return;
  }
  if (check_C && c.wv.capC < c.wv_used_C) {
    raise(c, status_last_block);
    return;
  }
  timed(eh, c, S.xfa_wv_block, "K7VWVX");
}

struct section_setup {
  bool fast = false;
  wp h = 1.0;
  i8b weights = 0; // known-matrix position of the record weights (0: none)
  i8b block = 0;
};

bool l_section_setup(error_handler &eh, k7vitr_call &c, i8b s, section_setup &set) {
  const k7vitr_model &m = c.model;
  const i8b f = m.RSECT(3, s);
  const wp sig = c.par.GAMMAS(m.RSECT(2, s));
  const i8b cls = f >= 1 && f <= c.st.NSTR ? c.st.STRUC(3, f) : 0;
  const i8b row4 = f >= 1 && f <= c.st.NSTR ? c.st.STRUC(4, f) : 0;
  set.weights = 0;
  set.h = 1.0;
  if (set.fast) {
    if (cls == 0) {
      set.h = row4 < 1 ? 1.0 / sig : 1.0;
    } else if (cls < 0) {
      const i8b j = -cls;
      const i8b code = j <= c.st.known->SIZE() ? c.st.known->m(j).storage_type : 0;
      if (code == 6) {
        eh.eht_add({.message = "unknown value of 6 for matrix type", .etype = ehs_internal});
        return false;
      }
      if (code == 8)
        set.weights = j;
      set.h = 1.0 / sig;
      if (row4 >= 1)
        set.fast = false;
    } else {
      // A correlation structure over the section's records: its working variables need the residual
      // products of the whole section (k7vwvr), which the per-record path never forms.
      set.fast = false;
    }
  }
  set.block = 0;
  if (!set.fast && m.RDIM >= 2 && cls == 0 && f >= 1) {
    const i8b order = c.st.STRUC(1, f);
    const i8b q = order > 0 ? m.RSECT(1, s) / order : 0;
    if (q > 0)
      set.block = 1000 - (1000 % q);
  }
  return true;
}

// What the fast path's records of a section share: the keys of the response and of the scaled
// residual, and the weights.
struct record_keys {
  i8b response = 0, residual = 0; // keys (0: none)
  wp sigma = 1.0;                 // the residual's scale
  wp h = 1.0;                     // every record's weight, times its own when `weights` is given
  const ainv_mtx *weights = nullptr;
};

// The record's values under their keys (d holds n, zeroed here) and its weight; rr counts the records
// of the section from 1.
template <int K> wp record_values(const record_keys &k, wp *d, i8b n, wp y, wp e, i8b rr) {
  if constexpr (K > 0) {
    // Each value chosen whole, not zeroed and then written under a key: the batch then reads the
    // values as they were formed instead of loading them back from two narrower stores.
    const wp scaled = k.residual >= 1 && k.residual != k.response ? e / k.sigma : 0.0;
    for (int j = 0; j < K; ++j)
      d[j] = j == k.response - 1 ? y : (j == k.residual - 1 && k.residual != k.response ? scaled : 0.0);
  } else {
    for (i8b j = 0; j < n; ++j)
      d[j] = 0.0;
    if (k.response >= 1)
      d[k.response - 1] = y;
    if (k.residual >= 1 && k.residual != k.response)
      d[k.residual - 1] = e / k.sigma;
  }
  wp weight = k.h;
  if (k.weights)
    weight *= k.weights->AINV(k.weights->AINV.lbound() + rr - 1);
  return weight;
}

// The fast path's records cum + 1 .. cum + M of a one-section pass, as the per-record loop below
// takes them, the regular ones through the batch. False when the handler terminated.
// Not inlined, and the batch its own copy: its loop keeps its values in registers, which the pass's
// other paths (and the stores of the sums, which may alias any member) would take.
template <int K>
[[gnu::noinline]] bool batched_records(error_handler &eh, k7vitr_call &c, const record_keys &keys, i8b cum,
                                       i8b M, record_products_batch<K> batch, data_value_products &products,
                                       std::vector<wp> &v) {
  const k7vitr_model &m = c.model;
  k7vitr_results &r = c.res;
  const fspan1<const wp> x(c.fac.f.solution.data(), 1, m.NEQ);
  const fspan1<const i8b> starts = m.record_starts;
  const fspan1<const wp> xv = m.design_values;
  const fspan1<wp> values(v);
  const i8b blocks = r.residuals.allocated() ? r.residuals.ubound(2) : 0;
  const bool residual_store = r.residuals.allocated() && r.residuals.ubound(1) >= m.NREC;
  // Column 1 of the residual store from the section's first record on (nothing else writes it here).
  wp *const residuals = residual_store && blocks >= 1 && M >= 1 ? &r.residuals(cum + 1, 1) : nullptr;
  const bool skip_missing = c.st.trait_count >= 1, fetch = batch.fetch();
  bool grow = c.wv.capC < r.NAI + c.wv_used_C;
  wp d[K];
  for (i8b rr = 1; rr <= M; ++rr) {
    const i8b g = cum + rr;
    const i8b start = starts(starts.lbound() + g - 1);
    const wp y = xv(start + 1);
    if (fetch && rr + 2 <= M)
      batch.fetch_record(starts(starts.lbound() + g + 1) + 1);
    if (is_missing_value(y)) {
      if (residual_store)
        for (i8b b = 1; b <= blocks; ++b)
          r.residuals(g, b) = missing_value;
      if (skip_missing)
        continue;
    }
    if (grow) {
      grow_C(eh, c);
      if (eh.terminate)
        return false;
      grow = c.wv.capC < r.NAI + c.wv_used_C;
    }
    wp fit = 0.0;
    const bool regular = batch.fitted(start + 1, fit);
    if (!regular)
      fit = k7vybr(m.design_values, m.design_columns, x, m.NEQ, start + 1);
    const wp e = y - fit;
    if (residuals)
      residuals[rr - 1] = e;
    if (regular) {
      batch.add(d, record_values<K>(keys, d, K, y, e, rr));
      continue;
    }
    const wp weight = record_values<K>(keys, v.data(), K, y, e, rr);
    products.add(values, start + 1, weight);
    if (eh.terminate)
      return false;
  }
  return true;
}

} // namespace

bool k7vitr_record_working_variables(error_handler &eh, k7vitr_call &c, const k7vitr_stages &S) {
  const k7vitr_model &m = c.model;
  k7vitr_wv_stores &wv = c.wv;
  k7vitr_results &r = c.res;
  const i8b NAI = r.NAI;

  // Step 13: store B.
  if (wv.capB < 2 * m.NEQ + 10) {
    c.ts.ts_start("GROWLL", k7vitr_timer, false);
    growll(eh, wv.B, 0, wv.capB, 2 * m.NEQ + 10);
    c.ts.ts_end("GROWLL", k7vitr_timer);
    if (eh.terminate)
      return false;
  }
  for (i8b e = 1; e <= m.NEQ + 1; ++e)
    wv.B(e) = linklist{};
  c.B_counters = {m.NEQ + 1, m.NEQ + 1, 0};
  for (i8b k = 1; k <= packed_length(NAI); ++k)
    r.AI(k) = 0.0;

  const i8b blocks = r.residuals.allocated() ? r.residuals.ubound(2) : 0;
  const bool residual_store = r.residuals.allocated() && r.residuals.ubound(1) >= m.NREC;
  fspan1<const wp> x(c.fac.f.solution.data(), 1, m.NEQ);
  std::vector<wp> v(static_cast<std::size_t>(std::max<i8b>(NAI, 1))), u(v.size());
  const equation_row_store rhs{wv.B, c.B_counters[0], c.B_counters[1], c.B_counters[2], wv.capB};
  const i8b a = c.placeholder_pos;

  section_setup set;
  set.fast = c.AIOPT[63] == 0 && m.RDIM == 1;
  i8b cum = 0;
  for (i8b s = 1; s <= m.NSECT; ++s) {
    c.section = s;
    const i8b M = m.RSECT(1, s);
    const i8b ps = m.RSECT(2, s);
    const wp sig = c.par.GAMMAS(ps);
    const i8b cs = r.AIMAP(1, ps);
    if (!l_section_setup(eh, c, s, set))
      return false;
    // One section of single values: the right-hand sides are summed per equation and written once.
    constexpr i8b most_row_sums = i8b{1} << 24;
    rhs_row_sums *row_sums =
        m.NSECT == 1 && set.fast && wv.row_sums.prepare(NAI, m.NEQ, most_row_sums) ? &wv.row_sums : nullptr;
    if (wv.capC < 2 * m.NREC) {
      c.ts.ts_start("GROWLL", k7vitr_timer, false);
      growll(eh, wv.C, 0, wv.capC, 2 * m.NREC);
      c.ts.ts_end("GROWLL", k7vitr_timer);
      if (eh.terminate)
        return false;
    }
    // Only the per-record path writes rows of store C.
    if (!set.fast)
      for (i8b g = 1; g <= m.NREC; ++g)
        wv.C(g) = linklist{};
    c.wv_used_C = m.NREC;
    c.block_first = cum + 1;
    const ainv_mtx *wmat = set.weights > 0 ? &c.st.known->m(set.weights) : nullptr;
    data_value_products products(eh, m.design_values, m.design_columns, wv.A, NAI, fspan1<wp>(r.AI), rhs,
                                 c.fac.f.IORD, fspan1<wp>(u), row_sums);
    const fspan1<wp> values(v); // one view for every record: v keeps its length
    const record_keys keys{a, cs, sig, set.h, wmat};

    // One section of single values with a few keys: its records in one loop through the batch.
    i8b per_record = M;
    if (row_sums != nullptr && NAI >= 1 && NAI <= 3 && set.block == 0 &&
        wv.dense_solutions.build(wv.A, NAI, m.NEQ)) {
      const int taken = with_small_count(NAI, [&]<int K>() {
        if constexpr (K > 0) {
          record_products_batch<K> batch(m.design_values, m.design_columns, wv.dense_solutions, x, m.NEQ,
                                         fspan1<wp>(r.AI), c.fac.f.IORD, *row_sums);
          if (batch.ready())
            return batched_records<K>(eh, c, keys, cum, M, batch, products, v) ? 1 : 0;
        }
        return -1;
      });
      if (taken == 0)
        return false;
      if (taken == 1)
        per_record = 0;
    }

    for (i8b rr = 1; rr <= per_record; ++rr) {
      const i8b g = cum + rr;
      const i8b start = m.record_starts(m.record_starts.lbound() + g - 1);
      const wp y = m.design_values(start + 1);
      bool skip = false;
      if (is_missing_value(y)) {
        if (residual_store)
          for (i8b b = 1; b <= blocks; ++b)
            r.residuals(g, b) = missing_value;
        skip = c.st.trait_count >= 1;
      }
      if (!skip) {
        if (wv.capC < NAI + c.wv_used_C) {
          grow_C(eh, c);
          if (eh.terminate)
            return false;
        }
        const wp e = y - k7vybr(m.design_values, m.design_columns, x, m.NEQ, start + 1);
        if (residual_store && blocks >= 1)
          r.residuals(g, 1) = e;
        if (set.fast) {
          products.add(values, start + 1,
                       record_values<0>(keys, v.data(), static_cast<i8b>(v.size()), y, e, rr));
        } else {
          i8b hint = 0;
          c.ts.ts_start("K7VWVS", k7vitr_timer, false);
          if (a >= 1)
            k7vwvs(eh, wv.C, c.wv_used_C, hint, wv.capC, g, a, y);
          if (!eh.terminate && cs >= 1 && cs != a)
            k7vwvs(eh, wv.C, c.wv_used_C, hint, wv.capC, g, cs, e / sig);
          c.ts.ts_end("K7VWVS", k7vitr_timer);
          if (!eh.terminate) {
            c.ts.ts_start("K7VWVZ", k7vitr_timer, false);
            k7vwvz(eh, wv.C, g, hint, c.wv_used_C, wv.capC, m.design_values, m.design_columns, wv.A,
                   start + 1);
            c.ts.ts_end("K7VWVZ", k7vitr_timer);
          }
        }
        if (eh.terminate)
          return false;
      }
      if (set.block != 0 && rr % set.block == 0) {
        c.block_last = g;
        if (wv.capC < NAI + c.wv_used_C) {
          grow_C(eh, c);
          raise(c, status_block_end);
          return false;
        }
        block_stages(eh, c, S, false);
        if (eh.terminate || r.FAULT != 0)
          return false;
        c.block_first = g + 1;
        c.wv_used_C = m.NREC;
      }
    }
    const i8b last = cum + M;
    if (row_sums != nullptr && !row_sums->write_rows(eh, rhs))
      return false;
    if (wv.capC < c.wv_used_C || wv.capB < c.B_counters[0]) {
      raise(c, status_section_end);
      return false;
    }
    if (c.AIOPT[5] != 2 && !set.fast && c.block_first <= last) {
      c.block_last = last;
      block_stages(eh, c, S, true);
      if (eh.terminate || r.FAULT != 0)
        return false;
    }
    cum = last;
  }
  // The file holds the working variables of the last iteration that wrote it.
  if (c.wv_unit != -1)
    io_close(static_cast<i4b>(c.wv_unit));
  c.wv_unit = -1;
  if (wv.capC < c.wv_used_C || wv.capB < c.B_counters[0]) {
    raise(c, status_all_sections);
    return false;
  }
  if (c.AIOPT[5] == 2) {
    if (c.fac.f.D.allocated())
      c.fac.f.D.fill(0.0);
    return false;
  }
  return true;
}

} // namespace ondrel
