/*
 * Turns a user-supplied matrix and its derivative blocks into the matrices, log determinant,
 * traces and reference records of one variance structure. l_own finds the structure's data entry,
 * lays views over the driver's arrays and calls k7vown, which checks the sizes and hands
 * everything on in one own_args to the diagonal or the packed routine. Both register R and Ri
 * first, fill them, then register and fill one derivative pair per parameter. Results go straight
 * into the caller's arrays through those views and references; failures come back through the
 * error handler or the status, which l_own folds into idks.
 */
#include "engine/structures/k7vown.hpp"

#include "engine/structures/k7vsmi.hpp"
#include "engine/structures/k7vvaa.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/setup_der_mtx.hpp"
#include "engine/structures/small_structure_kernels.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b kind_diagonal = 8;
constexpr i8b kind_packed = 9;
constexpr i8b constraint_fixed = 4;
constexpr i8b storage_own = 7000;

// One registered matrix: its identifier and its values.
struct own_matrix {
  i8b id = 0, pos = 0, first = 0;
  wp *values(ainv_mtxs &work) const {
    // The address is worked out anew on each call, because pos and first stay usable when the
    // store's arrays move and a kept pointer does not. first counts from the array's own lower
    // bound, so first = lbound is offset 0.
    ainv_mtx &e = work.m(pos);
    return e.AINV.data() + (first - e.AINV.lbound());
  }
};

// Registers a pair of matrices of `code` and order n, "R" and "Ri" or "dR1" and "dRi" with the label.
bool register_pair(error_handler &eh, ainv_mtxs &work, i8b code, i8b n, bool derivative,
                   const std::string &label, own_matrix &a, own_matrix &b) {
  // The registration reports through the pointers to id, pos and first, so a and b can be used
  // only after a true return. On false the handler has terminated and the callers give up at once.
  der_mtx_ids_args args{.order = n, .label = label};
  der_mtx_group &ga = derivative ? args.dR1 : args.R;
  der_mtx_group &gb = derivative ? args.dRi : args.Ri;
  ga = {.storage_code = code, .matrix_id = &a.id, .position = &a.pos, .first_index = &a.first};
  gb = {.storage_code = code, .matrix_id = &b.id, .position = &b.pos, .first_index = &b.first};
  setup_der_mtx_ids(eh, work, args);
  return !eh.terminate;
}

void write_record(fspan1<i8b> r, i8b code, i8b oscale_id, i8b a, i8b oscinv_id, i8b b) {
  const i8b l = r.lbound();
  r(l) = code;
  r(l + 1) = oscale_id;
  r(l + 2) = a;
  r(l + 3) = code;
  r(l + 4) = oscinv_id;
  r(l + 5) = b;
}

struct own_args {
  error_handler &eh;
  fspan1<const wp> G;
  i8b form, n;
  fspan1<const wp> params;
  fspan1<i8b> constraints;
  i8b npar;
  ainv_mtxs &work;
  i8b oscale_id, oscinv_id;
  fspan2<i8b> parameter_records;
  wp &log_det;
  fspan1<wp> traces;
  fspan1<i8b> structure_record;
  i8b &status;

  // Block 0 is G itself and block k the derivative by parameter k: a packed matrix of order 3 has
  // w = 6, so block 2 starts at offset 12.
  const wp *block(i8b k, i8b w) const { return G.data() + k * w; }
  fspan1<i8b> parameter_record(i8b k) const {
    return parameter_records.column(parameter_records.lbound(2) + k - 1);
  }
  wp &trace(i8b k) const { return traces(traces.lbound() + k - 1); }
};

void l_diagonal_own_structure(own_args &a) {
  const i8b n = a.n;
  const std::string label = "diagonal OWN";
  own_matrix r, ri;
  if (!register_pair(a.eh, a.work, kind_diagonal, n, false, label, r, ri))
    return;
  a.log_det = 0.0;
  const bool inverse = a.form < 0;
  wp *R = r.values(a.work), *Ri = ri.values(a.work);
  const wp *g = a.block(0, n);
  for (i8b i = 0; i < n; ++i) {
    const wp opposite = g[i] != 0.0 ? 1.0 / g[i] : 0.0;
    R[i] = inverse ? opposite : g[i];
    Ri[i] = inverse ? g[i] : opposite;
    // The logarithm is that of R, so its sign turns when G is the inverse: g = 4 then gives R =
    // 0.25 and adds -log 4. Negative values count by their magnitude.
    if (g[i] != 0.0)
      a.log_det += inverse ? -std::log(std::abs(g[i])) : std::log(std::abs(g[i]));
  }
  write_record(a.structure_record, kind_diagonal, a.oscale_id, r.id, a.oscinv_id, ri.id);
  for (i8b k = 1; k <= a.npar; ++k) {
    own_matrix d, di;
    if (!register_pair(a.eh, a.work, kind_diagonal, n, true, label + " " + to_string_integer_i8b(k), d, di))
      return;
    // The registration may have moved the store's arrays.
    R = r.values(a.work);
    Ri = ri.values(a.work);
    wp *dR = d.values(a.work), *dRi = di.values(a.work);
    const wp *gk = a.block(k, n);
    wp t = 0.0;
    for (i8b i = 0; i < n; ++i) {
      // The given block is one side of dRi = Ri dR Ri, and the other follows by multiplying twice
      // with the opposite matrix. With g = 4 as the inverse and gk = 2, dR = 2 * 0.25 * 0.25 =
      // 0.125, and the trace gains 4 * 0.125 = 0.5.
      if (inverse) {
        dRi[i] = gk[i];
        dR[i] = (gk[i] * R[i]) * R[i];
      } else {
        dR[i] = gk[i];
        dRi[i] = (gk[i] * Ri[i]) * Ri[i];
      }
      t += Ri[i] * dR[i];
    }
    a.trace(k) = t;
    write_record(a.parameter_record(k), kind_diagonal, a.oscale_id, d.id, a.oscinv_id, di.id);
  }
}

