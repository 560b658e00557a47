#include "engine/iteration/dendf_stage.hpp"

#include "engine/iteration/dendf_derivatives.hpp"
#include "engine/iteration/k7vitr.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/error_handler_type.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// The factor's rows in the layout k7vkad reads: per position its pivot (0 for a singular equation),
// then its couplings with sparse positions below it. The absorption keeps row k at cells LAKEYM(k)
// (key 1) down to LAKEYM(k-1)+1 (its diagonal).
struct factor_copy {
  farray2<i8b> key;
  farray1<wp> value;
  farray1<i8b> PTR;
};

bool copy_factor(error_handler &eh, const k7vitr_call &c, i8b nd, i8b n, factor_copy &out) {
  const factor_arrays &f = c.fac.f;
  const sparse_mtx_llist &A = f.SMTX_A;
  const farray1<i8b> &L = f.LAKEYM;
  if (!L.allocated() || L.lbound() > nd || L.ubound() < n || !f.D.allocated() || f.D.ubound() < n ||
      !A.IX.allocated()) {
    eh.eht_add({.message = "the factor handed to the derivative matrices for denominator DF is incomplete",
                .etype = ehs_internal,
                .iv = n});
    return false;
  }
  i8b cells = 0;
  for (i8b k = nd + 1; k <= n; ++k) {
    const i8b lo = L(k - 1) + 1, hi = L(k);
    if (lo < 1 || hi > A.SIZE || hi < lo - 1) {
      eh.eht_add({.message = "the factor handed to the derivative matrices for denominator DF has a row "
                             "outside its store",
                  .etype = ehs_internal,
                  .iv = k});
      return false;
    }
    cells += 1 + std::max<i8b>(hi - lo, 0);
  }
  try {
    out.key.allocate(1, 1, 1, std::max<i8b>(cells, 1));
    out.value.allocate(1, std::max<i8b>(cells, 1), 0.0);
    out.PTR.allocate(nd, n, 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = cells});
    return false;
  }
  i8b cell = 0;
  for (i8b k = nd + 1; k <= n; ++k) {
    const i8b lo = L(k - 1) + 1, hi = L(k);
    ++cell;
    out.key(1, cell) = k;
    out.value(cell) = hi >= lo && A.IX(1, lo) == k && f.D(k) != 0.0 ? A.X(lo) : 0.0;
    for (i8b q = lo + 1; q <= hi; ++q) {
      const i8b g = A.IX(1, q);
      if (g <= nd || g >= k)
        continue;
      ++cell;
      out.key(1, cell) = g;
      out.value(cell) = A.X(q);
    }
    out.PTR(k) = cell;
  }
  return true;
}

// The per-slot tables. A random term's code 1..10000 names the parameter of its scaled identity, so
// slot g is parameter g; a residual section is handed its own parameter's slot.
struct structure_copy {
  farray1<wp> scale;
  farray1<i8b> known, constraint, ncomp;
  farray2<i8b> SP, sections;
  farray1<i8b> term_section;
  std::vector<std::string> names;
  farray1<wp> VW;
};

