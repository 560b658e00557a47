// The model-fit object: the API object behind a handle of kind 111.
//
// It collects a job between the host's calls: the API options, the job texts in the order given, the
// host data sets (kept by address in the core job record; the host keeps each array alive until it
// cleans the object up) and a monitor function. On process it merges them into one job tree, has it
// standardised, hands it to the job driver and keeps the results in its output store.
#pragma once

#include "api/default_job_stages.hpp"
#include "api/odr_run_steps.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/kinds.hpp"
#include "foundation/string_array_type.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/design/design_tables.hpp"
#include "job/job_driver_state.hpp"
#include "job/structures/structure_tables.hpp"
#include "json_access/marker_data_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_store_type.hpp"
#include "prediction/prediction_request_arrays.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

// The API options: set from the "api_options" block of a job text, or from the same keys given
// directly in its "options" block.
struct odr_options {
  bool clean_up_sa_files = true; // stored and reported only: no step of a run consults it
  i8b debug_level = 0;           // bit mask of the debug sections
  std::optional<std::string> tmp_file_root{"TEMP_SOMETHING"}; // the job base name of a run

  // "options" on a line of its own at `indent` when `heading`, then the three options one level deeper.
  void aopt_dump(bool heading = false, i8b indent = 0) const;
  void aopt_reset();
  // {"options": {"clean_up_sa_files": ..., "debug_level": ..., "tmp_file_root": ...}}
  void aopt_to_jstr(std::string &text, error_handler &eh) const;
  // Reads the three keys of one object node; a key that is absent leaves its option alone. With
  // `move_to_api_options` each key read moves into the top-level "api_options" of the node's parent
  // (made as its last member when missing) and the node goes when nothing is left in it. Stops at
  // the first failure, so options read before it may already have changed.
  void aopt_from_jptr(error_handler &eh, json_core &json, json_value *node, bool move_to_api_options,
                      bool *moved = nullptr);
};

struct odr_object {
  odr_options options;
  error_handler eht; // the messages of the latest call on the object that left any
  communication ct;
  string_array jstr; // the job texts, entries 1 to n_jstr in use
  i8b n_jstr = 0;
  core_data cdt; // the core job record: front-end code, host data sets, options, streams, timers
  output_table_store otst;
  // The job's records that live as long as the object, and the steps and stages a run goes through
  // (the library's own; a test may put stand-ins into its object's copy).
  job_driver_state driver; // final message, job nodes and the run's texts of the latest job
  model_tables model;
  prediction_request_arrays predictions;
  job_data data;
  structure_tables structures;
  design_tables design;
  marker_data markers; // the job's marker set, emptied by every job
  std::optional<std::string> restart_file; // the restart file of the last job, read when the next one asks
  odr_run_steps steps;
  job_stage_table stages = default_job_stage_table();

  // Whether the debug section is selected in options.debug_level.
  bool aot_debug_dump(std::string_view section) const;
  // Appends an exact copy of the text to the stored texts.
  void aot_store_jstr(error_handler &eh, std::string_view text);
  void aot_dump(std::optional<std::string_view> title = {}) const;
  // Without keep_all: the stored texts and the core job record are released.
  void aot_destroy(bool keep_all = false);
  // Changes nothing: the output store is emptied by a run and by the object's release.
  void aot_reset_output();
  // Merges into a new tree in `root`: one "dataset" member per host data set, then the members of
  // the process text (when given and not blank), then those of each stored text in order, with the
  // "options" members folded into one. On failure `root` may hold a partial tree nobody should use.
  void aot_get_full_json(error_handler &eh, json_core &json, json_tree &root,
                         std::optional<std::string_view> text = {}) const;
  void aot_register_function(error_handler &eh, monitor_function fn, std::string_view name);
  // The answer to "INPUT_JSON" and its paths; `parts` are the identifier's parts in upper case.
  // No answer after a terminating message; the empty text for an optional path that finds nothing.
  void aot_get_info_from_json(error_handler &eh, const string_array &parts,
                              std::optional<std::string> &answer) const;
  // Applies the API options of a job tree ("api_options", then the keys in "options", which move
  // into "api_options"). The options change only when every key read was valid.
  void aot_check_for_api_options_from_jptr(error_handler &eh, json_core &json, json_value *root,
                                           bool *moved = nullptr);
  // The same for a text; when a key moved, the text becomes the rewritten tree.
  void aot_check_for_api_options_from_jstr(error_handler &eh, std::string &text);

  // A job text from the host: its API options are applied and it is stored, possibly rewritten
  // (the caller's text then holds the stored form). A refused text changes nothing.
  void aot_input_info(error_handler &eh, std::string &text);
  // A host data set: its description and the host's array, kept by address.
  void aot_input_real_2d(error_handler &eh, std::string_view text, const wp *data, i8b nrow, i8b ncol);
};

// Creates an object in its initial state; null when it cannot be had (code -999).
void allocate_odr_object(error_handler &eh, odr_object *&object);
// Empties the object before the handle layer releases it.
void deallocate_odr_object(odr_object &object);
// The object's check hook: it tests nothing.
void odr_check(error_handler &eh, odr_object &object);
// One fit of the object's job; `text` is the host's process text (blank: none).
void odr_process(error_handler &eh, odr_object &object, std::string_view text);

// The node that parts first, first + 1, ... of an "INPUT_JSON" identifier name below `node`: in an
// object the member whose name is the part in lower case, exactly; in an array the element at the
// part's 1-based position (a real of whole value counts); nothing below any other value. Null when a
// part finds nothing.
const json_value *walk_input_json_path(const json_value *node, const string_array &parts, i8b first);

} // namespace ondrel
