// Title and footnote lines of a table, and the labels that span a range of its columns.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

// Line types; types 2, 4, 5 and 6 print with a nine-character prefix.
inline constexpr i8b tft_unknown = 0;
inline constexpr i8b tft_info = 1;
inline constexpr i8b tft_notice = 2;
inline constexpr i8b tft_note = 3;
inline constexpr i8b tft_continuation = 4;
inline constexpr i8b tft_warning = 5;
inline constexpr i8b tft_sed = 6;

std::string tft_footnote_type_int_2_string(i8b code, bool with_code = true);
// The code of a line-type name (trailing blanks ignored, case kept); 0 for any other text.
i8b tft_footnote_type_string_2_int(std::string_view text);

struct title_footnote {
  std::optional<std::string> txt{};
  i8b type = tft_unknown;
  i4b sa_location = 0; // the output unit the line is tied to; -1 for every output

  // Prints the line on `unit` when it belongs there: a line tied to a unit prints only on it, an
  // untied one everywhere unless `only_this_unit`.
  void tft_pretty_print(i4b unit, bool with_prefix, std::optional<bool> only_this_unit = {}) const;
  // Appends the object {"text", "type"} to `parent` (named `member_name`, default "TEMP").
  void tft_add_to_jptr(error_handler &eh, json_core &json, json_value *parent,
                       std::optional<std::string_view> member_name = {}) const;
  void tft_set_from_jptr(error_handler &eh, json_core &json, const json_value *node);
  // Becomes a copy of `source`.
  void tft_set(const title_footnote &source);
  void tft_dump(std::optional<i8b> indent = {}) const;
};

// Makes the list hold at least n entries, keeping the first k (default all); new entries are fresh.
// A failure adds code -999 with n and leaves the list as it was; answers whether it succeeded.
bool tf_resize(error_handler &eh, farray1<title_footnote> &list, i8b n, std::optional<i8b> k = {});

struct spanning_label {
  std::optional<std::string> label{};
  i8b from_col = -1; // first column spanned (1-based among all columns); -1 when not given
  i8b to_col = -1;   // last column spanned; -1 when not given
  bool main_label = false;

  // Appends the object {"text", "from_col", "to_col", "main_label"}; nothing for an unset label.
  void slt_add_to_jptr(error_handler &eh, json_core &json, json_value *parent,
                       std::optional<std::string_view> member_name = {}) const;
  void slt_set_from_jptr(error_handler &eh, json_core &json, const json_value *node);
  void slt_dump(std::optional<i8b> indent = {}) const;
};

// The columns a label spans in a table of `ncol` columns: the last cut at ncol (ncol when not given),
// the first at least 1 and at most the last.
void ott_get_span_label_to_from(i8b ncol, i8b from_col, i8b to_col, i8b &first, i8b &last);

} // namespace ondrel
