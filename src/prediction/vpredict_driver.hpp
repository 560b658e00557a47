// Functions of the estimated variance parameters: the "vpredict" statements of a job, evaluated
// after the fit into TABLE_PVC and the ".pvc" file.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "job/driver/vpredict_item.hpp"
#include "job/varcomp_parameter_place.hpp"

#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct output_table;
struct output_table_store;
struct vpredict_parameters;

// The code written into columns 41..48 of the parameter's label: "R    1", "V    k", "V  0  t",
// "L  k  t" (numbers right-aligned in five, or three and three, columns), blank for any other row.
std::string component_code(const varcomp_parameter_place &place);

// What the driver writes into the ".pvc" file's head, as the job driver hands it over.
struct vpredict_file_context {
  i8b header_count = 0; // the line of response names is written only when positive
  std::string output_directory{};
  std::string file_stem{};
  std::string date_time{}; // 24 characters
  std::string trailing_header{};
  i8b no_created_line = 0; // non-zero: the "created" line is left out
  std::string position = "ASIS";
  const farray1<i8b> *response_names = nullptr; // indexes into column_names, to the first <= 0
  const farray1<std::string> *column_names = nullptr;
  // The front end's variable separator: labels of TABLE_VARCOMP in the API style ("gen!IDV_V") split
  // at it as at blanks.
  std::string label_separator = "!";
  // One place per TABLE_VARCOMP row, from the fit; without it every code is blank.
  const std::vector<varcomp_parameter_place> *places = nullptr;
};

// new_handle_vpredict: a block of kind none builds nothing (no table, no file, no message). Otherwise
// TABLE_PVC lists the parameters of TABLE_VARCOMP with their standard errors (the sampling covariance
// matrix comes from TABLE_VARVAR), every statement line is echoed into it and, when it is a statement,
// recoded and evaluated; with write_files the table is printed to "<stem>.pvc". A "vpredict" that is
// not an array is an error (not terminating).
//   in:     write_files (no ".pvc" file when false), block, file
//   in/out: store
void new_handle_vpredict(error_handler &eh, bool write_files, output_table_store &store,
                         const vpredict_block &block, const vpredict_file_context &file);

// l_extract_varcomp: the VVP matrix of w (order w.npar, the rows of varcomp) from TABLE_VARVAR. The
// matrix leaves out the terms held at zero (code B rows with no value and no standard error); those
// get 0 variance and covariance, the others TABLE_VARVAR's values. A size that does not line up with
// the rows is an internal error (terminating).
void l_extract_varcomp(error_handler &eh, const output_table &varcomp, const output_table &varvar,
                       vpredict_parameters &w);

} // namespace ondrel
