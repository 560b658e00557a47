// A marker matrix and the settings under which the marker reader read it. The reader fills every
// field; the genomic routines read the values through the two accessors.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct marker_data {
  farray2<i8b> rdata; // column j: genotype j; in storage mode 32, word (i, j) holds marker i's value
                      // as a single-precision real in its low 32 bits
  farray1<wp> marker_work_1, marker_work_2; // per-marker values of the reader
  farray1<wp> marker_work_3, marker_work_4; // spare
  farray1<i8b> marker_numbers;              // marker identifiers when label_mode is 1
  i8b ids = 0;
  i8b markers = 0;
  i8b label_mode = 0;
  i8b method = 0;
  i8b mdfoffset = 0;
  i8b levels = 0;
  i8b smode = 0; // bits per value: 32, 16, 8 or 2
  i8b dom = 0;
  i8b centre = 0;
  i8b epi = 0;
  i8b values_per_word = 0;
  i8b psd_or_nsd = 0;
  i8b fbboffset = 0;
  i8b reader_word_1 = 0;
  i8b fbb = 0;
  i8b reader_word_2 = 0;
  i8b rtmethod = 0;
  i8b save = 0;
  i8b pev = 0;
  wp gscale = 0.0;
  wp work_real = 0.0;
  rp work_single = 0.0f;
  rp step = 0.0f;
  std::string snpname;
  std::string gidname;
  wp report_value_1 = 0.0, report_value_2 = 0.0, report_value_3 = 0.0;
  farray1<std::string> marker_labels;

  // Elements (i, 1..ids) into vector(1..ids); nothing for ids <= 0.
  void get_rdata_vec(i8b i, farray1<wp> &vector) const;
  // The single-precision value in the low 32 bits of rdata(i, j), widened.
  wp get_rdata_element(i8b i, i8b j) const;
};

} // namespace ondrel