// Both packed forms: G is R (inverse false) or Ri.
void l_packed(own_args &a, bool inverse) {
  const i8b n = a.n, w = packed_length(n);
  const std::string label = inverse ? "unstructured OWN inverse" : "unstructured OWN";
  own_matrix r, ri;
  if (!register_pair(a.eh, a.work, kind_packed, n, false, label, r, ri))
    return;
  const own_matrix &given = inverse ? ri : r, &other = inverse ? r : ri;
  std::vector<wp> copy;
  std::vector<i8b> ipvt, index;
  try {
    copy.assign(a.block(0, w), a.block(0, w) + w);
  } catch (const std::bad_alloc &) {
    a.eh.eht_add({.ecode = ehc_alloc_fail, .iv = w});
    return;
  }
  try {
    ipvt.resize(static_cast<std::size_t>(std::max<i8b>(n, 1)));
    index.resize(static_cast<std::size_t>(std::max<i8b>(n, 1)));
  } catch (const std::bad_alloc &) {
    a.eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  // The given values must reach the store before k7vsmi runs, since it overwrites copy with the
  // inverse, which then goes to the other matrix.
  std::copy(copy.begin(), copy.end(), given.values(a.work));
  // On entry -100 asks for a generalised inverse of full order in input order; on return the same
  // variable holds the number of singular rows. For G = (4, 2, 3) packed, the pivots are 4 and 2,
  // ldet is log 8 and copy becomes (0.375, -0.25, 0.5).
  i8b singular = -100, order = n, negative = 0;
  wp ldet = 0.0;
  k7vsmi(a.eh, fspan1<wp>(copy.data(), 1, w), ldet, fspan1<i8b>(ipvt.data(), 1, n),
         fspan1<i8b>(index.data(), 1, n), singular, order, negative);
  if (a.eh.terminate)
    return;
  std::copy(copy.begin(), copy.end(), other.values(a.work));
  a.log_det = inverse ? -ldet : ldet;
  // By now log_det is set too, but from the accepted pivots only. The records and traces stay as
  // the caller had them.
  if (singular >= 1) {
    a.status = 1;
    return;
  }
  write_record(a.structure_record, kind_packed, a.oscale_id, r.id, a.oscinv_id, ri.id);
  for (i8b k = 1; k <= a.npar; ++k) {
    own_matrix d, di;
    if (!register_pair(a.eh, a.work, kind_packed, n, true, label + " " + to_string_integer_i8b(k), d, di))
      return;
    std::vector<wp> W;
    try {
      W.resize(static_cast<std::size_t>(n * n));
    } catch (const std::bad_alloc &) {
      a.eh.eht_add({.ecode = ehc_alloc_fail, .iv = n * n});
      return;
    }
    const fspan2<wp> Wv(W.data(), 1, n, 1, n);
    // These views are taken after this parameter's registration, which may have moved the store's
    // arrays; views from an earlier round must not be reused.
    const fspan1<wp> dR(d.values(a.work), 1, w), dRi(di.values(a.work), 1, w);
    const fspan1<const wp> R(r.values(a.work), 1, w), Ri(ri.values(a.work), 1, w);
    const wp *gk = a.block(k, w);
    if (inverse) {
      std::copy(gk, gk + w, dRi.data());
      // The code is changed in the caller's constraints, but the derivatives and trace of this
      // parameter are still computed in this call.
      if (a.params(a.params.lbound() + k - 1) == 0.0)
        a.constraints(a.constraints.lbound() + k - 1) = constraint_fixed;
      k7vvaa(dR, R, dRi, Wv, n); // W = R dRi on return
      wp t = 0.0;
      // W = R dRi = R Ri dR Ri = dR Ri, whose trace equals tr(Ri dR), so the diagonal of W is
      // enough and no second product is formed.
      for (i8b i = 1; i <= n; ++i)
        t += Wv(i, i);
      a.trace(k) = t;
    } else {
      std::copy(gk, gk + w, dR.data());
      a.trace(k) = k7vvtr(dR, Ri, n);
      k7vvaa(dRi, Ri, dR, Wv, n);
    }
    write_record(a.parameter_record(k), kind_packed, a.oscale_id, d.id, a.oscinv_id, di.id);
  }
}

} // namespace

