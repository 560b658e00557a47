// The reader of a fit's pedigree file: each line normalised (separators, quotes, qualifiers), its
// individual, sire and dam (and optionally sex and fgen fields) coded into identity codes in the order
// names first occur, checked against the lines before it, and stored as the parent table of the fit.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "pedigree/identifier_coding.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct gtline_data;

// The "pedigree_file" options the reader uses.
struct pedigree_read_options {
  bool repeat = false;             // identical repeated lines accepted without counting
  bool mgs = false;                // the third field names the dam's sire: no sire-and-dam test
  bool xlinkr = false;             // sex-linked: a sex field follows the dam
  bool fgen = false;               // a numeric fgen field follows
  bool csv = false;                // comma-delimited with embedded blanks
  bool keep_quotes = false;        // no quote processing
  bool upcase = false;             // names upper-cased
  std::string sire_label = "Sire"; // four characters, for messages
  std::string dam_label = "Dam ";
  i8b cskip = 0;       // leading fields skipped on every line
  wp fgen_start = 0.0; // fgen value of identities without a line of their own
};

// The in-memory pedigree of a fit. Identity code k owns row k of the parent table.
struct fit_pedigree {
  identity_table ids;      // the identity coder's table (closed after reading)
  i8b nrows = 0;           // n, the number of identities
  farray2<i8b> parents;    // (3, n): retain flag (+1 "!RETAIN", -1 another "!RE"), sire, dam; 0 unknown
  farray1<i8b> sex;        // n codes with the sex-linked switch: 0 unknown, 1 male, 2 female, 4 group/both
  farray1<wp> fgen_values; // with the fgen switch: the value of each identity's line
  i8b groups = 0;          // G, in and out: the first G identities are genetic groups
  i8b status = 0;          // 0 usable; anything else stops the fit
  i8b method = 0;          // in and out: 4 becomes 3 for plant pedigrees
};

// l_aipedm_setup_ped: reads the pedigree lines from `gd` (unit `unit`, name `file_name`) to the end.
// `ped.ids.mode` (1 integer, 2 long integer, >= 3 names), `ped.groups` and `ped.method` are inputs;
// everything else is replaced.
void l_aipedm_setup_ped(error_handler &eh, gtline_data &gd, i4b &unit, std::string_view file_name,
                        const pedigree_read_options &opt, fit_pedigree &ped);

} // namespace ondrel
