// Names in VPREDICT statements: model terms, terms with a bracketed component, and in M statements
// coefficient-vector names are rewritten into the parameter numbers (or ranges) they stand for, so
// that the evaluator reads numbers only.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;

// l_recode_vlabel: rewrites every name after the statement label in place. A "/" between names
// turns the statement into an H statement; a lower-case statement letter becomes upper case. "=" and
// the qualifier "!DI" pass through untouched. The line grows as replacements need room: a number is
// always written in full and nothing is lost at the end.
//   in/out  line      the statement (the trailing blanks the caller pads it with are kept)
//   out     copy      the line after its letter was upper-cased, before any other change
//   in      vc_labels parameter labels 1..npar
//   in      nk, npar  counts of coefficient vectors and parameters
//   in      klabels   coefficient-vector names 1..nk
//   out     fail      0 recoded; 1 a name could not be resolved ("failed to locate model term which
//                     matches: " and its continuation, location 2, not terminating)
void l_recode_vlabel(error_handler &eh, std::string &line, std::string &copy,
                     const farray1<std::string> &vc_labels, i8b nk, i8b npar,
                     const farray1<std::string> &klabels, i8b &fail);

} // namespace ondrel
