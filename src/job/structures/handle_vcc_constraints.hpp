// The job's "vcc_constraint" members: one constraint line of the variance parameters each, read in
// document order into the tie vector GAMLINK and the ratios GMCON (see aivcc).
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct communication;
struct structure_tables;
struct vcc_model_view;
class json_core;
class json_value;

//   in/out  eh         messages; a line that cannot be read ends with "issue reading vcc constraints"
//   in      ct, json, root   the job
//   in/out  VCCOFFSET  0 on entry, then the "!OF" of each line
//   in/out  st         GAMMAS, GAMLINK and GMCON (lengthened to NGAMMA when shorter); STRUC is read
//   in      model      what the messages describe the parameters by
void handle_vcc_constraints(error_handler &eh, const communication &ct, json_core &json,
                            const json_value *root, i8b &VCCOFFSET, structure_tables &st,
                            const vcc_model_view &model);

} // namespace ondrel
