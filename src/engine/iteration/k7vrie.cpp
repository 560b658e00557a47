/*
 * Turns residuals into per-record diagnostics by walking the residual sections in order, with a
 * running record offset that ties section positions to record numbers. In the one-trait branch the
 * tables are checked first, then a record's inverse-variance row feeds two sums: one over the
 * residuals, and one over the design rows that gives a vector by equation. That vector is permuted
 * into factor order and eliminated backwards, and the weighted squares met on the way are
 * subtracted from the row's diagonal. Scratch vectors are shared by the records of a call, so the
 * row must be cleared after use. The several-trait branch computes nothing and only tests the
 * sections.
 */
#include "engine/iteration/k7vrie.hpp"

#include "engine/equations/k7vxxr.hpp"
#include "engine/structures/k7vvar.hpp"
#include "foundation/internal_error.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// Gives the length of the one row buffer that serves all sections; zero when there are no sections
// or only empty ones.
i8b largest_section(const k7vrie_inputs &in) {
  i8b t = 0;
  for (i8b s = 1; s <= in.NSECT; ++s)
    t = std::max(t, in.RSECT(1, s));
  return t;
}

// Element (r, b) of the residual work array, counted from 1.
wp &cell(fspan2<wp> a, i8b r, i8b b) {
  // The view may have lower bounds other than 1, so the offsets are taken from its own bounds.
  return a(a.lbound(1) + r - 1, a.lbound(2) + b - 1);
}

// The tables the univariate branch reads, checked before anything is written.
bool tables_fit(error_handler &eh, const k7vrie_inputs &in, fspan2<wp> residuals) {
  const i8b N = in.N, NDENSE = in.NDENSE, D = in.n_terms;
  bool ok = in.n >= 0 && N >= 1 && NDENSE >= 1 && in.NSECT >= 0 && in.RSECT.extent(1) >= 3 &&
            in.RSECT.extent(2) >= in.NSECT && residuals.extent(1) >= in.n && residuals.extent(2) >= 3 &&
            in.record_starts.size() >= in.n && in.D.size() >= N && in.IORD.extent(1) >= 2 &&
            in.IORD.extent(2) >= N &&
            in.dense.size() >= std::min(NDENSE, N) * (std::min(NDENSE, N) + 1) / 2 && D >= 1 &&
            in.STRUC.extent(1) >= 15 && in.term_refs.extent(1) >= 6;
  // The sparse factor is needed only when equations lie beyond the dense block. The last row end
  // must fall inside both the values and the column indices, because the elimination reads them in
  // step.
  if (ok && N > NDENSE)
    ok = in.factor != nullptr && in.LAKEYM.size() >= N && in.factor->X.allocated() &&
         in.LAKEYM(in.LAKEYM.lbound() + N - 1) <= std::min(in.factor->X.ubound(), in.factor->IX.ubound(2));
  i8b total = 0;
  for (i8b s = 1; ok && s <= in.NSECT; ++s) {
    const i8b p = in.RSECT(2, s), F = in.RSECT(3, s);
    // Summed so that the running record offset cannot pass n. A smaller total is accepted:
    // sections of 3 and 4 records with n = 10 pass, and records 8 to 10 are left untouched.
    total += in.RSECT(1, s);
    ok = in.RSECT(1, s) >= 0 && p >= 1 && p <= in.GAMMAS.size() && F >= in.STRUC.lbound(2) &&
         F + D - 1 <= in.STRUC.ubound(2) && F >= in.term_refs.lbound(2) &&
         F + D - 1 <= in.term_refs.ubound(2);
  }
  if (!ok || total > in.n) {
    add_internal_error(eh,
                       "the residual sections of " + to_string_integer_i8b(in.n) + " records over " +
                           to_string_integer_i8b(N) + " equations do not match their tables",
                       in.n);
    return false;
  }
  return true;
}

} // namespace

void k7vrie(error_handler &eh, const k7vrie_inputs &in, ainv_mtxs &work, const ainv_mtxs &known,
            fspan2<wp> residuals) {
  eht_scope scope(eh, "K7VRIE");
  if (in.traits <= 0)
    k7vrie_uni(eh, in, work, known, residuals);
  else
    k7vrie_multi(eh, in, known);
}

