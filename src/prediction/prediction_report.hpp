// The prediction report: after the final iteration, one TABLE_PREDICT_<s> per predict statement (labels,
// value, SE, Ecode, retransformed value), its footnotes, fitted margins, the overall SED, the
// comparisons of the statement and its block on the prediction report file.
//
// Cells are numbered 1..C over all statements in statement order. cells(1, x) is the start of the row
// of x in VPV, cells(2, x) its status (> 0 estimable, < 0 aliased, 0 empty); the variance of x is
// VPV(cells(1, x) + x), or VPV(cells(1, x)) for an empty cell.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "prediction/prediction_comparisons.hpp"
#include "prediction/prediction_level_labels.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;
struct communication;
struct output_table;
struct output_table_store;
struct string_array;

// The first cell-record word that says the absorb step had no room for the prediction rows.
inline constexpr i8b absorb_no_room = -123456789;

// k7vprm0: steps the table of statement s to its next point (values into design(0..m), m >= 0 clears
// them first). all_wrapped comes back true at the last point; empty 1 when the table has no cell.
using table_step_fn =
    std::function<void(i8b s, bool &all_wrapped, i8b &cell, fspan1<const wp> PVALS, fspan2<i8b> FREC, i8b g,
                       i8b m, fspan1<wp> design, i8b n, i8b &empty)>;
// k7vprz: the two one-way margins of an n1 x n2 table whose cells follow cell `off`. W(1..p) the
// margins, W(p + i) their variances, L(1..p) their status (p = n1 + n2); status 0 on success.
using margin_fit_fn =
    std::function<void(error_handler &, fspan1<wp> PV, fspan1<wp> VPV, i8b n1, i8b n2, i8b off,
                       fspan2<const i8b> cells, farray1<i8b> &L, farray1<wp> &W, i8b &status)>;

// What the fit hands to the report.
struct prediction_report_inputs {
  const communication *comm = nullptr; // output_to_file: the report file is written
  i8b C = 0;                           // cells of all statements
  fspan2<const i8b> cells{};           // (2, C)
  fspan1<wp> PV{};                     // 1..C; the margin fit fills non-estimable cells
  fspan1<wp> VPV{};
  // Model terms 1..T: exclusion flag, group code, and the term number of the term's name.
  i8b T = 0;
  fspan1<const i8b> term_excluded{};
  fspan1<const i8b> term_group{};
  fspan1<const i8b> term_name{};
  // (1, k) a model term, (2, k) a design-vector position its factors read: the factors of a term a
  // statement names in its term selection.
  fspan2<const i8b> term_positions{};
  i8b designated_group = 0;
  // Requests and design.
  i8b S = 0;                  // statements
  i8b F = 0;                  // prediction factors
  i8b N = 0;                  // last design-vector position
  fspan2<const i8b> NPTABL{}; // (18, S)
  fspan2<i8b> FREC{};         // (8, (S + 1) F); word 6 of the statement records is written here
  fspan1<const wp> PVALS{};
  fspan1<const i8b> IVALS{};
  // The association table and its two counters; read only when the first exceeds the second.
  fspan1<const i8b> association{};
  i8b association_first = 0, association_second = 0;
  fspan1<const wp> transformation_offsets{}; // entry -k for a negative link code k
  fspan1<const i8b> class_codes{};
  fspan2<const wp> covariate_means{};
  fspan1<const i8b> traits{};                       // response term of each trait
  const prediction_label_context *labels = nullptr; // term records, names, level counts, level labels
  wp power = 1.0, offset = 0.0;                     // of a transformed response
  wp S2 = 1.0;                                      // variance scale (second-stage weights)
  tdiff_aov_summary aov{};                          // rows and denominator df for the t-differences
  // The report file and its header line.
  i4b unit = -1;
  i8b heading_count = 0;
  std::string heading{};
  // Table stepping and margin fit.
  table_step_fn step{};
  margin_fit_fn fit_margins{};
  // Turning points (in/out): count and (2, n) array; an unallocated array sets the count to 0.
  i8b *turning_count = nullptr;
  farray2<wp> *turning = nullptr;
};

// new_k7vprr: the report of every statement (nothing for C < 1). A terminated handler ends it; the
// tables made so far stay in the store.
void new_k7vprr(error_handler &eh, const prediction_report_inputs &in, output_table_store &store);

// What l_save_margin_table reads besides the margin fit's results.
struct margin_table_args {
  i8b m = 1;           // margin number
  i8b s = 0;           // statement
  i8b variance_at = 0; // q1 + q2: W(variance_at + i) is the variance of margin row i
  i8b r = 0;           // rows before this margin
  i8b first = 1, last = 0;
  i8b base = 0;   // PVALS(base + i - r) is the level value of row i
  i8b factor = 0; // design record of the margin factor
  i8b term = 0;   // its term number (names the LABEL column)
  i8b code = 1;   // retransformation code
  wp o = 0.0;     // offset of the response (from the transformation table under a negative link code)
  bool negative_link = false;
};

// l_save_margin_table: TABLE_PREDICT_MARGIN_<s>_<m> in the registered table t; rows with a variance
// of 0 or less are left out; a row whose margin status is not positive has Ecode N and sets n_flag.
void l_save_margin_table(error_handler &eh, const prediction_report_inputs &in, output_table &t,
                         const margin_table_args &a, fspan1<const wp> W, fspan1<const i8b> L,
                         fspan1<wp> design, flname_transform &transform, bool &n_flag);

// The statement's block on the report file.
struct statement_block {
  i8b s = 0;
  i8b heading_count = 0;
  std::string_view heading;
  std::string_view title;
  const string_array *notes = nullptr;
  i8b nnotes = 0;
  const std::vector<i8b> *associated = nullptr, *simple_average = nullptr, *present_average = nullptr,
                         *ignored = nullptr;
  fspan1<const std::string> names{};         // term names by term number
  i8b margin1 = 0, margin2 = 0, predict = 0; // store positions, 0: not made
};

// l_dump_predict_tables: header line, title, notes, averaging sets, the margin and main tables, the
// comparison tables and the second-stage weights of statement b.s.
void l_dump_predict_tables(error_handler &eh, i4b unit, const statement_block &b,
                           const output_table_store &store);

} // namespace ondrel
