// The job's "vpredict" item as the variance-function driver takes it. It is read here, where the
// job's items are read, so that the driver works on the block alone and never sees JSON.
#pragma once

#include <string>
#include <vector>

namespace ondrel {

class json_core;
class json_value;

struct vpredict_block {
  enum class form { none, not_an_array, lines };
  form kind = form::none;              // none: no member, null, or an empty array
  std::vector<std::string> statements; // the elements after the heading, to the first that is not a text
  // What the JSON library said (of the first element that is not a text, the statements before it
  // still run); empty when it said nothing.
  std::string unread;
};

// block := the "vpredict" member of root. The JSON library's complaint (about an element that is not a
// text, or one left pending before) is moved into block.unread, so no exception is left pending.
void read_vpredict_item(json_core &json, const json_value *root, vpredict_block &block);

} // namespace ondrel
