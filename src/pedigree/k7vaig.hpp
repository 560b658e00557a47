// The A-inverse of a sorted, recoded pedigree with genetic groups, inbreeding, selfing, inbred
// lines, sex-linked inheritance and maternal grandsires (k7vaig), and the contributions of one
// individual to a row-linked lower triangle (k7vllin).
//
// Pedigree codes: a 3 x n array, column i the individual with code i: ped(2, i) its sire, ped(3, i)
// its dam, 0 unknown, every parent code below its progeny's; rows 1..G are genetic groups.
// The result is a linked-list container (rows 1..n, lower triangle, each row's chain in ascending
// column order ending with its diagonal); F(0..n) holds -1 for an unknown parent and for a group.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

namespace ondrel {

// Largest inbreeding coefficient kept, and smallest within-family variance inverted.
inline constexpr wp k7v_max_inbreeding = 0.99999;
inline constexpr wp k7v_min_variance = 5e-6;

// Data errors (a row without sire when there are groups, parents out of order, selfing of inbred
// lines, a bad sex code or a parent of the wrong sex) add a severity-4 message (none for a wrong
// parent sex), leave the handler going and return the row's code in `failure_row`; the container is
// then left empty. Memory failures terminate the handler.
void k7vaig(error_handler &eh,
            i8b n,                    // in: pedigree rows, groups included
            sparse_mtx_llist &ainv,   // out: the A-inverse (emptied on entry)
            const farray2<i8b> &ped,  // in: 3 x n codes
            wp &logdet,               // out: ln det A
            wp alpha,                 // in: selfing proportion of individuals with unknown dam
            bool mgs,                 // in: the dam column holds the maternal grandsire
            bool inbred,              // in: inbred-lines mode
            wp base_inbreeding,       // in: inbred lines, or one parent unknown
            bool sexlinked,           // in: sex-linked (X-chromosome) mode
            bool fgen,                // in: F(1..n) holds generations of selfing on entry
            wp c,                     // in: bee path coefficient, 0 outside bee breeding
            i8b &G,                   // in/out: groups; with f <= 0, those left after the checks
            wp f,                     // in: diagonal of the group rows when > 0
            farray1<wp> &F,           // in/out: (0..n) inbreeding; fgen values on entry
            i8b &failure_row,         // out: 0, or the code of the failing row
            const farray1<i8b> &sex); // in: 1 male, 2 female; read only in sex-linked mode

namespace k7vaig_detail {

// Sire and dam codes of rows 1..n wherever they lie: row k's at sire[(k - 1) * stride] and
// dam[(k - 1) * stride]. calc_ainverse hands its record's n x 3 pedigree over this way, in place.
struct pedigree_columns {
  const i8b *sire = nullptr;
  const i8b *dam = nullptr;
  i8b stride = 1;

  i8b s(i8b k) const { return sire[(k - 1) * stride]; }
  i8b d(i8b k) const { return dam[(k - 1) * stride]; }
};

// k7vaig on codes given as columns, which must hold n rows; otherwise the same contract.
void k7vaig(error_handler &eh, i8b n, sparse_mtx_llist &ainv, const pedigree_columns &ped, wp &logdet,
            wp alpha, bool mgs, bool inbred, wp base_inbreeding, bool sexlinked, bool fgen, wp c, i8b &G,
            wp f, farray1<wp> &F, i8b &failure_row, const farray1<i8b> &sex);

} // namespace k7vaig_detail

// Adds individual i's contributions with parents s and d, coefficients (ps, pd) and reciprocal
// within-family variance delta to a linked-list container whose rows 1..i-1 are formed and whose
// entry count covers the row heads. A parent code above i is reported (severity 4) and set to 0.
void k7vllin(error_handler &eh,
             sparse_mtx_llist &ainv, // in/out
             i8b i,                  // in: the individual's code
             i8b &s,                 // in/out: sire code
             i8b &d,                 // in/out: dam code
             wp ps,                  // in: sire coefficient
             wp pd,                  // in: dam coefficient
             wp delta,               // in: 1 / within-family variance
             bool mgs);              // in: one parent in both places counts with ps + pd

} // namespace ondrel
