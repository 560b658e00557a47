// Ordering groups and the nesting block of the equation ordering (k7veorb): equations with the same
// pattern eliminated as one unit behind a leader, found from the model terms (XFA x identity) or in
// the graph, and a P x Q block of equations eliminated level by level before the general ordering.
// Arrays and positions as in eorder_graph.hpp. Every routine here runs on the calling thread, works in
// the arrays it is given and keeps nothing between calls: two orderings on distinct arrays may run at once.
#pragma once

#include "engine/solver/eorder_graph.hpp"

#include <array>
#include <cstdlib>
#include <vector>

namespace ondrel {

// Chains one group: leader `first`, members first + stride, ..., first + (k - 1) stride. No work arrays.
void l_grpfac(i8b first, i8b k, i8b stride, farray1<i8b> &ILNK, farray1<i8b> &IGRP);

// Automatic groups: equations of the active range with identical rows (rule 1, the members' rows
// freed) or identical apart from their own entries (rule 2, rows kept) join the group of the first
// such equation met from the top; the members are parked above the lowered top and their columns
// removed from the rows of the range.
//   in:     NDENSE, N
//   in/out: r (top lowered by the members, members counted), a
//   out:    rule1, rule2 (groups formed by each rule)
// Work: a.list (N) and no allocation of its own.
// Failure: "EQN sorting error 81377" (999) when the members outnumber the active positions.
void l_setgrps(error_handler &eh, i8b NDENSE, i8b N, eord_range &r, eord_arrays &a, i8b &rule1, i8b &rule2);

// The nesting block of the triple (S0, P, Q): equations S0 + 1 .. S0 + P Q, level (e - S0 - 1) / Q
// when Q < P, else (e - S0 - 1) mod Q. Methods 1 and 2 eliminate whole levels by ascending count
// sums, 3 (and 6) level by level from the last, 4 by the smallest count found along the block; 5
// only sets the nest flag.
//   in:     N, NDENSE, method, nest, exact
//   in/out: r, a
//   out:    nest_flag
// Work: methods 1 and 2 a level sum and a flag per level of the block (P or Q) and the list of the
// levels taken at each sum; the other methods a level's members (P or Q). Released on return.
// Failure: those of k7veab.
void l_setnest(error_handler &eh, i8b N, i8b NDENSE, i8b method, const std::array<i8b, 3> &nest, bool exact,
               eord_range &r, eord_arrays &a, bool &nest_flag);

// Eliminates equation e of the active range at the top: places it and runs k7veab on it. Work: k7veab's.
void eord_eliminate_at_top(error_handler &eh, i8b NDENSE, i8b N, i8b e, i8b d, bool exact, eord_range &r,
                           eord_arrays &a);

// One column of the group table: a term of an XFA and an identity component. Level q (1..levels)
// of the identity component has the group of the leader and the k - 1 equations at `stride` after it.
struct eord_term_group {
  i8b offset; // the term's first equation - 1, negative when the XFA component comes first
  i8b u, w;   // orders of the slower and the faster component of the term's layout
  i8b k;      // factors of the XFA component
  i8b s() const { return std::abs(offset); }
  bool xfa_first() const { return offset < 0; }
  i8b levels() const { return xfa_first() ? w : u; }
  i8b leader(i8b level) const {
    return xfa_first() ? s() + (u - k) * w + level : s() + (level - 1) * w + w - k + 1;
  }
  i8b stride() const { return xfa_first() ? w : 1; }
  // The equations of the level outside the group.
  template <class F> void outside(i8b level, F &&f) const {
    if (xfa_first())
      for (i8b i = 1; i <= u - k; ++i)
        f(s() + (i - 1) * w + level);
    else
      for (i8b j = 1; j <= w - k; ++j)
        f(s() + (level - 1) * w + j);
  }
};

// Forms the groups of the table whose leaders count at least 4 and whose equations all stand in
// the active range outside any group: the leader is marked (IMARK 1), the chain set, the members
// counted (a group of one equation is only marked). No work arrays.
void eord_form_term_groups(const std::vector<eord_term_group> &table, eord_range &r, eord_arrays &a);

} // namespace ondrel
