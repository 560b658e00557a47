// The pedigree step of a model fit: the job's "pedigree_file" options read, the pedigree file opened
// past its header lines, the A-inverse formed and registered by the method dispatch, and, when the
// job writes files, the "ainverse.bin" snapshot written into its output folder.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;
struct communication;
struct ainv_mtxs;
class json_core;
class json_value;

// What the step gives the job. `last_component` is in/out (the job sets 2).
struct pedigree_step_output {
  i8b n = 0;              // identity count, groups included
  i8b groups = 0;         // genetic group count
  i8b mode = 1;           // identity mode
  i8b nrows = 0;          // pedigree rows the reader took
  bool upcase = false;    // "uppercase"
  i8b last_component = 2; // highest pedigree component in the store
  farray1<i8b> codes;     // identity codes (released on entry)
  farray1<i8b> labels;    // identity labels (released on entry)
};

// The job's inputs the step reads besides the JSON tree.
struct pedigree_step_inputs {
  bool testmode = false; // run option "testmode"
  bool no_quote = false; // passed to the reader
  std::string base_name; // job base name
  std::string outfolder; // the job's output folder ("outfolder")
  i8b version = 0;       // program version number, first word of the cache file
};

// aipeda: the pedigree step; without a "pedigree_file" member in `root` it does nothing.
void aipeda(error_handler &eh, const communication &comm, json_core &json, const json_value *root,
            ainv_mtxs &store, const pedigree_step_inputs &in, std::vector<std::string> &names,
            pedigree_step_output &out);

// l_aipeda_write_pedigree_info_to_file: the cache file's groups on an open unformatted unit: the step's
// identities (out: n, mode, groups, codes, labels, last_component) and the store's entries;
// `written` is false after an input/output failure.
void l_aipeda_write_pedigree_info_to_file(error_handler &eh, i4b unit, i8b method, i8b nnz, wp self,
                                          const pedigree_step_output &out, const ainv_mtxs &store,
                                          std::string_view file_name, bool &written, i8b version);

} // namespace ondrel
