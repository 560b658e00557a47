/*
 * Turns the fitted effects of a genomic term into effects of the single markers behind its
 * relationship matrix, gives those effects standard errors and reports them. The term's equations
 * and its variance structure are first located in the fit's tables. The effects follow from the
 * G-inverse times the genomic effects, projected on each decoded marker column and scaled by the
 * marker's weight. For the higher methods the effects then yield new weights, and the scale,
 * threshold and zero count left in marker_data steer the next call, so that object must persist
 * between iterations. The standard errors use the same weights and G-inverse, and the report reads
 * the stored results.
 */
#include "fit/reports/gblup_markers.hpp"

#include "foundation/blas_lapack.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/unit_io.hpp"
#include "json_access/marker_data_type.hpp"
#include "output/opentxtcsv.hpp"
#include "relationship_files/gblupgiv.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// Markers decoded together for the standard errors (each panel's products are level-3 BLAS).
constexpr i8b panel_markers = 256;

// Markers decoded together for the effects: as many as about 32 MB of values hold, so that the decoding's
// parallel regions are few.
i8b effect_panel(i8b n, i8b m) {
  // 2^22 values of 8 bytes are 32 MB. For n = 10000 the panel is 419 markers; for n = 1000 the
  // quotient 4194 is cut to 4096; for n = 100000 the floor of 64 applies and the panel takes about
  // 51 MB.
  return std::min(std::clamp<i8b>((i8b{1} << 22) / std::max<i8b>(n, 1), 64, 4096), std::max<i8b>(m, 1));
}

// Position, from 1, of element (r, c) in a lower triangle stored by rows; it needs c <= r. Element
// (3, 2) is at 3 + 2 = 5, so pointer access subtracts 1.
i8b packed(i8b r, i8b c) {
  return r * (r - 1) / 2 + c;
}

// Work storage made by `make`; a size beyond what can be held counts as a failed allocation.
bool allocation(error_handler &eh, i8b n, auto &&make) {
  // Callers also throw length_error themselves when the order does not fit the BLAS integer, so
  // that case ends in the same error as a lack of memory. n serves only as the number reported.
  try {
    make();
    return true;
  } catch (const std::bad_alloc &) {
  } catch (const std::length_error &) {
  }
  eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
  return false;
}

wp dot(const wp *a, const wp *b, i8b n) {
  wp s = 0.0;
  for (i8b k = 0; k < n; ++k)
    s += a[k] * b[k];
  return s;
}

// The genetic variance S2 of the genomic structure s: its parameter times the scale (0: no parameter).
i8b structure_parameter(const genomic_fit_view &fit, i8b s) {
  // The result is an index into GAMMAS and GCON, not the variance itself; callers form the
  // variance as GAMMAS(p) * sigma2. A structure number of 0, from a failed search, gives 0 as
  // well.
  return s >= 1 && s <= fit.STRUC.ubound(2) ? fit.STRUC(4, s) : 0;
}

} // namespace

// The count starts at 1, so level i of the term is equation t0 + i and equation 1 lies ahead of
// all terms. With a first term of 3 levels and the genomic term second, t0 = 4 and its levels
// start at equation 5. Solutions and inverse rows are both addressed this way.
i8b genomic_term_offset(const genomic_fit_view &fit, i8b g, bool &found, i8b *size) {
  found = false;
  i8b t0 = 1;
  for (i8b t = 1; t <= fit.nterms; ++t) {
    const i8b f = fit.term_id(t);
    if (f >= fit.INTER.lbound(2) && f <= fit.INTER.ubound(2) && fit.INTER(1, f) == -2 &&
        fit.INTER(4, f) == g) {
      found = true;
      if (size != nullptr)
        *size = fit.term_sizes(t);
      return t0;
    }
    t0 += fit.term_sizes(t);
  }
  return 0;
}

// A structure refers to G matrix g by the code -(g + 1), so g = 1 is looked up as -2. The first
// match wins, and 0 means none.
i8b genomic_structure(const genomic_fit_view &fit, i8b g) {
  for (i8b s = 1; s <= std::min(fit.nstruct, fit.STRUC.ubound(2)); ++s)
    if (fit.STRUC(3, s) == -(g + 1))
      return s;
  return 0;
}

