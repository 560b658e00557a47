// The additive plus dominance method of the pedigree step: from a pedigree whose parents precede
// their progeny, one pass over the individuals forms the A-inverse with inbreeding and, beside it,
// the dominance matrices of model number c:
//   c = 1   "Dominance"     dense, dominance relationships of the individuals
//   c >= 2  "BetFamInv "    dense, between full-sib-family dominance (order: families)
//           "DomWIfam"      diagonal, within-family dominance
//   c >= 3  "Genetic_Di"    diagonal 1/(F (1 - F))
//   c >= 4  "Genetic_E"     diagonal 1/F^2
//   c >= 5  "Cov_AD"        dense, diagonal 2F
//   c = 6   "H_Dominance"   dense, diagonal F
// Each is registered, inverted, as pedigree component m + k of the store (k = 1 for "Dominance" or
// "BetFamInv ", then in the order above), its name also at entry 113 - (m + k) of the name table,
// its log-determinant that of the matrix itself. The A-inverse goes to component 2 as "NRM".
//
// The additive relationships are held densely only among the parents (all individuals when c >= 5),
// so c < 5 needs no n x n relationship matrix; "Dominance" itself is n x n.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct ainv_mtxs;

struct dominance_request {
  const farray2<i8b> *parents = nullptr; // 3 x n: row 2 sire, row 3 dam (MGS with mgs); 0 unknown
  i8b n = 0;
  i8b m = 2;         // the caller's matrix count: components m + 1 .. m + c are formed
  bool fgen = false; // F holds fgen values on entry: generations of selfing plus starting inbreeding
  bool mgs = false;  // the dam column holds the maternal grandsire (coefficients 0.5 and 0.25)
  i8b c = 1;         // model number, 1 to 6
  i8b write = 0;     // 1: every matrix to a text file, before and after inversion; other non-zero
                     // values: the diagonal inbreeding matrices only
  std::string root;  // path and base name of the files
};

// k7vvodped: F (0..n or 1..n) holds the fgen values on entry with req.fgen (else it is set to 0) and
// F_i on return. `failure` is 0, or 99 for a parent coded at or after its progeny: that is a
// terminating "Pedigree order error" and nothing is registered. On success the caller raises its
// matrix count by `registered` (c).
void k7vvodped(error_handler &eh, const dominance_request &req, ainv_mtxs &store,
               std::vector<std::string> &names, farray1<wp> &F, i8b &registered, i8b &failure);

} // namespace ondrel
