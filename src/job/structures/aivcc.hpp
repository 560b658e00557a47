// Constraint lines of the variance parameters ("3 7*0.5 !DO 2"): each line ties the parameters it names
// to the first of them by fixed ratios. The ties go to the link vector (0 free, else the first
// parameter of the group, which points to itself) and the link ratios (value / value of the first);
// the linked parameters' values are set at once. Lines accumulate: a parameter joins one group only.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;

// What the descriptions of the additional information (and the term items) read about the model.
struct vcc_model_view {
  i8b NT = 0;                            // parameters that belong directly to model terms
  std::span<const i8b> term_codes{};     // term code of parameters 1..NT (element 0: parameter 1)
  std::span<const std::string> names{};  // names of terms and factors by code (element 0: code 1)
  std::span<const std::int8_t> listed{}; // listing flag per parameter (element 0: parameter 1); empty: all
  const model_tables *tables = nullptr;  // the factor table term items are looked up in
  i8b trait_count = 0;                   // traits of the model, for the trait symbol
};

// Reads one constraint line and records its ties.
//   in/out  eh       messages; terminating errors name the line's fault and list the defined parameters
//   in      ct       output_to_file: one " Parameter Constraint: " record per pass on the residual file
//   in/out  line     the qualifiers "!DO"/"!BL" (repeat count) and "!OF" (offset) are removed
//   in      N        number of variance parameters
//   out     offset   the "!OF" argument, 0 when absent
//   in      STRUC, NSTRUC   the structure table (descriptions only)
//   in/out  LINK, RATIO     indexed 1..N; must hold N elements
//   in      model    see vcc_model_view
//   in/out  values   variance parameters 1..N; -1e-37 and 0 count as undefined
//   out     status   0 read; 1 more items than parameters (no message)
// A term item (a name instead of a number, "gen site*0.5") stands for the last parameter p <= NT whose
// term code is the term's factor; it is looked up in model.tables (never changed), and a term with no
// such parameter is an error.
void aivcc(error_handler &eh, const communication &ct, std::string &line, i8b N, i8b &offset,
           const farray2<i8b> &STRUC, i8b NSTRUC, farray1<i8b> &LINK, farray1<wp> &RATIO,
           const vcc_model_view &model, farray1<wp> &values, i8b &status);

} // namespace ondrel