// Forms the first m elements of A x for a symmetric A of order n held as its packed lower
// triangle. Each off-diagonal element is read once and used for both its row and its column. With
// A rows (2), (1, 3) and x = (1, 2), row 1 sets y(1) = 2, then row 2 raises it to 4 and sets y(2)
// = 7. y is cleared first, so it must not share storage with x.
void l_formvc(fspan1<wp> y, fspan1<const wp> x, fspan1<const wp> A, i8b n, i8b m) {
  const wp *a = A.data();
  for (i8b r = 1; r <= m; ++r)
    y(r) = 0.0;
  for (i8b r = 1; r <= m; ++r) {
    const wp *row = a + r * (r - 1) / 2;
    wp s = 0.0;
    const wp xr = x(r);
    for (i8b c = 1; c < r; ++c) {
      s += row[c - 1] * x(c);
      y(c) += row[c - 1] * xr;
    }
    y(r) += s + row[r - 1] * xr;
  }
  // Rows below m add only through their mirrored elements; with n = m this loop does not run.
  for (i8b r = m + 1; r <= n; ++r) {
    const wp *row = a + r * (r - 1) / 2;
    const wp xr = x(r);
    for (i8b c = 1; c <= m; ++c)
      y(c) += row[c - 1] * xr;
  }
}

void getgivrow(fspan1<const wp> A, fspan1<wp> row, i8b i, i8b n) {
  const wp *a = A.data();
  for (i8b j = 1; j <= i; ++j)
    row(j) = a[packed(i, j) - 1];
  // Beyond the diagonal the elements are read down column i, which by symmetry equals the rest of
  // row i.
  for (i8b j = i + 1; j <= n; ++j)
    row(j) = a[packed(j, i) - 1];
}

// Fills only columns 1..i of the term's row i; the caller mirrors them. The leading ndense
// equations are read from a packed triangle, later ones from a sparse row store.
void getcrow(fspan1<wp> row, i8b i, const pev_inverse_view &inv, i8b t0, wp sigma2) {
  const i8b r = t0 + i;
  if (r <= inv.ndense) {
    const wp *d = inv.dense.data();
    for (i8b j = 1; j <= i; ++j)
      row(j) = sigma2 * d[packed(r, t0 + j) - 1];
    return;
  }
  for (i8b j = 1; j <= i; ++j)
    row(j) = 0.0;
  // The row's start is taken from the end of the row before it, so r - 1 must be within the index
  // too; otherwise the row stays 0.
  if (r < inv.row_end.lbound() + 1 || r > inv.row_end.ubound())
    return;
  // Stored entries may belong to other terms: only keys in t0 + 1..r are this term's columns up to
  // the diagonal. Positions without an entry keep the 0 set above.
  for (i8b p = inv.row_end(r - 1) + 1; p <= inv.row_end(r); ++p) {
    const i8b e = inv.keys(p);
    if (e > t0 && e <= r)
      row(e - t0) = sigma2 * inv.values(p);
  }
}

