// The tables of the Kenward-Roger pass: the per-term DenDF table (TABLE_INCRWALD, TABLE_CONDRWALD)
// and the approximate stratum variance decomposition (TABLE_STRATVAR).
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct output_table;

// Fills `table` (registered, not set up) with one row per tested term with NumDF > 0, from the last
// tested term to the first.
//   in  kind      2 incremental (F from waldf column 2), 1 conditional (column 1)
//   in  method    1 numerical, 6 algebraic derivatives (the conditional numerical table carries the
//                 five MCIM footnotes)
//   in  largest   the largest DenDF met; above residual_df + 1 gives the cap warning and footnote
//   in  n         tested terms; numdf, sizes per term 1..n; labels through label_index
//   in  result    (2, n): lambda and DenDF
// Errors of the table routines terminate the handler and end the rows.
void l_save_incrwald_table(error_handler &eh, output_table &table, i8b kind, i8b method, wp largest,
                           i8b residual_df, i8b n, fspan1<const i8b> numdf, fspan2<const wp> waldf,
                           fspan1<const std::string> labels, fspan1<const i8b> label_index,
                           fspan1<const i8b> sizes, fspan2<const wp> result);

// Approximate stratum variance decomposition from the inverse AI matrix of q list positions.
//   in     q          list positions; position q is the residual scale
//   out    components q reals: the component values, then the stratum variances
//   in     W          packed inverse AI matrix by list position (q(q+1)/2 elements)
//   in     L          list position -> parameter index into `values`
//   in     values     parameter values (variance ratios); sigma2 the residual scale
//   in     n          tested fixed terms: the term row of parameter p is searched from p + n
//   in     term_bound last row searched; term_code / term_codes mark a component's term row
//   in     labels, label_index   stratum names
//   in/out waldf      stratum DF and variance: (t,1), (t,2) at a term row, else (n+1,3), (n+1,4)
// Workspace: q(q+1)/2 + q reals and 2q integers (failure: code -999). No threads.
void l_stratumv(error_handler &eh, output_table &table, i8b q, fspan1<wp> components, fspan1<const wp> W,
                fspan1<const i8b> L, fspan1<const wp> values, wp sigma2, i8b n, i8b term_bound, i8b term_code,
                fspan1<const std::string> labels, fspan1<const i8b> label_index, fspan1<const i8b> term_codes,
                fspan2<wp> waldf);

} // namespace ondrel
