/*
 * Weights working variables by the inverse residual matrix, one data value at a time, and
 * accumulates the results. For each value the rows of the values it is coupled to are summed into
 * a dense vector u over keys, and value_products then multiplies u by the value's own
 * working-variable row and by its design row. The one-trait routine takes the couplings from a
 * scalar, a diagonal or rows built by k7vxxr; the several-trait routine takes them from k7vxxm,
 * one trait at a time. Both validate their tables and allocate their vectors before the first
 * addition, and u must be cleared between values.
 */
#include "engine/iteration/k7vwvx.hpp"

#include "engine/equations/k7vxxm.hpp"
#include "engine/equations/k7vxxr.hpp"
#include "engine/equations/k7vxxs.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/internal_error.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// A zero column in the head cell marks an empty row, and a row number outside the store counts as
// empty too. Callers test this before following links, since the head cell of an empty row holds
// no key.
bool row_empty(const farray1<linklist> &cells, i8b r) {
  return r < 1 || r > cells.ubound() || cells(r).column == 0;
}

// Tables the section reads, checked before anything is added.
bool check_section(error_handler &eh, const farray1<linklist> &wv_cells, i8b row_offset, i8b n_keys,
                   fspan1<wp> cross_products, const design_rows_view &design, const wv_section &s,
                   const structures_view &sv, fspan2<wp> diagnostics, i8b diag_level) {
  const i8b D = s.n_terms, F = s.first_term;
  // The order of the tests matters for the store: allocated() comes before ubound(). The
  // diagnostics table is examined only above level 3, so lower levels may pass an empty one.
  const bool ok =
      s.n_values >= 0 && n_keys >= 0 && row_offset >= 0 && design.start.size() >= s.n_values &&
      cross_products.size() >= packed_length(n_keys) && wv_cells.allocated() &&
      row_offset + s.n_values <= wv_cells.ubound() && D >= 1 && sv.STRUC.extent(1) >= 15 &&
      F >= sv.STRUC.lbound(2) && F + D - 1 <= sv.STRUC.ubound(2) &&
      (diag_level <= 3 || (diagnostics.extent(2) >= 4 && row_offset + s.n_values <= diagnostics.extent(1)));
  if (!ok)
    add_internal_error(eh,
                       "the residual section of " + to_string_integer_i8b(s.n_values) + " values from row " +
                           to_string_integer_i8b(row_offset + 1) + " over " + to_string_integer_i8b(n_keys) +
                           " keys does not match its tables",
                       s.n_values);
  return ok;
}

// Column j of the diagnostics table at data row q (counted from 1).
wp &diag_at(fspan2<wp> d, i8b q, i8b j) {
  // The caller's table may have any lower bounds; q and j are shifted onto them.
  return d(d.lbound(1) + q - 1, d.lbound(2) + j - 1);
}

// u += weight × (working-variable row `row`); false at a key beyond n_keys.
bool add_wv_row(const farray1<linklist> &wv_cells, i8b row, wp weight, wp *uv, i8b n_keys) {
  // Here uv points one element before u, so keys index it directly. With cells (1, 2.0) and (3,
  // 5.0) and weight 0.5, u(1) grows by 1 and u(3) by 2.5. A bad key stops the walk with u partly
  // summed, so the caller has to give up on that value.
  for (i8b p = row; p != 0; p = wv_cells(p).next) {
    const i8b key = wv_cells(p).column;
    if (key < 1 || key > n_keys)
      return false;
    uv[key] += wv_cells(p).value * weight;
  }
  return true;
}

