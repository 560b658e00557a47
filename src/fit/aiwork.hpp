// One REML fit: set-up, the passes of the average-information iteration, the end of each
// iteration (convergence, failure, user stops, step control) and the closing sequence through
// which every way out passes.
//
// The job's state that a fit reads and sets arrives in `aiwork_args`; what the fit keeps for
// itself from set-up to its closing sequence lives in `aiwork_state`. The results phase and the
// iteration are reached through `aiwork_callees`, so that a test (or a job still missing one of
// them) can put its own routine in their place without anything process-global being swapped.
#pragma once

#include "engine/engine_views.hpp"
#include "engine/iteration/iteration_parameters.hpp"
#include "fit/after_iteration.hpp"
#include "fit/aiglmm.hpp"
#include "fit/aiquad.hpp"
#include "fit/reports/parameter_history.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "job/design/design_tables.hpp"
#include "job/fit_failure_texts.hpp"
#include "job/structures/structure_tables.hpp"
#include "matrices/tylinklist.hpp"
#include "model_description/reader/model_tables.hpp"
#include "relationship_files/gblupgiv.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct core_data;
struct output_table_store;
struct data_store;
struct ainv_mtxs;
struct timing_store;
struct stage_timing;
struct aiwork_iteration_records;
struct results_job_state;
struct job_state;
struct marker_data;
struct random_streams;

// Two sparse-matrix storage sizes carried from one iteration to the next.
struct saved_sizes {
  i8b SMTX_LX = 0; // size of the link array
  i8b SMTX_A = 0;  // size of the value array

  void sst_reset();
  void sst_dump(i8b indent, std::string_view title) const;
};

// The hierarchical-GLM settings the fit driver reads.
struct hglm_info {
  i8b NHSECT = 0; // HGLM sections (0: none)
  // HG(1) positive asks for 2 x NGLMM passes of a normal model; the other entries are not read.
  std::array<wp, 10> HG{};
  i8b HDIST = 0; // family and link of the HGLM part; 0 takes the fit's
  i8b HLINK = 0;
  i8b gamma_position = 0; // first parameter of structure 2 in the HGLM shortcut (0: none)

  // hit_reset ("HIT_RESET"): no HGLM part, HG ten zeros.
  void hit_reset(error_handler &eh);
  // hit_dump: "HLINK", "HDIST", "NHSECT" and the vector "HG" in the common dump layout.
  void hit_dump(i8b indent, std::string_view title) const;
};

// The job's state that one fit reads and sets. Arrays the fit allocates for the caller (SOLS, the
// equation vector, par.GAMMA0, the residual work array) are released on entry and hold the fit's
// results on return. Records outside the fit are held by address and must outlive the call.
struct aiwork_args {
  // Records of other subsystems.
  const communication *comm = nullptr;
  // The job's run options and texts (blup, cinv, score, testmode, aisingularities, typeiii, extra,
  // arlimit, the family and link codes, base_name, own_program), read where the job keeps them.
  // A fit without a job reads options(): the defaults of a normal model unless it points to its own.
  const core_data *cdt = nullptr;
  const core_data &options() const;
  output_table_store *otst = nullptr;
  data_store *records = nullptr;
  ainv_mtxs *AMTXS = nullptr;
  // The job's timers and its stage-time lines; none for a fit without a job.
  timing_store *timers() const;
  stage_timing *stage_times() const;
  i4b timing_unit = unit_stdout;

  // Genomic record: a count above 0 enables the genomic step.
  i8b gblup_count = 0;
  i8b gblup_position = 0;         // position of the genomic matrix in AMTXS
  marker_data *markers = nullptr; // the job's marker set, re-formed into entry gblup_position + 1
  gblupgiv_files gblup_files;

  // The data rows the iteration takes, and a view of the job's design rows (which outlive the fit):
  // the first value of each record is its response.
  i8b NDATA = 0;
  design_rows_view design;

  // The variance parameters (par.NG of them: values, values before the last update, constraint and
  // type codes, the step factor) and the option vector with the iteration number: the iteration
  // works on these records in place.
  k7vitr_parameters par;
  k7vitr_control ctl{.ITER = 0, .AIOPT = farray1<i8b>(1, 80)};

