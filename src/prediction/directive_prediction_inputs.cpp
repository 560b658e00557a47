#include "prediction/directive_prediction_inputs.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "json_access/directive_text_utilities.hpp"
#include "json_access/report_json_error_ib.hpp"

#include <new>

namespace ondrel {

void handle_tpredict(error_handler &eh, json_core &json, const json_value *root, farray1<wp> &SELINDEX) {
  eht_scope scope(eh, "HANDLE_TPREDICT");
  for (const json_value *m = root != nullptr ? root->first_child() : nullptr; m != nullptr; m = m->next()) {
    if (m->name() != "tpredict")
      continue;
    std::string line;
    if (!json.get_string(m, line))
      break; // the JSON library's exception is reported below
    temporarily_pad_this_line(line);
    // The vector belongs to one selection index: "gindex" or a single "tpredict" line.
    if (SELINDEX.allocated()) {
      eh.eht_add({.message = "there looks to be something wrong with the way that selindex is implemented",
                  .etype = ehs_internal});
      break;
    }
    k7vpri(eh, line, SELINDEX);
    if (eh.terminate)
      break;
  }
  if (!SELINDEX.allocated()) {
    try {
      SELINDEX.allocate(-1, -2);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = 0});
    }
  }
  parse_any_json_errors(eh, json);
}

void k7vpri(error_handler &eh, const std::string &, farray1<wp> &) {
  eht_scope scope(eh, "K7VPRI");
  eh.eht_add({.message = "tpredict (selection index predictions) is not implemented yet",
              .ecode = ehc_not_implemented,
              .terminate = true});
}

void rdpval(error_handler &eh, const std::string &, i8b &error_flag) {
  eht_scope scope(eh, "RDPVAL");
  error_flag = 1;
  eh.eht_add({.message = "pval (prediction points of a covariate) is not implemented yet",
              .ecode = ehc_not_implemented,
              .terminate = true});
}

} // namespace ondrel
