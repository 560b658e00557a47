// The residual part of the mixed-model equations: W'R⁻¹W of one residual section, W = [y X Z] the
// section's compressed design rows, added into the dense block and the sparse rows (mme_rows.hpp), and
// the section's share of log|R|. R is a scaled identity (one weight for every record), a known diagonal
// matrix (one weight per record) or any other structure, whose inverse rows come from k7vxxr.
//
// Compressed design store: record k's row follows position row_starts(k): its header (column 1, the
// response), then its design entries, columns strictly ascending. A row ends at the first entry whose
// column is not larger than the one before, or at the end of the store.
#pragma once

#include "engine/engine_views.hpp"
#include "engine/equations/mme_rows.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "foundation/large_pages.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace ondrel {

// Residual forms of get_wt_info_uni (a positive form is the known-matrix position of a diagonal R⁻¹).
inline constexpr i8b residual_form_simple = -1;
inline constexpr i8b residual_form_product = -3;

// A section's residual products gathered by sparse row: row r's cells are keys(first[r - 1] ..
// first[r] - 1), ascending with the row's diagonal last, and their sums in `values`.
struct residual_sums {
  large_vector<i8b> first, keys;
  large_vector<wp> values;
};

// W'W of a section whose residual is a scaled identity, kept between iterations with what it was built
// from (a fingerprint of the design store, the record rows and the exclusions, and the sizes). While
// these stand, the section adds the kept products times its weight 1/σ² instead of accumulating the
// records again; otherwise it builds them anew. The sums then differ from a record-by-record
// accumulation by rounding only.
struct residual_products {
  bool built = false;
  i8b N = 0, neq = 0, ndense = 0, record_offset = 0;
  std::uint64_t fingerprint = 0;
  residual_sums sums;    // the sparse rows
  std::vector<wp> dense; // the dense block, packed
  // This pass's section added these products and left no equation out: the residual scores may read
  // W'W here instead of from the records.
  bool readable = false;
};

// get_wt_info_uni ("GET_WT_INFO_UNI"): classifies a residual section.
//   in/out eh      "unknown value of 6 for sparse matrix type" (999); a known matrix or parameter the
//                  tables lack is an internal error
//   in     D       structure terms of the section
//   in     STRUC   structure table; rows 3 (class) and 4 (parameter) of column F read
//   in     amtxs   known-matrix store
//   in     F       first structure term of the section
//   in     sigma2  residual variance σ²
//   in     GAMMAS  variance parameters θ (ngamma of them)
//   out    form    -1 scaled identity; p > 0 the diagonal known matrix at position p; -3 any other
//   out    simple  form -1: 1/σ², divided by θ(p) (θ(p)² with `squared`) when the term has parameter p
//   out    scaled  a known matrix: 1/σ², divided by θ(p) when p > 0
// Untouched outputs keep their values. No threads.
void get_wt_info_uni(error_handler &eh, i8b D, fspan2<const i8b> STRUC, const ainv_mtxs &amtxs, i8b F,
                     wp sigma2, fspan1<const wp> GAMMAS, i8b ngamma, i8b &form, wp &simple, wp &scaled,
                     std::optional<bool> squared = {});

// What k7vxxs reads of one residual section and the equations it adds into. It refers to the caller's
// records, which outlive the call.
struct residual_section_view {
  // The section's N records: design.start holds their row starts (one per record of the section, N of
  // them), record_offset the records of earlier sections.
  design_rows_view design;
  i8b N;
  i8b record_offset;
  // The equations: the dense block (packed lower triangle of equations 1..ndense) and the linked-list
  // rows of equations ndense + 1 .. neq; a positive flag in `excluded` (neq) keeps the equation out of
  // every product. With residual_eqs one equation per record follows the neq model equations, and
  // residual_tri, a packed lower triangle over equations 1 .. neq + records, receives them.
  mme_rows equations;
  i8b neq;
  fspan1<const i8b> excluded;
  bool residual_eqs;
  fspan1<wp> residual_tri;
  // R: structure terms F .. F + D - 1 of the structure table (rows 1 order, 3 class, 4 parameter, 5
  // read), the matrix references (rows of the second triple as k7vxxr reads them; term_refs has a column
  // per structure term, the section's from column F), the ngamma variance parameters, the
  // log-determinant per structure term, the residual variance, the known-matrix position of a per-record
  // scale vector (0: none; read from record_offset on), the known-matrix store and the iteration's
  // working store (R's terms, passed to k7vxxr), and a row of work (>= the largest order of the
  // section's terms) for k7vxxr.
  i8b F;
  i8b D;
  fspan2<const i8b> STRUC;
  fspan2<const i8b> param_refs;
  fspan2<const i8b> term_refs;
  fspan1<const wp> GAMMAS;
  i8b ngamma;
  fspan1<const wp> term_log_dets;
  wp sigma2;
  i8b scale_pos;
  const ainv_mtxs &known;
  ainv_mtxs &work;
  fspan1<wp> term_row;
  // Several traits (npattern > 0): traits per record, the pattern count, the pattern of each record (0:
  // none present) and the (5, npattern) table.
  i8b ntrait = 1;
  i8b npattern = 0;
  fspan1<const i8b> pattern_numbers{};
  fspan2<const i8b> pattern_table{};
};

// k7vxxs ("K7VXXS"): adds the residual part of one section. With npattern > 0 the section holds records
// of ntrait values each (trait fastest, N values): R = blockdiag over records of σ² Σ_p, Σ_p the trait
// block restricted to the record's present traits, whose inverse the pattern table names; missing
// values (response -1e-37) enter nothing and count as zero weights; the log-determinant share is log|R|.
// Errors of that form: "Invalid Multivariate Error Structure" (999, code 1000 + F) for a first term of
// a positive class, a not-positive-definite text by F (4, value 1000 + F) for a known matrix of order 1.
//   in/out eh              errors below; what earlier records added stays (the iteration abandons it)
//   in     v               the section, its equations (added into) and its structures
//   in/out log_det         += the section's share of log|R|
//   out    zero_weights    records skipped for a zero weight
//   in/out kept            products kept for a scaled-identity section (null: none kept)
// Errors: "unknown value of 6 for sparse matrix type" (999), "Sparse matrix linked list not set up as
// expected" (999, code 136; also for a design column above neq), a non-finite known weight (4, the
// record as integer value), -999, and what k7vxxr, k7vlli and k7vlld report. No threads.
void k7vxxs(error_handler &eh, const residual_section_view &v, wp &log_det, i8b &zero_weights,
            residual_products *kept = nullptr);

// k7vxxs_uni ("K7VXXS_UNI"): one trait; k7vxxs with the trait and pattern fields not read.
void k7vxxs_uni(error_handler &eh, const residual_section_view &v, wp &log_det, i8b &zero_weights,
                residual_products *kept = nullptr);

} // namespace ondrel