  // The variance structures: the job's structure table, residual sections (NSECT, NRSECT(3, NSECT)),
  // structures per section (NDIM) and each term's variance link (0 fixed), read and changed in place:
  // the first iteration gives STRUC at least 16 rows and one column per structure, and the iteration and
  // the report then work on it. A fit without a job works on its own record.
  structure_tables *structure_record = nullptr;
  structure_tables own_structures;
  structure_tables &structures() { return structure_record != nullptr ? *structure_record : own_structures; }
  const structure_tables &structures() const {
    return structure_record != nullptr ? *structure_record : own_structures;
  }

  // The equation layout: the job's design record, read in place (NEQ, NEQD and term_sizes, the
  // equations of each term, which may run past the model's terms); a fit without a job has its own.
  design_tables *design_record = nullptr;
  design_tables own_design;
  design_tables &layout() { return design_record != nullptr ? *design_record : own_design; }
  const design_tables &layout() const { return design_record != nullptr ? *design_record : own_design; }

  // The model tables: the job's, read in place (the terms, each term's factor in NEWORD, the factor
  // names); a fit without a job sets its own.
  const model_tables *model_record = nullptr;
  model_tables own_model;
  const model_tables &model() const { return model_record != nullptr ? *model_record : own_model; }
  // The model terms (0 when the model gave a negative count).
  i8b NFACTP() const { return std::max<i8b>(model().NFACTP, 0); }
  // Each term's factor (<= 0: none), NFACTP() of them.
  fspan1<const i8b> factor_codes() const;
  // The factor names, NFACT of them: the labels of the terms through factor_codes().
  fspan1<const std::string> factor_names() const;
  // The name of term k's factor; blank when the term has none.
  const std::string &term_label(i8b k) const;
  farray1<i8b> term_flags; // deviance submodel member (1) or RUZEDOZ submodel number
  i8b NECODE = 0;
  // Counts of the job's options: the residual traits, the residual values per data record and the
  // imputation rounds (RUZEDOZ).
  i8b NTRT() const;
  i8b NRESCOL() const;
  i8b NIMP() const;

  // Arrays allocated for the caller, and the weights.
  farray2<wp> SOLS;            // (NEQ, AIOPT(51) [+1 with NIMP > 0])
  farray1<wp> equation_vector; // (NEQ)
  farray2<wp> residual_work;   // (NDATA, RESLEVEL) when residual_work_switch >= 1
  // The working weights: the design's row weights to start with, which the working-variate and the
  // quadrature passes then rewrite, so the fit keeps its own.
  farray1<wp> WTS;
  farray1<i8b> WTMAP; // empty: no map
  i8b NEDF = 0;
  i8b RESLEVEL = 0;
  i8b residual_work_switch = 0;
  i8b offset_field = 0;
  farray2<wp> start_solutions; // (NEQ, 2), optional
  farray2<i8b> SUBGAM;         // (NGAMMA, NSUBMD), allocated when first needed

  // GLM and prediction settings (the quadrature factor, options().quadrature_factor, is read where the
  // job keeps it).
  // What the working-variate pass of a generalised model reads: the record reader, the fields of the
  // response and the weights, their means, and the design values it rewrites (the same rows as
  // design_values). nfields 0: the job gave none, and a generalised model is refused.
  aiglmm_inputs glmm;
  aiquad_inputs quad; // the quadrature pass's: fields, group field and levels, rule, rows
  fspan1<wp> working_values;
  // The dispersion (profiled scale): the job's start value, which the iteration updates.
  wp S2 = 1.0;
  wp S2_root = 1.0;
  i8b MARGFAC = 0;
  i8b NPRED = 0;
  i8b NPV = 0;

  // Run options of the fit. MAXIT and NGLMM start from the job's, and the fit's set-up rules change
  // them (one iteration for a BLUP run, at least one working-variate pass).
  i8b MAXIT = 0;
  i8b PRINTLEVEL = 0; // report detail level; k7vitr returns NAI in it
  i8b DETCREQ = 0;    // the "SCALAR_DETC" request
  i8b deviance_switch = 0;
  bool aiopt1_switch = false;
  i8b aiopt39_option = 0;
  i8b KGOPT = 0; // period-two oscillation test of correlations
  i8b KGSLOT = 0;
  i8b OPENMODE = 0;

