// The evaluator of one VPREDICT statement.
#pragma once

#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
struct output_table;
struct vpredict_parameters;
struct vpredict_kvectors;

// What the evaluator keeps from one statement to the next, owned by the statement loop.
struct vcfunc_state {
  std::string FILENAME;         // the label of the last statement, 40 characters
  std::string output_directory; // where W statements write (the ".pvc" file's folder; "" the working one)
};

// new_vcfunc: evaluates one recoded statement on the working parameter set, appending its results
// to the set and its rows to TABLE_PVC. F and P (linear functions), C (copies), H (ratios), R
// (correlations), X (products), D (discarding) and W (the VVP matrix to files) are built; K, M, S, V
// and X without a multiplier answer "not implemented" (code 4, not terminating). Every message the
// evaluator adds carries location 2; a rejected statement ends with an error that does not terminate,
// so the loop goes on with the next line.
//   in      write_files  files of W statements only when true (else W does nothing, silently)
//   in/out  pvc          TABLE_PVC
//   in/out  w, kv        the working parameter set and the coefficient vectors
//   in/out  line         the recoded statement (letter in column 1, label from column 3); commas and
//                        the first "?" with the character before it are blanked
//   in      diagonal     the value of its "!DI" qualifier (0 when absent)
//   in/out  state        the label of the statement is left in state.FILENAME
void new_vcfunc(error_handler &eh, bool write_files, output_table &pvc, vpredict_parameters &w,
                vpredict_kvectors &kv, std::string &line, i8b diagonal, vcfunc_state &state);

// l_icolonj: the range "first[:last]" of `line` read from `next` (1-based, the next character to
// examine); blanks may stand before the colon; a single number is a range of one. `next` is left on
// the character the following read starts at. A number that cannot be read gives the reader's
// message and reads as 0.
void l_icolonj(error_handler &eh, std::string &line, i8b &next, i8b &first, i8b &last);

} // namespace ondrel
