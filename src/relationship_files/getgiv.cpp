/*
 * Loads one relationship matrix in two stages: the source is settled first, which gives the
 * initial answer to whether the matrix must be inverted, then the remaining keys are read and a
 * route is run. The already-inverse route can raise o.invert while it reads, so the inverting
 * route may follow it within the same call. Both counters move together, after a route that did
 * not terminate.
 */
#include "relationship_files/getgiv.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/file_io_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "json_access/user_dataset_store_type.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "model_description/directives/ondrel_syntax_subset.hpp"
#include "relationship_files/getgiv_already_inverse.hpp"
#include "relationship_files/getgiv_invert.hpp"
#include "relationship_files/grm_file_options.hpp"

#include <string>

namespace ondrel {

void getgiv(error_handler &eh, json_core &json, const json_value *item, i8b &entry_number, ainv_mtx &entry,
            i8b &entry_count, const user_dataset_store &store) {
  entry = ainv_mtx{};
  eht_scope scope(eh, "GETGIV");
  grm_file_options o;
  i8b severity = ehs_note;
  o.gfo_read_source(eh, json, item);

  bool located = true;
  if (o.from_file) {
    std::string extension;
    split_file_path(o.name, nullptr, nullptr, &extension);
    o.invert = is_grm_extension(extension);
    eh.eht_add(
        {.message = "GRM " + to_string_integer_i8b(entry_number) + ": " + std::string(rtrim_view(o.name)),
         .etype = ehs_note});
    // The GRM line above opens the message group, so the route's messages continue it; for a host
    // variable the route's first message is still a note.
    severity = ehs_continuation;
  } else {
    store.udst_find_var(eh, o.name, o.dataset, o.column);
    located = !eh.terminate;
    o.invert = false;
  }

  if (located) {
    o.gfo_read_keys(eh, json, item);
    o.gfo_derive();
    bool completed = false;
    if (!eh.terminate) {
      if (!o.invert)
        l_getgiv_already_inverse(eh, o, entry, severity, &store);
      // A second test instead of an else, because the route above may have just set o.invert.
      if (!eh.terminate && o.invert)
        l_getgiv_invert(eh, o, entry_number, entry, severity, &store);
      completed = !eh.terminate;
    }
    if (completed) {
      ++entry_number;
      ++entry_count;
      if (o.group >= 1) {
        eh.eht_add({.message = "genetic fixed groups declared in GIV matrix", .etype = severity});
        severity = ehs_continuation;
      }
    }
  }
  entry.name = o.name;
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
