// A marker matrix and the settings under which the marker reader read it. The reader fills every
// field; the genomic routines read the values through the two accessors. A default-constructed record
// is the empty marker set.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct marker_data {
  farray2<i8b> rdata; // column j: genotype j. Coded storage: marker k in word ceil(k / values_per_word)
                      // at bit offset (k mod values_per_word) x smode (marker j v in slot 0), in the
                      // low 32 bits; smode 32: word k holds marker k's single-precision value
                      // (sign-extended), the missing value the pattern of -1e-37
  farray1<wp> marker_work_1; // marker effects
  farray1<wp> marker_work_2; // marker weights w(k)
  farray1<wp> marker_work_3; // marker centres c(k)
  farray1<wp> marker_work_4; // marker heterozygosity 2p(1-p)
  farray1<i8b> marker_numbers; // numeric marker labels (1..markers without a label line)
  i8b ids = 0;                 // capacity while reading; the genotypes read afterwards
  i8b markers = 0;
  i8b label_mode = 0; // 1 numeric labels or none, 4 text labels
  i8b method = 0;
  i8b mdfoffset = 0;
  i8b levels = 0; // the missing code: codes at or above it are missing (n_codes)
  i8b smode = 0;  // bits per value: 32, 16, 8 or 2 (the code width)
  i8b dom = 0;
  i8b centre = 0; // centring value in hundredths
  i8b epi = 0;
  i8b values_per_word = 0;
  i8b psd_or_nsd = 0; // the singularity allowance
  i8b fbboffset = 0;  // diagonal offset
  i8b reader_word_1 = 0; // counter of the marker-effect routines (n_zeroed)
  i8b fbb = 0;
  i8b reader_word_2 = 0; // counter of the marker-effect routines (gstr_pos)
  i8b rtmethod = 0;
  i8b save = 0;
  i8b pev = 0;
  i8b singular_rows = 0; // singular rows met when the genomic relationship matrix is formed
  wp gscale = 0.0;
  wp work_real = 0.0;    // prior scale bound: the prior scale x (1 + 1e-7) (fbb_threshold)
  rp work_single = 0.0f; // prior scale (fbb_min_weight)
  rp step = 0.0f;        // code step: 2 / (levels - 1) (code_step)
  std::string snpname;
  std::string gidname;
  wp report_value_1 = 0.0; // chi-square degrees of freedom
  wp report_value_2 = 0.0; // sum of 2p(1-p)
  wp report_value_3 = 0.0; // sum of squared 2p(1-p)
  wp genetic_variance = 0.0; // S2 of the genomic term at the last marker-effect pass, for the report
  farray1<std::string> marker_labels; // text marker labels (label_mode 4), 19 characters at most

  // Elements (i, 1..ids) into vector(1..ids); nothing for ids <= 0.
  void get_rdata_vec(i8b i, farray1<wp> &vector) const;
  // The single-precision value in the low 32 bits of rdata(i, j), widened.
  wp get_rdata_element(i8b i, i8b j) const;
};

} // namespace ondrel
