// The job driver of one model fit: it takes the canonical job tree through the set-up stages to the
// fit and ends every job in one final block that stores its final message.
#pragma once

namespace ondrel {

struct error_handler;
struct communication;
struct output_table_store;
struct job_state;
struct job_stage_table;
class json_core;
class json_value;

// Runs the stages of `stages` on the job. `job` carries the records of the subsystems (the core job
// record, the driver's record with the run's texts, the model tables, ...); the call's inputs are put
// into job.call. Results go to `otst` and the records, messages to `eh`. Never throws.
void aidata_body(error_handler &eh,            // in/out: every message of the job
                 const communication &ct,      // in: front-end symbols and switches
                 output_table_store &otst,     // in/out: the object's result tables and scalars
                 json_core &json,              // in/out: the library context of the job tree
                 json_value *root,             // in: the canonical job tree
                 job_state &job,               // in/out: the job's records
                 const job_stage_table &stages // in: the stages to run
);

} // namespace ondrel
