// The job's relationship-matrix and marker file members ("grm_file", "marker_file"): each file or
// host-data-set matrix becomes the next entry of the known-matrix store's list of relationship
// matrices, read there by its route, and is named in the job's known-matrix name table.
#pragma once

#include "foundation/kinds.hpp"

#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct ainv_mtxs;
struct user_dataset_store;
class json_core;
class json_value;

// handle_giv_grm_marker_files
//   in      json, root    the job tree; its members are walked in order
//   in/out  store         the known-matrix store: one new relationship entry per GIV/GRM member
//   in      host          the host's data sets ("type": "ft_data" members)
//   in/out  named_count   named known matrices (2 on entry for a job without pedigree components);
//                         raised by each member read
//   out     file_number   running number of the relationship files (1 + those read)
//   in/out  labels        known-matrix name table: a member's "name" at entry 113 - named_count
// The kind of a member follows its file extension ("ft_data": a matrix given as an inverse). Marker
// files answer "not implemented" (code 4); any other extension is an error (code 6). The handler
// stops at the first member that terminates it.
void handle_giv_grm_marker_files(error_handler &eh, json_core &json, const json_value *root, ainv_mtxs &store,
                                 const user_dataset_store &host, i8b &named_count, i8b &file_number,
                                 std::vector<std::string> &labels);

} // namespace ondrel