void k7vown(error_handler &eh, const k7vown_matrix &G, fspan1<const wp> params, fspan1<i8b> constraints,
            i8b npar, ainv_mtxs &work, i8b oscale_id, i8b oscinv_id, const k7vown_outputs &out) {
  eht_scope scope(eh, "K7VOWN");
  const fspan1<const wp> own_values = G.values;
  const i8b own_kind = G.kind, own_form = G.form, n = G.n;
  const fspan2<i8b> parameter_records = out.parameter_records;
  const fspan1<wp> traces = out.traces;
  i8b &status = out.status;
  // Cleared before the size check, so a refused entry also leaves status 0; the caller has to look
  // at the handler first.
  status = 0;
  const bool diagonal = own_kind == kind_diagonal;
  const i8b w = diagonal ? n : packed_length(n);
  const i8b p = std::max<i8b>(npar, 0);
  // With order 3 and 2 parameters a packed entry needs 3 * 6 = 18 values and a diagonal one 9. The
  // parameters and constraints are measured only for the packed inverse form, the one that reads
  // them.
  if (n < 1 || own_values.size() < (p + 1) * w ||
      (p > 0 && (traces.size() < p || parameter_records.extent(2) < p ||
                 (!diagonal && own_form < 0 && (params.size() < p || constraints.size() < p))))) {
    eh.eht_add({.message = "the OWN structure of order " + to_string_integer_i8b(n) + " and " +
                           to_string_integer_i8b(p) + " parameters holds " +
                           to_string_integer_i8b(own_values.size()) + " values, " +
                           to_string_integer_i8b((p + 1) * w) + " expected",
                .etype = ehs_internal});
    return;
  }
  // The initialisers are matched by position, so their order must follow the fields of own_args.
  own_args a{eh,        own_values, own_form,          n,           params, constraints,          p,     work,
             oscale_id, oscinv_id,  parameter_records, out.log_det, traces, out.structure_record, status};
  if (diagonal)
    l_diagonal_own_structure(a);
  else
    l_packed(a, own_form < 0);
}

void l_own(k7vvsf_context &ctx, i8b &idks) {
  idks = 0;
  const i8b n = ctx.n, s = ctx.s, p0 = ctx.p0, npar = ctx.STRUC(2, s);
  // The structure's parameters are p0 to p0 + npar - 1. With npar = 0, p0 may be NGAMMA + 1, one
  // past the end, so the views below take no element address in that case.
  if (p0 < 1 || npar < 0 || p0 + npar - 1 > ctx.NGAMMA)
    return;
  use_listed_entry(ctx.known, storage_own + s, n, [&](ainv_mtx &e) {
    const i8b nv = e.AINV.allocated() ? e.AINV.size() : 0;
    // An entry without these two indices gets kind 0 and form 0, which k7vown treats as a packed
    // R.
    const bool indexed = e.LAINV.allocated() && e.LAINV.size() >= 2;
    const i8b kind = indexed ? e.LAINV(e.LAINV.lbound()) : 0;
    const i8b form = indexed ? e.LAINV(e.LAINV.lbound() + 1) : 0;
    // Views over the structure's parameters; none when it has none.
    const auto at = [npar](auto &array, i8b p) { return npar > 0 ? &array(p) : nullptr; };
    i8b status = 0;
    k7vown(ctx.eh,
           {.values = fspan1<const wp>(nv > 0 ? e.AINV.data() : nullptr, 1, nv),
            .kind = kind,
            .form = form,
            .n = n},
           fspan1<const wp>(at(ctx.GAMMAS, p0), 1, npar), fspan1<i8b>(at(ctx.PCON, p0), 1, npar), npar,
           ctx.work, ctx.OSCALE, ctx.OSCINV,
           {.parameter_records = fspan2<i8b>(npar > 0 ? &ctx.GAMREF(1, p0) : nullptr, 1, 6, 1, npar),
            .log_det = ctx.STRLDET(s),
            .traces = fspan1<wp>(at(ctx.DLDET, p0), 1, npar),
            .structure_record = ctx.structure_pair(s),
            .status = status});
    // Termination is tested first because status says nothing about an error. idks keeps its 0
    // when no entry matches and this function is not called.
    idks = ctx.eh.terminate ? 140 : status != 0 ? 160 : 130;
    return true; // the first entry is the structure's
  });
}

} // namespace ondrel
