/*
 * Keeps table text lines in a 1-based array that grows by one entry per insertion, and writes them
 * out as JSON or as a debug dump. Insertion does the work that can fail before it touches the
 * count, so n_inserts matches the filled entries. The JSON writer and the dump both loop up to
 * that count, which makes an empty list a case of zero passes.
 */
#include "output/line_inserts_type.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/report_json_error_ib.hpp"

namespace ondrel {

void line_inserts::lits_insert_text(error_handler &eh, i8b lineno, std::string_view text) {
  eht_scope scope(eh, "LITS_INSERT_TEXT");
  const i8b index = n_inserts + 1;
  line_insert line;
  line.lineno = lineno;
  // The line first, then room for it: a failure of either leaves the list as it was.
  if (!alloc_guarded(
          eh, static_cast<iwb>(text.size()), static_cast<iwb>(text.size()), 1, [&] { line.txt.assign(text); },
          3))
    return;
  const bool first = !inserts.allocated();
  if (!alloc_guarded(
          eh, index, index, sizeof(line_insert), [&] { inserts.resize_upper(index); }, first ? 1 : 2))
    return;
  // Moving the string allocates nothing, and the count rises only once the entry is filled. With
  // two lines stored, index is 3, the text goes to inserts(3) and n_inserts then becomes 3.
  inserts(index) = std::move(line);
  n_inserts = index;
}

void line_inserts::lits_reset() {
  n_inserts = 0;
  // Giving the array back, not just zeroing the count, makes the next insertion count as a first
  // list again, with identifier 1 on failure.
  inserts.deallocate();
}

void line_inserts::lits_add_to_jptr(error_handler &eh, json_core &json, json_value *parent,
                                    std::optional<std::string_view> name) const {
  eht_scope scope(eh, "LITS_ADD_TO_JPTR");
  if (n_inserts > 0) {
    json_value *array = json.add_array(parent, name.value_or("TOP_LEVEL"));
    // The null test ends the loop when the library could not make the array, so no line is added
    // to a missing parent.
    for (i8b i = 1; i <= n_inserts && array != nullptr; ++i) {
      json_value *obj = json.add_object(array, "");
      json.add(obj, "lineno", inserts(i).lineno);
      json.add(obj, "text", inserts(i).txt);
    }
  }
  parse_any_json_errors(eh, json);
}

void line_inserts::lits_dump(std::optional<i8b> indent) const {
  const i8b level = indent.value_or(0);
  pp_dump_integer_i8b_scalar("N_INSERTS", n_inserts, level);
  for (i8b i = 1; i <= n_inserts; ++i) {
    dbg_dump_label("INSERTS" + to_string_integer_i8b(i), level, nullptr, true);
    pp_dump_integer_i8b_scalar("LINENO", inserts(i).lineno, level + 1);
    pp_dump_character_scalar_noalloc("TXT", inserts(i).txt, level + 1);
  }
}

} // namespace ondrel
