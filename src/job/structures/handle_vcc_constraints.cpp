/*
 * Walks the members of the job and passes each "vcc_constraint" text to aivcc, which adds its ties
 * to GAMLINK and GMCON. The arrays are shared by all lines, so they are sized once, before the
 * first line, and a job without such members leaves them alone. The walk stops at the first line
 * that fails.
 */
#include "job/structures/handle_vcc_constraints.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "job/structures/aivcc.hpp"
#include "job/structures/structure_tables.hpp"
#include "json_access/directive_text_utilities.hpp"
#include "json_access/report_json_error_ib.hpp"

#include <string>

namespace ondrel {

void handle_vcc_constraints(error_handler &eh, const communication &ct, json_core &json,
                            const json_value *root, i8b &VCCOFFSET, structure_tables &st,
                            const vcc_model_view &model) {
  eht_scope scope(eh, "HANDLE_VCC_CONSTRAINTS");
  VCCOFFSET = 0;
  bool first = true;
  i8b status = 0;
  const json_value *failed = nullptr;
  std::string line;
  for (const json_value *m = root != nullptr ? root->first_child() : nullptr; m != nullptr; m = m->next()) {
    if (m->name() != "vcc_constraint")
      continue;
    // Existing values are kept and only added elements are filled: 0 in GAMLINK means untied.
    if (first) {
      const i8b n = std::max<i8b>(st.NGAMMA, 0);
      // The reader indexes all three by 1..NGAMMA.
      reallocate_integer_i8b_1d(eh, st.GAMLINK, {.upper = n, .keep = true, .exact = false, .fill = 0});
      reallocate_real_wp_1d(eh, st.GMCON, {.upper = n, .keep = true, .exact = false, .fill = 0.0});
      reallocate_real_wp_1d(eh, st.GAMMAS, {.upper = n, .keep = true, .exact = false, .fill = 0.0});
      if (eh.terminate)
        break;
    }
    line.clear();
    json.get_string(m, line);
    temporarily_pad_this_line(line);
    if (first)
      eh.eht_add(
          {.message = "for setting !VCC constraints, use the variance parameter numbers given in .tsv file",
           .etype = ehs_note});
    aivcc(eh, ct, line, st.NGAMMA, VCCOFFSET, st.STRUC, st.NSTRUC, st.GAMLINK, st.GMCON, model, st.GAMMAS,
          status);
    // A nonzero status comes without a message from aivcc, so the member is remembered and
    // reported after the loop. If eh.terminate is set with status 0, aivcc's own message stands.
    if (eh.terminate || status != 0) {
      if (status != 0)
        failed = m;
      break;
    }
    first = false;
  }
  if (failed != nullptr)
    report_json_error(eh, {.message = "issue reading vcc constraints",
                           .etype = ehs_error,
                           .terminate = true,
                           .json = &json,
                           .jptr = failed});
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
