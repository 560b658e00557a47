// The output store of an API object: its result tables and scalars in registration order, looked up
// by name, listed as JSON for the host ("AVAILABLE_OUTPUT"), and read back as scalars or flat arrays.
//
// Records are held by owning pointers and never move: a reference to a table or scalar obtained
// through its position stays valid while further records are registered, until the store is reset.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "output/output_scalar_type.hpp"
#include "output/output_table_type.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

struct output_table_store {
  i8b ntables = 0;
  farray1<std::unique_ptr<output_table>> tables{}; // positions 1..ntables; unallocated until the first
  i8b nscalars = 0;
  farray1<std::unique_ptr<output_scalar>> scalars{};

  output_table &table(i8b pos) { return *tables(pos); }
  const output_table &table(i8b pos) const { return *tables(pos); }
  output_scalar &scalar(i8b pos) { return *scalars(pos); }
  const output_scalar &scalar(i8b pos) const { return *scalars(pos); }

  void otst_reset();
  bool otst_is_used() const { return tables.allocated() || scalars.allocated(); }
  // Debug dump on standard output: the counts at `indent`, each table one level deeper (ott_dump
  // with `full` and `pretty` passed on), each scalar one level deeper after its label.
  void otst_dump(std::optional<std::string_view> label = {}, std::optional<i8b> indent = {},
                 std::optional<bool> full = {}, std::optional<bool> pretty = {}) const;
  // The position of the table of that name when one exists, else of a new empty table appended to
  // the store; 0 when memory runs out (code -999).
  i8b otst_register_table(error_handler &eh, std::optional<std::string_view> name = {});
  i8b otst_register_scalar(error_handler &eh, std::optional<std::string_view> name = {});
  // The first table (scalar) whose name equals `name` (trailing blanks ignored, case kept), else 0.
  i8b otst_find_table(std::string_view name) const;
  i8b otst_find_scalar(std::string_view name) const;
  // "TABLE" or "TABLE:TAG": the table and the column (0: the whole table); 0 and 0 when either does
  // not exist.
  void otst_find_table_and_column(std::string_view identifier, i8b &table_pos, i8b &column_pos) const;
  // Fits the named table's stores to its rows; nothing for a name no table has.
  void otst_resize(error_handler &eh, std::string_view name);

  void otst_save_scalar_real_wp(error_handler &eh, std::string_view name, wp value);
  void otst_save_scalar_integer(error_handler &eh, std::string_view name, i8b value);
  // Kept as an integer scalar holding 1 or 0.
  void otst_save_scalar_logical(error_handler &eh, std::string_view name, bool value);
  void otst_save_scalar_string(error_handler &eh, std::string_view name, std::string_view value);
  // Keeps the node as JSON text: an object with one member, named by the node, holding the node.
  void otst_save_json(error_handler &eh, std::string_view name, json_core &json, const json_value *node);
  // Copies an integer scalar (when `ival` is given) or a real one (when only `rval` is); no conversion.
  void otst_output_scalar(error_handler &eh, std::string_view identifier, wp *rval = nullptr,
                          i8b *ival = nullptr) const;

  // One member per table with a description, then one per scalar holding its "type".
  void otst_add_to_jptr(error_handler &eh, json_core &json, json_value *parent,
                        std::optional<bool> full = {}) const;
  std::string otst_to_jstr(error_handler &eh, std::optional<bool> full = {}) const;

  // A table or one column of it into flat arrays; see output_table's flat export.
  void otst_squash_table_data_i4b(error_handler &eh, wp *rv, i4b &lrv, i4b *iv, i4b &liv, std::string &cv,
                                  i4b &lcv, std::string_view identifier,
                                  std::optional<bool> by_rows = {}) const;
  void otst_squash_table_data_i8b(error_handler &eh, wp *rv, i8b &lrv, i8b *iv, i8b &liv, std::string &cv,
                                  i8b &lcv, std::string_view identifier,
                                  std::optional<bool> by_rows = {}) const;
};

} // namespace ondrel
