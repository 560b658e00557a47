// The selection-index weights of a "tpredict" item, a prediction input written as a directive line
// (the covariate points of "pval" items are read with the job items, model_description/directives/
// prediction_points.hpp).
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct model_tables;

// handle_tpredict: the job's "tpredict" lines, in job order, into SELINDEX (indexed from -1: the
// weight count, the model term, the weights). SELINDEX is allocated on return (length zero when there
// was no line and nothing filled it before); a second line, or one after "gindex" filled the vector, is
// an internal error.
//   in:     lines, mt
//   in/out: SELINDEX
void handle_tpredict(error_handler &eh, const std::vector<std::string> &lines, const model_tables &mt,
                     farray1<wp> &SELINDEX);

// k7vpri: one "tpredict" line "!ONL t ... !AV B w1 .. wD" (or "!USE t") into SELINDEX, reallocated
// from -1 to max(t, D): (D, t, w1 .. wD). The model term t (an entry without data column) must have a
// factor of D levels, D = FLEVEL(B); a line that does not fit is rejected with a warning and
// SELINDEX(0) = 0.
void k7vpri(error_handler &eh, const std::string &line, const model_tables &mt, farray1<wp> &SELINDEX);

} // namespace ondrel
