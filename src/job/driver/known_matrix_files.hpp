// The job's relationship-matrix and marker file members ("grm_file", "marker_file"): each file or
// host-data-set matrix becomes the next entry of the known-matrix store's list of relationship
// matrices, read there by its route, and is named in the job's known-matrix name table.
#pragma once

#include "foundation/kinds.hpp"
#include "job/markers/getmarkers.hpp"
#include "relationship_files/gblupgiv.hpp"

#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct ainv_mtxs;
struct user_dataset_store;
struct marker_data;
class json_core;
class json_value;

// What a marker file member needs besides its own options: the marker reader's tables (its options are
// read from each member) and where the genomic matrix's report lines and saved inverse go (the file
// name is set from each member).
struct marker_file_inputs {
  marker_data *markers = nullptr; // the job's marker set; null: marker files answer "not implemented"
  getmarkers_inputs reader;
  gblupgiv_files files;
  bool print_detail = false;
};

// handle_giv_grm_marker_files
//   in      json, root    the job tree; its members are walked in order
//   in/out  store         the known-matrix store: one new relationship entry per GIV/GRM member
//   in      host          the host's data sets ("type": "ft_data" members)
//   in/out  named_count   named known matrices (2 on entry for a job without pedigree components);
//                         raised by each member read
//   out     file_number   running number of the relationship files (1 + those read)
//   in/out  labels        known-matrix name table: a member's "name" at entry 113 - named_count
//   in/out  marker        the marker reader's inputs and the job's marker set (reset on entry)
//   out     marker_matrix the store entry of the genomic inverse formed from the last marker file (0: none)
// The kind of a member follows its file extension ("ft_data": a matrix given as an inverse). A marker
// file (mkr, mat, grr) is read into the marker set, its genomic relationship inverse formed into a
// new relationship entry registered as part file_number + 2 and named after the file. Any other
// extension is an error (code 6). The handler stops at the first member that terminates it.
void handle_giv_grm_marker_files(error_handler &eh, json_core &json, const json_value *root, ainv_mtxs &store,
                                 const user_dataset_store &host, i8b &named_count, i8b &file_number,
                                 std::vector<std::string> &labels, marker_file_inputs &marker,
                                 i8b &marker_matrix);

} // namespace ondrel