// When the term is not in the model, g becomes 0 and method -1, which gblupreport takes as the
// sign to write nothing.
void gblupeffects(error_handler &eh, const genomic_fit_view &fit, marker_data &md, i8b &g,
                  const marker_report_units &units) {
  eht_scope scope(eh, "GBLUPEFFECTS");
  bool found = false;
  i8b size = 0;
  const i8b t0 = genomic_term_offset(fit, g, found, &size);
  if (!found) {
    md.method = -1;
    g = 0;
    md.mdfoffset = 0;
    return;
  }
  // The back-solution takes the term's effects as the genotypes of the marker set, one for one.
  if (size != md.ids) {
    eh.eht_add({.message = "marker effects of a genomic term with " + std::to_string(size) +
                           " levels for the " + std::to_string(md.ids) +
                           " genotypes of its marker file are not implemented yet",
                .ecode = ehc_not_implemented,
                .terminate = true});
    return;
  }
  // The structure number is looked up once and kept in reader_word_2 for later calls. When no
  // parameter is found nothing is stored, so the next call searches again.
  if (md.reader_word_2 == 0) {
    const i8b s = genomic_structure(fit, g);
    const i8b p = structure_parameter(fit, s);
    if (p == 0)
      return;
    if (md.rtmethod == 0 && fit.GCON(p) <= 3)
      md.mdfoffset = 0;
    md.reader_word_2 = s;
  }
  const i8b p = structure_parameter(fit, md.reader_word_2);
  if (p == 0)
    return;
  const wp S2 = fit.GAMMAS(p) * fit.sigma2;
  md.genetic_variance = S2;

  const i8b n = md.ids, m = md.markers;
  // The last level sits at equation t0 + n, and the packed G-inverse of order n needs n(n + 1)/2
  // values.
  if (t0 + n > fit.solutions.ubound() || fit.giv.size() < n * (n + 1) / 2) {
    eh.eht_add({.message = "the genomic term's equations or its G-inverse are shorter than the " +
                           std::to_string(n) + " genotypes of the marker set",
                .etype = ehs_internal});
    return;
  }
  std::vector<wp> v, Z;
  const i8b width = effect_panel(n, m);
  if (!allocation(eh, n, [&] {
        Z.resize(static_cast<std::size_t>(n * width));
        v.assign(static_cast<std::size_t>(n), 0.0);
      }))
    return;
  // v = G^-1 x, x the genomic effects.
  l_formvc(fspan1<wp>(v), fspan1<const wp>(fit.solutions.data() + (t0 - fit.solutions.lbound()) + 1, 1, n),
           fit.giv, n, n);

  // u_j = w_j z_j' v; markers without a positive weight are not read.
  std::vector<i8b> ks;
  // Column s of Z belongs to marker ks[s], as skipped markers leave gaps in the numbering; the
  // list must be emptied before the next panel is gathered.
  const auto flush = [&] {
    decode_panel(md, ks, {}, Z.data(), n);
    for (std::size_t s = 0; s < ks.size(); ++s) {
      wp K = dot(Z.data() + static_cast<i8b>(s) * n, v.data(), n);
      if (std::abs(K) < 1e-8)
        K = 0.0;
      md.marker_work_1(ks[s]) = md.marker_work_2(ks[s]) * K;
    }
    ks.clear();
  };
  for (i8b j = 1; j <= m; ++j) {
    if (md.marker_work_2(j) <= 0.0) {
      md.marker_work_1(j) = 0.0;
      continue;
    }
    ks.push_back(j);
    if (static_cast<i8b>(ks.size()) == width)
      flush();
  }
  if (!ks.empty())
    flush();
  // Up to method 2 the weights stay as they came in; the steps below prepare the next iteration.
  if (md.method <= 2)
    return;

  // New weights.
  const wp k = md.report_value_1, t = static_cast<wp>(md.mdfoffset), s = md.report_value_2;
  // With k = 4, t = 1, s = 100 and u * u / S2 = 0.02, the scaled form gives (0.02 + 0.03) / 5 =
  // 0.01 and the unscaled one (0.02 + 3) / 5 = 0.604.
  for (i8b j = 1; j <= m; ++j) {
    const wp u = md.marker_work_1(j);
    md.marker_work_2(j) =
        md.rtmethod <= 1 ? (u * u / S2 + (k - t) / s) / (k + 1.0) : (u * u / S2 + (k - t)) / (k + 1.0);
  }

  const bool out = units.output_to_file;
  if (md.fbb > 0) {
    wp mu = m >= 1 ? std::numeric_limits<wp>::infinity() : DBL_MAX;
    for (i8b j = 1; j <= m; ++j)
      mu = std::min(mu, md.marker_work_2(j));
    // The previous call's threshold less its smallest weight is the width of the band that was
    // zeroed. A width of 0 stays 0 when doubled, so the two fields must differ at the first call
    // for anything to be zeroed.
    wp gap = md.work_real - static_cast<wp>(md.work_single);
    const float square = (static_cast<float>(md.fbb) * 0.001f) * (static_cast<float>(md.fbb) * 0.001f);
    const wp W = static_cast<wp>(square) / (k + 1.0) / s;
    // The band doubles from call to call, up to W, until the last call zeroed more than fbb
    // percent of the markers; then it keeps its width. With m = 1000 and fbb = 10 it stops growing
    // once the last count exceeds 100.
    if (!(static_cast<float>(md.reader_word_1) >
          static_cast<float>(m) * (static_cast<float>(md.fbb) * 0.01f)))
      gap = std::min(2.0 * gap, W);
    md.work_real = mu + gap;
    md.work_single = static_cast<rp>(mu);
    i8b below = 0;
    for (i8b j = 1; j <= m; ++j)
      if (md.marker_work_2(j) < md.work_real)
        ++below;
    if (out)
      io_write_line(units.res_unit,
                    format_text("(2I8,4D16.9)",
                                {md.reader_word_1, below, static_cast<wp>(md.work_single), md.work_real}));
    // Zeroing is decided anew in each call: a marker of weight 0 gets effect 0, hence the smallest
    // weight the formula can give, and a positive band catches it again.
    i8b z = 0;
    for (i8b j = 1; j <= m; ++j)
      if (md.marker_work_2(j) < md.work_real) {
        md.marker_work_2(j) = 0.0;
        ++z;
      }
    if (out) {
      io_write_line(units.res_unit, "");
      io_write_line(units.res_unit, format_text("(' Bayes B',I6,F6.1,' % zeroed effects',E12.4,E12.4)",
                                                {z, 100.0 * static_cast<wp>(z) / static_cast<wp>(m),
                                                 md.work_real - static_cast<wp>(md.work_single), W}));
    }
    md.reader_word_1 = z;
  }

  // The sums of 2pq weighted by the new weights (a set of zero weights keeps the previous sums, which
  // would otherwise become 0/0 and poison the next weights).
  wp sw = 0.0, swpq = 0.0, swpq2 = 0.0;
  // Both sums are scaled as if the weights had mean 1. Weights 1 and 3 with marker_work_4 of 0.5
  // and 0.4 give 2 * 1.7 / 4 = 0.85 and 0.5^2 * 1.69 = 0.4225. The first one is the s of the next
  // call's weights, which is why it is updated only after they are formed.
  for (i8b j = 1; j <= m; ++j) {
    const wp w = md.marker_work_2(j), pq = md.marker_work_4(j);
    sw += w;
    swpq += w * pq;
    swpq2 += (w * pq) * (w * pq);
  }
  if (sw != 0.0) {
    const wp mm = static_cast<wp>(m);
    md.report_value_2 = mm * swpq / sw;
    md.report_value_3 = (mm / sw) * (mm / sw) * swpq2;
  }
  if (out)
    io_write_line(units.res_unit, format_text("('S2PQ S2PQ^2 Scle Gvar Swts RT MKRM PI',F10.2,4F12.4,4I5)",
                                              {md.report_value_2, md.report_value_3,
                                               sw / static_cast<wp>(std::max<i8b>(m, 1)) * md.report_value_2,
                                               S2, sw, md.rtmethod, md.method, md.fbb}));
}

