// The state of one model-fit job as the job driver's stages see it: the call's inputs and one record
// per subsystem, each owned and declared by its subsystem's module. Stages include this light header
// and the headers of the records they use.
//
// A later subsystem plugs in by declaring its record in its own header, adding one pointer here and
// having the owner (the model-fit object, or aidata_body for records that live one call) set it.
#pragma once

#include <optional>
#include <string>

namespace ondrel {

struct communication;
struct output_table_store;
class json_core;
class json_value;
struct core_data;
struct model_tables;
struct initial_values;
struct job_driver_state;
struct prediction_request_arrays;
struct job_data;
struct structure_tables;
struct design_tables;
struct fit_state;
struct marker_data;
struct prediction_report_hooks;

// The inputs of the call that runs the job.
struct job_call {
  const communication *ct = nullptr;  // front-end symbols and switches
  json_core *json = nullptr;          // the library context of the job tree
  json_value *root = nullptr;         // the canonical job tree
  output_table_store *otst = nullptr; // the object's result tables and scalars
};

struct job_state {
  job_call call;
  job_driver_state *driver = nullptr; // subsystem 11: final message, job nodes, run texts, stage control
  core_data *cdt = nullptr;           // subsystem 11: the core job record (options, texts, streams, timers)
  model_tables *model = nullptr;      // subsystem 8: factor and term tables
  initial_values *ivals = nullptr;    // subsystem 15: the initial-value store of this call
  prediction_request_arrays *predictions = nullptr; // subsystem 24: the "predict" requests
  job_data *data = nullptr;               // subsystem 12: variable tables, records and their summary
  structure_tables *structures = nullptr; // subsystem 14: variance structures and residual
  design_tables *design = nullptr;        // subsystem 13: equation layout and design matrix
  fit_state *fit = nullptr; // subsystems 18-21: the fit's records, from the fit to the end of the job
  marker_data *markers = nullptr; // the job's marker set (empty without a marker file)
  // The restart file the previous job of the object used (none at first); null: none is remembered.
  std::optional<std::string> *remembered_restart = nullptr;
  // The routines of the prediction report the fit's results phase calls (none: not available).
  const prediction_report_hooks *prediction_report = nullptr;
};

} // namespace ondrel
