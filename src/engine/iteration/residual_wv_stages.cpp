/*
 * Prepares one block of consecutive records of a residual section for two kernels. Each entry
 * point has block_of check the block against the iteration's tables and returns without work when
 * that fails or the block is empty; both then describe the trait patterns through
 * multi_records_of. The first stage has k7vwvr add working variables to store C from row offset
 * first - 1, and the second hands k7vwvx the same rows, so for a given block the first must have
 * run before the second.
 */
#include "engine/iteration/residual_wv_stages.hpp"

#include "engine/equations/row_linked_store.hpp"
#include "engine/iteration/k7vitr.hpp"
#include "engine/iteration/k7vitr_steps.hpp"
#include "engine/iteration/k7vwvr.hpp"
#include "engine/iteration/k7vwvx.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>

namespace ondrel {

namespace {

// The block's records, or false with an internal error when the call's tables do not hold them.
bool block_of(error_handler &eh, const k7vitr_call &c, i8b &first, i8b &n) {
  const k7vitr_model &m = c.model;
  first = c.block_first;
  n = c.block_last - c.block_first + 1;
  // An empty block passes this test: block_first 5 with block_last 4 gives n = 0, and both callers
  // then return without an error.
  const bool ok = c.section >= 1 && c.section <= m.NSECT && first >= 1 && n >= 0 && c.block_last <= m.NREC &&
                  m.record_starts.size() >= c.block_last && c.res.residuals.allocated() &&
                  c.res.residuals.lbound(1) == 1 && c.res.residuals.ubound(1) >= c.block_last &&
                  c.res.residuals.ubound(2) >= 1;
  if (!ok)
    eh.eht_add({.message = "the residual working variables of records " + to_string_integer_i8b(first) +
                           " to " + to_string_integer_i8b(c.block_last) +
                           " do not match the iteration's tables",
                .etype = ehs_internal,
                .iv = c.block_last});
  return ok;
}

// Several traits: the traits per record, the pattern count, the patterns of the block's records (values
// first .. first + n - 1, whole records) and the pattern table; one trait: 1 and no patterns.
trait_patterns_view multi_records_of(const k7vitr_call &c, i8b first, i8b n) {
  trait_patterns_view p;
  const i8b t = c.model.NCELL;
  const farray1<i8b> &rec = c.st.record_patterns;
  if (c.st.trait_count < 1 || t < 2 || !rec.allocated())
    return p;
  p.ntrait = t;
  p.npattern = c.st.trait_count;
  p.pattern_table = fspan2<const i8b>(c.st.patterns);
  // Patterns are attached only if the block starts and ends on a record boundary. With t = 2,
  // first = 5 and n = 4 the view starts at the third pattern and holds two, which needs rec.size()
  // of at least 4. Otherwise ntrait and npattern are set but pattern_numbers stays empty.
  if ((first - 1) % t == 0 && n % t == 0 && (first - 1 + n) / t <= rec.size())
    p.pattern_numbers = fspan1<const i8b>(rec.data() + (first - 1) / t, 1, n / t);
  return p;
}

} // namespace

void k7vitr_residual_wv_block(error_handler &eh, k7vitr_call &c) {
  i8b first = 0, n = 0;
  if (!block_of(eh, c, first, n) || n == 0)
    return;
  const k7vitr_model &m = c.model;
  const fspan1<const wp> e(&c.res.residuals(first, 1), 1, n);
  const trait_patterns_view p = multi_records_of(c, first, n);
  // Weights per value: their square roots scale the residual matrix.
  fspan1<const wp> scale;
  if (c.weights_pos > 0) {
    i8b pos = 0, off = 0;
    c.st.known->amtxs_pos_integer_i8b(c.weights_pos, pos, &off);
    const ainv_mtx *s = pos != 0 ? &c.st.known->m(pos) : nullptr;
    // Weights are indexed by record number behind off, not by position in the block. With off =
    // 100, first = 11 and n = 10 the block uses zero-based elements 110 to 119, so AINV must hold
    // at least 120 values.
    if (!s || !s->AINV.allocated() || s->AINV.size() - off < first - 1 + n) {
      eh.eht_add({.message = "the square roots of the weights hold fewer values than the residual section",
                  .etype = ehs_internal,
                  .iv = first - 1 + n});
      return;
    }
    scale = fspan1<const wp>(s->AINV.data() + off + first - 1, 1, n);
  }
  k7vwvr(eh, {c.wv.C, first - 1, c.wv_used_C, c.wv.capC}, n, m.RSECT(3, c.section), e, false,
         k7vitr_structures_view(c), c.res.AIMAP, m.RDIM, p, -1, scale);
}

void k7vitr_residual_weighting_block(error_handler &eh, k7vitr_call &c) {
  i8b first = 0, n = 0;
  if (!block_of(eh, c, first, n) || n == 0)
    return;
  const k7vitr_model &m = c.model;
  const i8b s = c.section;
  // The section holds the n entries of the block's own records; n = 0 has already returned, so its
  // upper bound never falls below its lower one.
  const design_rows_view design{m.design_values, m.design_columns,
                                m.record_starts.section(m.record_starts.lbound() + first - 1,
                                                        m.record_starts.lbound() + first + n - 2)};
  wv_section sec;
  sec.n_values = n;
  sec.first_term = m.RSECT(3, s);
  sec.n_terms = m.RDIM;
  sec.ngamma = c.par.NG;
  sec.sigma2 = c.par.GAMMAS(m.RSECT(2, s));
  const trait_patterns_view p = multi_records_of(c, first, n);
  sec.n_traits = p.ntrait;
  sec.n_patterns = p.npattern;
  sec.pattern_numbers = p.pattern_numbers;
  sec.pattern_table = p.pattern_table;
  // Here the weights go to the kernel as a store position with record_offset, whereas the first
  // stage resolves them to a span itself.
  sec.scale_pos = c.weights_pos;
  sec.record_offset = first - 1;
  const equation_row_store rhs{c.wv.B, c.B_counters[0], c.B_counters[1], c.B_counters[2], c.wv.capB};
  k7vwvx(eh, design, c.wv.C, first - 1, c.res.NAI, fspan1<wp>(c.res.AI), rhs, sec, k7vitr_structures_view(c),
         c.fac.f.IORD, fspan2<wp>(c.res.residuals), c.AIOPT[8]);
}

} // namespace ondrel