void copy_structures(const k7vitr_call &c, i8b K, structure_copy &s) {
  const k7vitr_model &m = c.model;
  const i8b NG = c.par.NG, slots = std::max<i8b>(NG, 1);
  s.scale.allocate(1, slots, 0.0);
  s.known.allocate(1, slots, 0);
  s.constraint.allocate(1, slots, 0);
  s.ncomp.allocate(1, slots, 1);
  s.SP.allocate(1, 2, 1, slots);
  s.SP.fill(0);
  for (i8b g = 1; g <= NG; ++g) {
    s.SP(1, g) = g;
    s.scale(g) = c.par.GAMMAS(g);
    s.constraint(g) = c.par.PCON(g);
  }
  // A term takes part as in the random part: by its status against the active status.
  s.term_section.allocate(1, std::max<i8b>(m.NT, 1), 0);
  for (i8b t = 1; t <= m.NT && t <= c.terms.status.size(); ++t)
    s.term_section(t) = c.terms.status(c.terms.status.lbound() + t - 1);
  s.names.resize(static_cast<std::size_t>(std::max<i8b>(m.NT, 0)));
  for (i8b t = 1; t <= m.NT; ++t) {
    const i8b row = t <= m.label_index.size() ? m.label_index(m.label_index.lbound() + t - 1) : 0;
    if (row >= m.labels.lbound() && row <= m.labels.ubound())
      s.names[static_cast<std::size_t>(t - 1)] = m.labels(row);
  }
  s.sections.allocate(1, 3, 1, std::max<i8b>(m.NSECT, 1));
  s.sections.fill(0);
  for (i8b k = 1; k <= m.NSECT; ++k) {
    s.sections(1, k) = m.RSECT(1, k);
    s.sections(2, k) = m.RSECT(2, k);
    s.sections(3, k) = m.RSECT(3, k);
  }
  // The weights of the second-order sum by parameter: the inverse AI matrix the last update left,
  // through the parameter map of that update (this pass's AI matrix is not formed yet).
  s.VW.allocate(1, packed_length(K), 0.0);
  const farray1<wp> &AI = c.res.last_AI;
  const farray2<i8b> &map = c.res.last_AIMAP;
  const i8b nai = c.res.last_NAI;
  if (!AI.allocated() || AI.size() < packed_length(nai) || !map.allocated() || map.ubound(2) < K)
    return;
  for (i8b p = 1; p <= K; ++p)
    for (i8b q = 1; q <= p; ++q) {
      const i8b a = map(1, p), b = map(1, q);
      if (a >= 1 && a <= nai && b >= 1 && b <= nai)
        s.VW(packed_index(p, q)) = AI(AI.lbound() - 1 + packed_index_sym(a, b));
    }
}

} // namespace

void k7vitr_dendf_derivatives(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  const i8b nd = c.terms.NDENSE, n = m.NEQ, order = c.dendf_order;
  if (order < n || c.dendf_work.size() < packed_length(order) || c.opt.DOTD == nullptr)
    return;
  factor_copy fc;
  if (!copy_factor(eh, c, nd, n, fc))
    return;
  const i8b K = c.par.NG;
  structure_copy sc;
  try {
    copy_structures(c, K, sc);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = packed_length(K)});
    return;
  }
  const dendf_factor F{.key = fspan2<const i8b>(fc.key),
                       .value = fspan1<const wp>(fc.value),
                       .PTR = fspan1<const i8b>(fc.PTR),
                       .E = fspan2<const i8b>(c.fac.IORD)};
  // Extra rows of the workspace belong to residual sections with structures of their own.
  const dendf_model model{.nterms = m.NT,
                          .term_size = m.term_sizes,
                          .term_section = fspan1<const i8b>(sc.term_section),
                          .section = m.active_status,
                          .term_structure = m.term_links,
                          .term_name = fspan1<const std::string>(sc.names.data(), 1, m.NT),
                          .scale = fspan1<const wp>(sc.scale),
                          .known_matrix = fspan1<const i8b>(sc.known),
                          .constraint = fspan1<const i8b>(sc.constraint),
                          .residual_ncomp = fspan1<const i8b>(sc.ncomp),
                          .residual_sections = fspan2<const i8b>(sc.sections),
                          .nsections = order > n ? m.NSECT : 0,
                          .components = {},
                          .SP = fspan2<const i8b>(sc.SP),
                          .r = m.NSECT >= 1 ? m.RSECT(2, 1) : 0,
                          .s2 = c.res.S2,
                          .products = nullptr};
  farray1<linklist> L;
  i8b capacity = 0;
  k7vkad(eh, fspan1<wp>(c.dendf_work), F, *c.opt.DOTD, order, n, nd, K, model, fspan1<const wp>(sc.VW),
         fspan1<i8b>(c.AIOPT.data() + 1, 1, 80), L, capacity);
}

} // namespace ondrel
