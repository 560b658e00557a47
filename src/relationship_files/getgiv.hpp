// One "grm_file" entry of a job: a known relationship matrix from a file or a host-data-set variable,
// inverted (GRM family, or any matrix with "invert") or taken as an inverse already (GIV family,
// host data), left in the known-matrix entry the caller registered and named after the entry.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct ainv_mtx;
struct user_dataset_store;
class json_core;
class json_value;

// getgiv
//   in      json          the job's JSON tree (pending errors become messages)
//   in      item          the entry's JSON object
//   in/out  entry_number  shown in "GRM <n>: <name>"; raised by 1 when the entry completes
//   out     entry         reset, filled by the route, named `name` whatever happened
//   in/out  entry_count   raised by 1 when the entry completes
//   in      store         the host data sets
// A route that fails terminates the handler and the counters stay.
void getgiv(error_handler &eh, json_core &json, const json_value *item, i8b &entry_number, ainv_mtx &entry,
            i8b &entry_count, const user_dataset_store &store);

} // namespace ondrel
