// The evaluator of one VPREDICT statement.
#pragma once

#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
struct output_table;
struct vpredict_parameters;
struct vpredict_kvectors;

// new_vcfunc: evaluates one recoded statement on the working parameter set, appending its results
// to the set and its rows to TABLE_PVC. No statement kind is built yet: each answers "not implemented"
// (code 4, location 2, not terminating), so the loop goes on with the next line.
//   in      write_files  files of W statements only when true
//   in/out  pvc          TABLE_PVC
//   in/out  w, kv        the working parameter set and the coefficient vectors
//   in/out  line         the recoded statement (letter in column 1, label from column 3)
//   in      diagonal     the value of its "!DI" qualifier (0 when absent)
void new_vcfunc(error_handler &eh, bool write_files, output_table &pvc, vpredict_parameters &w,
                vpredict_kvectors &kv, std::string &line, i8b diagonal);

} // namespace ondrel
