// The pedigree of a fit turned into the pedigree components of the known-matrix store: the file is
// read into the parent table, its shape reported, the A-inverse formed by the method asked for
// (1 or less simple, 2, 3 and 6 or more the general one, 4 the traced one, 5 additive plus dominance
// with matrices of its own), registered as component 2 "NRM" and, for a sex-linked request, the
// sex-linked inverse as the next component.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "pedigree/pedigree_file_reader.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;
struct gtline_data;
struct ainv_mtxs;

// The options of the method dispatch besides those of the reader.
struct pedigree_method_options {
  pedigree_read_options read; // the reader's switches and role labels
  bool inbred = false;        // base individuals are inbred lines
  wp base_inbreeding = 0.0;   // inbreeding of inbred lines, and the fgen value of base lines
  wp self = 0.0;              // selfing proportion
  i8b dom = 0;                // dominance model number (method 5 only)
  wp goffset = 0.0;           // diagonal of the group rows when above 0
  wp bee = 0.0;               // bee path coefficient
  bool reduce = false;        // reduce to the retained identities
  i8b listing = 0;            // listing code
  std::string base_name;      // folder and base name of the files of method 5
};

// What the dispatch leaves to its caller. `n`, `mode`, `method`, `groups` and `last_component` are
// inputs too.
struct pedigree_method_result {
  i8b n = 0;              // identities, groups included
  i8b mode = 1;           // identity mode: 1 integer, 2 long integer, >= 3 names (n on return)
  i8b nrows = 0;          // pedigree rows the reader took
  i8b method = 0;         // method actually used
  i8b groups = 0;         // G
  i8b nnz = 0;            // values stored of the A-inverse
  i8b nnz_x = 0;          // values stored of the sex-linked inverse
  wp logdet = 0.0;        // ln det A (of the sex-linked matrix when that was formed)
  i8b last_component = 2; // highest pedigree component in the store
  farray2<i8b> parents;   // 3 x n: retain flag, sire, dam
  farray1<wp> F;          // n: inbreeding of identity k at k
  farray1<wp> F_x;        // n: sex-linked inbreeding, when formed
  farray1<i8b> codes;     // n identity codes in ascending order of the identities
  farray1<i8b> labels;    // identity key list: integers, or headers and packed words
  // After a reduction, when a listing is asked: rows 2 and 3 the parents as read, in the new codes
  // (0 for an absorbed parent); F is then that of the retained identities too.
  farray2<i8b> listing_parents;
};

// aipedm: reads the pedigree from `gd` (unit `unit`, named `file_name`) and forms its components.
// Component 2 must be registered in `store`. `names` is the known-matrix name table (component k
// named at entry 113 - k); it grows to 112 entries when shorter.
void aipedm(error_handler &eh, gtline_data &gd, i4b &unit, std::string_view file_name,
            const pedigree_method_options &opt, ainv_mtxs &store, std::vector<std::string> &names,
            pedigree_method_result &res);

// l_pedstruct: the pedigree structure report (depths of the sire and dam lines, role counts).
void l_pedstruct(error_handler &eh, i8b n, std::string_view sire_label, std::string_view dam_label, i8b G,
                 const farray2<i8b> &parents);

} // namespace ondrel
