// The supports of the special terms whose design columns depend on the data (spl, fac, pol, leg,
// bisquare, mbf): formed once, before the summary lines, each held as a known matrix reached through
// the special-term register.
//
// spl, pol, leg and fac() terms are formed (spline_basis.hpp), with the user's knots of an spl term and
// the prediction points of the covariate among the points; bisquare terms get their grids (kept with the
// job's data, bisquare_basis.hpp) and their set-up report on the results file; an mbf term gets the row of
// its dense table that each record's key names (mbf_keys.hpp). Sparse MBF tables, bases of a covariate
// taken from another factor and prediction points of a fac() of two covariates stop the job with "not
// implemented" (code 4).
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct aidsum_args;
struct ainv_mtx;

// The first pass of the data summary over every factor still holding its kind code in FLEVEL.
void special_term_supports(error_handler &eh, const communication &ct, aidsum_args &a);

// Appends the register entry of a spline-former support: (store position, repeat × rows,
// rows × columns + element 2, 0); returns its number, 0 when the table could not grow.
i8b add_spline_register_entry(error_handler &eh, i8b &count, farray2<i8b> &SPREG, i8b position, i8b repeat,
                              i8b rows, i8b columns);

// The entry's per-record row numbers: its index vector grown to n (contents kept) and filled with
// the record map in reverse, element i taking map(n + 1 - i).
void store_reversed_record_map(error_handler &eh, ainv_mtx &entry, const farray1<i8b> &map, i8b n);

// The lines that list a new support on the results file (unit 11): `kind` of the factor, `columns`
// n, `rows` R (INTER(4) after the set-up), `leading` m (element 2 of the register entry), the
// entry's values; the support rows only when `listing_limit` is below 2.
std::string support_listing(std::string_view name, i8b kind, i8b columns, i8b rows, i8b leading,
                            const farray1<wp> &values, i8b listing_limit);

} // namespace ondrel
