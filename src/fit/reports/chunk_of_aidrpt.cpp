/*
 * Builds the variance component table of a fit and, after it, the table of the components' own
 * variances. The parameters and their inverse information matrix are first brought to the reported
 * scale, then the row builder fills the table and hands back the matrix order and the first
 * position to remove. The matrix is changed in place at each of these stages, so their order
 * matters: rescale, fill, delete, print. A stopping error ends the sequence at the next test, yet
 * the scale returned is still set to 1 when the fit is not in gamma form.
 */
#include "fit/reports/chunk_of_aidrpt.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "fit/reports/iteration_trace.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "output/output_table_store_type.hpp"

#include <cmath>
#include <new>
#include <span>
#include <string>

namespace ondrel {

namespace {

constexpr i8b pk(i8b i, i8b k) {
  return packed_index_sym(i, k);
}

// The columns depend on the kind of fit: the gamma form shows Gamma and Sigma, sa_like without it
// shows two columns headed Sigma and has no SE, and a run with RBG samples ends after Sigma, so it
// has no ratio, percentage or bound code.
void declare_varcomp_columns(error_handler &eh, output_table &t, bool sa_like, bool gamma, bool rbg) {
  t.ott_add_column(eh, 3, "LABEL", {.name = "Model_Term", .justify = 1});
  if (sa_like || gamma)
    t.ott_add_column(eh, 2, "GAMMA", {.name = gamma ? "Gamma" : "Sigma", .fmt = "G14.6"});
  t.ott_add_column(eh, 2, "SIGMA", {.name = "Sigma", .fmt = "G14.6"});
  if (rbg)
    return;
  if (!sa_like)
    t.ott_add_column(eh, 2, "SE", {.name = "SE", .fmt = "G14.6"});
  t.ott_add_column(eh, 2, "ZRATIO", {.name = "Sigma/SE", .fmt = "F7.2"});
  t.ott_add_column(eh, 1, "PCH", {.name = "%", .fmt = "I4"});
  t.ott_add_column(eh, 3, "BOUND", {.name = "C", .fmt = "A4"});
}

void add_footnotes(error_handler &eh, output_table &t, const varcomp_fit_state &f,
                   const varcomp_table_io &io) {
  constexpr i8b info = 1, notice = 2, continuation = 4, warning = 5;
  // The sample notes take the place of the code legend, since that table has no column of bound
  // codes.
  if (io.rbg_samples >= 1) {
    t.ott_add_footnote(eh, "The components reported above are the RBG averages", notice);
    t.ott_add_footnote(eh,
                       "Any following Wald F statistics pertain to the last RBG sample and do not accurately "
                       "reflect significance",
                       continuation);
  } else if (io.legend) {
    t.ott_add_footnote(eh, "code B - fixed at a boundary             F - fixed by user", warning);
    for (const char *line :
         {"     ? - liable to change from P to B    P - positive definite",
          "     C - Constrained by user             U - unbounded ", "     S - Singular Information matrix",
          "S means there is no information in the data for this parameter",
          "very small components with Comp/SE ratios of zero sometimes indicate poor scaling",
          "consider rescaling the design matrix in such cases"})
      t.ott_add_footnote(eh, line, continuation);
  }
  // The singular term is named only if it is a valid position in FACTOR; 0 means there is none to
  // name.
  const i8b s = io.singular_term;
  if (s >= 1 && s >= f.FACTOR.lbound() && s <= f.FACTOR.ubound())
    t.ott_add_footnote(eh,
                       "the first singularity may have occurred because " +
                           std::string(rtrim_view(f.FACTOR(s))) + " is confounded with the residual",
                       info);
}

// Deletes row and column p of a packed symmetric matrix of order n in place.
void delete_packed(fspan1<wp> G, i8b n, i8b p) {
  // Writing in place works because the target never overtakes the source. Deleting position 2 from
  // order 3 keeps elements 1, 4 and 6, which move to 1, 2 and 3.
  i8b to = 1;
  for (i8b i = 1; i <= n; ++i) {
    if (i == p)
      continue;
    for (i8b k = 1; k <= i; ++k)
      if (k != p)
        G(to++) = G(pk(i, k));
  }
}

// The marked positions removed from the highest down; returns the reduced order.
i8b reduce(fspan1<wp> G, i8b n, i8b p) {
  // A starting position outside 1..n removes nothing and gives n back unchanged.
  while (p >= 1 && p <= n) {
    delete_packed(G, n, p);
    --n;
    i8b next = 0;
    // A diagonal of exactly -1 marks a position for removal. The search starts afresh on the
    // shortened matrix after each deletion, so the position it finds is already in the new
    // numbering.
    for (i8b i = n; i >= 1 && next == 0; --i)
      if (G(pk(i, i)) == -1.0)
        next = i;
    p = next;
  }
  return n;
}

void table_varvar(error_handler &eh, const communication &comm, output_table_store &otst, fspan1<const wp> G,
                  i8b n) {
  const i8b pos = otst.otst_register_table(eh, "TABLE_VARVAR");
  if (eh.terminate || pos == 0)
    return;
  output_table &t = otst.table(pos);
  // One table row per stored element: order 4 gives 10 values.
  const i8b npk = packed_length(n);
  t.ott_setup(eh, "TABLE_VARVAR", {.nrows = npk, .type = ott_type_packed_sym_mtx});
  if (eh.terminate)
    return;
  t.ott_add_title(eh, "Variance of Variance components " + to_string_integer_i8b(n));
  t.ott_add_column(eh, 2, "VALUES", {.name = "SED(PV)", .fmt = "g14.6"});
  if (eh.terminate)
    return;
  t.ott_set_column_real_wp(eh, 1, std::span<const wp>(G.data(), static_cast<std::size_t>(npk)));
  if (!eh.terminate && comm.output_to_file)
    t.ott_pretty_print(eh, unit_vvp, 6);
}

} // namespace

// Replaces parameter f by b * f + c * e in the covariance matrix. With b = 2, c = 3, variances 1
// for e and 4 for f and covariance 0.5, the new variance is 9 + 6 + 16 = 31 and the new covariance
// with e is 1 + 3 = 4.
void l_gconvert(fspan1<wp> G, i8b e, i8b f, i8b n, wp b, wp c) {
  if (n <= 0 || e < 1 || e > n || f < 1 || f > n || e == f)
    return;
  // The diagonal comes first: it needs the old covariance of e and f, which the loop overwrites
  // when k reaches e.
  G(pk(f, f)) = c * c * G(pk(e, e)) + 2.0 * b * c * G(pk(e, f)) + b * b * G(pk(f, f));
  for (i8b k = 1; k <= n; ++k)
    if (k != f)
      G(pk(f, k)) = b * G(pk(f, k)) + c * G(pk(e, k));
}

// Converts the ratios to the scale of the data and carries their variances along by first-order
// propagation: a product x * s changes by s times the change in x plus x times the change in s,
// which are the b and c given to l_gconvert.
void l_rescale_loadings(error_handler &eh, const varcomp_fit_state &f, fspan1<wp> G, i8b n,
                        fspan2<const i8b> AIMAP, wp s, wp sqrt_s, std::vector<wp> &converted) {
  eht_scope scope(eh, "L_RESCALE_LOADINGS");
  const i8b size = std::max(f.NGAMMA, n);
  try {
    converted.assign(static_cast<std::size_t>(std::max<i8b>(size, 0)), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = size});
    return;
  }
  const i8b scale1 = f.SECTIONS(2, 1);
  // Position of the scale parameter in the matrix when the fit has a single scale, otherwise 1.
  const i8b e = f.NSECT + f.NSCALE == 2 ? AIMAP(1, scale1) : 1;
  for (i8b k = 1; k <= f.NGAMMA; ++k) {
    const i8b p = AIMAP(1, k);
    const wp x = f.GAMMAS(k);
    // Parameters without a place in the matrix, missing ones and zeros ahead of the scale
    // parameter are passed over; their converted value stays 0.
    if (p < 1 || p > size || (k < scale1 && x == 0.0) || x == missing_value)
      continue;
    i8b t = f.GTYPE(k);
    // These types do not depend on the scale, so their value and variance are kept as they are.
    if (t == 5 || t >= 7)
      t = 3;
    // The scale's own row must stay untouched, because each conversion reads it.
    if (p == e)
      continue;
    wp &out = converted[static_cast<std::size_t>(p - 1)];
    if (t == 6) {
      // A loading goes with the square root of the scale: 0.5 at s = 4 becomes 1, with c = 0.5 *
      // 0.5 / 2 = 0.125.
      out = x * sqrt_s;
      // The derivative of x sqrt(s) in s has no value at s = 0; the loading's own variance then stands.
      l_gconvert(G, e, p, n, sqrt_s, sqrt_s > 0.0 ? 0.5 * x / sqrt_s : 0.0);
    } else if (t == 3) {
      out = x;
    } else {
      // An ordinary ratio of 0.5 at s = 4 becomes 2, with b = 4 and c = 0.5.
      out = x * s;
      l_gconvert(G, e, p, n, s, x);
    }
  }
}

