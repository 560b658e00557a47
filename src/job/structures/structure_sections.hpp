// The variance-structure sections of the fit: big_chunk_of_aidata turns the model's random terms and
// residual into the structure table, the variance-parameter vector and the term links the fit works
// on. Its passes are public for the tests: the random-term pass (own parameter, explicit or
// model-function structures, known-matrix records and pairs, US x I), the overlay pass (terms sharing
// their equations), chkstr (removes runs of cleared parameters) and moveup (closes a gap).
//
// Parameters 1..(model terms) belong to the positions of NEWORD; the structures' parameters follow.
// A cleared parameter holds the missing value -1e-37.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <array>
#include <functional>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;
struct structure_tables;
struct ainv_mtxs;
struct power_structure_inputs;
struct core_data;
struct default_section_inputs;
struct residual_inputs;
struct rcov_completion;

// Failure codes of the sections.
inline constexpr i8b section_failure_known_order = 1;  // "check structure for": known matrix of order 0
inline constexpr i8b section_failure_operands = 2;     // "check structure for": operand levels 0
inline constexpr i8b section_failure_idv = 3;          // mirrored pair without its known matrix
inline constexpr i8b section_failure_spatial = 4;      // a spatial structure outside the table
inline constexpr i8b section_failure_residual = 5;     // the residual checks failed
inline constexpr i8b section_failure_known_inside = 6; // a known matrix's factor inside a longer interaction

// The term tables the passes share with the structure tables.
struct section_terms {
  model_tables *mt = nullptr;     // NFACTP, NEWORD, TERMLINK (group numbers), the factor table
  farray1<i8b> *term_sizes = nullptr; // per position: equations (negative: an overlay member)
  farray1<i8b> *blocks = nullptr; // per position: block code (1: counted in the coded equations)
  i8b NFRSTG = 1;                 // first random position
  i8b equations = 0;              // in/out
  i8b coded_equations = 0;        // in/out
};

// What the random-term pass reads besides the tables.
struct random_term_inputs {
  i8b NTRAIT = 1;
  i8b residual_traits = 1; // NTRT
  i8b pedigree_size = 0;   // 0 without a pedigree
  fspan1<wp> r{};          // the packed trait (co)variances from 1
  const ainv_mtxs *known = nullptr;
  bool output_to_file = false; // the "initialized" lines go to the main report
};

// Grows the parameter arrays for n parameters: GAMMAS and entry_map to n + 1 when they hold n or
// fewer, GCON to n, the work list and GTYPE to n when the work list is shorter; the work list and the
// entry map are made anew (0) when resized.
void l_reallocate_gamma_stuff(error_handler &eh, i8b n, structure_tables &st, farray1<i8b> &work);

// Removes runs of cleared parameters after parameter (model terms) + 1, renumbering the first
// parameters of the structures and residual sections behind them.
void chkstr(i8b nterms, structure_tables &st);

// Moves the parameters of the structure that starts at the first present parameter after gap g up to
// g; with no present parameter after g the cleared tail is dropped.
void moveup(i8b g, structure_tables &st, farray1<i8b> &work);

// The random-term pass: gives every position whose link is 0 and whose starting value is not 0 its
// variance structure, from structure st.next_structure on. Returns the failure code (0 none).
i8b random_term_pass(error_handler &eh, const communication &ct, const random_term_inputs &in,
                     section_terms &terms, structure_tables &st);

// The overlay pass from the last position down to NFRSTG; then the parameters of removed positions
// move to the positions linking to them and chkstr runs. Returns whether a position was removed.
bool overlay_pass(error_handler &eh, section_terms &terms, structure_tables &st);

// Step-size note: below 0.95 the factor, above 1.05 (single precision) its inverse and " SC".
void note_step_size(error_handler &eh, wp step_size);

// "hold": every parameter from NFRSTG on with a constraint code below 4 gets code 14, as the list
// says (empty: all; e holds e; -e holds all up to e; 0 ends the list); `keep` is not held.
void hold_parameters(const farray1<i8b> &hold, i8b NFRSTG, i8b keep, structure_tables &st);

// What the sections read that the design and the residual set-up provide.
struct structure_section_inputs {
  i8b analysis_records = 0;           // records of the analysis
  i8b response_values = 0;            // response values of the analysis
  i8b record_map_flag = 0;            // 0: the record map is 1, 2, 3, ...
  farray1<i8b> *record_map = nullptr; // in/out
  fspan1<const wp> weights{};         // the record weights of a weighted fit
  fspan1<const wp> responses{};       // for the starting variances: trait values of the records
  fspan1<const i8b> positions{};      // their positions, trait fastest
  i8b random_terms = 0;
  i8b dense_block = 1;                        // dense-block size + 1
  i8b left_out_block = 0;                     // the block code the coded equation count leaves out
  bool residual_given = false;                // the job gave a residual model
  default_section_inputs *sections = nullptr; // the default sections (r is set here)
  residual_inputs *residual = nullptr;        // the given residual (r is set here)
  rcov_completion *completion = nullptr;
  const power_structure_inputs *power = nullptr; // the records of distance structures' coordinates
  // Applies the stored initial values and constraints (step 14); absent: nothing to apply.
  std::function<void(error_handler &)> apply_initial_values{};
};

// The variance-structure sections of the fit. Returns the failure code (0 none; 1 to 5 as above). The
// structure table, the section table, the type codes, the term links and the entry map exist on every
// return.
i8b big_chunk_of_aidata(error_handler &eh,                 // in/out: messages
                        const communication &ct,           // in: output-to-file switch, trait word
                        core_data &cdt,                    // in/out: options, AIOPT, NTRT, NFRSTG,
                                                           //         known matrices and their names
                        section_terms &terms,              // in/out: the model terms
                        structure_tables &st,              // in/out
                        const structure_section_inputs &in // in
);

// Default starting values of 0.1 (single precision) become r1 x 0.1 with several sections or a positive
// "varscale".
void scale_default_starts(structure_tables &st, i8b nterms, wp r1, i8b sections, i8b varscale);

// The order of known matrix m (A-inverse part m + 1), 0 when the store has none.
i8b known_matrix_order(const ainv_mtxs &known, i8b m);

} // namespace ondrel
