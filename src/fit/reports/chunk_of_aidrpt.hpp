// The variance components of a finished fit: TABLE_VARCOMP (the components on their reporting scale,
// standard errors, bound codes) and TABLE_VARVAR (the sampling variance matrix of the reported
// components, packed), with the report and .vvp printing.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "job/initial_values/varcomp_table_guts.hpp"

#include <vector>

namespace ondrel {

struct error_handler;
struct communication;
struct output_table_store;

// What the fit leaves for the report besides the structures and parameters.
struct varcomp_fit_results {
  wp sigma2 = 0.0;           // fitted residual variance
  fspan1<const wp> GAMMA0{}; // previous iteration's parameter values
  fspan1<wp> AIINV{};        // packed inverse AI matrix, order NAI (converted and reduced in place)
  i8b NAI = 0;
  fspan2<const i8b> AIMAP{}; // row 1: matrix position of each parameter, 0 when none
  i8b rbg_samples = 0;       // RBG samples averaged over; 0 when none
  i8b listing_level = 0;     // the .vvp listing is written from 2 on
  // out, when given: the place of every TABLE_VARCOMP row in its structure (see varcomp_table_io)
  std::vector<varcomp_parameter_place> *places = nullptr;
};

// chunk_of_aidrpt.
//   in     comm     output_to_file (print to units 7 and 10), sa_like (layout)
//   in/out otst     TABLE_VARCOMP and TABLE_VARVAR registered (replaced when present)
//   in/out f        GAMMAS: missing values before the first scale parameter become 0
//   in/out r        AIINV converted to the component scale and reduced to the reported order
//   out    scale, sqrt_scale, gamma_param
//   in/out change_count  parameters whose percent change is not 0
void chunk_of_aidrpt(error_handler &eh, const communication &comm, output_table_store &otst,
                     const varcomp_fit_state &f, varcomp_fit_results &r, wp &scale, wp &sqrt_scale,
                     bool &gamma_param, i8b &change_count);

// l_rescale_loadings: the delta-method conversion of the packed matrix from the gamma scale to the
// component scale, one parameter at a time (l_gconvert), and the converted values by matrix position.
//   in     f (GAMMAS, GTYPE, SECTIONS, NSECT, NSCALE), AIMAP row 1, s, sqrt_s
//   in/out G        packed, order n
//   out    converted  max(NGAMMA, n) values, 0 where nothing was converted
// The state must be one varcomp_state_agrees accepts. Allocation failure: code -999 (terminates).
void l_rescale_loadings(error_handler &eh, const varcomp_fit_state &f, fspan1<wp> G, i8b n,
                        fspan2<const i8b> AIMAP, wp s, wp sqrt_s, std::vector<wp> &converted);

// l_gconvert: G becomes T G T' where T is the identity of order n but for row f, which holds b in
// column f and c in column e (e differs from f). Nothing for n <= 0 or e, f outside 1..n.
void l_gconvert(fspan1<wp> G, i8b e, i8b f, i8b n, wp b, wp c);

} // namespace ondrel