  // Iteration state.
  bool FINAL = false;
  i8b NGLMM = 1;
  wp LOGL = 0.0;
  wp LOGLP = 0.0;
  i8b IFAIL = 0;
  i8b DDFMETH = 0;
  i8b KADJ = 0;
  i8b WALDREQ = 0;   // >= 1: Wald tests even without denominator DF
  bool FOWN() const; // the job gave user-ordered Wald test lists (core_data::FOWNL)
  i8b NAODEV = 0;
  i8b AODFLAG = 0;
  i8b NSUBMD = 0;
  i8b ISUB = 0;
  random_streams *streams = nullptr; // the job's streams: the draws of imputation rounds come from them
  // Equations the ordering places right after the dense part, so that they are absorbed last
  // (the genetic groups of a pedigree); may be unallocated.
  farray1<i8b> last_absorbed;
  i8b NGFIRST = 1;

  results_job_state *results_job = nullptr; // what the results phase keeps across the fits of a job
  const job_state *job =
      nullptr;          // the job's names, level labels and options the report reads; none: the fit's own
  std::string job_path; // output folder + base name: where the coefficient dumps and OWN exchange files go
  std::string response_label; // the response's name, which the restart file is written for
  // (2, NEQ): an equation order taken back from the .veo file with AIOPT(27) = NEQ, which the fit
  // takes as its order (unallocated: the fit orders its equations itself).
  farray2<i8b> equation_order;
  // The fit's status, fault code and status text (120 characters): the job driver's record, which the
  // fit sets in place (outcome_record); a fit without a job sets its own.
  fit_outcome *outcome_record = nullptr;
  fit_outcome own_outcome;
  fit_outcome &outcome() { return outcome_record != nullptr ? *outcome_record : own_outcome; }
  const fit_outcome &outcome() const { return outcome_record != nullptr ? *outcome_record : own_outcome; }
};

// One RUZEDOZ submodel: its first equation and the position after its last.
struct submodel_entry {
  i8b first = 0;
  i8b end = 0;
};

// What the fit keeps for itself across passes; it lives from set-up to the closing sequence.
struct aiwork_state {
  i8b NFIN = 0;       // pass countdown
  i8b old_mused = -1; // entries of AMTXS after the first pass
  saved_sizes sizes;
  hglm_info hglm;
  aiglmm_state glmm;              // kept across the working-variate passes
  aiquad_state quad;              // kept across the quadrature passes
  submodel_entry submodels[11]{}; // 1..10 used
  wp submodel_logl_base[11]{};
  bool PREDPASS = false;
  i8b NCODE11 = 0;
  bool NOOUTPUT = true;
  farray1<wp> PV;
  farray1<wp> VPV;
  // The prediction design the FINAL pass's absorb step eliminates: the store (AIOPT(21) cells in
  // use; consumed there) and the cell records (2, NPV), set by the prediction design.
  farray1<linklist> prediction_store;
  farray2<i8b> prediction_cells;
  // The prediction design as its layer keeps it for the report (opaque to the fit).
  std::shared_ptr<void> prediction_kept;
  i8b NFIXT = 0;
  i8b NGLAST = 0;
  i8b glmm_equation_count = 0;
  i8b results_data_count = 0; // (NSPAT + 1) x NDATA
  i8b residual_column_step = 0;
  i8b known_matrix1_order = 0; // order of known matrix 1, read by the results phase
  i8b prediction_count1 = 0;   // the first count of the prediction design (AIOPT(21))
  i8b count_one = 1;           // the count handed to the iteration

  // The after-iteration values (LogL base, LOGLMAX, NEXTRA, ...).
  fit_iteration_state it;

  // End-of-iteration state.
  wp CONVVAL = 1e-22;
  i8b NSING = 0;
  i8b NSINGRPT = 0;
  i8b NEDFPREV = 0;
  i8b NAISPREV = 0;
  bool SEWRONG = false;
  wp DETC = 0.0;
  wp AIC = 0.0; // minus the deviance of the working-variate pass; 0 when none
  farray1<wp> RSTAT = farray1<wp>(1, 20);
  farray1<wp> GAMWORK; // max(NGAMMA + 1, NDATA)
  i8b start_clock = 0;
  i8b trace_clock = 0;
  parameter_history history;
  bool DDFOK = false; // the derivative arrays may be used (results phase)
  wp hat_scale = 1e-22;

