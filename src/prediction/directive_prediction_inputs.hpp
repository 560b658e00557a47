// Prediction inputs written as directive lines: the selection-index weights of a "tpredict" item and
// the covariate points of a "pval" item.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

// handle_tpredict: reads every "tpredict" member of `root` into SELINDEX (indexed from -1: the weight
// count, the model term, the weights). SELINDEX is allocated on return (length zero when there was no
// line and nothing filled it before); a second line, or one after "gindex" filled the vector, is an
// internal error.
//   in:     json, root
//   in/out: SELINDEX
void handle_tpredict(error_handler &eh, json_core &json, const json_value *root, farray1<wp> &SELINDEX);

// k7vpri: one "tpredict" line into SELINDEX. Not built yet: answers "not implemented".
void k7vpri(error_handler &eh, const std::string &line, farray1<wp> &SELINDEX);

// rdpval: one "pval" line into the known-matrix store. Not built yet: answers "not implemented" and
// sets the error flag.
void rdpval(error_handler &eh, const std::string &line, i8b &error_flag);

} // namespace ondrel