void chunk_of_aidrpt(error_handler &eh, const communication &comm, output_table_store &otst,
                     const varcomp_fit_state &f, varcomp_fit_results &r, wp &scale, wp &sqrt_scale,
                     bool &gamma_param, i8b &change_count) {
  eht_scope scope(eh, "CHUNK_OF_AIDRPT");
  if (r.places != nullptr)
    r.places->clear(); // a fit that writes no table leaves no places of an earlier one
  gamma_param = varcomp_gamma_param(f);
  // A fixed single scale still scales the changes and the remaining rows; it is reported as 1.
  scale = f.NSECT + f.NSCALE == 2 ? r.sigma2 : 1.0;
  sqrt_scale = 1.0;
  varcomp_table_io io{.s = scale,
                      .GAMMA0 = r.GAMMA0,
                      .AIINV = r.AIINV,
                      .NAI = r.NAI,
                      .AIMAP = r.AIMAP,
                      .rbg_samples = r.rbg_samples,
                      .gamma_param = gamma_param};
  // When the arrays disagree nothing is tabulated, and the caller gets the neutral scale 1 and no
  // gamma form.
  if (!varcomp_state_agrees(eh, f, &io)) {
    scale = 1.0;
    gamma_param = false;
    return;
  }

  const bool vvp = r.listing_level >= 2 && comm.output_to_file;
  const std::string word = gamma_param ? "Gamma" : "Sigma";
  if (vvp)
    io_write_line(unit_vvp, format_text("(/,' Model_Term',19X,10X,A8,6X,'Sigma   Sigma/SE   % C')", {word}));

  const i8b pos = otst.otst_register_table(eh, "TABLE_VARCOMP");
  if (eh.terminate || pos == 0) {
    if (!gamma_param)
      scale = 1.0;
    return;
  }
  output_table &t = otst.table(pos);
  t.ott_setup(eh, "TABLE_VARCOMP", {.nrows = f.NGAMMA});
  if (!eh.terminate)
    declare_varcomp_columns(eh, t, comm.sa_like, gamma_param, r.rbg_samples >= 1);

  io.table = &t;
  io.vvp_listing = vvp;
  io.places = r.places;
  std::vector<wp> converted;
  if (!eh.terminate) {
    // Missing values ahead of the scale become 0 in the fit's own vector, before the rescaling and
    // the table rows read it.
    for (i8b k = 1; k < f.SECTIONS(2, 1); ++k)
      if (f.GAMMAS(k) == missing_value)
        f.GAMMAS(k) = 0.0;
    if (gamma_param) {
      // A negative scale is taken as 0 here so that the root exists.
      sqrt_scale = std::sqrt(std::max(scale, 0.0));
      l_rescale_loadings(eh, f, r.AIINV, r.NAI, r.AIMAP, scale, sqrt_scale, converted);
      // This is a view, so the vector is declared outside the block and lives until the rows are
      // built.
      io.converted = fspan1<const wp>(converted.data(), 1, static_cast<i8b>(converted.size()));
    }
  }
  if (!eh.terminate) {
    // Must precede the reduction below, which uses the order and the removal position left in io.
    varcomp_table_guts(eh, comm, true, f, &io, nullptr);
    change_count = io.change_count;
  }
  if (!eh.terminate) {
    add_footnotes(eh, t, f, io);
    if (!eh.terminate && comm.output_to_file) {
      io_write_line(unit_main_report, "");
      t.ott_pretty_print(eh, unit_main_report);
    }
  }
  if (!eh.terminate) {
    // A position count past the matrix would read beyond it: the matrix order bounds it.
    const i8b n = reduce(r.AIINV, std::min(io.order, r.NAI), io.removed);
    table_varvar(eh, comm, otst, r.AIINV, n);
  }
  if (!gamma_param)
    scale = 1.0;
}

} // namespace ondrel