  i4b aiv_unit = -1; // the ".aiv" and ".bui" files, -1 while closed
  i4b bui_unit = -1;

  // Work arrays handed to the iteration.
  farray1<wp> neq_plus_one;     // NEQ + 1 zeros
  farray1<wp> two_neq_plus_one; // 2 NEQ + 1, first word -1
  farray2<i8b> DDFSTAT;         // (2, 1): -113, 0 until the iteration changes it
  farray2<wp> start_t;          // (2, NEQ): transposed start solutions
  farray1<wp> offset_store;     // NDATA when an offset field is given
  farray1<wp> held_gammas;      // a BLUP run of a generalised model: the variance parameters it holds
  farray1<wp> per_pass;         // reset to length 0 every pass; the quadrature pass's correction block
  farray1<i8b> per_structure;   // NSTRUC
  farray1<i8b> per_ainv_entry;  // NAINV
  farray1<wp> working_vector;   // allocated and filled by the iteration
  farray1<wp> responses;        // RUZEDOZ: the NDATA responses
  // RUZEDOZ rounds: the design values the fit rewrites (its own copy, so that the job's store stays as
  // read), the solution sums (NEQ, 4: latest combined value, sum, sum of squares, sum of S2 times the
  // variance factor), the parameter sums (3 NGAMMA, allocated at the first round's end) and the
  // count of summed rounds.
  farray1<wp> imputation_design;
  farray2<wp> imputation_sums;
  farray1<wp> round_sums;
  i8b NROUNDS = 0;
  std::string round_file_stem; // the job stem up to its first pair of blanks: the .aiv file's name

  // The records of the iteration, kept from the first iteration to the closing sequence.
  std::shared_ptr<aiwork_iteration_records> iteration_records;
};

// Where a pass goes once the end of its iteration has been decided.
enum class aiwork_next {
  new_iteration,        // top of the pass, ITER + 1
  same_iteration,       // top of the pass at its fifth step, ITER unchanged
  results_with_notices, // the results phase, with solution notices
  results,              // the results phase, without notices
  common_end,           // the closing sequence
};

// The routines a fit calls that other modules provide; each default answers "not implemented"
// (code 4) until its module is connected.
//   iteration:         one REML average-information iteration over the fit's state (k7vitr)
//   results:           the results phase, with or without solution notices
//   prediction_design: the prediction design of every predict statement (k7vprd): sets
//                      state.prediction_count1, AIOPT(24) and args.NPV
struct aiwork_callees {
  void (*iteration)(error_handler &, aiwork_args &, aiwork_state &) = nullptr;
  void (*results)(error_handler &, aiwork_args &, aiwork_state &, bool with_notices) = nullptr;
  void (*prediction_design)(error_handler &, aiwork_args &, aiwork_state &) = nullptr;
};

// aiwork: runs one fit. On return JOBSTAT is 0, 1 or 2, ERRTXT the status text, and LOGL, GAMMAS,
// ITER, IFAIL, AIOPT and the output store hold the fit's results, and `s` the driver's state with the
// last iteration's records (it must be fresh on entry); a terminated handler means the
// fit failed. The host's OpenMP thread count is the same on return as on entry.
void aiwork(error_handler &eh, aiwork_args &a, aiwork_state &s, const aiwork_callees &callees = {});
// The same with a state of its own, released on return (a fit whose records nobody reads after it).
void aiwork(error_handler &eh, aiwork_args &a, const aiwork_callees &callees = {});

// The options a fit without a job reads: a normal response with the identity link, no option set.
core_data default_fit_options();

// l_copy_wts_into_amtxs: copies WTS into every entry of the store whose values are made up of
// weights (at most its order for a diagonal entry, at most its allocated values, else room is
// reserved), through WTMAP when one is given.
//   in:     WTS, WTMAP
//   in/out: AMTXS
// A map shorter than the count or naming a position outside WTS is an internal error.
void l_copy_wts_into_amtxs(error_handler &eh, ainv_mtxs &AMTXS, const farray1<wp> &WTS,
                           const farray1<i8b> &WTMAP);

} // namespace ondrel
