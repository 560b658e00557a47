// The rows of the variance-component table: every variance parameter of a fit walked in the reporting
// order (model terms, structures with their scale rows, remaining scale parameters), labelled, and in
// table mode valued, bound-coded and written as a row of TABLE_VARCOMP and a line of the .vvp listing.
// Label mode (before the fit) makes the same labels, in the API style, into a string array.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "job/varcomp_parameter_place.hpp"

#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct communication;
struct output_table;
struct string_array;

// The .vvp file of a job (the listing of the variance parameters beside the report).
inline constexpr i4b unit_vvp = 10;

// The fit state both modes read: views over the arrays their owners keep. Indexes into the names
// (FACTOR, FLEVEL, INTER columns) are name indexes; 0 is "none".
struct varcomp_fit_state {
  // Structures, residual structures first (NSECT sections of NRSTRUC each), then those of random
  // terms. STRUC (>= 16, NSTRUC): 1 order, 2 parameter count, 3 model code, 4 first parameter,
  // 5 and 6 offsets, 14 name index of the owning term, 16 name index of the structure's factor.
  i8b NSTRUC = 0;
  fspan2<const i8b> STRUC{};
  i8b NSECT = 0;                // residual sections
  i8b NRSTRUC = 0;              // residual structures per section
  fspan2<const i8b> SECTIONS{}; // (>= 2, NSECT): 1 residual units, 2 index of the section's scale parameter
  i8b NSCALE = 0;               // scale count: with NSECT it decides the single-scale case
  // Variance parameters 1..NGAMMA.
  i8b NGAMMA = 0;
  fspan1<wp> GAMMAS{};        // values; chunk_of_aidrpt sets missing ones before the scale to 0
  fspan1<const i8b> GCON{};   // constraint codes
  fspan1<const i8b> GTYPE{};  // parameter type codes
  fspan1<const i8b> GGROUP{}; // constraint-group numbers
  // Model terms 1..nterms: term k's own parameter is GAMMAS(k).
  i8b nterms = 0;
  fspan1<const i8b> term_struct{}; // term structure codes
  fspan1<const i8b> term_sizes{};    // equations (fitted effects) per term
  fspan1<const i8b> term_name{};   // name index per term
  fspan1<const i8b> term_skip{};   // 1: the term has no row
  // Names.
  fspan1<const std::string> FACTOR{};      // names
  fspan1<const i8b> FLEVEL{};              // size per name
  fspan2<const i8b> INTER{};               // factor table (>= 4 rows): row 1 -1 pedigree, -2 genomic
  fspan1<const std::string> model_names{}; // indexed by variance-model code ("ID" at 0; see below)
  i8b NUNITS = 0;                          // number of data units
  i8b weight_indicator = 0;                // >= 1: a weighted analysis ("Weight_V" scale rows)
};

// The core job record keeps the model names one slot above their codes (its slot 1 holds "ID", the
// name of code 0): the same storage seen with subscripts that are the codes.
inline fspan1<const std::string> model_names_by_code(const farray1<std::string> &core_names) {
  return fspan1<const std::string>(core_names.data(), core_names.lbound() - 1,
                                   core_names.allocated() ? core_names.ubound() - 1
                                                          : core_names.lbound() - 2);
}

// What table mode reads and returns besides the fit state.
struct varcomp_table_io {
  output_table *table = nullptr; // TABLE_VARCOMP with its columns declared
  wp s = 1.0;                    // the scale
  fspan1<const wp> GAMMA0{};     // previous values
  fspan1<const wp> converted{};  // component values by matrix position; empty when not converted
  fspan1<wp> AIINV{};            // packed sampling variance matrix (marked positions get -1.0)
  i8b NAI = 0;                   // its order
  fspan2<const i8b> AIMAP{};     // row 1: matrix position of each parameter, 0 when none
  i8b rbg_samples = 0;
  bool gamma_param = false;
  bool vvp_listing = false;
  // out
  bool legend = false;   // a row carries a code the legend explains
  i8b singular_term = 0; // name index of a term confounded with the residual when >= 1
  i8b removed = 0;       // last position marked for removal from the matrix
  i8b order = 0;         // reported matrix order (position count at the end)
  i8b change_count = 0;  // in/out: parameters whose percent change is not 0
  // out, when given: cleared, then the place of every row written, in row order (CORUH and XFA
  // parameters; none for the others)
  std::vector<varcomp_parameter_place> *places = nullptr;
};

// Whether the fit is gamma-parameterised: a single section with a single scale whose scale
// parameter is not fixed.
bool varcomp_gamma_param(const varcomp_fit_state &f);

// Whether the fit state holds together: counts, array sizes, and every index the walk follows (name
// indexes, structure ranges, parameter positions, matrix positions with `io`, which may be null).
// When it does not, an internal error (terminating) says so.
bool varcomp_state_agrees(error_handler &eh, const varcomp_fit_state &f, const varcomp_table_io *io);

// varcomp_table_guts.
//   in     mode   true: table mode (needs `io`); false: label mode (needs `labels`)
//   in/out f      read only (GAMMAS are not changed here)
//   in/out io     table mode: rows into io.table, .vvp lines, the outputs above
//   out    labels label mode: resized to NGAMMA, the label of each reported parameter at its index
// Fit state that does not hold together (sizes, indexes out of range) is an internal error; the
// order check adds the warnings of a misreported structure.
void varcomp_table_guts(error_handler &eh, const communication &comm, bool mode, const varcomp_fit_state &f,
                        varcomp_table_io *io, string_array *labels);

} // namespace ondrel
