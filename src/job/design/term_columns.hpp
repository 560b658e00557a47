// The entries one factor of a model term gives in the current design row, and the value lookups that
// formation uses: marker values and positions in a list of level values. Columns run from 1 within the
// term; the store adds the term's offset.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct design_mtx;
struct ainv_mtxs;
struct ainv_mtx;
struct marker_data;

// Level `level` of ncols columns with the last level the negative of all others: (value, level) for
// 1 <= level <= ncols, (-value, 1..ncols) above, nothing below 1 or for value 0.
void aixfac(error_handler &eh, design_mtx &store, i8b level, i8b ncols, wp value, i8b offset);
// Helmert-type coding ("AIHELM"): ((level - 1) value, level - 1) when level > 1, then (-value, j) for
// j = level..ncols; nothing for value 0 or level < 1.
void aihelm(error_handler &eh, design_mtx &store, i8b level, i8b ncols, wp value, i8b offset);

// aixspl ("AIXSPL"): a row of a basis held in the known-matrix store, chosen through the basis's index
// vector by `key` (-1: the fallback row). basis_refs(1, r) is the basis's known matrix, (2, r) its
// shape value. Codes -24, -13, -7 (columns of a matrix of s rows), -3 (a spline row), -34 (compressed
// rows), -5 (one entry in the row's column); other codes give nothing. nmissing counts missing values.
// A key or basis position outside the stored arrays gives nothing.
void aixspl(error_handler &eh, design_mtx &store, i8b code, i8b ncols, i8b basis_ref,
            const farray2<i8b> &basis_refs, const ainv_mtxs &known, i8b key, i8b fallback, i8b offset,
            i8b &nmissing);

// The design value of pow() at w = x + offset for p = 1000 x the power: powers 1, 2, 3 and -1 exactly,
// any other in single precision; false (no value) below 1e-9 for a power other than 1, 2 or 3.
bool pow_design_value(wp w, i8b p, wp &out);

// The entry of the store holding identifier `id`, null when there is none.
const ainv_mtx *known_matrix(const ainv_mtxs &known, i8b id);

// Marker j of individual i, -1e-37 when out of range or not a valid code.
wp snp(i8b i, i8b j, const marker_data &markers);

// Position of x among the n level values (matched within 1e-7; a list of 9 or more is sorted), 0
// when absent.
i8b subsetfac(wp x, const wp *list, i8b n);
i8b subsetfac(wp x, const farray1<wp> &list, i8b n);

} // namespace ondrel
