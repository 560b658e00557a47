// The flanking markers of a QTL position on its linkage group and their Haldane weights, as the data
// summary gives them to a qtl() term.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;

struct qtl_flank {
  i8b left_marker = 0; // marker number within the group of the left (or single) marker; 0 none
  wp left_weight = 0.0;
  wp right_weight = 0.0; // 0 when one marker stands alone
};

// The marker map holds, per linkage group, its marker count followed by the markers' positions;
// `group` is the map position of the group's count. A missing position (-1e-37) gives no weights.
// A position below 0 or past the group's last marker stops the run with "qtl() location not on
// linkage group" (also a group that does not fit the map, which could not be walked).
qtl_flank qtl_marker_weights(error_handler &eh,      // in/out: messages
                             wp x,                   // in: the QTL position
                             const farray1<wp> &map, // in: the marker map
                             i8b group);             // in

} // namespace ondrel
