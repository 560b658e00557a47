// Views the engine's routines share: the design rows of the records, the layout of the mixed-model
// equations by model term, and the variance structures at the current parameters. They refer to the
// caller's records, which outlive the call; none of them owns or copies what it shows.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"

namespace ondrel {

// The compressed design rows of the records: record r's row follows position start(r): its response
// values(start(r) + 1) (column 1), then its design entries columns(j), values(j), columns strictly
// ascending. A row ends at the first entry whose column is not larger than the one before, or at the end
// of the store.
struct design_rows_view {
  fspan1<const wp> values{};
  fspan1<const i8b> columns{};
  fspan1<const i8b> start{}; // (NREC)
};

// The equations by model term: equation 1 is the data row, then the NT terms in equation order, term t
// holding term_sizes(t) equations; equations 1..NDENSE form the dense block. term_links(t) is the term's
// variance code (<= 0: no variance; <= 10000: a scaled identity with that parameter; q * 10000 + s: a
// product of q structure terms from structure s). A term whose status is positive and differs from
// active_status takes no part (dropped, or of another submodel).
struct equations_view {
  i8b NEQ = 0;
  i8b NDENSE = 0;
  i8b NT = 0;
  fspan1<const i8b> term_sizes{};  // (NT)
  fspan1<const i8b> term_links{};  // (NT)
  fspan1<const i8b> term_status{}; // (NT)
  i8b active_status = 0;
};

// The variance structures as the equations, the working variables and the scores read them once the
// evaluation (k7vvsf, which writes them) has run: the structure table, the matrix references of every
// parameter (GAMREF: rows 1-3 dV/dθ, 4-6 V⁻¹ dV/dθ V⁻¹) and of every structure term (STRREF: rows 7-9 V,
// 10-12 V⁻¹), the variance parameters, log|V| per structure term, the known-matrix store (AMTXS) and the
// iteration's working store the references point into.
struct structures_view {
  fspan2<const i8b> STRUC{};
  fspan2<const i8b> GAMREF{};
  fspan2<const i8b> STRREF{};
  fspan1<const wp> GAMMAS{};
  fspan1<const wp> STRLDET{};
  const ainv_mtxs &known;
  ainv_mtxs &work;
};

// The values of several traits: ntrait values per record (trait fastest); npattern presence patterns,
// the pattern of each record (0: no trait present) and the (5, npattern) pattern table. One trait:
// npattern 0 and empty views.
struct trait_patterns_view {
  i8b ntrait = 1;
  i8b npattern = 0;
  fspan1<const i8b> pattern_numbers{};
  fspan2<const i8b> pattern_table{};
};

} // namespace ondrel