// For record r with inverse row y, column 2 is the sum of y times the residuals, and column 3 is
// y's own diagonal minus G times the sum of D(i)h(i)² over factor positions N down to 2.
void k7vrie_uni(error_handler &eh, const k7vrie_inputs &in, ainv_mtxs &work, const ainv_mtxs &known,
                fspan2<wp> residuals) {
  eht_scope scope(eh, "K7VRIE_UNI");
  if (!tables_fit(eh, in, residuals))
    return;
  const i8b N = in.N, NDENSE = in.NDENSE, D = in.n_terms, t = largest_section(in);
  const i8b s1 = in.STRUC.lbound(1), nrows = in.STRUC.extent(1);
  // Shifts the packed triangle so that element 1 falls on the view's lower bound.
  const i8b d0 = in.dense.lbound() - 1;
  const auto D_at = [&](i8b i) { return in.D(in.D.lbound() + i - 1); };
  const auto lakeym = [&](i8b i) { return in.LAKEYM(in.LAKEYM.lbound() + i - 1); };
  const auto start_of = [&](i8b r) { return in.record_starts(in.record_starts.lbound() + r - 1); };
  const i8b iord1 = in.IORD.lbound(1), iord2 = in.IORD.lbound(2);

  std::vector<wp> row, H, A, term_row;
  std::vector<i8b> index;
  farray2<i8b> struc;
  try {
    struc.allocate(s1, s1 + nrows - 1, 1, D);
    row.assign(static_cast<std::size_t>(t + 1), 0.0);
    // One slot longer than N because equations and positions count from 1; slot 0 stays unused.
    H.assign(static_cast<std::size_t>(N + 1), 0.0);
    A.assign(static_cast<std::size_t>(N + 1), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max(N, t)});
    return;
  }

  // G weights the subtracted squares and must match the scale given to the inverse row. With
  // sigma2 = 2.5, one section with parameter 0.4 gives scale 0.4 and G 1; two sections with 0.4 in
  // the first give it scale 1.0 and keep G at 2.5.
  wp G = in.sigma2;
  i8b cum = 0;
  for (i8b s = 1; s <= in.NSECT; ++s) {
    const i8b M = in.RSECT(1, s), F = in.RSECT(3, s);
    const wp p = in.GAMMAS(in.GAMMAS.lbound() + in.RSECT(2, s) - 1);
    wp scale = p * in.sigma2;
    if (in.NSECT == 1) {
      // One section: a parameter of exactly 1 stands for σ²; any other value is the variance itself.
      scale = p == 1.0 ? in.sigma2 : p;
      G = p == 1.0 ? in.sigma2 : 1.0;
    }
    if (M == 0)
      continue;
    const i8b largest = section_terms(in.STRUC, F, D, M, struc);
    try {
      index.assign(static_cast<std::size_t>(M + largest + 1), 0);
      term_row.assign(static_cast<std::size_t>(largest), 0.0);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max(N, t)});
      return;
    }
    // Rebases the references so that the section's first structure becomes column 1, in line with
    // struc: F = 4 and D = 2 map columns 4 and 5 to 1 and 2.
    const fspan2<const i8b> refs(&in.term_refs(in.term_refs.lbound(1), F), in.term_refs.lbound(1),
                                 in.term_refs.ubound(1), 1, D, in.term_refs.ld());
    // Kept across the records of one section and started afresh for the next.
    k7vvar_cursors cursors;

    for (i8b j = 1; j <= M; ++j) {
      const i8b r = cum + j;
      i8b m = 0;
      k7vxxr(eh, j, M,
             {.D = D,
              .STRUC = struc,
              .sigma2 = scale,
              .param_refs = in.param_refs,
              .term_refs = refs,
              .scale_pos = in.scale_pos,
              .record_offset = cum},
             0, 0,
             {.values = fspan1<wp>(row.data(), 1, M),
              .index_list = fspan1<i8b>(index),
              .term_row = fspan1<wp>(term_row)},
             m, work, known, cursors);
      if (eh.terminate)
        return;
      wp PD = row[static_cast<std::size_t>(j - 1)], PY = 0.0;
      std::fill(A.begin(), A.end(), 0.0);
      for (i8b l = 0; l < m; ++l) {
        const i8b v = index[static_cast<std::size_t>(l)];
        const wp y = row[static_cast<std::size_t>(v - 1)];
        const i8b q = cum + v;
        const wp e = cell(residuals, q, 1);
        // A missing residual drops out of this sum only; the record's design entries below still
        // count towards the diagonal.
        if (!is_missing_value(e))
          PY += e * y;
        // The record's entries after its response, as far as the columns rise.
        const i8b first = start_of(q) + 1, ub = in.design_columns.ubound();
        // A column that does not rise marks the end of the record. With columns 1, 4, 7, 1 from
        // the response on, 4 and 7 are used and the second 1 stops the loop.
        for (i8b x = first + 1; x <= ub && in.design_columns(x) > in.design_columns(x - 1); ++x) {
          const i8b col = in.design_columns(x);
          if (col > N) {
            add_internal_error(eh,
                               "record " + to_string_integer_i8b(q) + " names equation " +
                                   to_string_integer_i8b(col) + " of " + to_string_integer_i8b(N),
                               q);
            return;
          }
          // Row 1 of IORD is read by equation, whereas row 2 below is read by factor position.
          if (in.IORD(iord1, iord2 + col - 1) > 0)
            A[static_cast<std::size_t>(col)] += in.design_values(x) * y;
        }
      }
      // Clears just the listed entries, so the cost follows m rather than the section size.
      // Without it, values of this record would leak into the next one's diagonal.
      for (i8b l = 0; l < m; ++l)
        row[static_cast<std::size_t>(index[static_cast<std::size_t>(l)] - 1)] = 0.0;

      // W'R⁻¹ on the record's unit vector in factor order, eliminated from the last position to 2.
      for (i8b i = 1; i <= N; ++i) {
        const i8b e = in.IORD(iord1 + 1, iord2 + i - 1);
        H[static_cast<std::size_t>(i)] = e >= 1 && e <= N ? A[static_cast<std::size_t>(e)] : 0.0;
      }
      // The order matters: h(i) is final only after all later positions have been eliminated. With
      // G = 2, h(3) = 2 and D(3) = 0.5, u is 1 and PD falls by 4; a factor element (3, 2) of 0.4
      // then lowers h(2) by 0.4.
      for (i8b i = N; i >= 2; --i) {
        const wp h = H[static_cast<std::size_t>(i)];
        if (h == 0.0)
          continue;
        const wp u = D_at(i) * h;
        PD -= G * h * u;
        // A zero pivot gives u = 0, so a singular position neither changes PD nor passes anything
        // on.
        if (u == 0.0)
          continue;
        if (i > NDENSE) {
          const sparse_mtx_llist &L = *in.factor;
          const i8b a = lakeym(i - 1) + 1, b = lakeym(i);
          if (b < a || L.IX(1, b) == 0)
            continue;
          // Skips both ends of the row, the diagonal and the coupling with equation 1. Row ends 10
          // and 14 give a = 11 and b = 14, so pairs 13 and 12 are used.
          for (i8b k = b - 1; k > a; --k) {
            const i8b col = L.IX(1, k);
            if (col >= 1 && col <= N)
              H[static_cast<std::size_t>(col)] -= L.X(k) * u;
          }
        } else if (i >= 3) {
          // Position 2 has no columns between the data row and its diagonal, hence the start at 3.
          // For i = 3 the base is d0 + 3, and k = 2 reads packed element 5.
          const i8b base = d0 + i * (i - 1) / 2;
          for (i8b k = 2; k <= i - 1; ++k)
            H[static_cast<std::size_t>(k)] -= in.dense(base + k) * u;
        }
      }
      // Only columns 2 and 3 are written, so column 1 stays intact for later records whose rows
      // reach back to this one.
      if (!is_missing_value(cell(residuals, r, 1))) {
        cell(residuals, r, 2) = PY;
        cell(residuals, r, 3) = PD;
      }
    }
    cum += M;
  }
}

