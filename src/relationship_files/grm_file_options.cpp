/*
 * Fills the options of one matrix entry from its JSON object and works out the values that depend
 * on them. gfo_read_keys must come before gfo_derive, which takes precision, add and nonull as
 * read and replaces nonull and sometimes nullsing.
 */
#include "relationship_files/grm_file_options.hpp"

#include "json_access/get_value_from_jptr_ib.hpp"

#include <cmath>

namespace ondrel {

void grm_file_options::gfo_read_source(error_handler &eh, json_core &json, const json_value *entry) {
  std::string type;
  bool found = false;
  get_value_from_jptr_string_by_key(eh, json, entry, "type", type, {.found = &found});
  from_file = !(found && type == "ft_data");
  get_value_from_jptr_string_by_key(eh, json, entry, "name", name, {.default_value = ""});
}

void grm_file_options::gfo_read_keys(error_handler &eh, json_core &json, const json_value *entry) {
  // The default is 0 for each integer key; what differs by key is the value passed as
  // novalue_value, such as -1 for "dense" and 7 for "precision".
  auto integer = [&](std::string_view key, i8b &value, i8b novalue) {
    get_value_from_jptr_integer_i8b_by_key(eh, json, entry, key, value,
                                           {.novalue_value = novalue, .default_value = 0});
  };
  integer("skip", skip, 0);
  integer("dense", dense, -1);

  // The first definiteness key present decides.
  definiteness = 0;
  bool value = false;
  bool found = false;
  get_value_from_jptr_logical_by_key(eh, json, entry, "psd", value, {.found = &found});
  // Presence decides, not the value: "psd": false ends the search with 0 even when "nsd": true is
  // also given.
  if (found) {
    definiteness = value ? 2 : 0;
  } else {
    get_value_from_jptr_logical_by_key(eh, json, entry, "nsd", value, {.found = &found});
    if (found) {
      definiteness = value ? 3 : 0;
    } else {
      get_value_from_jptr_logical_by_key(eh, json, entry, "nd", value, {.found = &found});
      if (found && value)
        definiteness = 1;
    }
  }

  integer("group", group, 0);
  integer("savegiv", savegiv, 0);
  integer("nullsing", nullsing, 1);
  integer("nonull", nonull, 1);
  integer("add", add, 1);
  get_value_from_jptr_real_wp_by_key(eh, json, entry, "ldet", ldet,
                                     {.novalue_value = missing_value, .default_value = 0.0});
  get_value_from_jptr_logical_by_key(eh, json, entry, "invert", invert, {.default_value = invert});
  integer("precision", precision, 7);
}

void grm_file_options::gfo_derive() {
  if (precision < 2) {
    tolerance = 1e-10;
  } else if (precision <= 3) {
    tolerance = 1e-4;
  } else {
    // 10 to the power -precision in single precision, as the inverters have always compared with it.
    float power = 1.0f;
    // A float overflows at 10 to the power 39, so the loop ends there however large precision is,
    // and the tolerance becomes 0. Precision 7 gives about 1e-7.
    for (i8b k = 0; k < precision && !std::isinf(power); ++k)
      power *= 10.0f;
    tolerance = static_cast<wp>(1.0f / power);
  }
  add_value = static_cast<wp>(static_cast<float>(add) * 1e-6f);
  // With add = 5 and nonull = 1, nullsing becomes -1 whatever its own key said.
  if (add >= 1 && nonull >= 1)
    nullsing = -nonull;
  nonull = 0;
}

} // namespace ondrel
