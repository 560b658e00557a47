// The A-inverse of pedigree method 4: inbreeding traced in the pedigree of parents only, one trace
// per sire serving the run of its progeny in processing order, then the A-inverse assembled.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct sparse_mtx_llist;

// k7vaisic: rows are taken in ascending order of ped(1, .) (ties in code order); the caller puts
// the sire code there so that every parent's inbreeding is final when its progeny need it.
// Genetic groups are not taken by this method (G > 0 is an internal error; the dispatch sends such
// pedigrees to method 3). An inbreeding coefficient outside 0..1 ends with an internal error after
// its row and ancestors are written to standard output.
void k7vaisic(error_handler &eh,
              i8b n,                   // in: rows
              sparse_mtx_llist &ainv,  // out: the A-inverse, lower triangle by rows (emptied on entry)
              const farray2<i8b> &ped, // in: 3 x n: key, sire, dam (0 unknown; parents before progeny)
              farray1<wp> &F,          // out: (0..n) inbreeding; F(0) = 0 on return
              bool mgs,                // in: the dam column holds the maternal grandsire
              wp base_inbreeding,      // in: F of an individual whose sire is unknown
              i8b G,                   // in: genetic groups (must be 0)
              wp f,                    // in: diagonal of group rows (unused without groups)
              wp &logdet);             // out: ln det A

} // namespace ondrel
