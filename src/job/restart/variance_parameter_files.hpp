// handle_and_open_rsv_file: before the fit, where the starting values of the variance parameters come
// from. The run options "continue", "final", "tsv" and "msv" name a restart file or a parameter-value
// table (or the job's own files); the one found is read, the ".tsv" template of the starting values is
// written and the job's restart file is left open for the save after the fit.
#pragma once

#include "job/restart/parameter_tables.hpp"
#include "job/restart/restart_reader.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct variance_file_request {
  bool use_files = false;  // the job writes work files; without them nothing is read or written
  i4b *tsv = nullptr;      // in/out: the tsv switch, set or cleared by the table found
  i4b *msv = nullptr;      // in/out: the msv switch
  bool read = false;       // the job asked for values to be read back
  std::string_view base_name;   // the stem of the ".tsv" template and the name "*DEFAULT*" stands for
  std::string_view option_name; // the file the option names, "*DEFAULT*" when it names none
  std::string_view job_stem;    // path and base name of the job's work files
  std::optional<std::string> *remembered = nullptr; // in/out: the restart file of the previous job
};

//   in/out  m, par              the parameters a file sets (par.RP_scale covering
//                               parameter_table_scale_rows(m, n) and the header n + 1)
//   in/out  relationship_flag   the tables' relationship flag (the driver passes 1)
//   in      in                  the restart reader's inputs (its file name is set here)
//   out     IORD                the order a restart file gave back; an empty (2, 0) array otherwise
//   in/out  order_saved, settings  as aidcon_retrieve
void handle_and_open_rsv_file(error_handler &eh, const variance_file_request &rq, restart_model &m,
                              const restart_parameters &par, i8b &relationship_flag, restart_read_inputs in,
                              farray2<i8b> &IORD, i8b &order_saved, restart_settings &settings);

} // namespace ondrel
