// One REML average-information iteration: the variance structures formed at the current parameters,
// the mixed-model equations assembled, ordered and absorbed, the REML log-likelihood with the residual
// df and σ², the working variables, the selected inverse with the AI matrix, the scores and the
// parameter update. The iteration runs as a pass that restarts from its beginning when the absorption
// repaired zero pivots (fewer than in the pass before).
//
// The arguments come in records grouped by owner and direction. The caller (the fit driver, or the
// Wald stage once more after convergence) owns every record and keeps them across iterations: the
// equation order, the saved fill pattern, the working-variable stores and the saved sizes only grow or
// are reused from one iteration to the next.
//
// Stages: every step that another routine does runs through `k7vitr_stages`, so that tests can run the
// driver with doubles that record their calls. The library's table connects the built routines; a
// routine that is not built answers "not implemented" (code 4): as a warning once per fit on the
// default path, as a terminating error where no default fit goes.
#pragma once

#include "engine/equations/k7vxxs.hpp"
#include "engine/iteration/iteration_parameters.hpp"
#include "engine/iteration/per_value_products.hpp"
#include "engine/solver/eorder_memo.hpp"
#include "engine/solver/factor_storage.hpp"
#include "engine/solver/k7vwva.hpp"
#include "engine/solver/k7vxxail.hpp"
#include "foundation/fspan.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/tylinklist.hpp"

#include <array>
#include <string>
#include <vector>

