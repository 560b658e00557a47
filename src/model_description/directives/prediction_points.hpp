// Prediction points of covariates, read from a "pval" job item: "!PVAL x p1 p2 ..." gives the points of
// the covariate x in the line, "!PVAL file c1 c2 ..." gives one column of a text file per column word
// (a covariate, or "skip").
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;
struct ainv_mtxs;

// The most points an inline list may give, and the most columns of a points file.
inline constexpr i8b pval_max_inline_points = 1000;
inline constexpr i8b pval_max_file_columns = 50;

// rdpval: the points of each covariate X named go to a new store entry (storage_pval, the points as
// its values); INTER(2, X) becomes the entry's position, INTER(4, X) the number of points, and
// marks(X) = 1 (the list grows to NFACT entries). `error_flag` is 1 when the line does not apply
// (nothing after the qualifier, an inline list that is not for a covariate without points or cannot be
// read, a file without column words or without a line of numbers); faults of a points file terminate.
// On success the first 80 characters of `line` are blanked.
void rdpval(error_handler &eh,           // in/out: messages
            const communication &ct,     // in: the front end's symbols for the term scanner
            std::string &line,           // in/out: the padded "pval" line
            ainv_mtxs &store,            // in/out: the known-matrix store
            model_tables &mt,            // in/out: the factor table
            i8b &trait_count,            // in/out: the term scanner's trait count
            farray1<i8b> &marks,         // in/out: per entry, 1 for a covariate given points
            i8b &error_flag);            // out: 0 or 1

} // namespace ondrel
