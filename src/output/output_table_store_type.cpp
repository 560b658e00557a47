/*
 * Keeps named output tables and scalars in two growing lists and finds, saves, exports and dumps
 * them. Both lists go through the same two templates: registering a name that is already there
 * returns its position, otherwise a new record is appended. Positions count from 1, and 0 stands
 * for not found or not created, so it is tested before a record is used. Saving a scalar is
 * registration followed by setting the value, and errors raised in a json_core are passed on to
 * the error handler by parse_any_json_errors.
 */
#include "output/output_table_store_type.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/report_json_error_ib.hpp"

namespace ondrel {

namespace {

// Position of the first named record equal to `name`, 0 when none; empty slots and records without a
// name are skipped.
template <class R>
i8b find_record(i8b count, const farray1<std::unique_ptr<R>> &list, std::string_view name) {
  // The loop trusts count and does not look at the size of the list, so count must not exceed it.
  // register_record keeps to this by growing the list before it raises the count. With duplicate
  // names the lowest position wins.
  if (!list.allocated())
    return 0;
  for (i8b i = 1; i <= count; ++i)
    if (list(i) && list(i)->name && equal_trimmed(*list(i)->name, name))
      return i;
  return 0;
}

// One registration behaviour on both lists. The count is raised only once the record exists.
template <class R>
i8b register_record(error_handler &eh, i8b &count, farray1<std::unique_ptr<R>> &list,
                    std::optional<std::string_view> name) {
  const bool first = !list.allocated();
  if (!first && name) {
    // The name serves the search alone and is not written into a new record here. Without a name
    // there is no search, and every call adds a record.
    if (i8b pos = find_record(count, list, *name))
      return pos;
  }
  // A list that does not exist restarts at position 1, whatever the count says.
  const i8b pos = first ? 1 : count + 1;
  if (!alloc_guarded(
          eh, 1, pos, sizeof(std::unique_ptr<R>),
          [&] {
            if (first)
              list.allocate(1, 1);
            else if (list.size() < pos)
              list.resize_upper(pos);
          },
          first ? 1 : 2))
    return 0;
  // If this allocation fails, the slot stays empty and the count unchanged. With a count of 4,
  // slot 5 exists but is not counted, and the next registration takes position 5 again without
  // growing the list.
  if (!alloc_guarded(
          eh, 1, 1, sizeof(R), [&] { list(pos) = std::make_unique<R>(); }, 3))
    return 0;
  count = pos;
  return pos;
}

std::string no_such_output(std::string_view identifier) {
  return "the output information with ID " + std::string(rtrim_view(identifier)) + " does not exist";
}

} // namespace

// The lists own their records, so references taken earlier through table() or scalar() must not be
// used after this.
void output_table_store::otst_reset() {
  ntables = 0;
  tables.deallocate();
  nscalars = 0;
  scalars.deallocate();
}

// Returns 0 when the memory for a new table could not be had; the handler then holds the error.
i8b output_table_store::otst_register_table(error_handler &eh, std::optional<std::string_view> name) {
  eht_scope scope(eh, "OTST_REGISTER_TABLE");
  return register_record(eh, ntables, tables, name);
}

i8b output_table_store::otst_register_scalar(error_handler &eh, std::optional<std::string_view> name) {
  eht_scope scope(eh, "OTST_REGISTER_SCALAR");
  return register_record(eh, nscalars, scalars, name);
}

i8b output_table_store::otst_find_table(std::string_view name) const {
  return find_record(ntables, tables, name);
}

i8b output_table_store::otst_find_scalar(std::string_view name) const {
  return find_record(nscalars, scalars, name);
}

void output_table_store::otst_find_table_and_column(std::string_view identifier, i8b &table_pos,
                                                    i8b &column_pos) const {
  // Takes "table" or "table:column". Both positions stay 0 unless everything asked for is found,
  // so a caller needs to test table_pos only; a column_pos of 0 beside a valid table means that no
  // column was named.
  table_pos = 0;
  column_pos = 0;
  if (!tables.allocated())
    return;
  const string_array parts = parse_string(identifier, {.sep_chars = ":"});
  const i8b n = parts.sat_size();
  if (n < 1 || n > 2)
    return;
  auto part = [&](i8b i) {
    const auto &t = parts.elements(i).text;
    return t ? std::string_view(*t) : std::string_view();
  };
  table_pos = otst_find_table(part(1));
  if (table_pos != 0 && n == 2) {
    column_pos = table(table_pos).cinfo.cit_find_column(part(2));
    // An unknown column makes the whole identifier unknown, even though the table exists.
    if (column_pos == 0)
      table_pos = 0;
  }
}

void output_table_store::otst_resize(error_handler &eh, std::string_view name) {
  eht_scope scope(eh, "OTST_RESIZE");
  // An unknown name is passed over without an error.
  if (i8b pos = otst_find_table(name))
    table(pos).ott_resize(eh);
}

// The value is set only when the scalar could be registered. A handler already terminated by an
// earlier error does not stop the save: the final message of a failed run is saved that way.
void output_table_store::otst_save_scalar_real_wp(error_handler &eh, std::string_view name, wp value) {
  eht_scope scope(eh, "OTST_SAVE_SCALAR_REAL_WP");
  if (i8b pos = otst_register_scalar(eh, name))
    scalar(pos).ost_set_value(name, {.rval = value});
}

void output_table_store::otst_save_scalar_integer(error_handler &eh, std::string_view name, i8b value) {
  eht_scope scope(eh, "OTST_SAVE_SCALAR_INTEGER");
  if (i8b pos = otst_register_scalar(eh, name))
    scalar(pos).ost_set_value(name, {.ival = value});
}

void output_table_store::otst_save_scalar_logical(error_handler &eh, std::string_view name, bool value) {
  eht_scope scope(eh, "OTST_SAVE_SCALAR_LOGICAL");
  // Goes in through ival as 1 or 0, the same way as an integer.
  if (i8b pos = otst_register_scalar(eh, name))
    scalar(pos).ost_set_value(name, {.ival = value ? 1 : 0});
}

void output_table_store::otst_save_scalar_string(error_handler &eh, std::string_view name,
                                                 std::string_view value) {
  eht_scope scope(eh, "OTST_SAVE_SCALAR_STRING");
  if (i8b pos = otst_register_scalar(eh, name))
    scalar(pos).ost_set_value(name, {.sval = value});
}

void output_table_store::otst_save_json(error_handler &eh, std::string_view name, json_core &json,
                                        const json_value *node) {
  eht_scope scope(eh, "OTST_SAVE_JSON");
  if (i8b pos = otst_register_scalar(eh, name)) {
    // The tree writes the node's name as a key, so that any name comes out as valid JSON.
    json_tree wrapper(json.create_object());
    // The wrapper takes over what is added to it, so it gets a clone, and the caller's node stays
    // in its own tree.
    if (json_value *copy = json.clone(node)) {
      json.add(wrapper.get(), copy);
      const std::string text = json.serialize(wrapper.get());
      // Text from a failed serialisation is not stored; the scalar then stays registered without
      // this value. The type is given explicitly because the value itself is passed as a plain
      // string.
      if (!json.failed())
        scalar(pos).ost_set_value(name, {.sval = text, .type = ot_col_type_json});
    }
  }
  // Stands outside the condition, so errors already waiting in the json_core are also passed on
  // when the registration failed.
  parse_any_json_errors(eh, json);
}

void output_table_store::otst_output_scalar(error_handler &eh, std::string_view identifier, wp *rval,
                                            i8b *ival) const {
  eht_scope scope(eh, "OTST_OUTPUT_SCALAR");
  const i8b pos = otst_find_scalar(identifier);
  if (pos == 0) {
    eh.eht_add({.message = no_such_output(identifier), .ecode = ehc_invalid_input});
    return;
  }
  const output_scalar &s = scalar(pos);
  // ival takes precedence when both pointers are given. With neither, only a scalar of unknown
  // type gets past the type test, and nothing is written.
  const i8b wanted = ival != nullptr   ? ot_col_type_integer
                     : rval != nullptr ? ot_col_type_real
                                       : ot_col_type_unknown;
  if (s.type != wanted) {
    eh.eht_add({.message = "the output information with ID " + std::string(rtrim_view(identifier)) +
                           " can not be output via this call due to its type",
                .ecode = ehc_invalid_input});
    return;
  }
  if (wanted == ot_col_type_integer)
    *ival = s.ival;
  else if (wanted == ot_col_type_real)
    *rval = s.rval;
}

void output_table_store::otst_add_to_jptr(error_handler &eh, json_core &json, json_value *parent,
                                          std::optional<bool> full) const {
  eht_scope scope(eh, "OTST_ADD_TO_JPTR");
  // Only a failure while listing stops the listing, not one an earlier call left in the handler.
  const bool terminated_before = eh.terminate;
  // If the handler was terminated on entry, this stays false and the listing runs to its end, even
  // when new errors are added on the way.
  auto stopped = [&] { return eh.terminate && !terminated_before; };
  const i8b nt = tables.allocated() ? ntables : 0;
  const i8b ns = scalars.allocated() ? nscalars : 0;
  // Tables come before scalars under the same parent, and empty slots are skipped.
  for (i8b i = 1; i <= nt && !stopped(); ++i)
    if (tables(i))
      tables(i)->ott_add_to_jptr(eh, json, parent, full);
  for (i8b i = 1; i <= ns && !stopped(); ++i)
    if (scalars(i))
      scalars(i)->ost_add_to_jptr(eh, json, parent);
  parse_any_json_errors(eh, json);
}

std::string output_table_store::otst_to_jstr(error_handler &eh, std::optional<bool> full) const {
  eht_scope scope(eh, "OTST_TO_JSTR");
  // Declared ahead of the tree, so the tree is destroyed while its json_core still exists.
  json_core json;
  json_tree root(json.create_object("TOP_LEVEL"));
  otst_add_to_jptr(eh, json, root.get(), full);
  // The text is returned even when an error occurred, so the caller has to look at the handler.
  std::string text = json.serialize(root.get());
  parse_any_json_errors(eh, json);
  return text;
}

namespace {

// The two widths of the table-data export share their lookup.
template <class I>
void squash_table_data(const output_table_store &store, error_handler &eh, wp *rv, I &lrv, I *iv, I &liv,
                       std::string &cv, I &lcv, std::string_view identifier, std::optional<bool> by_rows) {
  // c stays 0 when the identifier names a table alone, and is passed on like that.
  i8b t = 0, c = 0;
  store.otst_find_table_and_column(identifier, t, c);
  if (t == 0) {
    eh.eht_add({.message = no_such_output(identifier), .ecode = ehc_invalid_input});
    return;
  }
  // The choice is made at compile time. The branch not taken is discarded, which it must be, as
  // its integer references would not bind to this width.
  if constexpr (sizeof(I) == sizeof(i4b))
    store.table(t).ott_squash_table_data_i4b(eh, rv, lrv, iv, liv, cv, lcv, by_rows, identifier, c);
  else
    store.table(t).ott_squash_table_data_i8b(eh, rv, lrv, iv, liv, cv, lcv, by_rows, identifier, c);
}

} // namespace

void output_table_store::otst_squash_table_data_i4b(error_handler &eh, wp *rv, i4b &lrv, i4b *iv, i4b &liv,
                                                    std::string &cv, i4b &lcv, std::string_view identifier,
                                                    std::optional<bool> by_rows) const {
  // Cleared before the lookup, so an unknown identifier leaves an empty text and not the result of
  // an earlier call. The numeric arguments are not touched in that case.
  cv.clear();
  eht_scope scope(eh, "OTST_SQUASH_TABLE_DATA_I4B");
  squash_table_data(*this, eh, rv, lrv, iv, liv, cv, lcv, identifier, by_rows);
}

void output_table_store::otst_squash_table_data_i8b(error_handler &eh, wp *rv, i8b &lrv, i8b *iv, i8b &liv,
                                                    std::string &cv, i8b &lcv, std::string_view identifier,
                                                    std::optional<bool> by_rows) const {
  // Cleared ahead of the lookup for the same reason as in the i4b variant.
  cv.clear();
  eht_scope scope(eh, "OTST_SQUASH_TABLE_DATA_I8B");
  squash_table_data(*this, eh, rv, lrv, iv, liv, cv, lcv, identifier, by_rows);
}

void output_table_store::otst_dump(std::optional<std::string_view> label, std::optional<i8b> indent,
                                   std::optional<bool> full, std::optional<bool> pretty) const {
  const i8b level = indent.value_or(0);
  if (label) dump_title(*label, true, false);
  const i8b nt = tables.allocated() ? ntables : 0;
  // Shows 0 for a list that does not exist, whatever its count holds.
  pp_dump_integer_i8b_scalar("NTABLES", nt, level);
  for (i8b i = 1; i <= nt; ++i) {
    const std::string tag = "TABLE " + std::to_string(i);
    // The bound is tested before the slot is read, so a count beyond the list shows up as "not
    // allocated" lines and does not read past its end.
    if (i <= tables.ubound() && tables(i)) {
      dbg_dump_label(tag, 0, nullptr, true);
      tables(i)->ott_dump(level + 1, {}, full, pretty);
    } else {
      pp_dump_character_scalar_noalloc(tag, "not allocated");
    }
  }
  const i8b ns = scalars.allocated() ? nscalars : 0;
  pp_dump_integer_i8b_scalar("NSCALARS", ns, level);
  for (i8b i = 1; i <= ns; ++i) {
    const std::string tag = "SCALAR " + std::to_string(i);
    if (i <= scalars.ubound() && scalars(i)) {
      // The scalar's first dump line continues the label's line.
      dbg_dump_label(tag);
      scalars(i)->ost_dump(level + 1);
    } else {
      pp_dump_character_scalar_noalloc(tag, "not allocated");
    }
  }
  if (label) dump_title(*label, true, true);
  // Pushes the dump out at once, so that it can be read even if the program stops soon afterwards.
  flush_debug_channel();
}

} // namespace ondrel
