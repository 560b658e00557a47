// Conditional Wald tests (F-con): every fixed term of the dense block tested after the terms that do
// not contain it, the tests of the user-ordered lists (FOWNL), and the marginality pattern.
//
// Which term contains which is worked out from the factors each term is made of: a walk of the term's
// entry in the factor table gives a set of distinct factors, held as an integer bit set of any width
// (one bit per distinct factor), so containment is a subset test at any number of factors.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct wald_context;

// Kind of a factor-table entry for the walk.
inline constexpr i8b fcon_kind_composite = 0; // record(1), record(2): its two component entries
inline constexpr i8b fcon_kind_factor = 1;    // a single factor: record(3) + 1 identifies it
inline constexpr i8b fcon_kind_none = -1;     // a term without factors (the mean)

// record(1) of the two special entries: the traits (factor 0 of every set) and a term that adds no
// equations when it has no numerator DF.
inline constexpr i8b fcon_record_traits = -8;
inline constexpr i8b fcon_record_no_equations = -12;

// The factor-table entries the walk reads and the user-ordered lists.
struct fcon_model {
  farray1<i8b> term_entry;    // per tested term k: its entry in the factor table (what FOWNL names)
  farray1<i8b> kind;          // per entry: fcon_kind_*
  farray2<i8b> record;        // (1..4, entry)
  farray1<std::string> names; // per entry: its name
  bool fown = false;          // the job gave user-ordered lists
  farray1<i8b> FOWNL;         // (1) last used element, then groups: n, n entries (negative: background)
};

// Letter of a pattern code (0 ".", 1 "I", 2 "-", 3 "*", 4 "C", 5 "c"; a negative code as its absolute value).
char fcon_pattern_letter(i8b code);

// F-con of every fixed term into WALDF(:,1) (-1e-37 for a term not tested), the model codes into
// ctx.fcon_output (per term: 1 "A" the lowest level, 15 and up "O".. the user-ordered lists, 32 - v
// for a level v made negative), DFRED replaced by the pattern, and with ctx.details the pattern
// section of the details file.
//   matrix  packed augmented matrix of the statistics (CAUG or the adjusted one); not changed
//   model   the walk's tables and the user-ordered lists
// Messages: the user-ordered list notices and warnings, -999 for allocation failures, internal errors
// for tables shorter than their counts; a terminating callee ends the call at once.
void k7vfcon(error_handler &eh, wald_context &ctx, const fcon_model &model, fspan1<const wp> matrix);

} // namespace ondrel