// Returns in G the full G-inverse and in Q the product G^-1 P G^-1, the parts of the error
// variance that do not depend on the marker. Three squares of order n are held at once, 800 MB
// each for n = 10000.
bool l_pev_forms(error_handler &eh, const pev_inverse_view &inv, fspan1<const wp> giv, i8b n, i8b t0,
                 wp sigma2, std::vector<wp> &G, std::vector<wp> &Q) {
  // Orders whose square overflows cannot be held either.
  const std::size_t nn = n <= 3037000499 ? static_cast<std::size_t>(n * n) : SIZE_MAX;
  std::vector<wp> T, row;
  blas_int bn = 0;
  if (!allocation(eh, n, [&] {
        if (!blas_int_from(n, bn))
          throw std::length_error("order");
        G.resize(nn);
        Q.resize(nn);
        T.resize(nn);
        row.resize(static_cast<std::size_t>(n));
      }))
    return false;
  // P = sigma2 C^uu into Q's room, G^-1 in full.
  fspan1<wp> r1(row);
  // getcrow gives the row only up to the diagonal, so each value is written to both triangles. G's
  // row i can go in as column i because the matrix is symmetric.
  for (i8b i = 1; i <= n; ++i) {
    getcrow(r1, i, inv, t0, sigma2);
    for (i8b j = 1; j <= i; ++j) {
      Q[static_cast<std::size_t>((j - 1) * n + (i - 1))] = row[static_cast<std::size_t>(j - 1)];
      Q[static_cast<std::size_t>((i - 1) * n + (j - 1))] = row[static_cast<std::size_t>(j - 1)];
    }
    getgivrow(giv, fspan1<wp>(G.data() + (i - 1) * n, 1, n), i, n);
  }
  const double one = 1.0, zero = 0.0;
  // T = P G^-1 needs its own room, since dgemm's result must not overlap its inputs. After it P is
  // no longer needed, and the second product overwrites Q.
  dgemm_("N", "N", &bn, &bn, &bn, &one, Q.data(), &bn, G.data(), &bn, &zero, T.data(), &bn, blas_char_len,
         blas_char_len);
  dgemm_("N", "N", &bn, &bn, &bn, &one, G.data(), &bn, T.data(), &bn, &zero, Q.data(), &bn, blas_char_len,
         blas_char_len);
  return true;
}

