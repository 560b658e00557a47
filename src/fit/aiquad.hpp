// The quadrature pass of a generalised linear mixed model: the random effects of one grouping factor
// are integrated out by Gauss-Hermite quadrature, group by group, and the result becomes what the
// ordinary iteration consumes: one working variate and one weight per data row, new values of the
// quadrature columns, and a packed block of corrections to the sums of squares and products of
// (working variate, quadrature columns).
//
// A group is a maximal run of consecutive records with the same level; its effect is u = L z, z
// standard normal in q dimensions, L lower triangular with elements theta_1..theta_m (m = q(q+1)/2)
// packed by rows. The thetas are the solutions of equations 2..m+1 (the quadrature columns).
// Served: binomial links identity, logit, probit and complementary log-log; Poisson links identity,
// log and square root. One response position per record.
#pragma once

#include "fit/aiglmm.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <array>

namespace ondrel {

struct error_handler;

// Row a(i) and column b(i) of L of factor element i, and, for the packed pair (i, i') of elements,
// the position in the packed point-product triangle T of (b(i), b(i')).
inline constexpr std::array<i8b, 6> quadrature_KZ{1, 2, 2, 3, 3, 3};
inline constexpr std::array<i8b, 6> quadrature_KB{1, 1, 2, 1, 2, 3};
inline constexpr std::array<i8b, 21> quadrature_KVAA{1, 1, 1, 2, 2, 3, 1, 1, 2, 1, 2,
                                                     2, 3, 2, 3, 4, 4, 5, 4, 5, 6};

// What the pass reads.
struct aiquad_inputs {
  glmm_record_reader read_row;
  i8b nfields = 0;
  i8b nrecords = 0; // records read (one data row each)
  i8b response_field = 0;
  i8b totals_field = 0;         // binomial totals; 0: a total of 1
  i8b offset_field = 0;         // 0 none
  i8b group_field = 0;          // the grouping factor's level
  i8b levels = 0;               // levels of the grouping factor: the most groups allowed
  i8b q = 1;                    // dimensions of the effect (1..3)
  i8b npts = 0;                 // quadrature points in all
  i8b points_per_dimension = 0; // for the start report
  i8b N = 0;                    // data rows; the groups' extra rows follow
  i8b K = 0;                    // equations
  i8b pass = 1;                 // 1: start values and data checks; 556 on: the extra rows' weights
  i8b dist = 2;
  wp response_mean = 0.0; // data-summary means of the response and the totals
  wp trials_mean = 1.0;
  wp phi = 1.0;
  wp shape = 1.0;
  fspan1<const wp> D; // (q, N) flattened: the random-regression covariates of each data row
  fspan1<const wp> Z; // (q, npts) flattened: the points
  fspan1<const wp> v; // (npts): the point weights
};

// What the pass keeps from its first call to the last of a fit.
struct aiquad_state {
  i8b link = 2;         // the link the start rules settled on (set before the first pass)
  wp eta0 = 0.0;        // start value of the linear predictor
  bool counts = false;  // binomial data are counts
  bool started = false; // the fit's first pass has run
};

// What the pass rewrites.
struct aiquad_outputs {
  fspan1<wp> design_values; // working variate and quadrature columns of the data rows; extra rows
  fspan1<wp> WTS;           // one per design row
  fspan1<wp> b;             // the solution (K): entries 2..m+1 read as theta, then set to 0
  farray1<wp> &block;       // the correction block, max(28, (m+1)(m+2)/2), reallocated
  fspan1<wp> offset_store;  // the offset of each data row (when there is an offset field)
  wp deviance = 0.0;        // always 0: the pass forms no deviance
};

// aiquad: one pass over all records.
//   in:     in, design_columns and record_starts of all design rows
//   in/out: st (link and start value set on pass 1; counts may be set on pass 1), out
// A read failure, an unserved family or link, more groups than levels, a data row that lacks a
// quadrature column, invalid data or a row count that differs from N end the run through the handler.
void aiquad(error_handler &eh, const aiquad_inputs &in, fspan1<const i8b> design_columns,
            fspan1<const i8b> record_starts, aiquad_state &st, aiquad_outputs &out);

} // namespace ondrel
