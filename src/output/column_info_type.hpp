// Column descriptions of an output table: how each column is identified (tag), headed, typed, where
// its values lie in the table's stores (`pos`, its position among the columns of its type), how it is
// printed, and which cut-off replaces values beyond a limit by a label.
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

// Cut-off codes: a value x passes when x > val (1), x < val (2), x <= val (3), x >= val (4).
inline constexpr i8b cft_cut_none = 0;
inline constexpr i8b cft_cut_greater_than = 1;
inline constexpr i8b cft_cut_less_than = 2;
inline constexpr i8b cft_cut_less_than_or_equal_to = 3;
inline constexpr i8b cft_cut_greater_than_or_equal_to = 4;
// What a text that names no cut-off converts to.
inline constexpr i8b cft_cut_invalid = -99;

std::string cft_cut_int_2_string(i8b code, bool with_code = true);
i8b cft_cut_string_2_int(std::string_view text);

struct individual_column_info {
  std::optional<std::string> tag{};
  std::optional<std::string> name{};
  i8b type = 0;
  i8b pos = 0;
  std::optional<std::string> fmt{};
  i8b justify = 0;
  i8b cutoff_type = cft_cut_none;
  wp cutoff_val = 0.0;
  std::optional<std::string> cutoff_label{};
  bool display_missing = false;

  // Texts unset, numbers 0 (justification kept), missing values displayed.
  void icit_reset();
  // Copies the numbers and every text that is set in the source.
  void icit_copy(const individual_column_info &source);
  // The column object as the last member (element) of `parent`, or as a new root that `parent` then
  // points to when it is null.
  void icit_add_to_jptr(error_handler &eh, json_core &json, json_value *&parent,
                        std::optional<std::string_view> object_name = {}, std::optional<bool> full = {},
                        std::optional<i8b> nrows = {}, std::optional<i8b> size = {}) const;
  std::string icit_to_jstr(error_handler &eh, std::optional<bool> full = {}, std::optional<i8b> nrows = {},
                           std::optional<i8b> size = {}) const;
  void icit_set_from_jptr(error_handler &eh, json_core &json, const json_value *node);
  void icit_dump(std::optional<i8b> indent = {}) const;
};

// True when x lies beyond the column's cut-off; never for a NaN, nor for a code outside 1..4.
bool is_cutoff(const individual_column_info &column, wp x);

struct column_info {
  i8b ncol = 0;
  i8b nc_string = 0;
  i8b nc_real = 0;
  i8b nc_integer = 0;
  farray1<individual_column_info> column{}; // at least ncol entries once columns are declared

  // Makes room for n columns, keeping the first `ncopy` (default all) and never shrinking. A failure
  // adds code -999 under "CIT_RESIZE" and leaves the list as it was; answers whether it succeeded.
  bool cit_resize(error_handler &eh, i8b n, std::optional<i8b> ncopy = {});
  void cit_reset();
  void cit_add_to_jptr(error_handler &eh, json_core &json, json_value *parent,
                       std::optional<bool> full = {}) const;
  void cit_set_from_jptr(error_handler &eh, json_core &json, const json_value *node);
  // 1-based index of the first column with this tag (trailing blanks ignored), 0 when none.
  i8b cit_find_column(std::string_view tag) const;
  // The counts one level below `indent`, each column one level further, after a `label` line.
  void cit_dump(std::optional<std::string_view> label = {}, std::optional<i8b> indent = {}) const;
};

} // namespace ondrel
