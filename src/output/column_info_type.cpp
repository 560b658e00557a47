/*
 * Keeps the descriptions of table columns: per column a tag, name, type, position, format,
 * justification and optional cut-off, and around them a 1-based list with counts by type. The
 * list's JSON writer, reader and dump handle the counts themselves and hand each entry to the
 * matching method of the single column. Codes are written to JSON as names and turned back into
 * codes on reading. The list can be longer than ncol, so writing, searching and dumping stop at
 * the smaller of ncol and the list size. A list must be reset before it is read from JSON.
 */
#include "output/column_info_type.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "output/code_names.hpp"
#include "output/output_json_members.hpp"
#include "output/output_scalar_type.hpp"

#include <algorithm>
#include <array>

namespace ondrel {

namespace {

// The position in this array is the code, so the order must agree with the cft_cut_ constants:
// "cft_cut_less_than" stands at index 2 and is read back as 2.
constexpr std::array<std::string_view, 5> cut_names{"cft_cut_none", "cft_cut_greater_than",
                                                    "cft_cut_less_than", "cft_cut_less_than_or_equal_to",
                                                    "cft_cut_greater_than_or_equal_to"};

// The view points into the string held by the argument, so it is valid only while that optional
// lives and is unchanged.
std::string_view text_or_empty(const std::optional<std::string> &s) {
  return s ? std::string_view(*s) : std::string_view();
}

} // namespace

std::string cft_cut_int_2_string(i8b code, bool with_code) {
  return code_to_name(cut_names, code, with_code);
}

// Text that equals no name gives cft_cut_invalid rather than an error, so the caller has to tell a
// bad name from a real code.
i8b cft_cut_string_2_int(std::string_view text) {
  return name_to_code(cut_names, text, cft_cut_invalid);
}

// With a cut-off of 0.05, x = 0.05 fails the two strict tests and passes the two inclusive ones. A
// column without a cut-off, or with a code outside the four cases, passes no value.
bool is_cutoff(const individual_column_info &column, wp x) {
  // Every comparison with a NaN is false, so a NaN never passes.
  const wp v = column.cutoff_val;
  switch (column.cutoff_type) {
  case cft_cut_greater_than:
    return x > v;
  case cft_cut_less_than:
    return x < v;
  case cft_cut_less_than_or_equal_to:
    return x <= v;
  case cft_cut_greater_than_or_equal_to:
    return x >= v;
  default:
    return false;
  }
}

void individual_column_info::icit_reset() {
  tag.reset();
  name.reset();
  fmt.reset();
  cutoff_label.reset();
  type = 0;
  pos = 0;
  cutoff_type = cft_cut_none;
  cutoff_val = 0.0;
  display_missing = true;
}

// Codes, numbers and flags are overwritten, but a text the source does not have leaves the
// target's own text in place. Copying an untagged column onto one tagged "A" keeps "A"; call
// icit_reset on the target first when nothing old may remain.
void individual_column_info::icit_copy(const individual_column_info &source) {
  type = source.type;
  pos = source.pos;
  justify = source.justify;
  display_missing = source.display_missing;
  cutoff_type = source.cutoff_type;
  cutoff_val = source.cutoff_val;
  if (source.tag)
    tag = source.tag;
  if (source.name)
    name = source.name;
  if (source.fmt)
    fmt = source.fmt;
  if (source.cutoff_label)
    cutoff_label = source.cutoff_label;
}

// The short form holds tag, nrows, size, type and pos; the other members are added only when full
// is true. Absent optional values are left out, not written as empty.
void individual_column_info::icit_add_to_jptr(error_handler &eh, json_core &json, json_value *&parent,
                                              std::optional<std::string_view> object_name,
                                              std::optional<bool> full, std::optional<i8b> nrows,
                                              std::optional<i8b> size) const {
  eht_scope scope(eh, "ICIT_ADD_TO_JPTR");
  if (json_value *obj = add_object_or_root(json, parent, object_name.value_or("TEMP"))) {
    if (tag)
      json.add(obj, "tag", *tag);
    if (nrows)
      json.add(obj, "nrows", *nrows);
    if (size)
      json.add(obj, "size", *size);
    json.add(obj, "type", ot_col_type_int_2_string(type, false));
    json.add(obj, "pos", pos);
    if (full.value_or(false)) {
      if (name)
        json.add(obj, "name", *name);
      if (fmt && !is_blank(*fmt))
        json.add(obj, "fmt", *fmt);
      json.add(obj, "justify", su_justify_int_2_string(justify, false));
      if (cutoff_type != cft_cut_none) {
        // The name goes out without its code because the reader compares whole names:
        // "cft_cut_less_than (2)" would match none of them.
        json.add(obj, "cutoff_type", cft_cut_int_2_string(cutoff_type, false));
        json.add(obj, "cutoff_val", cutoff_val);
        json.add(obj, "cutoff_label", text_or_empty(cutoff_label));
      }
      json.add(obj, "display_missing", display_missing);
    }
  }
  parse_any_json_errors(eh, json);
}

// Builds the same object as icit_add_to_jptr, with the document root as parent and, as no object
// name is passed, the fallback name "TEMP".
std::string individual_column_info::icit_to_jstr(error_handler &eh, std::optional<bool> full,
                                                 std::optional<i8b> nrows, std::optional<i8b> size) const {
  return root_to_jstr(eh, [&](json_core &json, json_value *&root) {
    icit_add_to_jptr(eh, json, root, {}, full, nrows, size);
  });
}

// The last argument of read_member is false for tag, name and fmt, which the full form may omit,
// and true for the members that form writes unconditionally or together with a cut-off.
void individual_column_info::icit_set_from_jptr(error_handler &eh, json_core &json, const json_value *node) {
  eht_scope scope(eh, "ICIT_SET_FROM_JPTR");
  read_member(json, node, "tag", tag, false);
  // This one variable serves three members. It is decoded only when read_member returns true, so
  // text left from "type" is not taken for a justification.
  std::optional<std::string> text;
  if (read_member(json, node, "type", text, true))
    type = ot_col_type_string_2_int(*text);
  read_member(json, node, "pos", pos, true);
  read_member(json, node, "name", name, false);
  read_member(json, node, "fmt", fmt, false);
  if (read_member(json, node, "justify", text, true))
    justify = su_justify_string_2_int(*text);
  // The writer omits all three cut-off members for a column without a cut-off, so a missing
  // cutoff_type means cft_cut_none.
  if (output_member(json, node, "cutoff_type", false) == nullptr) {
    cutoff_type = cft_cut_none;
  } else {
    if (read_member(json, node, "cutoff_type", text, true))
      cutoff_type = cft_cut_string_2_int(*text);
    read_member(json, node, "cutoff_val", cutoff_val, true);
    read_member(json, node, "cutoff_label", cutoff_label, true);
  }
  read_member(json, node, "display_missing", display_missing, true);
  parse_any_json_errors(eh, json);
}

// Only ever lengthens the list and leaves ncol to the caller. A list already long enough is
// returned untouched, even when ncopy is smaller than its size.
bool column_info::cit_resize(error_handler &eh, i8b n, std::optional<i8b> ncopy) {
  // Named on the stack so that a failure names this routine.
  eht_scope scope(eh, "CIT_RESIZE");
  if (!column.allocated())
    return alloc_guarded(eh, n, std::max<i8b>(n, 0), sizeof(individual_column_info),
                         [&] { column.allocate(1, n); });
  const i8b size = column.size();
  if (size >= n)
    return true;
  if (!alloc_guarded(eh, n, n, sizeof(individual_column_info), [&] { column.resize_upper(n); }))
    return false;
  // Old entries beyond ncopy are set back to defaults. Growing from 5 to 8 with ncopy 3 clears
  // entries 4 and 5; without ncopy all 5 stay, and a negative ncopy clears all 5.
  for (i8b i = std::clamp<i8b>(ncopy.value_or(size), 0, size) + 1; i <= size; ++i)
    column(i) = individual_column_info{};
  return true;
}

void column_info::cit_reset() {
  column.deallocate();
  ncol = nc_string = nc_real = nc_integer = 0;
}

void column_info::cit_add_to_jptr(error_handler &eh, json_core &json, json_value *parent,
                                  std::optional<bool> full) const {
  eht_scope scope(eh, "CIT_ADD_TO_JPTR");
  json.add(parent, "ncols", ncol);
  // An empty set writes "ncols" alone, and the reader likewise skips the type counts when ncols is
  // 0, leaving them as they were.
  if (ncol > 0) {
    json.add(parent, "ncols_real", nc_real);
    json.add(parent, "ncols_integer", nc_integer);
    json.add(parent, "ncols_string", nc_string);
    if (column.allocated()) {
      json_value *columns = json.add_array(parent, "columns");
      const i8b n = std::min(ncol, column.size());
      for (i8b i = 1; i <= n && columns != nullptr; ++i)
        column(i).icit_add_to_jptr(eh, json, columns, {}, full);
    }
  }
  parse_any_json_errors(eh, json);
}

void column_info::cit_set_from_jptr(error_handler &eh, json_core &json, const json_value *node) {
  eht_scope scope(eh, "CIT_SET_FROM_JPTR");
  get_value_from_jptr_integer_i8b_by_key(eh, json, node, "ncols", ncol);
  if (ncol > 0) {
    get_value_from_jptr_integer_i8b_by_key(eh, json, node, "ncols_real", nc_real);
    get_value_from_jptr_integer_i8b_by_key(eh, json, node, "ncols_integer", nc_integer);
    get_value_from_jptr_integer_i8b_by_key(eh, json, node, "ncols_string", nc_string);
    // Meant for a reset column set: a list that exists is not made again.
    if (column.allocated()) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = ncol});
    } else if (alloc_guarded(eh, ncol, ncol, sizeof(individual_column_info),
                             [&] { column.allocate(1, ncol); })) {
      if (const json_value *columns = output_member(json, node, "columns", true)) {
        // Bounded by both counts so that element is never null when used: with ncols 4 and three
        // children, entries 1 to 3 are filled and ncol stays 4.
        const i8b n = std::min(ncol, columns->child_count());
        const json_value *element = columns->first_child();
        for (i8b i = 1; i <= n; ++i, element = element->next())
          column(i).icit_set_from_jptr(eh, json, element);
      }
    }
  }
  parse_any_json_errors(eh, json);
}

