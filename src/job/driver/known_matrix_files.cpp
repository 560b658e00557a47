/*
 * Turns the job's relationship-matrix and marker members into entries of the known-matrix store.
 * The matching members of the job tree are first gathered into a flat list, then each is routed by
 * its file extension: a matrix file goes to getgiv, a marker file to read_genomic_inverse, which
 * loads the markers and has an inverse formed from them. Both routes share the store, the count of
 * named matrices, the file number and the name table, so the members are handled in tree order. A
 * terminating error ends the walk.
 */
#include "job/driver/known_matrix_files.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/file_io_utilities.hpp"
#include "foundation/json_core.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/marker_data_type.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "json_access/user_dataset_store_type.hpp"
#include "job/markers/marker_file_options.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/directives/ondrel_syntax_subset.hpp"
#include "model_description/not_built_yet.hpp"
#include "pedigree/pedigree_detail.hpp"
#include "relationship_files/getgiv.hpp"

#include <utility>

namespace ondrel {

namespace {

// One marker file: the markers into the job's set, then G-inverse into a relationship entry that takes
// the next relationship-file number and is registered two parts on (parts 1 and 2 are the pedigree's).
void read_genomic_inverse(error_handler &eh, json_core &json, const json_value *member, const std::string &name,
                          ainv_mtxs &store, i8b &named_count, i8b &file_number, std::vector<std::string> &labels,
                          marker_file_inputs &marker, i8b &marker_matrix) {
  // Working on a copy keeps the options of one member out of the next: marker.reader still holds
  // its starting values when another marker file follows.
  getmarkers_inputs in = marker.reader;
  read_marker_file_options(eh, json, member, in.options);
  if (eh.terminate)
    return;
  i8b leading_fields = 0;
  getmarkers(eh, in, *marker.markers, leading_fields);
  if (eh.terminate)
    return;
  // The file takes the current number and leaves the next one behind. With file_number 1 it takes
  // 1, leaves 2 and is registered as part 3.
  const i8b w = file_number;
  file_number = w + 1;
  ++named_count;
  pedigree_detail::set_component_name(labels, named_count, name);
  // The part must be free: registering a part in use would hand back (and overwrite) its matrix.
  const i8b part = w + 2;
  // The order of the tests matters: nainv_ids is indexed only once it is known to be allocated and
  // to reach this part. An id above 0 marks the part as taken; a part beyond NAINV or beyond the
  // table is free.
  if (part <= store.NAINV && store.nainv_ids.allocated() && part <= store.nainv_ids.ubound() &&
      store.nainv_ids(part) > 0) {
    eh.eht_add({.message = "the genomic relationship matrix of " + name + " would replace relationship part " +
                           std::to_string(part) + ", which holds another matrix",
                .etype = ehs_error,
                .terminate = true});
    return;
  }
  // An id below 1 cannot index store.m, so it stops the work even when no terminating error was
  // raised.
  const i8b id = store.amtxs_register_to_ainv(eh, part);
  if (eh.terminate || id < 1)
    return;
  gblupgiv_files files = marker.files;
  files.marker_file = name;
  gblupgiv(eh, store.m(id), *marker.markers, marker.print_detail, files);
  if (eh.terminate)
    return;
  // Name and marker_matrix are set only once the inverse has been formed, so a failure leaves
  // marker_matrix at its earlier value. With several marker files the last one formed wins.
  store.m(id).name = name;
  marker_matrix = id;
}

} // namespace

void handle_giv_grm_marker_files(error_handler &eh, json_core &json, const json_value *root, ainv_mtxs &store,
                                 const user_dataset_store &host, i8b &named_count, i8b &file_number,
                                 std::vector<std::string> &labels, marker_file_inputs &marker,
                                 i8b &marker_matrix) {
  eht_scope scope(eh, "HANDLE_GIV_GRM_MARKER_FILES");
  // File numbers restart at 1 on each call, whereas named_count carries on from the caller's
  // value.
  file_number = 1;
  marker_matrix = 0;
  if (marker.markers != nullptr)
    *marker.markers = marker_data{};
  // A host may give the entries of one member as an array of objects.
  std::vector<std::pair<const json_value *, bool>> entries;
  // A null root yields no entries, and then only the JSON error check at the end does any work.
  for (const json_value *member = root != nullptr ? root->first_child() : nullptr; member != nullptr;
       member = member->next()) {
    const bool grm_member = member->name() == "grm_file";
    if (!grm_member && member->name() != "marker_file")
      continue;
    // The elements of an array take the grm flag of the member that holds them and keep their
    // order. Elements that are not objects are passed over.
    if (member->is_object())
      entries.emplace_back(member, grm_member);
    else if (member->is_array())
      for (const json_value *e = member->first_child(); e != nullptr; e = e->next())
        if (e->is_object())
          entries.emplace_back(e, grm_member);
  }
  // Failures leave this loop by break and not by return, so that the JSON errors are still
  // gathered after it.
  for (const auto &[member, grm_member] : entries) {
    if (eh.terminate)
      break;
    std::string name, type, extension;
    get_value_from_jptr_string_by_key(eh, json, member, "name", name);
    if (eh.terminate)
      break;
    split_file_path(name, nullptr, nullptr, &extension);
    bool found = false;
    get_value_from_jptr_string_by_key(eh, json, member, "type", type, {.found = &found});
    // A matrix taken from a host data set follows the GIV route whatever its name ends in, so the
    // extension split from the name is overridden.
    if (grm_member && found && type == "ft_data")
      extension = "GIV";
    // A misspelt option would leave its default in force: another matrix, or other markers, is fitted.
    const std::string_view path = grm_member ? "grm_file" : "marker_file";
    // The route has to be known before the options are checked, because the two routes accept
    // different ones. An extension that fits neither skips both checks and ends in the error at
    // the bottom of the chain.
    const bool matrix_file = is_giv_extension(extension) || is_grm_extension(extension);
    const bool marker_route = is_marker_extension(extension) || is_grr_extension(extension);
    if (matrix_file &&
        !report_unknown_members(eh, member, path,
                                {"name", "type", "skip", "dense", "psd", "nsd", "nd", "group", "savegiv",
                                 "nullsing", "nonull", "add", "ldet", "invert", "precision"}))
      break;
    if (marker_route &&
        !report_unknown_members(eh, member, path,
                                {"name",      "type",     "markers",   "header", "nokey",  "cskip",
                                 "gidname",   "snpname",  "ids",       "range",  "gscale", "smode",
                                 "psd",       "nsd",      "pev",       "save",   "method", "fbb",
                                 "fbboffset", "rtmethod", "mdfoffset", "centre", "skip"}))
      break;
    if (matrix_file) {
      // No part number is passed here, unlike the marker route, which asks for a fixed part.
      const i8b id = store.amtxs_register_to_ainv(eh);
      if (eh.terminate || id < 1)
        break;
      getgiv(eh, json, member, file_number, store.m(id), named_count, host);
      if (eh.terminate)
        break;
      // The counters are not raised here: they are handed to getgiv, and the name is entered under
      // named_count as it stands afterwards. On the marker route read_genomic_inverse raises both
      // itself.
      pedigree_detail::set_component_name(labels, named_count, name);
    } else if (marker_route) {
      if (marker.markers == nullptr) {
        report_not_built_yet(eh, "a genomic relationship matrix from the marker file " + name);
        break;
      }
      read_genomic_inverse(eh, json, member, name, store, named_count, file_number, labels, marker,
                           marker_matrix);
      if (eh.terminate)
        break;
    } else {
      eh.eht_add(
          {.message = "unexpected extension on file " + name +
                      " was expecting one of: giv, bgiv, sgiv, dgiv, grm, bgrm, sgrm, dgrm, mkr, mat or grr",
           .etype = ehs_error,
           .ecode = ehc_invalid_syntax,
           .terminate = true});
    }
  }
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
