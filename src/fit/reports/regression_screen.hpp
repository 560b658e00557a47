// The regression screen of the fixed terms in the dense block: from the finished fit it rebuilds the
// normal equations of the dense fixed effects and tables every sub-model whose number of terms lies
// in the requested range (TABLE_AISCREEN), visiting them in an order in which successive models differ
// by one term added, dropped or exchanged, so that each move costs one block sweep of the inverse.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct output_table;
struct aidrpt_builders;

struct screen_inputs {
  // Packed dense block of C-inverse of order ndense: (1,1) sigma2, (j,1) the solution of row j.
  fspan1<const wp> dense_cinv;
  i8b ndense = 0;
  i8b resid_df = 0;
  // Terms in equation order: term number and equations. A term's degrees of freedom in the screen are
  // its equations that are not aliased (non-zero diagonal of dense_cinv).
  fspan1<const i8b> term_id, term_sizes;
  fspan1<const i8b> MAINEFF; // by term number: 0 for an interaction
  i8b screen_terms = 0;      // "screen": the smallest model size asked for (above 0)
  i8b screen_max = 0;        // "smx": the largest, ignored below screen_terms
};

// aiscrn: resets `table` and fills it with TABLE_AISCREEN; the table stays empty when the screen is
// refused (more than 20 screen terms: a notice), when there is nothing to screen (fewer than two screen
// terms or no estimable dense equation) or when it fails before the first model. A mix of main effects
// and interactions among the dense terms adds the two marginality footnotes.
// Errors (type 4, rows written so far kept): a singular initial model or a singularity in dropping or
// introducing a term; code -999 when work space cannot be had.
void aiscrn(error_handler &eh, output_table &table, const screen_inputs &in);

// Plugs the screen into the report driver's builder slot.
void plug_regression_screen(aidrpt_builders &b);

} // namespace ondrel
