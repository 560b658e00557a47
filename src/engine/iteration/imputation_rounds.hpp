// Imputation rounds: instead of iterating to convergence the fit runs R rounds, each stepping through
// blocks of equations (submodels). A block step fits the records' values less the fitted contribution
// of every equation outside the block; after each round its variance parameters and solutions are
// listed and, past the burn-in B, summed. The sums give mean parameters with their spread over the
// rounds (TABLE_VPARSUM), mean solutions with variances that add the spread between rounds to the mean
// variance within them, and a text chart of each parameter's path read back from the parameter file.
//
// Arrays (1-based): solutions `sol` and draws `draws` of n equations (equation 1 the data row, no
// solution of its own); the sums X (n, 4): 1 the latest combined value sol + draw, 2 the sum of
// solutions, 3 of their squares, 4 of sigma^2 times the variance factor P; the parameter sums
// G (3 q): 1..q sums of sigma^2 gamma(j), q+1..2q their squares, 2q+1..3q the values listed in a round.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

struct output_table;

// Parameter and solution lists of the rounds: the units of the ".aiv" and ".bui" files (-1: closed)
// and whether they are in use.
struct imputation_lists {
  bool list = false;
  i4b aiv_unit = -1;
  i4b bui_unit = -1;
};

// k7vimpy: prepares the step of block t (rows first+1..last) of round k: the block's solutions are
// cleared, the header entry of every record with a value (design_values(starts(r) + 1)) becomes its
// value less the fitted value of the other equations, and the block's constraint codes are taken from
// column t of `saved` (in block 1 of round 1 every column is filled from `codes` first). Records holding
// the missing-value marker keep their header entry.
//   in     y (records), design_columns, starts (record r's header at starts(r) + 1), n
//   in/out design_values (header entries), sol (n), saved (q, T), codes (q)
void k7vimpy(i8b t, i8b first, i8b last, i8b n, fspan1<const wp> y, fspan1<wp> design_values,
             fspan1<const i8b> design_columns, fspan1<const i8b> starts, fspan1<wp> sol, farray2<i8b> &saved,
             fspan1<i8b> codes, i8b k);

// k7vimpaccum: after the step of rows first..last (nothing when last < first): X(j,1) = sol(j) +
// draws(j); with `sum`, sol(j), its square and sigma^2 P(j) are added to X(j, 2..4); sol(j) is then
// cleared so that the round's close does not add it again.
void k7vimpaccum(i8b first, i8b last, farray2<wp> &X, fspan1<wp> sol, fspan1<const wp> draws,
                 fspan1<const wp> P, wp s2, bool sum);

// k7vimps: closes round k. The drawn values go to the ".bui" file (I4 round, I6 equation, G14.6); the
// listed values are sigma^2 (first, when gamma(1) is 0 and sigma^2 is not 1) and sigma^2 gamma(j) of
// every |gamma(j)| > 1e-20; past the burn-in (k > B) they are summed into G and gamma moves move_pct
// per cent of the way towards gamma_target when move_pct >= 1. Round 1 clears G (its listed values
// included) and writes the count line (I6); every round writes its line "k - B" (I6) and the values,
// five per line (G14.6, continuation lines indented by six). Past the burn-in N grows by one and the
// solutions left in sol (equations outside every block) are summed as k7vimpaccum sums.
void k7vimps(const imputation_lists &lists, i8b k, i8b n, fspan1<const wp> sol, fspan1<const wp> draws,
             farray2<wp> &X, fspan1<const wp> P, i8b B, i8b move_pct, i8b &N, fspan1<const wp> gamma_target,
             fspan1<wp> gamma, fspan1<wp> G, wp s2, i8b q);

// k7vimpt: the summary of N summed rounds (N >= 2). sigma^2, when not 1, becomes its mean s; for each
// |gamma(j)| > 1e-20 the mean m and standard deviation d over the rounds replace G(j) and G(q+j),
// gamma(j) becomes m / s and TABLE_VPARSUM gets the row (j, m, d). For every equation with a summed
// square, M(i) is its mean solution and V(i) (spread between rounds + mean variance within) / s.
void k7vimpt(error_handler &eh, output_table &table, fspan1<wp> M, fspan1<wp> V, const farray2<wp> &X, wp &s2,
             i8b n, i8b N, fspan1<wp> gamma, fspan1<wp> G, i8b q);

// k7vimplt: reads the parameter file stem + ".aiv" back (R rounds of a count c of values each, c from
// its first line) and writes to `listing` a 24 x 80 chart per parameter that varies over the summed
// rounds: the mean row in hyphens, a bar at the end of the burn-in, and per column of g rounds its
// minimum (_), mean (+) and maximum (^). A file that ends early is re-read with one value less per
// round, down to one; the line "Failed reading variances back:" (last label, R, round, c) tells each
// try. P + 1 values per round are expected; a larger count read from the file is taken as it is.
// Failures: "unable to open file " + stem + ".aiv" (4, terminating).
void k7vimplt(error_handler &eh, i8b P, i8b R, std::string_view stem, i4b listing);

} // namespace ondrel
