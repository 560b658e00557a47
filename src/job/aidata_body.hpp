// The job driver of one model fit: it takes the canonical job tree through the set-up stages to the
// fit and ends the job with its final message.
#pragma once

#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct core_data;
struct output_table_store;
class json_core;
class json_value;

// Runs one job. Results go to `otst` and `cdt`, messages to `eh`; it returns when the job is done or
// the handler is in the terminate state.
void aidata_body(error_handler &eh,             // in/out: every message of the job
                 const communication &ct,       // in: front-end symbols and the monitor function
                 json_core &json,               // in/out: the library context of the job tree
                 json_value *root,              // in: the canonical job tree
                 core_data &cdt,                // in/out: all job state
                 output_table_store &otst,      // in/out: the object's result tables and scalars
                 bool fresh_start,              // in: start the per-object stores afresh
                 std::string_view path_text,    // in: prefix of the paths of the files read
                 std::string_view date_time,    // in: 24 characters, the time of the run
                 std::string &base_name,        // in/out: working base name of the job's files
                 std::string_view job_name,     // in: the job base name
                 std::string &file_position,    // in/out: 4 characters, "ASIS" on entry
                 std::string_view banner,       // in: 4 characters for the header
                 i8b version,                   // in: the engine version code
                 i8b cycle,                     // in: number of this run of the job
                 i8b last_cycle,                // in: number of the job's last run
                 std::string_view cycle_value); // in: the text of this run's cycle value

} // namespace ondrel
