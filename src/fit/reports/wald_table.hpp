// TABLE_WALD: the Wald F statistics of the tested fixed terms, with numerator and (optionally)
// denominator degrees of freedom, F-inc, (optionally) F-con with its marginality letter, p-values and
// explanatory footnotes.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
struct output_table;

// The model terms in equation order, k = 1..nterms, as the report builders read them. Row 1 of the
// equations is the response row; the equations of term k end at row 1 + term_sizes(1) + ... + term_sizes(k);
// rows 1..ndense form the dense block.
struct report_terms {
  i8b nterms = 0;
  fspan1<const i8b> term_id;  // term number: indexes names and INTER
  fspan1<const i8b> term_sizes; // equations of the term
  fspan1<const i8b> term_df;  // effects fitted
  fspan1<const i8b>
      term_struct; // <= 0 no variance parameter; 1..10000 own parameter; 10000 q + r structures r..r+q-1
  fspan1<const i8b> report_flag; // a positive flag other than report_reference passes the term over
  i8b report_reference = 0;
  fspan1<const std::string> names; // by term number
  fspan2<const i8b> INTER;         // (1, t) of term number t: -8 marks a term without marginality letter
  i8b neq = 0;                     // rows of the equations, the response row included
  i8b ndense = 0;                  // rows of the dense block, the response row included
};

// Whether every per-term view holds nterms values and every term number names a term (of `names`
// and of INTER); otherwise an internal error is added and the answer is false.
bool report_terms_fit(error_handler &eh, const report_terms &terms);

struct wald_table_inputs {
  fspan2<const wp> wald_stats; // (k, 1) F-con, (k, 2) F-inc of term k, before adjustment
  fspan2<const wp> wald_ddf;   // (1, k) adjustment factor lambda, (2, k) denominator DF
  fspan1<const i8b> marg_code; // per term: 1 for the letter A, 2 for B, ...
  i8b cond_tests = 0;          // > 0: conditional statistics are present
  i8b dendf_method = 0;        // <= 0 none; 1 numerical derivatives; other > 0 algebraic
  i8b kr_adjust = 0;           // > 0: Kenward-Roger adjusted F values
  i8b resid_df = 0;            // the residual DF: the largest DenDF shown
  i8b reduced_output = 0;      // > 0: no footnotes
  i8b family = 1;
  i8b link = 1;
  i8b aiopt5 = 0; // AIOPT(5); 4 leaves the F-inc cells missing
  wp sigma2 = 1.0;
  wp scale = 1.0;
};

// l_dump_wald: resets `table` and builds TABLE_WALD, one row per tested term from the last dense
// term to the first.
//   in:  terms, w
//   out: finc(k) for every tested term k, the adjusted F-inc (other entries unchanged); table
// Returns at once when the handler terminates; rows added so far stay. Views shorter than the counts
// are an internal error.
void l_dump_wald(error_handler &eh, const report_terms &terms, const wald_table_inputs &w, fspan1<wp> finc,
                 output_table &table);

} // namespace ondrel
