// Comparisons among the predicted values of one predict statement: the standard errors of differences
// (always formed, summarised as footnotes of TABLE_PREDICT_<s>), and on request the Var(PV), SED,
// t-difference, second-stage weight and contrast tables.
//
// Shared inputs of every routine here (overall cell numbers r = m + i for cell i of the statement):
//   PV     predicted values, PV(r); a contrast block may follow the values of the statements
//   VPV    packed lower triangle of their variances: V(r, c), c <= r, is VPV(cells(1, r) + c)
//   cells  cell records (2, ncells): cells(1, r) start of the row of r in VPV, cells(2, r) status
//          (1 or more: estimable)
//   m      cells of the statements before this one; n1 inner levels (fastest), n2 outer levels
//   omit   leave the non-estimable cells out of the comparison tables
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct output_table;
struct output_table_store;

// Flags of a statement's print selection (NPTABL row 6).
inline constexpr i8b psel_varpv = 1;
inline constexpr i8b psel_sed = 2;
inline constexpr i8b psel_heron = 4;
inline constexpr i8b psel_tdiff = 8;
inline constexpr i8b psel_contrast = 16;

// The shared inputs above as one view: the statement's cells and their predictions.
struct statement_cells_view {
  fspan1<const wp> PV{};
  fspan1<const wp> VPV{};
  fspan2<const i8b> cells{};
  i8b m = 0;
  i8b n1 = 1;
  i8b n2 = 1;
  bool omit = false;
};

// What a statement asks of its comparisons: its print selection (the psel_ flags), the "dec" option,
// the position of its contrast block's head in PV, and the names of its outer and inner factors.
struct statement_requests {
  i8b print_selection = 0;
  i8b dec = 0;
  i8b contrast_pos = 0;
  std::string_view outer_name{};
  std::string_view inner_name{};
};

// The analysis-of-variance summary that gives the t-differences their denominator df.
//   R, T        rows of aov: 1..T tested terms (column 4 their denominator df), T+1..R strata
//               (column 1 df, column 2 variance; row T+1 also column 3 df, column 4 variance)
//   term_names  name of model term q at term_names[q - 1]
//   aov_terms   model term of each row 1..T
//   nlevels     levels of model term q; term_codes: 0 passes the term over
struct tdiff_aov_summary {
  i8b R = 0;
  i8b T = 0;
  std::span<const std::string> term_names{};
  fspan1<const i8b> aov_terms{};
  fspan1<const i8b> nlevels{};
  fspan1<const i8b> term_codes{};
  fspan2<const wp> aov{};
};

// new_k7vsed: every comparison of one statement, in the order Var(PV), SED, footnotes, t-differences,
// second-stage weights, contrasts; stops after a terminating failure of any table but the contrasts.
//   in:     predict_pos (TABLE_PREDICT_<s> in store), sc (the cells), S2 (variance scale, for l_heron),
//           requests, DENDF, s, aov
//   in/out: store (tables added, footnotes on TABLE_PREDICT_<s>), sed_summary (18 reals: three groups
//           of min, sum/mean, max, count, spare, spare; scratch of l_tdiff when it runs)
void new_k7vsed(error_handler &eh, output_table_store &store, i8b predict_pos, const statement_cells_view &sc,
                wp S2, const statement_requests &requests, std::array<wp, 18> &sed_summary,
                std::array<wp, 2> DENDF, i8b s, const tdiff_aov_summary &aov);

// l_varpv: TABLE_PREDICT_VAR_<s>, each included cell's PV then its row of the variance triangle of
// the included cells (K + P values, P = K(K+1)/2); a warning footnote counts the omitted cells.
void l_varpv(error_handler &eh, output_table_store &store, i8b P, i8b K, const statement_cells_view &sc,
             i8b s, std::string_view fmt);

// l_sed: the SED of every pair of included cells; TABLE_PREDICT_SED_<s> (P values) when the print
// selection mod 4 is 2 or 3, and the three pair groups of sed_summary (reset by the caller) updated.
void l_sed(error_handler &eh, output_table_store &store, i8b P, i8b print_selection,
           const statement_cells_view &sc, std::array<wp, 18> &sed_summary, i8b s, std::string_view fmt);

// l_add_sed_footnote: label (blank-padded to width) + ": min " ... "  mean " ... "  max " ... (f11.4),
// footnote type 6. group: min, mean, max, count, spare, spare.
void l_add_sed_footnote(error_handler &eh, output_table &table, std::string_view label, i8b width,
                        std::span<const wp, 6> group);

// l_contrast: TABLE_PREDICT_CONSTRAST_<s>, value, standard error and t-value of each of K contrasts
// over all N cells of the statement; coeff(i, k) is the coefficient of cell i in contrast k.
void l_contrast(error_handler &eh, output_table_store &store, i8b m, fspan2<const i8b> cells,
                fspan1<const wp> PV, fspan1<const wp> VPV, fspan2<const wp> coeff, i8b N, i8b K, i8b s);

// l_tdiff: TABLE_PREDICT_TDIFF_<s> (P values: each included cell's PV, then its t statistics against
// the earlier included cells) and, when DENDF names contrast terms, the Tukey and Bonferroni critical
// values of TABLE_PREDICT_TDIFF_CRITICAL1_<s> and _CRITICAL2_<s>. record: scratch (18 reals).
void l_tdiff(error_handler &eh, output_table_store &store, i8b P, const statement_cells_view &sc,
             std::array<wp, 2> DENDF, i8b s, std::string_view fmt, std::array<wp, 18> &record,
             const tdiff_aov_summary &aov);

// l_heron: TABLE_PREDICT_HERON_<s>, the estimable cells' PV and the diagonal of the inverse of their
// variance matrix (times S2, the effective replication, when S2 is not 1). A matrix that is not
// positive definite gets a notice and no table.
void l_heron(error_handler &eh, output_table_store &store, i8b m, fspan2<const i8b> cells, i8b n1, i8b n2,
             fspan1<const wp> PV, fspan1<const wp> VPV, i8b s, wp S2);

// tukey: the critical value of |t| for a pairwise difference among k means with df degrees of freedom
// at level index a (1: 5 %, 2: 1 %, 3: 0.1 %), interpolated in single precision in a fixed
// studentized-range table and extrapolated linearly outside it. A NaN df gives the missing value.
wp tukey(i4b a, i8b k, wp df);

// A new table of the store named tag_<s> and set up with `type` (ott_type_table when absent) and room
// for nrows rows; null when it could not be had.
output_table *new_statement_table(error_handler &eh, output_table_store &store, std::string_view tag, i8b s,
                                  i8b nrows, i8b type = 1 /* ott_type_table */);

} // namespace ondrel
