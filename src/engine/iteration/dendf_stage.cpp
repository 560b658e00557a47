#include "engine/iteration/dendf_stage.hpp"

#include "engine/iteration/dendf_derivatives.hpp"
#include "engine/iteration/k7vitr.hpp"
#include "engine/iteration/k7vwvp.hpp"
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
  farray2<i8b> SP, sections, components;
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
    if (m.RSECT(2, k) >= 1 && m.RSECT(2, k) <= NG)
      s.ncomp(m.RSECT(2, k)) = m.RDIM;
  }
  // A structure on a known matrix (a negative class) is marked at its parameter's slot by its column,
  // which the products need to reach the matrix.
  const i8b nstr = c.st.NSTR;
  for (i8b k = 1; k <= nstr; ++k) {
    const fspan2<const i8b> S = c.st.STRUC;
    const i8b r1 = S.lbound(1), g = S(r1 + 3, k);
    if (S(r1 + 2, k) < 0 && g >= 1 && g <= NG)
      s.known(g) = k;
  }
  // One component-table row per structure column. A component counts as an identity only when it has
  // neither a class nor parameters: a scaled identity is a factor of its product's other derivatives.
  s.components.allocate(1, std::max<i8b>(nstr, 1), 1, dendf_comp_first_slot);
  s.components.fill(0);
  for (i8b k = 1; k <= nstr; ++k) {
    const fspan2<const i8b> S = c.st.STRUC;
    const i8b r1 = S.lbound(1);
    s.components(k, dendf_comp_size) = S(r1, k);
    s.components(k, dendf_comp_nparam) = S(r1 + 1, k);
    s.components(k, dendf_comp_flag) = S(r1 + 2, k) != 0 || S(r1 + 1, k) > 0 ? 1 : 0;
    s.components(k, dendf_comp_first_slot) = S(r1 + 3, k) - 1;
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

// A structure column's matrix, or its derivative for one of its parameters, applied through the row
// server with the references the working variables use, so both see the same matrices. Known matrices
// are held as inverses: one is applied by solving with its inverse, alone or as a component of a direct
// product (scaled by its one parameter, if it has one; a known matrix of several parameters is
// refused).
class iteration_products final : public dendf_structure_products {
public:
  iteration_products(const k7vitr_call &c, fspan1<const i8b> known_column)
      : c_(c), column_of_(known_column) {}

  // The slot of a known matrix whose solve did not converge (0: none).
  i8b unsolved() const { return unsolved_; }

  void known(error_handler &eh, const wp *in, i8b left, i8b size, i8b right, wp *out, i8b s) override {
    const i8b k = s >= column_of_.lbound() && s <= column_of_.ubound() ? column_of_(s) : 0;
    const fspan2<const i8b> S = c_.st.STRUC;
    if (k < S.lbound(2) || k > S.ubound(2) || S.extent(1) < 15 || S(S.lbound(1) + 2, k) >= 0) {
      refuse(eh, s);
      return;
    }
    if (!solve_known(eh, in, left, size, right, out, k) && !eh.terminate && unsolved_ == 0)
      unsolved_ = s;
  }

  void component(error_handler &eh, const wp *in, i8b left, i8b size, i8b right, wp *out, i8b k,
                 i8b selector) override {
    const fspan2<const i8b> S = c_.st.STRUC;
    const i8b r1 = S.lbound(1);
    if (k < S.lbound(2) || k > S.ubound(2) || S.extent(1) < 15) {
      eh.eht_add({.message = "structure column outside the structure table of the derivatives",
                  .etype = ehs_internal,
                  .iv = k});
      return;
    }
    const i8b total = left * size * right;
    if (S(r1 + 2, k) < 0) {
      // A known matrix A, scaled by its parameter when it has one: the matrix is h A, the derivative A.
      const i8b np = S(r1 + 1, k), g = S(r1 + 3, k);
      if (np > 1 || (np == 1 && (g < 1 || g > c_.par.NG))) {
        refuse(eh, k);
        return;
      }
      if (!solve_known(eh, in, left, size, right, out, k)) {
        if (!eh.terminate && unsolved_ == 0)
          unsolved_ = np == 1 ? g : k;
        return;
      }
      if (selector == 0 && np == 1)
        std::for_each(out, out + total, [h = c_.par.GAMMAS(g)](wp &x) { x *= h; });
      return;
    }
    const fspan2<const i8b> column(&S(r1, k), r1, S.ubound(1), 1, 1);
    fspan1<const i8b> triple;
    i8b deriv = 0;
    if (selector == 0) {
      triple = triple_of(c_.st.STRREF, k);
    } else {
      const i8b g = S(r1 + 3, k) + selector - 1;
      triple = triple_of(c_.st.GAMREF, g);
      deriv = selector - S(r1 + 4, k);
    }
    if (triple.empty()) {
      eh.eht_add({.message = "a structure matrix of the derivatives has no reference",
                  .etype = ehs_internal,
                  .iv = k});
      return;
    }
    k7vwvp(eh, fspan1<const wp>(in, 1, total), left, size, right, fspan1<wp>(out, 1, total), triple, column,
           c_.st.work, deriv, 0, *c_.st.known, 0.0);
  }

private:
  const k7vitr_call &c_;
  fspan1<const i8b> column_of_;
  i8b unsolved_ = 0;

  // out := A in, A the known matrix of structure column k (its parameter not applied), from the
  // products with its inverse that the row server gives: every vector of the middle index is solved for by
  // conjugate gradients (the inverse is symmetric positive definite), all of them at once, one product with
  // the block a step. False when some vector's residual did not fall to a trustworthy size.
  bool solve_known(error_handler &eh, const wp *in, i8b left, i8b size, i8b right, wp *out, i8b k) {
    const fspan2<const i8b> S = c_.st.STRUC;
    const i8b r1 = S.lbound(1);
    // The server scales a known matrix by its parameter; the reference of that parameter's derivative
    // gives the matrix as stored.
    const bool scaled = S(r1 + 1, k) == 1;
    const fspan1<const i8b> triple =
        scaled ? triple_of(c_.st.GAMREF, S(r1 + 3, k)) : triple_of(c_.st.STRREF, k);
    const i8b deriv = scaled ? 1 - S(r1 + 4, k) : 0;
    if (triple.empty()) {
      eh.eht_add({.message = "a structure matrix of the derivatives has no reference",
                  .etype = ehs_internal,
                  .iv = k});
      return false;
    }
    const fspan2<const i8b> column(&S(r1, k), r1, S.ubound(1), 1, 1);
    const i8b total = left * size * right, vectors = left * right;
    std::vector<wp> r, p, q, rho, start, alpha;
    try {
      r.assign(in, in + total);
      p = r;
      q.assign(static_cast<std::size_t>(total), 0.0);
      rho.assign(static_cast<std::size_t>(vectors), 0.0);
      alpha.assign(static_cast<std::size_t>(vectors), 0.0);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = total});
      return false;
    }
    std::fill_n(out, total, 0.0);
    // Sums over the middle index, one per vector (i, c) of the block.
    const auto dots = [&](const std::vector<wp> &a, const std::vector<wp> &b, std::vector<wp> &sum) {
      std::fill(sum.begin(), sum.end(), 0.0);
      for (i8b c = 0; c < right; ++c)
        for (i8b j = 0; j < size; ++j)
          for (i8b i = 0; i < left; ++i) {
            const std::size_t e = static_cast<std::size_t>(i + left * (j + size * c));
            sum[static_cast<std::size_t>(i + left * c)] += a[e] * b[e];
          }
    };
    dots(r, r, rho);
    start = rho;
    constexpr wp tolerance = 1e-26; // squared relative residual
    constexpr wp acceptable = 1e-16;
    const i8b most = 2 * size + 50;
    const auto done = [&](i8b v) {
      const std::size_t u = static_cast<std::size_t>(v);
      return rho[u] <= tolerance * start[u];
    };
    for (i8b step = 0; step < most; ++step) {
      bool all = true;
      for (i8b v = 0; v < vectors && all; ++v)
        all = done(v);
      if (all)
        return true;
      k7vwvp(eh, fspan1<const wp>(p.data(), 1, total), left, size, right, fspan1<wp>(q.data(), 1, total),
             triple, column, c_.st.work, deriv, S(r1 + 2, k), *c_.st.known, 0.0);
      if (eh.terminate)
        return false;
      dots(p, q, alpha);
      for (i8b v = 0; v < vectors; ++v) {
        const std::size_t u = static_cast<std::size_t>(v);
        alpha[u] = done(v) || alpha[u] <= 0.0 ? 0.0 : rho[u] / alpha[u];
      }
      for (i8b c = 0; c < right; ++c)
        for (i8b j = 0; j < size; ++j)
          for (i8b i = 0; i < left; ++i) {
            const std::size_t e = static_cast<std::size_t>(i + left * (j + size * c));
            const wp a = alpha[static_cast<std::size_t>(i + left * c)];
            out[e] += a * p[e];
            r[e] -= a * q[e];
          }
      std::vector<wp> previous = rho;
      dots(r, r, rho);
      for (i8b c = 0; c < right; ++c)
        for (i8b j = 0; j < size; ++j)
          for (i8b i = 0; i < left; ++i) {
            const std::size_t u = static_cast<std::size_t>(i + left * c);
            const std::size_t e = static_cast<std::size_t>(i + left * (j + size * c));
            const wp beta = alpha[u] == 0.0 || previous[u] == 0.0 ? 0.0 : rho[u] / previous[u];
            p[e] = alpha[u] == 0.0 ? 0.0 : r[e] + beta * p[e];
          }
    }
    for (i8b v = 0; v < vectors; ++v) {
      const std::size_t u = static_cast<std::size_t>(v);
      if (rho[u] > acceptable * start[u])
        return false;
    }
    return true;
  }

  static fspan1<const i8b> triple_of(const farray2<i8b> &refs, i8b col) {
    if (!refs.allocated() || refs.extent(1) < 3 || col < refs.lbound(2) || col > refs.ubound(2))
      return {};
    return fspan1<const i8b>(&refs(refs.lbound(1), col), 1, 3);
  }

  static void refuse(error_handler &eh, i8b k) {
    eh.eht_add({.message = "denominator DF by algebraic derivatives of a structure on a known matrix are not "
                           "implemented",
                .etype = ehs_error,
                .ecode = ehc_not_implemented,
                .terminate = true,
                .iv = k});
  }
};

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
                       .E = fspan2<const i8b>(c.fac.f.IORD)};
  // Extra rows of the workspace belong to residual sections with structures of their own. The records
  // of several traits lay those rows out otherwise: they keep their "not implemented" warning.
  iteration_products products(c, fspan1<const i8b>(sc.known));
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
                          .components = fspan2<const i8b>(sc.components),
                          .SP = fspan2<const i8b>(sc.SP),
                          .r = m.NSECT >= 1 ? m.RSECT(2, 1) : 0,
                          .s2 = c.res.S2,
                          .products = &products,
                          .residual_products = c.st.trait_count == 0};
  farray1<linklist> L;
  i8b capacity = 0;
  k7vkad(eh, fspan1<wp>(c.dendf_work), F, *c.opt.DOTD, order, n, nd, K, model, fspan1<const wp>(sc.VW),
         fspan1<i8b>(c.AIOPT.data() + 1, 1, 80), L, capacity);
  // A known matrix that could not be applied leaves its derivative unusable: the Wald tests go without
  // DenDF, and say why here.
  if (const i8b s = products.unsolved(); s != 0 && !eh.terminate) {
    eh.eht_add({.message = "denominator DF are not formed: the known matrix of variance parameter " +
                           std::to_string(s) + " could not be applied to the derivatives",
                .etype = ehs_warning,
                .unique = true});
    c.AIOPT[42] = dendf_products_not_available;
  }
}

} // namespace ondrel