// Value r's share: its working-variable row (`row`, unless empty) times u into the cross products, and
// its design row (header at `start`) times u into the right-hand sides. False when reported ("workspace
// issues" with identifier `id`).
bool value_products(error_handler &eh, fspan1<const wp> design_values, fspan1<const i8b> design_columns,
                    const farray1<linklist> &wv_cells, i8b row, wp *tri, const wp *uv, fspan1<const wp> uspan,
                    i8b n_keys, const equation_row_store &rhs, fspan2<const i8b> equation_table, i8b start,
                    bool empty, i4b id) {
  // A cell with key c adds to row c of the triangle, columns 1 to c. All of those columns are
  // visited, even for keys this row lacks, because u also gathers keys from coupled values. For c
  // = 3 the elements (3,1), (3,2) and (3,3) change.
  if (!empty)
    for (i8b p = row; p != 0; p = wv_cells(p).next) {
      const i8b c = wv_cells(p).column;
      const wp v = wv_cells(p).value;
      wp *t = tri + packed_index(c, 1) - 1;
      for (i8b k = 1; k <= c; ++k)
        t[k] += v * uv[k];
    }
  // The right-hand sides are updated even when the value's own row is empty, because u can still
  // be nonzero through its coupled values.
  bool free_negative = false;
  if (!add_design_row_rhs(eh, design_values, design_columns, start, equation_table, rhs, uspan, n_keys,
                          free_negative)) {
    // A false return without free_negative means the error has already been reported, so it isn't
    // added twice.
    if (free_negative)
      eh.eht_add({.message = "workspace issues", .etype = ehs_internal, .iv = 6, .id = id});
    return false;
  }
  return true;
}

} // namespace

void k7vwvx(error_handler &eh, const design_rows_view &design, const farray1<linklist> &wv_cells,
            i8b row_offset, i8b n_keys, fspan1<wp> cross_products, const equation_row_store &rhs,
            const wv_section &s, const structures_view &sv, fspan2<const i8b> equation_table,
            fspan2<wp> diagnostics, i8b diag_level) {
  eht_scope scope(eh, "K7VWVX");
  if (s.n_patterns <= 0)
    k7vwvx_uni(eh, design, wv_cells, row_offset, n_keys, cross_products, rhs, s, sv, equation_table,
               diagnostics, diag_level);
  else
    k7vwvx_multi(eh, design, wv_cells, row_offset, n_keys, cross_products, rhs, s, sv, equation_table,
                 diagnostics, diag_level);
}