// Returns the 1-based position, or 0 when there is no list or no match. Untagged columns are
// skipped, and of two equal tags the first wins.
i8b column_info::cit_find_column(std::string_view wanted) const {
  if (!column.allocated())
    return 0;
  const i8b n = std::min(ncol, column.size());
  for (i8b i = 1; i <= n; ++i)
    if (column(i).tag && equal_trimmed(*column(i).tag, wanted))
      return i;
  return 0;
}

void individual_column_info::icit_dump(std::optional<i8b> indent) const {
  const i8b level = indent.value_or(0);
  pp_dump_character_scalar("TAG", tag, level);
  pp_dump_character_scalar("NAME", name, level);
  pp_dump_character_scalar_noalloc("TYPE", ot_col_type_int_2_string(type), level);
  pp_dump_integer_i8b_scalar("POS", pos, level);
  pp_dump_logical_scalar("DISPLAY_MISSING", display_missing, level);
  pp_dump_character_scalar("FMT", fmt, level);
  pp_dump_character_scalar_noalloc("JUSTIFY", su_justify_int_2_string(justify), level);
  pp_dump_character_scalar_noalloc("CUTOFF_TYPE", cft_cut_int_2_string(cutoff_type), level);
  if (cutoff_type != cft_cut_none) {
    pp_dump_real_scalar("CUTOFF_VAL", cutoff_val, level);
    pp_dump_character_scalar("CUTOFF_LABEL", cutoff_label, level);
  }
}

// Indentation deepens by level: with indent 2 the label is at 2, the counts and column headings at
// 3, and the fields of each column at 4.
void column_info::cit_dump(std::optional<std::string_view> label, std::optional<i8b> indent) const {
  const i8b level = indent.value_or(0);
  if (label)
    dbg_dump_label(*label, level, nullptr, true);
  pp_dump_integer_i8b_scalar("NCOL", ncol, level + 1);
  pp_dump_integer_i8b_scalar("NC_STRING", nc_string, level + 1);
  pp_dump_integer_i8b_scalar("NC_REAL", nc_real, level + 1);
  pp_dump_integer_i8b_scalar("NC_INTEGER", nc_integer, level + 1);
  const i8b n = column.allocated() ? std::min(ncol, column.size()) : 0;
  for (i8b i = 1; i <= n; ++i) {
    dbg_dump_label("COLUMN " + to_string_integer_i8b(i), level + 1, nullptr, true);
    column(i).icit_dump(level + 2);
  }
}

} // namespace ondrel
