// The working steps of a VCM block (sigma = X theta over R consecutive variance parameters, X of R rows
// and C columns): the rows sorted into their block, the simplification of single-column parts into
// scaled ties, the block record that the fit reads, the projection (X'X)^-1 X', the refit of the start
// values into the column space of X, and the block's lines in the .res file.
//
// X is held row by row (row r's C values at (r-1)C .. rC-1); the row parameters p_1 .. p_R go with it.
// The block record B (GMCON after its NGAMMA tie coefficients) holds, for R' rows and C' columns after
// the simplification: B(1) = C'*1000 + R'; X row by row; P = (X'X)^-1 X', for each row its C' values;
// the filler -88.88 after them.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct communication;

// Orders the rows by parameter number; the parameters must then be consecutive ("... must form a
// contiguous block", code 6, terminating). `names` move with their rows.
void l_sort_vcm(error_handler &eh, i8b R, std::vector<i8b> &rows, std::vector<wp> &X, i8b C,
                std::vector<std::string> &names);

// The simplification. A column used only by rows with one non-zero value makes those rows scaled ties
// to the first of them (GAMLINK = its parameter, coefficient = value / the reference's value, start
// values in the same ratios); a column with one such row alone leaves its parameter untied (GAMLINK 0,
// coefficient 0). With one column every row is such a tie. Rows and columns that remain are packed
// (l_repackvcm); a row of zeros stays in the block as zeros, or, when no column remains, becomes a tie
// of coefficient 0. R and C return R' and C'.
//   in/out  coef     tie coefficients of parameters 1..NGAMMA
//   in/out  X        R x C row by row (at least), left R' x C'
//   in/out  GAMLINK, GAMMAS, R, C, rows
void l_checkm(error_handler &eh, fspan1<wp> coef, fspan1<wp> X, farray1<i8b> &GAMLINK, i8b &C, i8b &R,
              std::vector<i8b> &rows, fspan1<wp> GAMMAS);

// Keeps the columns whose state is not 0 and the rows not marked removed, packing X in place; the kept
// rows' parameters move down and are marked -(first kept parameter) in GAMLINK.
void l_repackvcm(fspan1<wp> X, i8b &C, i8b m, i8b &R, const std::vector<char> &removed,
                 const std::vector<i8b> &state, std::vector<i8b> &rows, farray1<i8b> &GAMLINK);

// P = (X'X)^-1 X' (for each of the R rows its C values) and the start values of the block's parameters
// (those marked negative in GAMLINK, ascending) replaced by X theta, theta = (X'X)^-1 X'y. `status` is
// the number of negative and singular pivots of X'X: positive when its columns are dependent.
void l_xxxxe(error_handler &eh, fspan1<const wp> X, fspan1<wp> P, i8b C, i8b R, fspan1<wp> GAMMAS,
             const farray1<i8b> &GAMLINK, i8b &status);

// The block's lines in the .res file (only with output_to_file): a header, then each member's number,
// start value and row of X.
void l_write_cm_to_res_file(const communication &ct, i8b R, const std::vector<i8b> &rows, i8b C,
                            const farray1<i8b> &GAMLINK, fspan1<const wp> B, fspan1<const wp> GAMMAS);

// The whole treatment of a block read by handle_vcm: B filled, simplified, reported, projected and the
// start values refitted. Answers R'C' + 1, the position in B after X.
//   in      X        R x C row by row, as read
//   in/out  coef     GMCON(1..NGAMMA)
//   out     B        GMCON(NGAMMA+1 .. NGAMMA+2RC+2)
i8b l_aivcm(error_handler &eh, const communication &ct, i8b R, std::vector<wp> X, std::vector<i8b> rows,
            fspan1<wp> coef, farray1<i8b> &GAMLINK, fspan1<wp> GAMMAS, i8b C, fspan1<wp> B);

} // namespace ondrel
