/*
 * Copies the statement lines of the job's "vpredict" member into a plain block and runs the driver
 * on it, so that the driver needs no JSON.
 */
#include "prediction/vpredict_item.hpp"

#include "foundation/json_core.hpp"
#include "json_access/report_json_error_ib.hpp"

#include <string>
#include <utility>

namespace ondrel {

void read_vpredict_block(json_core &json, const json_value *root, vpredict_block &block) {
  block = {};
  bool found = false;
  const json_value *vpredict = json.get(root, "vpredict", &found);
  if (!found || vpredict == nullptr || vpredict->kind() == json_kind::null)
    return;
  if (!vpredict->is_array()) {
    block.kind = vpredict_block::form::not_an_array;
    return;
  }
  const i8b m = vpredict->child_count();
  // An empty array counts as no item. An array with only the heading still gets kind lines, so
  // TABLE_PVC is built without statements.
  if (m == 0)
    return;
  block.kind = vpredict_block::form::lines;
  for (i8b e = 2; e <= m; ++e) { // the first element is the heading, never read
    std::string text;
    if (!json.get_text(vpredict->child(e), text))
      break; // not a scalar: the exception stays pending for the caller
    block.statements.push_back(std::move(text));
  }
}

void handle_vpredict_item(error_handler &eh, bool write_files, output_table_store &store, json_core &json,
                          const json_value *root, const vpredict_file_context &file) {
  vpredict_block block;
  read_vpredict_block(json, root, block);
  new_handle_vpredict(eh, write_files, store, block, file);
  // Comes last, so lines read before a bad element are still evaluated.
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
