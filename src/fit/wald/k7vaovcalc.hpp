// The Wald test driver, run once after a converged fit: incremental F of every fixed term into
// WALDF(:,2), conditional F and denominator DF through the routines that plug in below, the opening of
// the Wald details file and its NumDF reduction table.
//
// One context record carries what the driver, its callees and the extra iterations read, instead of a
// long positional list. The arrays of the Wald tests (wald_test_arrays.hpp) are the fit's and are only
// read and written here; `DOTD` and `AXX` are freed on every return.
#pragma once

#include "fit/wald/k7vfcon.hpp"
#include "fit/wald/wald_test_arrays.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <functional>

namespace ondrel {

struct wald_context;
struct output_table_store;

// Routines of the denominator-DF and conditional-test machinery, plugged in by the fit. An empty one
// is not built: the driver warns and goes on without it.
struct wald_callees {
  // Conditional F into WALDF(:,1) from the matrix of the statistics (the adjusted one or CAUG), with
  // a work vector of NFACT reals; may overwrite DFRED with the marginality pattern.
  std::function<void(error_handler &, wald_context &, fspan1<wp> matrix, fspan1<wp> work)> k7vfcon;
  // DenDF (and Kenward-Roger statistics) for test code 2 (incremental) or 1 (conditional), from the
  // derivative columns 0..ncols of DOTD; fixed_scale is the fixed-scale parameter number (0: none),
  // relative_step the perturbation used by the numerical derivatives.
  std::function<void(error_handler &, wald_context &, i8b test_code, i8b ncols, i8b fixed_scale,
                     wp relative_step)>
      k7vkwd;
  // One more iteration at the current GAMMA, leaving the packed augmented dense matrix in `column`
  // and honouring AIOPT(1), (3), (5) and (20).
  std::function<void(error_handler &, wald_context &, fspan1<wp> column)> k7vitr;
};

struct wald_context {
  wald_test_arrays arrays;
  bool details = false;    // write the details file
  i4b details_unit = 0;    // unit of the open Wald details file
  i8b scale_index = 0;     // index in GAMMA of the residual scale
  wp residual_scale = 0.0; // s2 of the fit
  farray2<wp> rhs;         // (i,1), i = 2..NEQD: the solutions copied into column 1 of CAUG
  farray1<wp> alias;       // per dense equation; 0 marks an aliased one
  bool table_flag = false; // require a filled DFRED before testing
  i8b fcon = 0;            // conditional-test option; > 0 asks for conditional tests
  i8b ncomponents = 0;     // variance parameters entering the DenDF calculation (at most 100)
  farray1<wp> aiinv;       // packed inverse AI matrix over the variance parameters
  // Packed over the variance parameters by number (order NGAMMA - NFIX): the inverse AI matrix at the AI
  // rows of each pair, 0 for a parameter outside the AI matrix (fixed, or held at its bound). When it is
  // not allocated the adjusted F reads aiinv, whose rows are then taken to be the parameters themselves.
  farray1<wp> parameter_weights;
  farray2<wp> DOTD;  // derivative matrices, columns 0.. (freed on return)
  farray1<wp> AXX;   // packed, iteration's adjusted source for numerical DenDF (freed on return)
  farray2<wp> dendf; // (1,k) lambda, (2,k) DenDF, made by k7vkwd (freed on entry)
  farray1<i8b>
      fcon_output;       // per term: the model code of its conditional test, made by k7vfcon (freed on entry)
  fcon_model fcon_terms; // what the conditional tests read of the model and the user-ordered lists
  farray1<i8b> AIOPT;    // (1:80) options and status of the fit
  // Read by the Kenward-Roger DenDF (kenward_roger.hpp).
  output_table_store *store = nullptr; // receives the DenDF and stratum tables
  i8b residual_df = 0;                 // residual degrees of freedom of the fit
  i8b term_bound = 0;                  // model terms: rows of WALDF and TLABIX searched
  farray1<i8b> term_codes;             // per model term: the code marking a component's term row
  i8b term_code = 0;                   // the code searched for in term_codes
  i8b fixed_equations = 0;             // equations of the fixed terms in the dense block
  i8b dendf_zero_switch = 0;           // >= 2: zero-valued parameters never enter the DenDF
  wald_callees callees;
};

// The most components for which denominator DF are computed.
inline constexpr i8b wald_max_components = 100;

// in/out: ctx (WALDF, KENWRD, DOTD and AXX freed, the details file). Messages through eh: internal
// errors for a missing DOTD or AXX and for arrays too small for their counts, code -999 for allocation
// failures, notices when DenDF are abandoned, warnings for routines not built.
void k7vaovcalc(error_handler &eh, wald_context &ctx);

// Writes the header and NumDF reduction table of the Wald details file on `unit`; false when a line
// could not be written.
bool wald_details_header(const wald_test_arrays &w, i4b unit);

} // namespace ondrel