void k7vwvx_uni(error_handler &eh, const design_rows_view &design, const farray1<linklist> &wv_cells,
                i8b row_offset, i8b n_keys, fspan1<wp> cross_products, const equation_row_store &rhs,
                const wv_section &s, const structures_view &sv, fspan2<const i8b> equation_table,
                fspan2<wp> diagnostics, i8b diag_level) {
  eht_scope scope(eh, "K7VWVX_UNI");
  const fspan1<const wp> design_values = design.values;
  const fspan1<const i8b> design_columns = design.columns;
  ainv_mtxs &work = sv.work;
  const ainv_mtxs &known = sv.known;
  if (!check_section(eh, wv_cells, row_offset, n_keys, cross_products, design, s, sv, diagnostics,
                     diag_level))
    return;
  const i8b N = s.n_values, D = s.n_terms, F = s.first_term;
  const i8b s1 = sv.STRUC.lbound(1), nrows = sv.STRUC.extent(1);

  // The section's terms, copied: the first (identity) term's order is implied by the others, and the
  // table itself is never changed, so no exit can leave it wrong.
  farray2<i8b> struc;
  std::vector<wp> rvals, u, term_row;
  std::vector<i8b> index;
  i8b largest = 1;
  try {
    struc.allocate(s1, s1 + nrows - 1, 1, D);
    // The returned order sizes term_row and the extra space at the end of index, so it has to be
    // known before those are allocated.
    largest = section_terms(sv.STRUC, F, D, N, struc);
    rvals.assign(static_cast<std::size_t>(N), 0.0);
    index.assign(static_cast<std::size_t>(N + largest), 0);
    u.assign(static_cast<std::size_t>(n_keys), 0.0);
    term_row.assign(static_cast<std::size_t>(largest), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max(n_keys, N)});
    return;
  }

  // The form selects the weighting: residual_form_product builds rows through k7vxxr,
  // residual_form_simple uses one weight for all values, and a positive form is the number of a
  // known matrix whose diagonal gives a weight per value.
  i8b form = residual_form_product;
  wp simple = 0.0, scaled = 0.0;
  get_wt_info_uni(eh, D, sv.STRUC, known, F, s.sigma2, sv.GAMMAS, s.ngamma, form, simple, scaled);
  if (eh.terminate)
    return;
  fspan1<const wp> known_diag;
  if (form > 0) {
    known_diag = known.m(form).AINV;
    // The loop reads one diagonal element per data value without a further check, so a short
    // diagonal has to be refused here.
    if (known_diag.size() < N) {
      add_internal_error(eh,
                         "the diagonal residual matrix " + to_string_integer_i8b(form) + " holds " +
                             to_string_integer_i8b(known_diag.size()) + " values for " +
                             to_string_integer_i8b(N) + " data values",
                         form);
      return;
    }
  }
  fspan2<const i8b> term_refs;
  if (form == residual_form_product) {
    if (sv.STRREF.extent(1) < 6 || F < sv.STRREF.lbound(2) || F + D - 1 > sv.STRREF.ubound(2)) {
      add_internal_error(
          eh, "the residual structure terms from " + to_string_integer_i8b(F) + " have no matrix references",
          F);
      return;
    }
    // This view renumbers the section's columns from F onwards as 1 to D, matching the copied
    // struc, so both are read with the same term number.
    term_refs = fspan2<const i8b>(&sv.STRREF(sv.STRREF.lbound(1), F), sv.STRREF.lbound(1),
                                  sv.STRREF.ubound(1), 1, D, sv.STRREF.ld());
  }

  // Both pointers sit one element early, so that keys and packed positions can count from 1.
  wp *uv = u.data() - 1;
  wp *tri = cross_products.data() - 1;
  bool bad_key = false;
  // Each call overwrites bad_key, so a loop over several rows must stop as soon as it is set, or a
  // later good row would hide the error.
  const auto add_row = [&](i8b row, wp weight) { bad_key = !add_wv_row(wv_cells, row, weight, uv, n_keys); };
  k7vvar_cursors cursors;
  // The span refers to u's storage, so u may be refilled but not resized while the loop runs.
  const fspan1<const wp> uspan(u.data(), 1, n_keys);
  for (i8b r = 1; r <= N; ++r) {
    const i8b row = row_offset + r;
    const bool empty = row_empty(wv_cells, row);
    std::fill(u.begin(), u.end(), 0.0);
    if (form == residual_form_product) {
      // After the call, the first m entries of index name the coupled data values, counted from 1,
      // and rvals is addressed by those numbers rather than by list position. With m = 2 and index
      // 4, 5 the couplings are rvals[3] and rvals[4].
      i8b m = 0;
      k7vxxr(
          eh, r, N,
          {.D = D,
           .STRUC = struc,
           .sigma2 = s.sigma2,
           .param_refs = sv.GAMREF,
           .term_refs = term_refs,
           .scale_pos = s.scale_pos,
           .record_offset = s.record_offset},
          0, 0,
          {.values = fspan1<wp>(rvals), .index_list = fspan1<i8b>(index), .term_row = fspan1<wp>(term_row)},
          m, work, known, cursors);
      if (eh.terminate)
        return;
      if (diag_level > 3) {
        // Values without a residual (the missing-value marker) are left out of the sum.
        wp sum = 0.0, rr = 0.0;
        // One pass gathers the product of this row with the residuals and picks out the row's own
        // element rr, which stays 0 if r isn't listed. Residuals come from column 1 and results go
        // to columns 2 to 4, so earlier rows don't disturb later sums.
        for (i8b e = 0; e < m; ++e) {
          const i8b i = index[static_cast<std::size_t>(e)];
          const wp rij = rvals[static_cast<std::size_t>(i - 1)];
          const wp resid = diag_at(diagnostics, row_offset + i, 1);
          if (resid != missing_value)
            sum += resid * rij;
          if (i == r)
            rr = rij;
        }
        diag_at(diagnostics, row, 2) = sum;
        diag_at(diagnostics, row, 3) = rr / s.sigma2;
        diag_at(diagnostics, row, 4) = s.sigma2;
      }
      // The sum covers the listed values, with r itself among them when it is listed. An empty row
      // contributes nothing and is passed over.
      for (i8b e = 0; e < m && !bad_key; ++e) {
        const i8b i = index[static_cast<std::size_t>(e)];
        if (!row_empty(wv_cells, row_offset + i))
          add_row(row_offset + i, rvals[static_cast<std::size_t>(i - 1)]);
      }
    } else {
      // Under a scalar or diagonal weight a value is coupled to itself alone, so an empty row
      // makes both products zero. The product form can't take this shortcut.
      if (empty)
        continue; // u is zero: nothing to add
      // A diagonal element of 0.5 with a scaled factor of 2 gives the row a weight of 1.
      add_row(row, form == residual_form_simple ? simple : known_diag(known_diag.lbound() + r - 1) * scaled);
    }
    if (bad_key) {
      add_internal_error(
          eh, "a working-variable row holds a key beyond the " + to_string_integer_i8b(n_keys) + " keys",
          n_keys);
      return;
    }
    if (!value_products(eh, design_values, design_columns, wv_cells, row, tri, uv, uspan, n_keys, rhs,
                        equation_table, design.start(design.start.lbound() + r - 1) + 1, empty, 1))
      return;
  }
}

