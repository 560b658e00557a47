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

    // The section's records; with a batch (K keys), the regular records of the fast path go through it.
    const auto records = [&]<int K>(record_products_batch<K> *batch) -> bool {
      for (i8b rr = 1; rr <= M; ++rr) {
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
        if constexpr (K > 0)
          if (batch->fetch() && rr + 2 <= M)
            batch->fetch_record(m.record_starts(m.record_starts.lbound() + g + 1) + 1);
        if (!skip) {
          if (wv.capC < NAI + c.wv_used_C) {
            grow_C(eh, c);
            if (eh.terminate)
              return false;
          }
          wp fit = 0.0;
          bool regular = false;
          if constexpr (K > 0)
            regular = batch->fitted(start + 1, fit);
          if (!regular)
            fit = k7vybr(m.design_values, m.design_columns, x, m.NEQ, start + 1);
          const wp e = y - fit;
          if (residual_store && blocks >= 1)
            r.residuals(g, 1) = e;
          if (set.fast) {
            if constexpr (K > 0)
              for (int k = 0; k < K; ++k)
                v[static_cast<std::size_t>(k)] = 0.0;
            else
              std::fill(v.begin(), v.end(), 0.0);
            if (a >= 1)
              v[static_cast<std::size_t>(a - 1)] = y;
            if (cs >= 1 && cs != a)
              v[static_cast<std::size_t>(cs - 1)] = e / sig;
            wp weight = set.h;
            if (wmat)
              weight *= wmat->AINV(wmat->AINV.lbound() + rr - 1);
            if constexpr (K > 0)
              if (regular) {
                batch->add(v.data(), weight);
                continue;
              }
            products.add(values, start + 1, weight);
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
      return true;
    };
    // The batch takes only the fast path's records (its rows summed per equation), as its sums are.
    const bool batched = row_sums != nullptr && NAI >= 1 && NAI <= 3 && set.block == 0 &&
                         wv.dense_solutions.build(wv.A, NAI, m.NEQ);
    const bool done = with_small_count(NAI, [&]<int K>() {
      if constexpr (K > 0) {
        if (batched) {
          record_products_batch<K> batch(m.design_values, m.design_columns, wv.dense_solutions, x, m.NEQ,
                                         fspan1<wp>(r.AI), c.fac.f.IORD, *row_sums);
          if (batch.ready())
            return records(&batch);
        }
      }
      return records.template operator()<0>(nullptr);
    });
    if (!done)
      return false;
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