// The squared error of marker j is w^2 (z'Qz + S2 (1/w - z'Gz)), with G the G-inverse. Multiplying
// whole panels by G and Q leaves two dot products per marker. Returns false only when the work
// storage cannot be had.
bool l_pev_markers(error_handler &eh, const marker_data &md, const std::vector<wp> &G,
                   const std::vector<wp> &Q, wp S2, fspan1<wp> se) {
  const i8b n = md.ids, m = md.markers;
  const i8b width = std::min(panel_markers, std::max<i8b>(m, 1));
  std::vector<wp> Z, GZ, QZ;
  blas_int bn = 0;
  if (!allocation(eh, n, [&] {
        if (!blas_int_from(n, bn))
          throw std::length_error("order");
        Z.resize(static_cast<std::size_t>(n * width));
        GZ.resize(Z.size());
        QZ.resize(Z.size());
      }))
    return false;
  const double one = 1.0, zero = 0.0;
  std::vector<i8b> ks;
  const auto flush = [&] {
    decode_panel(md, ks, {}, Z.data(), n);
    // The last panel may be narrower than the others, so the column count comes from the list and
    // not from the width.
    const blas_int cols = static_cast<blas_int>(ks.size());
    dgemm_("N", "N", &bn, &cols, &bn, &one, Q.data(), &bn, Z.data(), &bn, &zero, QZ.data(), &bn,
           blas_char_len, blas_char_len);
    dgemm_("N", "N", &bn, &cols, &bn, &one, G.data(), &bn, Z.data(), &bn, &zero, GZ.data(), &bn,
           blas_char_len, blas_char_len);
    for (std::size_t s = 0; s < ks.size(); ++s) {
      const i8b j = ks[s];
      const wp *z = Z.data() + static_cast<i8b>(s) * n;
      // With w = 0.5, q = 0.2, S2 = 1 and z'Gz = 1, d is 1 and the error 0.5 * sqrt(1.2) = 0.548;
      // with z'Gz = 3, d is -1 and the result is -0.548. Weight 0 must not get here because of the
      // 1/w.
      const wp w = md.marker_work_2(j);
      const wp q = dot(z, QZ.data() + static_cast<i8b>(s) * n, n);
      const wp d = 1.0 / w - dot(z, GZ.data() + static_cast<i8b>(s) * n, n);
      // A negative error marks a marker whose prior variance term is not positive.
      se(se.lbound() - 1 + j) = d > 0.0 ? w * std::sqrt(q + S2 * d) : -w * std::sqrt(q + S2 * std::abs(d));
    }
    ks.clear();
  };
  // A marker of weight 0 has standard error 0.
  for (i8b j = 1; j <= m; ++j) {
    if (md.marker_work_2(j) == 0.0)
      continue;
    ks.push_back(j);
    if (static_cast<i8b>(ks.size()) == width)
      flush();
  }
  if (!ks.empty())
    flush();
  return true;
}

void gbluppev(error_handler &eh, const genomic_fit_view &fit, const pev_inverse_view &inv, marker_data &md,
              i8b g, fspan1<wp> se) {
  eht_scope scope(eh, "GBLUPPEV");
  const i8b m = md.markers, n = md.ids;
  // Cleared before any test, so that each early return leaves zeros for the report to print.
  for (i8b j = 1; j <= std::min(m, se.size()); ++j)
    se(se.lbound() - 1 + j) = 0.0;
  if (md.pev < 1)
    return;
  const i8b p = structure_parameter(fit, genomic_structure(fit, g));
  if (p == 0) {
    md.pev = 0;
    return;
  }
  const wp S2 = fit.GAMMAS(p) * fit.sigma2;
  bool found = false;
  const i8b t0 = genomic_term_offset(fit, g, found);
  if (!found || n < 1)
    return;
  if (fit.giv.size() < n * (n + 1) / 2 || se.size() < m) {
    eh.eht_add({.message = "the G-inverse or the standard errors are shorter than the marker set",
                .etype = ehs_internal});
    return;
  }

  std::vector<wp> G, Q;
  if (l_pev_forms(eh, inv, fit.giv, n, t0, fit.sigma2, G, Q))
    l_pev_markers(eh, md, G, Q, S2, se);
}

