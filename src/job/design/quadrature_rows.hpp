// The placeholder design rows of Gauss-Hermite quadrature in a generalised model: Q + 1 rows per level
// of the grouping term, each zero over the leading C columns, which the quadrature pass of the fit
// fills.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
struct design_mtx;
struct design_tables;
struct model_tables;

// quinit ("QUINIT"): the Gauss-Hermite points of q (1..3) dimensions, npts = n^q of them, and the
// design copy. Arrays are flattened column-major:
//   out D (q x nrow): D((i-1)q + a) the value of design column a+1 in row i (0 when absent)
//   out Z (q x npts): Z((k-1)q + d) coordinate d of point k, the first coordinate varying fastest
//   out v (npts): the product of the points' one-dimensional weights
// n must be a positive multiple of 5; 10 and 20 take the stored rules, others the computed
// standard-normal rule. A bad n or a shape that does not match is an error that ends the job, with D
// filled and Z, v zero.
void quinit(error_handler &eh, i8b q, i8b nrow, farray1<wp> &D, const design_mtx &store, farray1<wp> &Z,
            farray1<wp> &v, i8b npts, i8b n);

// setup_quadrature_points ("SETUP_QUADRATURE_POINTS").
//   in/out eh        "unable to preform quadrature, <t> may not be correct for quadrature" (4,
//                    terminate) with "multivariate not permitted with quadrature"; what quinit reports
//   in     g         grouping term (0 or less: no quadrature); d dimensions; Q points in all
//   in     NTRAIT; n points per dimension
//   in     mt        FLEVEL, NEWORD, FACTOR
//   in     dt.NEQ    leading columns of every quadrature row
//   in/out dt.design        (Q + 1) x FLEVEL(g) rows appended
//   in/out dt.row_weights   one value per design row: 0 for the new rows
//   in/out dt.nrows         design rows
//   out    dt.abscissae, dt.point_weights, dt.point_weights_2   allocated on return, empty when not filled
//   out    dt.quadrature_m0 rows before the quadrature rows
void setup_quadrature_points(error_handler &eh, i8b g, i8b d, i8b Q, i8b NTRAIT, i8b n,
                             const model_tables &mt, design_tables &dt);

} // namespace ondrel
