// Simple tables of the data: for each variate of a "tabulate" line, the weighted mean (and on request
// the standard deviation, minimum, maximum and weighted count) in every cell of a cross-classification
// by up to six factors, written to the job's tabulation file. A line reads
//     TABULATE variates ~ factors [!WT w] [!FIL f !SEL level] [!ST] [!S] [!R] [!COU] [!DEC d] [!PR]
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;
struct ainv_mtxs;
struct data_store;
struct level_label_tables;

struct tabulate_inputs {
  const communication *ct = nullptr;
  const model_tables *mt = nullptr; // names are looked up in a copy of it
  i8b trait_count = 0;
  const ainv_mtxs *known = nullptr;    // value lists of group (-37) and subset (-27) factors
  const farray2<i8b> *SPREG = nullptr; // family (-33) factors: rows 1 and 3, the entry and its length
  // The records and the row reader's recoding arguments.
  data_store *records = nullptr;
  const farray2<i8b> *level_order = nullptr;
  i8b number_of_keyed_factors = 0;
  const farray2<i8b> *FLLKEY = nullptr;
  i8b level_recoding_size = 0;
  i8b nfields = 0;
  i8b nrec = 0;
  // Level names: the label tables and the class of each data field (from 0).
  const level_label_tables *labels = nullptr;
  fspan1<const i2b> FCLASS{};
  // The file: written only when reports go to files.
  bool output_to_file = false;
  i8b tabform = 0;
  std::string_view title{}, base_name{}, position = "ASIS";
};

// handle_tabulate: checks and tabulates each line in turn; the file (base name and "tab" through
// opentxtcsv, kind "tabform") is opened at the first line and starts with the title. Without
// output_to_file the lines are checked (their errors reported) but no file is opened.
// Messages of a line: the line error "<line> has an invalid variable, wrong syntax, too many factors or
// is too large" (terminating); "TABULATE ignored because of unrecognised  qualifier: ..." and
// "Covariate <x> is excluded from <line>" (warnings); "<x> is not in TABULATE factor" (terminating).
void handle_tabulate(error_handler &eh, const tabulate_inputs &in, std::span<const std::string> lines);

// ox_aitabl: one line. Appends its tables to `out` when `write` is true; `separator` is the one the
// opener handed back (gpack joins the words of each line with its first character when tabform > 0).
void ox_aitabl(error_handler &eh, const tabulate_inputs &in, std::string line, bool write,
               std::string_view separator, std::string &out);

} // namespace ondrel