// Writes the weighting formula for methods 3 and up, then every marker to the mef output and the
// larger ones to the results unit. se must hold a value for each marker even if no errors were
// asked for, because each output line reads one.
void gblupreport(error_handler &eh, fspan1<const wp> se, const marker_data &md, std::string_view base,
                 std::string_view position, i8b kind, const marker_report_units &units) {
  eht_scope scope(eh, "GBLUPREPORT");
  if (!units.output_to_file || md.method == -1)
    return;
  const i8b m = md.markers;
  if (md.method >= 3) {
    // The formula is printed in its scaled form, so s = 1 stands for the unscaled weights of
    // rtmethod 2 and up, unless gscale sets a value.
    const wp s = md.gscale > 0.001 ? md.gscale : md.rtmethod >= 2 ? 1.0 : md.report_value_2;
    for (const std::string &line :
         {std::string(" The model was fitted using [u^2_j/S^2 + (k-t)/s]/(k+1) as effect variance"),
          format_text("(' where S^2=',E12.4,'; k=',F6.2,'; t=',I1,' and s=',F9.2,'.')",
                      {md.genetic_variance, md.report_value_1, md.mdfoffset, s}),
          format_text("(' The ratio of genetic:marker variance is',F12.3)", {md.report_value_2})})
      io_write_line(units.report_unit, line);
    if (md.reader_word_1 > 0)
      io_write_line(units.report_unit,
                    format_text("(I8,' relative marker variances less than',F8.4,' were fixed at 0.')",
                                {md.reader_word_1, md.work_real}));
  }
  if (m < 1)
    return;
  wp sum = 0.0;
  for (i8b j = 1; j <= m; ++j)
    sum += std::abs(md.marker_work_1(j));
  // An effect counts as large above 4.5 times the mean absolute effect. When all effects are 0 the
  // report ends here, before the output is opened and before L is used as a divisor.
  const wp L = 4.5 * sum / static_cast<wp>(m);
  if (L == 0.0)
    return;
  wp V = std::numeric_limits<wp>::infinity();
  // After zeroing, the smallest weight in the array would be 0, so the minimum saved before
  // zeroing is used. Otherwise the first 100 markers supply it. Either way a weight must exceed it
  // by a fifth to be listed.
  if (md.reader_word_1 > 0) {
    V = static_cast<wp>(md.work_single * 1.2f);
  } else {
    for (i8b j = 1; j <= std::min<i8b>(m, 100); ++j)
      V = std::min(V, md.marker_work_2(j));
    V *= 1.2;
  }

  std::string separator;
  i4b unit = -1;
  opentxtcsv(eh, base, "mef", kind, separator, position, {}, &unit);
  if (eh.terminate)
    return;
  io_write_line(unit, format_text("(A16,8X,'Effect        seEffect  Weighting_in_G')", {md.snpname}));
  io_write_line(units.res_unit, "");
  io_write_line(units.res_unit, " Listing of the larger marker/regressor effects");
  static const fortran_format numeric_label("(I10,6X)"), mef_line("(A16,3G16.7)"),
      listed("(I10,2X,A16,2G14.6)");
  std::string label;
  for (i8b j = 1; j <= m; ++j) {
    if (md.label_mode == 1) {
      // The six blanks after the number belong to the label (a record's trailing blanks are not written).
      label = format_text(numeric_label, {j <= md.marker_numbers.ubound() ? md.marker_numbers(j) : j});
      label.resize(16, ' ');
    } else
      label = j <= md.marker_labels.ubound() ? md.marker_labels(j).substr(0, 16) : std::string();
    const wp u = md.marker_work_1(j), w = md.marker_work_2(j), e = se(se.lbound() - 1 + j);
    io_write_line(unit, format_text(mef_line, {label, u, e, w}));
    // Methods above 0 select by weight and method 0 by size of effect, so a line listed for its
    // weight may carry no stars.
    if ((md.method > 0 && w > V) || (md.method == 0 && std::abs(u) > L)) {
      std::string line = format_text(listed, {j, label, u, e});
      // One star per 4 L, rounded: the first appears at 2 L. With a mean absolute effect of 0.01,
      // L is 0.045 and an effect of 0.36 gets 2 stars.
      const long stars = std::lround(0.25 * std::abs(u) / L);
      if (stars > 0)
        line += " " + std::string(static_cast<std::size_t>(std::min(stars, 99L)), '*');
      io_write_line(units.res_unit, line);
    }
  }
  io_close(unit);
}

} // namespace ondrel
