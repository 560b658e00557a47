#include "engine/equations/k7vxxs.hpp"

#include "engine/equations/k7vxxr.hpp"
#include "engine/equations/mme_rows.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

void internal(error_handler &eh, const std::string &message, i8b iv = 0) {
  eh.eht_add({.message = message, .etype = ehs_internal, .iv = iv});
}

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

  // Calls f(column, value) for each entry of record k's row, header first, excluded ones skipped.
  template <class Fn> void each_entry(i8b k, Fn &&f) const {
    const i8b start = row_starts(row_starts.lbound() + k - 1);
    i8b previous = 0;
    for (i8b j = start + 1; j <= len; ++j) {
      const i8b c = xc(j);
      if (c <= previous)
        return;
      previous = c;
      if (c >= 1 && c <= neq && excluded(excluded.lbound() + c - 1) > 0)
        continue;
      f(c, xv(j));
    }
  }
  wp &resid(i8b i, i8b j) { return residual_tri(residual_tri.lbound() - 1 + packed_index(i, j)); }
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
    internal(eh,
             "residual section of " + to_string_integer_i8b(s.N) + " records and structure terms " +
                 to_string_integer_i8b(F) + " to " + to_string_integer_i8b(F + D - 1) +
                 " does not match its tables (" + to_string_integer_i8b(s.row_starts.size()) +
                 " row starts, " + to_string_integer_i8b(s.excluded.size()) + " exclusion flags for " +
                 to_string_integer_i8b(s.neq) + " equations, " + to_string_integer_i8b(STRUC.extent(2)) +
                 " structure terms)",
             s.N);
    return false;
  }
  for (i8b k = 1; k <= s.N; ++k) {
    const i8b p = s.row_starts(s.row_starts.lbound() + k - 1);
    if (p < 0 || p >= s.len || p + 1 < s.xc.lbound()) {
      internal(eh,
               "record " + to_string_integer_i8b(k) + " starts after position " + to_string_integer_i8b(p) +
                   " of a design store of " + to_string_integer_i8b(s.len) + " entries",
               k);
      return false;
    }
  }
  if (s.residual_eqs && s.residual_tri.size() < packed_length(s.neq + s.record_offset + s.N)) {
    internal(eh, "the residual equations of " + to_string_integer_i8b(s.neq + s.record_offset + s.N) +
                     " equations do not fit " + to_string_integer_i8b(s.residual_tri.size()) + " values");
    return false;
  }
  return true;
}