void k7vwvx_multi(error_handler &eh, const design_rows_view &design, const farray1<linklist> &wv_cells,
                  i8b row_offset, i8b n_keys, fspan1<wp> cross_products, const equation_row_store &rhs,
                  const wv_section &s, const structures_view &sv, fspan2<const i8b> equation_table,
                  fspan2<wp> diagnostics, i8b diag_level) {
  eht_scope scope(eh, "K7VWVX_MULTI");
  const fspan1<const wp> design_values = design.values;
  const fspan1<const i8b> design_columns = design.columns;
  ainv_mtxs &work = sv.work;
  const ainv_mtxs &known = sv.known;
  const i8b F = s.first_term;
  // The fields of the first term are read before check_section runs, so the column and the first
  // four rows need their own test.
  if (sv.STRUC.extent(1) < 4 || F < sv.STRUC.lbound(2) || F > sv.STRUC.ubound(2)) {
    add_internal_error(eh, "structure term " + to_string_integer_i8b(F) + " is not in the structure table",
                       F);
    return;
  }
  // A negative b names known matrix -b, zero means none, and a positive value is rejected below. A
  // q of 1 calls for the division by the first parameter.
  const i8b r1 = sv.STRUC.lbound(1), b = sv.STRUC(r1 + 2, F), q = sv.STRUC(r1 + 3, F);
  // The scale f = 1/σ² (divided by the first parameter when the first term names it) and the record
  // weights of a diagonal known matrix.
  wp f = 1.0 / s.sigma2;
  const wp *weights = nullptr;
  bool unit = false;
  // False means an error has been reported and the caller must return. With sigma2 = 4 and a first
  // parameter of 0.5, f goes from 0.25 to 0.5.
  const auto first_parameter = [&] {
    if (sv.GAMMAS.size() < 1) {
      add_internal_error(eh, "the residual names a parameter of an empty parameter vector", q);
      return false;
    }
    f /= sv.GAMMAS(sv.GAMMAS.lbound());
    return true;
  };
  if (b < 0) {
    if (-b > known.MUSED || -b > known.SIZE()) {
      add_internal_error(
          eh, "known matrix " + to_string_integer_i8b(-b) + " of the residual is not in the store", -b);
      return;
    }
    const ainv_mtx &K = known.m(-b);
    if (K.storage_type == 6) {
      add_internal_error(eh, "unknown value of 6 for sparse matrix type", 6);
      return;
    }
    if (K.storage_type == storage_diagonal)
      weights = K.AINV.data();
    if (q == 1 && !first_parameter())
      return;
  } else if (b > 0) {
    add_internal_error(eh, "something wrong with struc setup", 2000 + F);
    return;
  } else if (q == 1) {
    if (!first_parameter())
      return;
  } else {
    // With no known matrix, no parameter and a scale of exactly 1, f is 1 and the multiplication
    // of u can be left out.
    unit = s.sigma2 == 1.0;
  }
  if (!check_section(eh, wv_cells, row_offset, n_keys, cross_products, design, s, sv, diagnostics,
                     diag_level))
    return;
  const i8b t = s.n_traits, N = s.n_values;
  // Testing t first keeps the remainder from dividing by zero. A non-null weights implies b is
  // negative, so the lookup of matrix -b is valid here.
  if (t < 1 || N % t != 0 || s.pattern_numbers.size() < N / t ||
      (weights != nullptr && known.m(-b).AINV.size() < N / t)) {
    add_internal_error(eh,
                       "the residual section of " + to_string_integer_i8b(N) +
                           " values is not made of records of " + to_string_integer_i8b(t) +
                           " traits with their patterns and weights",
                       N);
    return;
  }
  const i8b records = N / t;
  std::vector<wp> coef, u;
  std::vector<i8b> patterns;
  try {
    coef.assign(static_cast<std::size_t>(N), 0.0);
    u.assign(static_cast<std::size_t>(n_keys), 0.0);
    patterns.assign(static_cast<std::size_t>(records), 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = std::max(n_keys, N)});
    return;
  }
  // Reading relative to the span's lower bound puts the pattern of record r at patterns[r - 1].
  for (i8b r = 1; r <= records; ++r)
    patterns[static_cast<std::size_t>(r - 1)] = s.pattern_numbers(s.pattern_numbers.lbound() + r - 1);
  // The first term is presented as a one-column table, numbered column 1 whatever its place in the
  // section list.
  const fspan2<const i8b> first(&sv.STRUC(r1, F), r1, sv.STRUC.ubound(1), 1, 1, sv.STRUC.ld());
  wp *uv = u.data() - 1;
  wp *tri = cross_products.data() - 1;
  const fspan1<const wp> uspan(u.data(), 1, n_keys);
  k7vvar_cursors cursors;
  bool bad_key = false;
  const auto add_row = [&](i8b row, wp weight) { bad_key = !add_wv_row(wv_cells, row, weight, uv, n_keys); };
  const auto start_of = [&](i8b v) { return design.start(design.start.lbound() + v - 1) + 1; };
  for (i8b g = 1; g <= t; ++g) {
    // One call fills coef for trait g over all records: element t (r - 1) + j is the coupling of
    // trait g with trait j in record r. Keeping the trait loop outside means t calls rather than
    // one per data value.
    k7vxxm(eh, fspan1<wp>(coef), g, records, t, fspan1<const i8b>(patterns), first, work, s.scale_pos,
           s.record_offset, known, cursors, s.pattern_table);
    if (eh.terminate)
      return;
    for (i8b r = 1; r <= records; ++r) {
      // Here o counts the values before the record. With t = 3, record 2 and trait 2 give o = 3
      // and p = 5.
      const i8b o = t * (r - 1), p = o + g, row = row_offset + p;
      // The header entry of the design row holds the response. A missing one drops the value from
      // the diagnostics and from both products.
      if (design_values(start_of(p)) == missing_value)
        continue;
      const wp *c = coef.data() + o;
      std::fill(u.begin(), u.end(), 0.0);
      // These figures use the couplings as k7vxxm returned them, before f and the record weight
      // are applied to u. Values whose residual is missing are left out of the sum.
      if (diag_level > 3) {
        wp sum = 0.0;
        for (i8b j = 1; j <= t; ++j)
          if (c[j - 1] != 0.0 && diag_at(diagnostics, row_offset + o + j, 1) != missing_value)
            sum += c[j - 1] * diag_at(diagnostics, row_offset + o + j, 1);
        diag_at(diagnostics, row, 2) = sum;
        diag_at(diagnostics, row, 3) = c[g - 1] / s.sigma2;
        diag_at(diagnostics, row, 4) = s.sigma2;
      }
      // The sum stays within the record's t values, so different records don't couple. Zero
      // couplings and empty rows are skipped, and the loop ends at the first bad key.
      for (i8b j = 1; j <= t && !bad_key; ++j)
        if (c[j - 1] != 0.0 && !row_empty(wv_cells, row_offset + o + j))
          add_row(row_offset + o + j, c[j - 1]);
      if (bad_key) {
        add_internal_error(
            eh, "a working-variable row holds a key beyond the " + to_string_integer_i8b(n_keys) + " keys",
            n_keys);
        return;
      }
      // Scaling u once, after the sum, equals scaling each coupling, since u is linear in them.
      // With f = 0.5 and a record weight of 3, u is multiplied by 1.5.
      if (!unit) {
        const wp w = weights != nullptr ? f * weights[r - 1] : f;
        for (i8b k = 1; k <= n_keys; ++k)
          uv[k] *= w;
      }
      if (!value_products(eh, design_values, design_columns, wv_cells, row, tri, uv, uspan, n_keys, rhs,
                          equation_table, start_of(p), row_empty(wv_cells, row), 2))
        return;
    }
  }
}

} // namespace ondrel
