// TABLE_YHT: every record's fitted value, residual and hat value (and the outlier statistics when
// asked), on the scale the user chose for generalised models.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct output_table;
struct aidrpt_builders;

// How the working-scale values of a fit become what TABLE_YHT shows.
struct fitted_value_settings {
  i8b family = 1;            // 1 normal, 2 binomial, 3 Poisson, 4 gamma, 5 negative binomial, 9 cumulative
  i8b link = 1;              // 1 identity .. 8 censored normal; others are taken as identity
  i8b K = 1;                 // consecutive rows that make one record of the response
  i8b residual_kind = 4;     // 1 deviance, 2 Pearson, 3 response, other working
  i8b fitted_scale = 3;      // 4 the linear predictor, other the response scale
  wp phi = 1.0;              // scale of the residual variance (theta of the negative binomial)
  wp sigma = 1.0;            // its square root
  i8b offset_switch = 0;     // > 0: offset(r) is added to the linear predictor
  fspan1<const wp> offset{}; // per record
  i8b stats_switch = 0;      // >= 3: the RinvRes and AOMstat columns, from residual columns 2 and 3
  // Several responses of their own families: `responses` rows per record (trait fastest), the first of
  // `family` and `link`, the later ones of these.
  i8b responses = 1;
  i8b family2 = 1, link2 = 1;
};

// new_aidrst: resets `table` and fills TABLE_YHT, one row per record in the stable order of POS (ID the
// row number); returns the trace, the sum of the hat values of the records not missing.
//   in:     POS(1..NREC) (record r's working variate is at working(POS(r) + 1)), hat(1..NREC), s
//   in/out: residuals (NREC rows; column 1 becomes the residual shown), working (the fitted value shown)
// Only a working variate of -1e-37 marks a missing record: its cells and write-backs are -1e-37.
// Errors: code -999 for the order vector; "expected the second dimension of RESID array to be at least "
// n ", size = " m (internal); the probit and censored-normal links are not implemented (code 4).
// Returns at once when the handler terminates; rows added so far stay.
wp new_aidrst(error_handler &eh, fspan1<const i8b> POS, i8b NREC, fspan2<wp> residuals, fspan1<const wp> hat,
              fspan1<wp> working, const fitted_value_settings &s, output_table &table);

// The report driver's TABLE_YHT builder: new_aidrst over the driver's record arrays, its family, link
// and scale (phi = sigma2, sigma its root), with the other settings from `s`. `residual_array` is the
// fit's whole residual array (needed for the outlier statistics); empty, column 1 of the driver's
// residuals is used.
void set_new_aidrst_builder(aidrpt_builders &b, const fitted_value_settings &s,
                            fspan2<wp> residual_array = {});

} // namespace ondrel