namespace ondrel {

struct communication;
struct timing_store;
struct k7vvsf_class_inputs;
struct random_streams;

// The model and the data (in). Views over the caller's storage; the caller keeps it alive.
struct k7vitr_model {
  const communication *comm = nullptr; // sa_like is read; required
  bool drop_small_variance = false;    // fit switches
  bool k7vxxail_tol_42 = false;
  i8b NEQ = 0;  // equations; equation 1 is the data row
  i8b NREC = 0; // data records
  fspan1<const wp> design_values{};
  fspan1<const i8b> design_columns{};
  fspan1<const i8b> record_starts{}; // (NREC): record r's response at design_values(start(r) + 1)
  i8b active_status = 0;             // dropping is considered only while this is 0
  // The draws of the imputation range (AIOPT(13), AIOPT(35)) come from the current stream of this
  // record, with variance S2 times the pivot; required when the range is set.
  random_streams *streams = nullptr;
  i8b RDIM = 1; // residual dimension count
  i8b NSECT = 1;
  fspan2<const i8b> RSECT{}; // (3, NSECT): records, scale parameter, first structure
  i8b NCELL = 1;
  i8b NT = 0;
  fspan1<const i8b> term_sizes{};                  // (NT)
  fspan1<const i8b> term_links{};                  // (NT) term variance links
  fspan1<const std::string> labels{};              // term label table
  fspan1<const i8b> label_index{};                 // (NT) row of each term's label
  fspan1<const wp> saved_dense{};                  // leading dense values to copy in (empty: none)
  fspan1<wp> prediction_rows{};                    // prediction array 55, PV (empty: none); written
  const k7vvsf_class_inputs *vsf_inputs = nullptr; // passed to the structure evaluation
  std::string_view file_stem{};                    // names the working-variable file (blank: none)
  std::string_view job_path{};                     // folder + base name: where the coefficient dumps go
  std::string_view file_position = "ASIS";
};

// The model terms and the dense size (in/out).
struct k7vitr_terms {
  farray1<i8b> status; // (NT) 0 active; 11 dropped here
  i8b NDENSE = 1;      // raised to 1 when below 2
};

// The variance structures (in/out) and the stores they live in.
struct k7vitr_structures {
  i8b NSTR = 0;
  farray2<i8b> STRUC;         // (>= 15, NSTR)
  ainv_mtxs *known = nullptr; // the job's known matrices; the square-root weights live here for a call
  ainv_mtxs work;             // this iteration's matrices; emptied on entry
  farray2<i8b> GAMREF;        // structure list: parameter and structure references (out)
  farray2<i8b> STRREF;
  farray1<wp> RLDET;            // relationship log-determinants (kept across iterations)
  farray1<wp> STRLDET, DLDET;   // log|V| per structure, d log|V| per parameter (out)
  i8b trait_count = 0;          // set in iteration 1: the presence patterns of a multivariate analysis
  farray1<wp> EM;               // EM work array
  farray2<i8b> patterns;        // (5, trait_count) presence patterns (k7vemv); rows 3-5 set by k7vvsf
  farray1<i8b> record_patterns; // each multivariate record's pattern (0: nothing present)
};

// The equations and the factor (in/out; owned across iterations).
struct k7vitr_factor {
  factor_arrays
      f; // equation order (IORD, 2 x NEQ), request, row starts, keys, pivots, SMTX_A, LAKEYM, solutions
  farray2<wp> outlier_stats; // (NEQ, 2) G⁻¹û and its variance of the last pass that formed them
  bool order_given = false;  // row 2 of IORD holds an order the caller took back (AIOPT(27) = NEQ): kept
  farray1<i8b> first;        // equations the ordering places first (may be unallocated)
  eorder_memo order_memo;    // the last order formed and its inputs, taken back while they stand
  i8b saved_SMTX_LX = 0;     // saved sizes kept between fits: only raised
  i8b saved_SMTX_A = 0;
  bool pattern_current = false;    // the saved pattern belongs to the present order
  residual_products residual;      // W'W of a one-section scaled-identity residual, refilled each pass
  sparse_mtx_llist inverse_store;  // storage the selected inverse is written into, reused each pass
  sparse_mtx_llist equation_store; // the equations' store (k7vitr_call::store), reused each pass
  k7vwva_work inversion_work;      // the selected inversion's work arrays, reused each pass
};

// The three working-variable stores with their capacities (kept across iterations).
struct k7vitr_wv_stores {
  farray1<linklist> A, B, C;
  i8b capA = 0, capB = 0, capC = 0;
  rhs_row_sums row_sums; // store B's rows summed in place, reused each pass
  dense_solution_rows dense_solutions; // store A's rows as tuples for the batched record pass
};

// What one iteration returns (out unless marked).
struct k7vitr_results {
  wp LOGL = 0.0;  // REML log-likelihood
  wp S2 = 1.0;    // σ² (in/out: kept when fixed)
  i8b NEDF = 0;   // residual degrees of freedom
  wp logC = 0.0;  // log|C|
  farray1<wp> AI; // NAI(NAI+3)/2: packed AI matrix, then work
  i8b NAI = 0;
  farray2<i8b> AIMAP;    // (2, NG) parameter map
  farray1<wp> scores;    // (NAI)
  farray1<wp> dense;     // the dense part
  farray2<wp> residuals; // (NREC, blocks) in/out: e, R⁻¹e, diag P
  farray1<wp> STATS;     // in/out: iteration statistics, elements 7..20 used here (>= 20 long)
  i8b FAULT = 0;         // workspace status 2400, 2240, 2301, 3000
  farray1<wp> bordered;  // bordered dense inverse (AIOPT(3) > 0)
  farray1<i8b> per_term; // (NT) zeroed on entry
  // Solved without a factor (iteration 1 of an iterative solution): no pivots, no inverse.
  bool iterative = false;
  // The inverse AI matrix and the parameter map the last update left (taken over on entry, before the
  // pass rebuilds both): the weights of the second-order sum of the derivative matrices.
  farray1<wp> last_AI;
  farray2<i8b> last_AIMAP;
  i8b last_NAI = 0;
};

// Optional outputs of the two callers.
struct k7vitr_optional {
  farray2<wp> *DOTD = nullptr;        // the fit driver's derivative store
  farray1<wp> *dense_copy = nullptr;  // the Wald stage's copy of the absorbed dense part
  farray1<wp> *predictions = nullptr; // prediction array 56 (first AIOPT(24) scaled by σ²)
  // The prediction design the absorb step eliminates: the store (AIOPT(21) cells in use, consumed)
  // and the cell records (2, AIOPT(20)); both required when array 55 is armed.
  farray1<linklist> *prediction_store = nullptr;
  farray2<i8b> *prediction_cells = nullptr;
};

// Everything one call sees: the records and the pass's own work.
struct k7vitr_call {
  error_handler &eh;
  const k7vitr_model &model;
  k7vitr_terms &terms;
  k7vitr_parameters &par;
  k7vitr_structures &st;
  k7vitr_factor &fac;
  k7vitr_wv_stores &wv;
  k7vitr_results &res;
  k7vitr_control &ctl;
  const k7vitr_optional &opt;
  timing_store &ts;