// Sections are tested in order and the first failure ends the routine.
void k7vrie_multi(error_handler &eh, const k7vrie_inputs &in, const ainv_mtxs &known) {
  eht_scope scope(eh, "K7VRIE_MULT");
  if (in.NSECT >= 1 && (in.RSECT.extent(1) < 3 || in.RSECT.extent(2) < in.NSECT || in.STRUC.extent(1) < 3)) {
    add_internal_error(eh, "the residual sections do not match their tables", in.NSECT);
    return;
  }
  for (i8b s = 1; s <= in.NSECT; ++s) {
    const i8b k = in.RSECT(3, s);
    if (k < in.STRUC.lbound(2) || k > in.STRUC.ubound(2)) {
      add_internal_error(
          eh, "residual section " + to_string_integer_i8b(s) + " names structure " + to_string_integer_i8b(k),
          k);
      return;
    }
    // The sign of row 3 selects the test: -4 looks up known matrix 4, a positive class is refused,
    // and 0 passes straight to the NCELL test.
    const i8b c = in.STRUC(in.STRUC.lbound(1) + 2, k);
    if (c < 0) {
      i8b pos = 0;
      known.amtxs_pos_integer_i8b(-c, pos);
      if (pos == 0) {
        add_internal_error(
            eh, "known matrix " + to_string_integer_i8b(-c) + " of the residual is not in the store", -c);
        return;
      }
      const i8b thrlev = known.m(pos).thrlev;
      if (thrlev < 2) {
        eh.eht_add({.message = "unexpected value for thrlev: " + to_string_integer_i8b(thrlev),
                    .etype = ehs_internal,
                    .iv = 8000 + k});
        return;
      }
    } else if (c > 0) {
      const char *text = k <= 5    ? "Correlation structure is not positive definite"
                         : k <= 25 ? "Variance structure is not positive definite"
                                   : "Failed absorbing C matrix";
      eh.eht_add({.message = text, .etype = ehs_error, .terminate = true, .iv = 1000 + k});
      return;
    }
    // Tested inside the loop, so a call without sections returns without this error.
    if (in.NCELL > 0) {
      eh.eht_add({.message = "Code not implemented if NCELL /= 0",
                  .etype = ehs_internal,
                  .terminate = true,
                  .routine = "K7VRIE_MULT"});
      return;
    }
  }
}

} // namespace ondrel
