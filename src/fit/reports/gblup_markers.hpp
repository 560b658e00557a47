// Marker effects of a genomic term (a random term whose G-inverse was formed from the job's marker set):
// the back-solution u_j = w_j z_j' G^-1 g of the fitted genetic effects g, the reweighting of the markers
// (with its optional Bayes B step) that feeds the next G-inverse, the standard errors of the effects from
// the prediction error variances, and the marker report.
//
// Packed symmetric storage throughout: the lower triangle by rows, element (r, c), c <= r, at position
// r(r - 1)/2 + c. Equations are numbered with the response row as row 1.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;
struct marker_data;

// The fitted model as the marker routines read it.
struct genomic_fit_view {
  fspan1<const wp> giv{};         // G-inverse, packed, of order n = the marker set's genotypes
  fspan1<const wp> solutions{};   // solutions by equation (row 1 the response row)
  i8b nstruct = 0;                // variance structures
  fspan2<const i8b> STRUC{};      // row 3 the structure's code (-m: on known matrix m), row 4 its parameter
  i8b nterms = 0;                 // model terms
  fspan1<const i8b> term_id{};    // per term in equation order: its term number (column of INTER)
  fspan1<const i8b> term_sizes{}; // per term in equation order: its equations
  fspan2<const i8b> INTER{};      // (1, t) kind (-2 a known-matrix term), (4, t) its matrix number
  fspan1<const wp> GAMMAS{};      // variance parameters
  fspan1<const i8b> GCON{};       // their constraint codes
  wp sigma2 = 1.0;                // variance scale
};

// The inverse of the coefficient matrix as the solver leaves it.
struct pev_inverse_view {
  fspan1<const wp> dense{};    // packed inverse of the dense block (rows 1..ndense)
  i8b ndense = 0;              // equations of the dense block, the response row included
  fspan1<const i8b> keys{};    // per cell of the sparse part: its column equation
  fspan1<const wp> values{};   // per cell: the inverse element
  fspan1<const i8b> row_end{}; // (0:N) the cells of equation r are row_end(r-1)+1 .. row_end(r)
};

// Where the marker lines go.
struct marker_report_units {
  bool output_to_file = false; // no lines, no files without it
  i4b report_unit = 7;         // the main report
  i4b res_unit = 11;           // the residual report
};

// The first of the terms in equation order whose kind is -2 and whose matrix number is g: t0 is 1 plus
// the equations of the terms before it (its effects are the equations t0 + 1 .. t0 + n, n given in
// `size` when asked). 0: none.
i8b genomic_term_offset(const genomic_fit_view &fit, i8b g, bool &found, i8b *size = nullptr);

// The column of the first structure whose code is -(g + 1); 0 when there is none.
i8b genomic_structure(const genomic_fit_view &fit, i8b g);

// l_formvc: y_r = sum_c A(r, c) x_c for r = 1..m (m <= n), A packed of order n, in one pass over the
// packed rows.
void l_formvc(fspan1<wp> y, fspan1<const wp> x, fspan1<const wp> A, i8b n, i8b m);

// getgivrow: row(j) = A(i, j) for j = 1..n, A packed of order n.
void getgivrow(fspan1<const wp> A, fspan1<wp> row, i8b i, i8b n);

// getcrow: row(j) = sigma2 C^-1(t0 + i, t0 + j) for j = 1..i; from the dense block when t0 is below
// ndense, else from the cells of equation t0 + i (elements it does not hold are 0).
void getcrow(fspan1<wp> row, i8b i, const pev_inverse_view &inv, i8b t0, wp sigma2);

// gblupeffects: the marker effects into md.marker_work_1 (and, under the reweighting methods, new
// weights, the Bayes B step, the weighted sums of 2pq and the residual-report lines).
//   in/out  g   the genomic matrix number: set to 0 (with method -1 and mdfoffset 0) when no term is on it
//   in/out  md  effects, weights, n_zeroed, threshold, smallest weight, sums, gstr_pos, genetic variance
// Failures: allocation (-999 with n); a term whose number of levels is not the marker set's number of
// genotypes is refused (code 4).
void gblupeffects(error_handler &eh, const genomic_fit_view &fit, marker_data &md, i8b &g,
                  const marker_report_units &units);

// gbluppev: se(j) = w_j sqrt(z' G^-1 P G^-1 z + S2 (1/w_j - z' G^-1 z)), P = sigma2 C^uu of the genomic
// effects; negative when the second term is not positive (its magnitude then taken); all 0 when md.pev
// is below 1 or (with md.pev set to 0) when the genomic structure or its parameter is missing.
// Threads: the products (BLAS) and the decoding of markers (OpenMP); the results do not depend on them.
// Failures: allocation (-999 with n).
void gbluppev(error_handler &eh, const genomic_fit_view &fit, const pev_inverse_view &inv, marker_data &md,
              i8b g, fspan1<wp> se);

// The two halves of gbluppev, apart for timing.
// l_pev_forms: G (n x n, column-major) the full G^-1 of the packed `giv`, Q = G^-1 P G^-1 with
// P = sigma2 C^uu of the genomic equations t0 + 1 .. t0 + n (getcrow). Failure: allocation (-999 with n).
bool l_pev_forms(error_handler &eh, const pev_inverse_view &inv, fspan1<const wp> giv, i8b n, i8b t0,
                 wp sigma2, std::vector<wp> &G, std::vector<wp> &Q);
// l_pev_markers: se of every marker of non-zero weight from G and Q, panels of markers at a time through
// level-3 BLAS; the others are left. Failure: allocation (-999 with n).
bool l_pev_markers(error_handler &eh, const marker_data &md, const std::vector<wp> &G,
                   const std::vector<wp> &Q, wp S2, fspan1<wp> se);

// gblupreport: the formula lines (methods 3 and above) on the main report, the marker-effects file
// (base "mef" of `kind`, opened at `position`) and the listing of the larger effects on the residual
// report. Nothing without output_to_file or with method -1.
void gblupreport(error_handler &eh, fspan1<const wp> se, const marker_data &md, std::string_view base,
                 std::string_view position, i8b kind, const marker_report_units &units);

} // namespace ondrel
