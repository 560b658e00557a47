/*
 * Turns title and footnote lines and column-spanning labels into JSON objects, printed lines and
 * dumps, reads them back from JSON, and grows a list of such lines. A line's type is a number in
 * the record but a name in JSON, and both directions go through one table of names. The methods
 * that read or write JSON open an error scope and finish by handing the JSON library's pending
 * errors to the handler, so success is judged there and not by a return value.
 */
#include "output/title_footnote_type.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/unit_io.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "output/code_names.hpp"
#include "output/output_json_members.hpp"

#include <algorithm>
#include <array>

namespace ondrel {

namespace {

// The position in the table is the code, so the order must follow the tft_ constants:
// "tft_warning" has index 5, the value of tft_warning.
constexpr std::array<std::string_view, 7> line_type_names{
    "tft_unknown", "tft_info", "tft_notice", "tft_note", "tft_continuation", "tft_warning", "tft_sed"};

// Nine characters each, the colon eighth.
std::string_view line_prefix(i8b type) {
  // Types that fall to the default get no padding either, so their text starts in the first
  // column.
  switch (type) {
  case tft_notice:
    return " Notice: ";
  case tft_continuation:
    return "       : ";
  case tft_warning:
    return "Warning: ";
  case tft_sed:
    return "SED    : ";
  default:
    return {};
  }
}

} // namespace

std::string tft_footnote_type_int_2_string(i8b code, bool with_code) {
  return code_to_name(line_type_names, code, with_code);
}

i8b tft_footnote_type_string_2_int(std::string_view text) {
  // "tft_unknown" gives 0 like any other text.
  return name_to_code(line_type_names, text, tft_unknown, 1);
}

void title_footnote::tft_pretty_print(i4b unit, bool with_prefix, std::optional<bool> only_this_unit) const {
  // A line with sa_location 6 is skipped on unit 7, with or without the flag. One with -1 prints
  // on unit 7 unless the flag is true, because then -1 is compared with 7 too.
  if ((only_this_unit.value_or(false) || sa_location != -1) && sa_location != unit)
    return;
  std::string line(with_prefix ? line_prefix(type) : std::string_view());
  // An unset text still writes a line, made of the prefix alone or empty.
  if (txt)
    line += *txt;
  io_write_line(unit, line);
}

void title_footnote::tft_add_to_jptr(error_handler &eh, json_core &json, json_value *parent,
                                     std::optional<std::string_view> member_name) const {
  eht_scope scope(eh, "TFT_ADD_TO_JPTR");
  json_value *obj = json.add_object(parent, member_name.value_or("TEMP"));
  if (obj != nullptr) {
    // An unset text is written as an empty string, so the JSON does not tell the two apart.
    json.add(obj, "text", txt ? std::string_view(*txt) : std::string_view());
    json.add(obj, "type", tft_footnote_type_int_2_string(type, false));
  }
  parse_any_json_errors(eh, json);
}

void title_footnote::tft_set_from_jptr(error_handler &eh, json_core &json, const json_value *node) {
  eht_scope scope(eh, "TFT_SET_FROM_JPTR");
  read_member(json, node, "text", txt, true);
  std::optional<std::string> name;
  type = read_member(json, node, "type", name, true) ? tft_footnote_type_string_2_int(*name) : tft_unknown;
  // The location is not part of the JSON, so a line read back is untied, whatever the record held
  // before.
  sa_location = -1;
  parse_any_json_errors(eh, json);
}

void title_footnote::tft_set(const title_footnote &source) {
  *this = source;
}

bool tf_resize(error_handler &eh, farray1<title_footnote> &list, i8b n, std::optional<i8b> k) {
  eht_scope scope(eh, "TF_RESIZE");
  if (!list.allocated())
    return alloc_guarded(eh, n, std::max<i8b>(n, 0), sizeof(title_footnote), [&] { list.allocate(1, n); });
  const i8b size = list.size();
  // The list never shrinks: one that is long enough is left untouched, whatever k says.
  if (size >= n)
    return true;
  // Growing comes before any clearing, so a failed allocation returns with the old entries intact.
  if (!alloc_guarded(eh, n, n, sizeof(title_footnote), [&] { list.resize_upper(n); }))
    return false;
  // Clears the old entries after the first k. With size 3, n 5 and k 1, entries 2 and 3 are reset;
  // without k the loop starts at 4 and does nothing. The clamp keeps a k outside 0..size from
  // indexing beyond the old entries.
  for (i8b i = std::clamp<i8b>(k.value_or(size), 0, size) + 1; i <= size; ++i)
    list(i) = title_footnote{};
  return true;
}

void spanning_label::slt_add_to_jptr(error_handler &eh, json_core &json, json_value *parent,
                                     std::optional<std::string_view> member_name) const {
  eht_scope scope(eh, "SLT_ADD_TO_JPTR");
  if (label) {
    json_value *obj = json.add_object(parent, member_name.value_or("TEMP"));
    if (obj != nullptr) {
      json.add(obj, "text", *label);
      json.add(obj, "from_col", from_col);
      json.add(obj, "to_col", to_col);
      json.add(obj, "main_label", main_label);
    }
  }
  parse_any_json_errors(eh, json);
}

void spanning_label::slt_set_from_jptr(error_handler &eh, json_core &json, const json_value *node) {
  eht_scope scope(eh, "SLT_SET_FROM_JPTR");
  // A member the getter cannot use is its error; the field then keeps its value.
  auto read = [&](auto &field, auto getter, std::string_view key) {
    // The getter works on a copy, which replaces the field only if the key was found and the
    // message count did not rise. Counting messages also catches errors that do not terminate the
    // handler.
    auto value = field;
    const i8b before = eh.message_count;
    bool found = false;
    getter(eh, json, node, key, value, {.found = &found});
    if (!found || eh.message_count != before)
      return false;
    field = std::move(value);
    return true;
  };
  // The label is optional while the getter fills a plain string, hence the detour through a local;
  // a failed read leaves the label as it was.
  if (std::string text; read(text, get_value_from_jptr_string_by_key, "text"))
    label = std::move(text);
  read(from_col, get_value_from_jptr_integer_i8b_by_key, "from_col");
  read(to_col, get_value_from_jptr_integer_i8b_by_key, "to_col");
  read(main_label, get_value_from_jptr_logical_by_key, "main_label");
  parse_any_json_errors(eh, json);
}

void title_footnote::tft_dump(std::optional<i8b> indent) const {
  const i8b level = indent.value_or(0);
  pp_dump_character_scalar("TXT", txt, level);
  pp_dump_character_scalar_noalloc("TYPE", tft_footnote_type_int_2_string(type), level);
  pp_dump_integer_i4b_scalar("SA_LOCATION", sa_location, level);
}

void spanning_label::slt_dump(std::optional<i8b> indent) const {
  const i8b level = indent.value_or(0);
  pp_dump_character_scalar("LABEL", label, level);
  pp_dump_integer_i8b_scalar("FROM_COL", from_col, level);
  pp_dump_integer_i8b_scalar("TO_COL", to_col, level);
  pp_dump_logical_scalar("MAIN_LABEL", main_label, level);
}

void ott_get_span_label_to_from(i8b ncol, i8b from_col, i8b to_col, i8b &first, i8b &last) {
  // With ncol 10, a label without columns (-1, -1) gets last 10 and first 1, the whole table; 12
  // to 15 becomes 10 to 10, and 5 to 3 becomes 3 to 3. The last column must be settled first,
  // because it bounds the first.
  last = std::min(to_col, ncol);
  if (last <= 0)
    last = ncol;
  first = std::min(std::max<i8b>(from_col, 1), last);
}

} // namespace ondrel
