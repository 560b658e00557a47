/*
 * Fills the block in two layers: the inner function returns at the first shape or element it
 * cannot use, and the outer one, having reset the block first, then moves any pending JSON error
 * into it.
 */
#include "job/driver/vpredict_item.hpp"

#include "foundation/json_core.hpp"
#include "foundation/kinds.hpp"

#include <utility>

namespace ondrel {

namespace {

void read_block(json_core &json, const json_value *root, vpredict_block &block) {
  bool found = false;
  const json_value *vpredict = json.get(root, "vpredict", &found);
  if (!found || vpredict == nullptr || vpredict->kind() == json_kind::null)
    return;
  if (!vpredict->is_array()) {
    block.kind = vpredict_block::form::not_an_array;
    return;
  }
  const i8b m = vpredict->child_count();
  if (m == 0)
    return;
  block.kind = vpredict_block::form::lines;
  // A list with the heading alone keeps the lines form but gives no statements.
  for (i8b e = 2; e <= m; ++e) { // the first element is the heading, never read
    std::string text;
    if (!json.get_text(vpredict->child(e), text))
      return;
    block.statements.push_back(std::move(text));
  }
}

} // namespace

void read_vpredict_item(json_core &json, const json_value *root, vpredict_block &block) {
  block = {};
  read_block(json, root, block);
  if (json.failed()) {
    block.unread = json.error_message();
    json.clear_exceptions();
  }
}

} // namespace ondrel
