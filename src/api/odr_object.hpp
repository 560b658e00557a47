// The model-fit object: the API object behind a handle of kind 111.
//
// What stands here is what the C interface and its dispatchers reach today: the object's message
// record, its API options, its host callback record and its output store, with creation, the check
// and the answers to the model-fit identifiers. Storing job texts and host data sets, the run, the
// standardised input and the object's dump are not built yet; each answers with a "not implemented"
// message (code 4) rather than pretending to succeed.
#pragma once

#include "api/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"
#include "output/output_table_store_type.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct string_array;

// The API options.
struct odr_options {
  bool clean_up_sa_files = true;
  i8b debug_level = 0;
  std::optional<std::string> tmp_file_root{"TEMP_SOMETHING"};

  void aopt_reset();
  // {"options": {"clean_up_sa_files": ..., "debug_level": ..., "tmp_file_root": ...}}
  void aopt_to_jstr(std::string &text, error_handler &eh) const;
};

struct odr_object {
  odr_options options;
  error_handler eht;
  communication ct;
  output_table_store otst;

  // Whether the debug section is selected in options.debug_level.
  bool aot_debug_dump(std::string_view section) const;
  void aot_dump(std::optional<std::string_view> title = {}) const;
  void aot_register_function(error_handler &eh, monitor_function fn, std::string_view name);
  // The answer to "INPUT_JSON" and its paths; `parts` are the identifier's parts.
  void aot_get_info_from_json(error_handler &eh, const string_array &parts,
                              std::optional<std::string> &answer);
  // A job text from the host (it may come back rewritten), and a host data set.
  void aot_input_info(error_handler &eh, std::string &text);
  void aot_input_real_2d(error_handler &eh, std::string_view text, const wp *data, i8b nrow, i8b ncol);
};

// Creates an object in its initial state; null when it cannot be had (code -999).
void allocate_odr_object(error_handler &eh, odr_object *&object);
// Empties the object before the handle layer releases it.
void deallocate_odr_object(odr_object &object);
// The object's check hook: it tests nothing.
void odr_check(error_handler &eh, odr_object &object);
// One fit of the object's job; `text` is the host's process text.
void odr_process(error_handler &eh, odr_object &object, std::string_view text);

} // namespace ondrel