// Simple and diagonal sums: R⁻¹ = diag(w), one record at a time.
void l_simple_ssp(section &s, i8b form, wp simple, wp scaled, const ainv_mtxs &amtxs, i8b &zero_weights) {
  error_handler &eh = s.eh;
  zero_weights = 0;
  std::vector<wp> O;
  std::vector<i8b> list;
  try {
    O.assign(static_cast<std::size_t>(s.neq + 1), 0.0);
    list.reserve(static_cast<std::size_t>(std::min<i8b>(s.neq, 1024)));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max(s.neq, s.N)});
    return;
  }
  fspan1<const wp> diag;
  if (form > 0) {
    const ainv_mtx &e = amtxs.m(form);
    diag = e.AINV;
    if (diag.size() < s.N) {
      internal(eh,
               "the diagonal residual matrix " + to_string_integer_i8b(form) + " holds " +
                   to_string_integer_i8b(diag.size()) + " values for " + to_string_integer_i8b(s.N) +
                   " records",
               form);
      return;
    }
  }
  for (i8b k = 1; k <= s.N; ++k) {
    wp w = simple;
    if (form > 0) {
      w = scaled * diag(diag.lbound() + k - 1);
      if (!std::isfinite(w)) {
        eh.eht_add({.message = "the residual weight of record " + to_string_integer_i8b(s.record_offset + k) +
                               " is not a finite number",
                    .etype = ehs_error,
                    .terminate = true,
                    .iv = s.record_offset + k});
        return;
      }
    }
    if (w == 0.0) {
      ++zero_weights;
      continue;
    }
    const i8b S = s.neq + s.record_offset + k;
    if (s.residual_eqs)
      s.resid(S, S) = w;
    list.clear();
    bool bad = false;
    s.each_entry(k, [&](i8b c, wp x) {
      if (bad || eh.terminate)
        return;
      if (c < 1 || c > s.neq) {
        linked_list_fault(eh, c);
        bad = true;
        return;
      }
      O[static_cast<std::size_t>(c)] = x * w;
      list.push_back(c);
      if (s.residual_eqs)
        s.resid(S, c) = O[static_cast<std::size_t>(c)];
      i8b cursor = 0;
      for (const i8b cp : list)
        s.rows.add(eh, c, cp, x * O[static_cast<std::size_t>(cp)], cursor);
    });
    if (bad || eh.terminate)
      return;
  }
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
  for (i8b i = 1; i <= N; ++i) {
    i8b m = 0;
    k7vxxr(eh, i, D, struc, fspan1<wp>(values), fspan1<i8b>(index), m, N, work, sigma2, 0, 0, param_refs,
           term_refs, scale_pos, s.record_offset, amtxs, cursors, term_row);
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
      s.each_entry(j, [&](i8b c, wp x) {
        if (bad)
          return;
        if (c < 1 || c > neq) {
          linked_list_fault(eh, c);
          bad = true;
          return;
        }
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
    s.each_entry(i, [&](i8b c, wp x) {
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

} // namespace

void get_wt_info_uni(error_handler &eh, i8b D, fspan2<const i8b> STRUC, const ainv_mtxs &amtxs, i8b F,
                     wp sigma2, fspan1<const wp> GAMMAS, i8b ngamma, i8b &form, wp &simple, wp &scaled,
                     std::optional<bool> squared) {
  eht_scope scope(eh, "GET_WT_INFO_UNI");
  form = residual_form_product;
  if (D != 1)
    return;
  if (F < STRUC.lbound(2) || F > STRUC.ubound(2) || STRUC.extent(1) < 4) {
    internal(eh, "structure term " + to_string_integer_i8b(F) + " is not in the structure table", F);
    return;
  }
  const i8b r1 = STRUC.lbound(1);
  const i8b b = STRUC(r1 + 2, F), p = STRUC(r1 + 3, F);
  auto theta = [&](wp &value) {
    if (p > ngamma || p < GAMMAS.lbound() || p > GAMMAS.ubound()) {
      internal(eh,
               "variance parameter " + to_string_integer_i8b(p) + " of the residual is not among the " +
                   to_string_integer_i8b(ngamma) + " parameters",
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
      internal(eh, "known matrix " + to_string_integer_i8b(-b) + " of the residual is not in the store", -b);
      return;
    }
    const i8b code = amtxs.m(-b).storage_type;
    if (code == 6) {
      internal(eh, "unknown value of 6 for sparse matrix type", code);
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

void k7vxxs(error_handler &eh, fspan1<const wp> design_values, fspan1<const i8b> design_columns,
            i8b design_length, ainv_mtxs &work, fspan1<wp> dense, i8b dense_length, sparse_mtx_llist &sparse,
            i8b ndense, fspan1<const i8b> row_starts, fspan1<const i8b> excluded, i8b N, i8b F, i8b neq,
            i8b D, fspan2<const i8b> STRUC, fspan2<const i8b> param_refs, fspan2<const i8b> term_refs,
            fspan1<const wp> GAMMAS, i8b ngamma, wp &log_det, fspan1<const wp> term_log_dets, wp sigma2,
            i8b ntrait, i8b npattern, fspan1<const i8b> pattern_numbers, i8b scale_pos, i8b &zero_weights,
            const ainv_mtxs &amtxs, bool residual_eqs, fspan1<wp> residual_tri, i8b record_offset,
            fspan2<const i8b> pattern_table, fspan1<wp> term_row) {
  eht_scope scope(eh, "K7VXXS");
  (void)pattern_numbers;
  (void)pattern_table;
  if (npattern > 0) {
    eh.eht_add({.message = "the residual part of the equations for " + to_string_integer_i8b(ntrait) +
                           " traits is not implemented yet",
                .ecode = ehc_not_implemented,
                .iv = ntrait});
    return;
  }
  k7vxxs_uni(eh, design_values, design_columns, design_length, work, dense, dense_length, sparse, ndense,
             row_starts, excluded, N, F, neq, D, STRUC, param_refs, term_refs, GAMMAS, ngamma, log_det,
             term_log_dets, sigma2, scale_pos, zero_weights, amtxs, residual_eqs, residual_tri, record_offset,
             term_row);
}

void k7vxxs_uni(error_handler &eh, fspan1<const wp> design_values, fspan1<const i8b> design_columns,
                i8b design_length, ainv_mtxs &work, fspan1<wp> dense, i8b dense_length,
                sparse_mtx_llist &sparse, i8b ndense, fspan1<const i8b> row_starts,
                fspan1<const i8b> excluded, i8b N, i8b F, i8b neq, i8b D, fspan2<const i8b> STRUC,
                fspan2<const i8b> param_refs, fspan2<const i8b> term_refs, fspan1<const wp> GAMMAS,
                i8b ngamma, wp &log_det, fspan1<const wp> term_log_dets, wp sigma2, i8b scale_pos,
                i8b &zero_weights, const ainv_mtxs &amtxs, bool residual_eqs, fspan1<wp> residual_tri,
                i8b record_offset, fspan1<wp> term_row) {
  eht_scope scope(eh, "K7VXXS_UNI");
  const i8b len = std::min({design_length, design_values.ubound(), design_columns.ubound()});
  const i8b ld = std::min(dense_length, dense.size());
  section s{eh,
            design_values,
            design_columns,
            len,
            mme_rows{fspan1<wp>(dense.data(), 1, ld), sparse, ndense},
            row_starts,
            excluded,
            N,
            neq,
            residual_eqs,
            residual_tri,
            record_offset};
  if (!check_section(eh, s, D, F, STRUC, term_log_dets))
    return;

  i8b form = residual_form_product;
  wp simple = 0.0, scaled = 0.0;
  get_wt_info_uni(eh, D, STRUC, amtxs, F, sigma2, GAMMAS, ngamma, form, simple, scaled);
  if (eh.terminate)
    return;

  const i8b r1 = STRUC.lbound(1);
  for (i8b t = F; t < F + D; ++t) {
    const i8b n = STRUC(r1, t);
    if (n > 0)
      log_det += term_log_dets(t) * static_cast<wp>(N) / static_cast<wp>(n);
  }
  if (sigma2 > 1e-9)
    log_det += static_cast<wp>(N) * std::log(sigma2);

  if (form == residual_form_product) {
    fspan2<const i8b> struc = columns_from(STRUC, F, D);
    fspan2<const i8b> refs = columns_from(term_refs, F, D);
    if (refs.empty()) {
      internal(eh,
               "the residual structure terms " + to_string_integer_i8b(F) + " to " +
                   to_string_integer_i8b(F + D - 1) + " have no matrix references",
               F);
      return;
    }
    l_direct_product_r_structure(s, work, D, struc, param_refs, refs, sigma2, scale_pos, amtxs, term_row);
    zero_weights = 0;
  } else {
    l_simple_ssp(s, form, simple, scaled, amtxs, zero_weights);
  }
}

} // namespace ondrel
