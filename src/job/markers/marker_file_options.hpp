// The options of one "marker_file" item, read from the item's JSON object by the job-item stage and
// handed to the marker reader as a plain record.
#pragma once

#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

struct marker_file_options {
  std::string name;                // the marker file
  i8b markers = 0;                 // expected markers per genotype; 0: from the labels or the first line
  i8b header = 1;                  // 1: a label line precedes the data
  bool nokey = false;              // data lines have no key field
  i8b cskip = 0;                   // fields skipped after the key
  std::string gidname = "GIDname"; // the genotype factor of the model
  std::string snpname = "Marker_name";
  i8b ids = 1000;                  // starting capacity for genotypes; 0: max(pedigree identities, 10000)
  wp range1 = 0.0, range2 = 2.0;   // valid values of coded storage
  wp gscale = 0.0;
  i8b smode = 8;
  bool psd = false, nsd = false;
  i8b pev = 1;
  i8b save = 0;
  i8b method = 0;
  i8b fbb = 0;
  i8b fbboffset = 0;
  i8b rtmethod = 0;
  i8b mdfoffset = 2;
  bool mdfoffset_given = false; // the item names "mdfoffset"
  i8b centre = 100;             // hundredths; 0 takes the middle of the range
  i8b skip = 0;                 // raw lines discarded at the top
};

// Reads the keys of `item` over the defaults above ("NoValueSupplied" takes each key's own value).
void read_marker_file_options(error_handler &eh, json_core &json, const json_value *item,
                              marker_file_options &o);

} // namespace ondrel
