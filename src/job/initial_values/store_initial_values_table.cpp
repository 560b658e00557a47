/*
 * Writes one row for each labelled variance parameter, with its number, label, starting value and
 * constraint flag. A first pass counts the rows and rejects repeated labels, and only then is the
 * table registered and filled by a second pass. Both passes skip unset labels by the same test, so
 * the row count given at set-up matches the rows written.
 */
#include "job/initial_values/store_initial_values_table.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/text_compare.hpp"
#include "model_description/name_rules.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

#include <string_view>
#include <unordered_set>

namespace ondrel {

void store_initial_values_table(error_handler &eh, output_table_store &otst, fspan1<const wp> GAMMAS,
                                fspan1<const i8b> GCON, const string_array &labels) {
  eht_scope scope(eh, "STORE_INITIAL_VALUES_TABLE");
  const i8b n = labels.sat_size();
  if (n > GAMMAS.size() || n > GCON.size()) {
    eh.eht_add({.message = "more variance parameter labels than variance parameters", .etype = ehs_internal});
    return;
  }
  // Labels compare as the string array compares them: trailing blanks do not count.
  i8b rows = 0;
  // Holds views into the label texts, not copies, so the labels must stay unchanged while the set
  // is in use.
  std::unordered_set<std::string_view> seen;
  seen.reserve(static_cast<std::size_t>(n));
  for (i8b i = 1; i <= n; ++i) {
    const auto &text = labels.elements(i).text;
    if (!text)
      continue;
    ++rows;
    if (!seen.insert(rtrim_view(*text)).second) {
      eh.eht_add({.message = "duplicate variance component label: " + *text, .etype = ehs_internal});
      return;
    }
  }
  const i8b pos = otst.otst_register_table(eh, "TABLE_INITVALS");
  if (pos == 0)
    return;
  output_table &table = otst.table(pos);
  table.ott_setup(eh, "TABLE_INITVALS", {.nrows = rows});
  table.ott_add_column(eh, 1, "IDS", {.name = "ID"});
  table.ott_add_column(eh, 3, "LABELS", {.name = "Label", .justify = 1});
  table.ott_add_column(eh, 2, "VALUES", {.name = "Value"});
  table.ott_add_column(eh, 3, "FLAGS", {.name = "Con_Flg", .justify = 1});
  for (i8b i = 1; i <= n && !eh.terminate; ++i) {
    const auto &text = labels.elements(i).text;
    if (!text)
      continue;
    table.ott_next_row(eh);
    // The ID is the parameter number, not the row number: if only labels 1 and 3 are set, the two
    // rows carry 1 and 3.
    table.ott_set_integer_values(eh, i);
    table.ott_set_string_values(eh, *text, get_constraint_flag(GCON(i)));
    table.ott_set_real_values(eh, GAMMAS(i));
  }
}

} // namespace ondrel