  // The pass's work.
  std::array<i8b, 81> AIOPT{}; // private copy, 1..80 used
  std::array<i8b, 3> IMPUTE{};
  i8b threads = 1;
  i8b weights_pos = 0; // known-matrix position of the square-root weights entry of this call
  wp log_weight_sum = 0.0;
  wp weight_total = 1.0;
  i8b zero_weights = 0;
  farray1<wp> trait_weight_sums{};
  farray1<i8b> eq_status{}; // (NEQ) per-equation status
  farray1<wp> param_work{}; // (NG)
  farray1<wp> term_row{};   // structure work vector
  // Equation store (equations NDENSE+1..NEQ): kept with the factor, so that an iteration neither
  // allocates nor first-touches it again.
  sparse_mtx_llist &store = fac.equation_store;
  i8b sparse_rows = 0; // sparse rows of this call
  i8b dense_size = 1;
  farray1<wp> dendf_work{}; // packed denominator-df work matrix
  i8b dendf_order = 0;
  bool reorder = false;    // a term was dropped or the structures ask for a new order
  bool xfa = false;        // the random part met an XFA term
  i8b repairs = 0;         // zero-pivot repairs of the last absorption
  i8b residual_count = 0;  // the count the residual part subtracts from the df
  i8b placeholder = 0;     // parameter standing in for the response row (0: none)
  i8b placeholder_pos = 0; // its AI position, once known
  i8b profiled = 0;        // the parameter profiled out in the update
  i8b section = 0;         // residual section being worked on
  i8b block_first = 0;     // records block_first..block_last of the current block
  i8b block_last = 0;
  i8b wv_used_C = 0;               // store C used-cell mark
  std::array<i8b, 3> B_counters{}; // store B counters
  i8b wv_unit = -1;                // working-variable file unit (-1: not open)
  i8b max_change = 0;              // update outputs
  i8b adjustments = 0;
};

using k7vitr_stage = void (*)(error_handler &, k7vitr_call &);

// The stages of one iteration, in the order they run on the direct path.
struct k7vitr_stages {
  k7vitr_stage em_prepare;          // k7vemv (iteration 1)
  k7vitr_stage em_weight_sums;      // k7vemc
  k7vitr_stage structures;          // k7vvsf
  k7vitr_stage residual_part;       // k7vxxs for section `section`
  k7vitr_stage dendf_copy;          // k7vkac
  k7vitr_stage random_part;         // k7vxxg
  k7vitr_stage ordering;            // k7veorb (inside the ordering choice)
  k7vitr_stage absorption;          // k7vxxail
  k7vitr_stage dendf_derivatives;   // k7vkad
  k7vitr_stage xfa_order;           // k7vwve
  k7vitr_stage g_working_variables; // k7vwvg
  k7vitr_stage prediction_absorb;   // k7vpra
  k7vitr_stage record_wv_block;     // k7vwvr for records block_first..block_last
  k7vitr_stage wv_file;             // aidwvr
  k7vitr_stage xfa_wv_block;        // k7vwvx
  k7vitr_stage combined_wv;         // k7vwvc
  k7vitr_stage residual_inverse;    // k7vrie
  k7vitr_stage outliers;            // k7vgiua
  k7vitr_stage selected_inversion;  // k7vwva
  k7vitr_stage g_scores;            // k7vscg
  k7vitr_stage r_scores;            // k7vscr
  k7vitr_stage update;              // k7vupd
  k7vitr_stage xfa_rotation;        // k7vvxfar for the component in `section`
  k7vitr_stage iterative_solve;     // k7vslv
};

// The library's stages.
const k7vitr_stages &k7vitr_default_stages();

// k7vitr ("K7VITR"): one iteration.
//   in/out eh      failures of the stages and of the steps here; the caller tests `terminate`
//   in     model   the model and the data
//   in/out terms, par, st, fac, wv, res   see the records
//   in/out ctl     AIOPT is reloaded at every pass start and copied back at every exit
//   in     opt     optional outputs
//   in/out ts      the timers, under "K7VITR", dumped as "ITERATION " + ITER
//   in     stages  the stage table (absent: the library's)
// Threads: the absorption and the selected inversion, max(AIOPT(57), 1).
void k7vitr(error_handler &eh, const k7vitr_model &model, k7vitr_terms &terms, k7vitr_parameters &par,
            k7vitr_structures &st, k7vitr_factor &fac, k7vitr_wv_stores &wv, k7vitr_results &res,
            k7vitr_control &ctl, const k7vitr_optional &opt, timing_store &ts,
            const k7vitr_stages *stages = nullptr);

// The records a caller keeps across the iterations of one fit, held together.
struct k7vitr_records {
  k7vitr_model model;
  k7vitr_terms terms;
  k7vitr_parameters par;
  k7vitr_structures st;
  k7vitr_factor fac;
  k7vitr_wv_stores wv;
  k7vitr_results res;
  k7vitr_control ctl;
  k7vitr_optional opt;

  void run_iteration(error_handler &eh, timing_store &ts, const k7vitr_stages *stages = nullptr) {
    k7vitr(eh, model, terms, par, st, fac, wv, res, ctl, opt, ts, stages);
  }
};

// k7vmor: the equation-order table of iteration 1: column 1 (0, 1), then for every term t of positive
// size its equations (t, or -t when its link is -999; the identity order).
void k7vmor(i8b NT, fspan1<const i8b> term_sizes, farray2<i8b> &IORD, i8b NEQ, fspan1<const i8b> term_links);

} // namespace ondrel
