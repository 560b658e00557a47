// The labels of variance parameters and the bound codes of the variance-component table. The labels
// are a contract: the initial values a user gives are matched against them before the fit, and the
// functions of variance components read them from TABLE_VARCOMP after it; both go through these
// routines so that the two agree.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace ondrel {

struct communication;

// The labels made so far in one walk over the parameters: how often each (trailing blanks ignored)
// was made, so that a repeat gets "@2", "@3", ... in the API style.
struct makelab_labels {
  std::unordered_map<std::string, i8b> seen;
};

// l_makelab: the label of one parameter.
//   in     comm     symbols of the front end (API style: var_sep_symbol, level_sep_symbol)
//   in     sa_like  the stand-alone-like column layout (at least 36 characters) instead of the API style
//   in     prefix P, name N, second name S, type string T, flag F (S alone), count c, second number d
//   in/out labels   labels made so far (API style only)
// No failure.
std::string l_makelab(const communication &comm, bool sa_like, std::string_view prefix, std::string_view name,
                      std::string_view second, std::string_view type, bool flag, i8b count, i8b second_number,
                      makelab_labels &labels);

// l_stripfun: a term or factor name cleaned for a label. at(Site,1) becomes Site_1; with strip >= 0
// the calls of functions that are not known model functions are replaced by their arguments
// (ar1(Row):Col becomes Row:Col). Trailing blanks are removed. No failure.
std::string l_stripfun(const communication &comm, std::string_view name, i8b strip);

// l_replace_makelab_front: with `flag`, characters 1-22 of the label become `text` (trailing blanks
// removed), blank-padded or cut to 22 characters.
void l_replace_makelab_front(bool flag, std::string &label, std::string_view text);

// l_get_ilev_jlev: the level indices of parameter ii of structure i (column i of STRUC: rows 1
// order, 2 parameter count, 3 model code, 5 and 6 offsets). ilev and jlev are in/out: models that
// set no jlev leave it, the row-wise triangles step on from the previous values. Returns whether the
// model sets jlev. A zero order is taken as 1 (no division by zero).
bool l_get_ilev_jlev(fspan2<const i8b> STRUC, i8b ii, i8b i, i8b &ilev, i8b &jlev);

// The type string of parameter type code `ptype` under the model word `word` ("US" and 4 give
// "US_C"): "_" and the letter of the code over the word's first "_", else its first blank, else
// appended. A code outside 1..12 is taken as 7 (unknown).
std::string varcomp_type_string(std::string_view word, i8b ptype);

// get_sflag_gflag_gmv_and_pc: bound code (four characters), change and percent change of one
// parameter.
//   in     a constraint code, b inverse standard error, x value, x0 previous value, s scale,
//          ptype (parameter type code; 0 when none is passed)
//   out    legend (set when the code is one the legend explains; left alone otherwise), code, change,
//          percent (999 for a change of 1000 % or more)
//   in/out change_count  incremented when the percent change is not 0
void get_sflag_gflag_gmv_and_pc(bool &legend, std::string &code, wp &change, i8b &percent, i8b a, wp b, wp x,
                                wp x0, wp s, i8b ptype, i8b &change_count);

} // namespace ondrel
