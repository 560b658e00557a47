/*
 * Runs one fit from set-up to close: it checks the caller's tables, makes the work arrays, repeats
 * passes until one asks for the results or an end, and then gives files and threads back. The
 * caller's arguments and the fit's state are shared by the steps, so a pass leaves its findings
 * there for the next. Within a pass the order matters: imputation or start solutions, working
 * variates and weights, OWN and genomic matrices, prediction arrays, then the iteration and the
 * choice of what follows. Errors travel through the handler, whose terminate flag is tested
 * between steps.
 */
#include "fit/aiwork.hpp"

#include "engine/iteration/imputation_rounds.hpp"
#include "engine/structures/aidown.hpp"
#include "job/core_data_type.hpp"
#include "model_description/reader/glm_family_link.hpp"

#include "fit/aiwork_iteration.hpp"
#include "fit/aiwork_results.hpp"
#include "fit/end_of_iteration.hpp"
#include "fit/fit_setup_rules.hpp"
#include "fit/reports/gblup_markers.hpp"
#include "fit/reports/iteration_trace.hpp"
#include "fit/stage_timing_report.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/debug_dump.hpp"
#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/k7vcormsg.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/time_utilities.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "job/fit_failure_texts.hpp"
#include "job/fit_options_type.hpp"
#include "job/job_driver_state.hpp"
#include "job/job_state.hpp"
#include "job/output_files.hpp"
#include "json_access/marker_data_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_store_type.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

// Setup clears both counts before it checks the input, so sizes from an earlier fit on the same
// state object do not pass for those of this one.
void saved_sizes::sst_reset() {
  SMTX_LX = 0;
  SMTX_A = 0;
}

void saved_sizes::sst_dump(i8b indent, std::string_view title) const {
  dump_title(title, true, false, indent);
  pp_dump_integer_i8b_scalar("SMTX_LX", SMTX_LX, indent + 1);
  pp_dump_integer_i8b_scalar("SMTX_A", SMTX_A, indent + 1);
  dump_title(title, true, true, indent);
}

// Assigning a newly built object gives the fields their default values again, so a field added to
// the type later is reset without a change here.
void hglm_info::hit_reset(error_handler &eh) {
  eht_scope scope(eh, "HIT_RESET");
  *this = hglm_info{};
}

void hglm_info::hit_dump(i8b indent, std::string_view title) const {
  dump_title(title, true, false, indent);
  pp_dump_integer_i8b_scalar("HLINK", HLINK, indent + 1);
  pp_dump_integer_i8b_scalar("HDIST", HDIST, indent + 1);
  pp_dump_integer_i8b_scalar("NHSECT", NHSECT, indent + 1);
  pp_dump_real_vector_noalloc("HG", HG, indent + 1);
  dump_title(title, true, true, indent);
}

// Codes of 1 in the first place and 0 in the second give link times family products of 1 and 0.
// Both are below 2, the value from which pass() runs a working-variate pass.
core_data default_fit_options() {
  core_data c;
  c.family_code = {1, 0};
  c.link_code = {1, 0};
  return c;
}

// The defaults are a local static, built on the first call, so the reference handed back stays
// valid when no options record is attached.
const core_data &aiwork_args::options() const {
  static const core_data defaults = default_fit_options();
  return cdt != nullptr ? *cdt : defaults;
}

// The count is cut to the table's upper bound: a short table gives a shorter view and an
// unallocated one an empty view. Loops outside a checked fit should therefore run to size(), not
// to NFACTP().
fspan1<const i8b> aiwork_args::factor_codes() const {
  const model_tables &mt = model();
  const i8b n = std::min(NFACTP(), mt.NEWORD.allocated() ? mt.NEWORD.ubound() : 0);
  return n >= 1 ? fspan1<const i8b>(mt.NEWORD).section(1, n) : fspan1<const i8b>();
}

fspan1<const std::string> aiwork_args::factor_names() const {
  const model_tables &mt = model();
  const i8b n = std::min(mt.NFACT, mt.FACTOR.allocated() ? mt.FACTOR.ubound() : 0);
  return n >= 1 ? fspan1<const std::string>(mt.FACTOR).section(1, n) : fspan1<const std::string>();
}

// Two lookups in a row: term k gives a factor code, and the code gives the name. With codes {3,
// 1}, term 2 gets name 1. An index outside either table gives the static empty string, which lets
// the function return a reference in that case too.
const std::string &aiwork_args::term_label(i8b k) const {
  static const std::string none;
  const fspan1<const i8b> codes = factor_codes();
  const fspan1<const std::string> names = factor_names();
  const i8b f = k >= 1 && k <= codes.size() ? codes(k) : 0;
  return f >= 1 && f <= names.size() ? names(f) : none;
}

i8b aiwork_args::NTRT() const {
  return std::max<i8b>(options().NTRT, 1);
}
// The floor of 1 makes an option left at 0 read as one response, so the tests for several
// responses can be written as NRESCOL() > 1.
i8b aiwork_args::NRESCOL() const {
  return std::max<i8b>(options().NTRAIT, 1);
}
i8b aiwork_args::NIMP() const {
  return std::max<i8b>(options().impute, 0);
}

bool aiwork_args::FOWN() const {
  return options().fown_flag != 0 && options().FOWNL.allocated();
}

// The path goes through the job's own options record, not through the cdt member that options()
// reads, so one can be there without the other. Callers test the pointer before each timing call.
timing_store *aiwork_args::timers() const {
  return job != nullptr && job->cdt != nullptr ? &job->cdt->timers : nullptr;
}

stage_timing *aiwork_args::stage_times() const {
  return job != nullptr && job->driver != nullptr ? &job->driver->stage_times : nullptr;
}

// Copies the weights into the known matrices marked as weights. It runs once in setup() and again
// after a working-variate or quadrature pass, because those passes rewrite WTS while the iteration
// takes its weights from the store. On a bad map it reports and returns at once, and matrices
// earlier in the list are by then already filled.
void l_copy_wts_into_amtxs(error_handler &eh, ainv_mtxs &AMTXS, const farray1<wp> &WTS,
                           const farray1<i8b> &WTMAP) {
  const i8b nwts = WTS.allocated() ? WTS.size() : 0;
  const bool mapped = WTMAP.allocated() && WTMAP.size() > 0;
  for (i8b e = 1; e <= AMTXS.MUSED; ++e) {
    ainv_mtx &m = AMTXS.m(e);
    if (!m.is_weights)
      continue;
    // The length to copy is what is left after the offset, cut to the order of a diagonal matrix
    // and then to the room in AINV. With 100 weights, an offset of 40 and a diagonal of order 50,
    // 60 becomes 50. An offset past the end gives a negative length, which is raised to 0.
    i8b G = nwts - m.wts_offset;
    if (m.storage_type == storage_diagonal)
      G = std::min(G, m.nrow);
    G = std::max<i8b>(G, 0);
    if (m.AINV.allocated()) {
      G = std::min(G, m.AINV.size());
    } else {
      // A matrix without values gets room for exactly G elements at its first copy; later calls
      // find it allocated and write into the same room. The length is then taken again from the
      // array as it really stands.
      m.amtx_reserve(eh, {.grow_by = G, .relative = false, .exact = true});
      if (eh.terminate)
        return;
      G = std::min(G, m.AINV.allocated() ? m.AINV.size() : 0);
    }
    // The base turns the 1-based k into the array's own index: a lower bound of 1 gives base 0 and
    // a lower bound of 0 gives -1, so k = 1 meets the first element in both cases.
    const i8b base = m.AINV.allocated() ? m.AINV.lbound() - 1 : 0;
    if (!mapped) {
      for (i8b k = 1; k <= G; ++k)
        m.AINV(base + k) = WTS(WTS.lbound() - 1 + m.wts_offset + k);
      continue;
    }
    // The map is the caller's; a short map or a position outside the weights would read past them.
    if (WTMAP.size() < G) {
      eh.eht_add({.message = "weight map of known matrix " + to_string_integer_i8b(e) + " holds " +
                             to_string_integer_i8b(WTMAP.size()) + " entries, " + to_string_integer_i8b(G) +
                             " needed",
                  .etype = ehs_internal});
      return;
    }
    for (i8b k = 1; k <= G; ++k) {
      // A map entry is a position in WTS itself, so no offset is added here; the unmapped loop
      // above adds wts_offset instead.
      const i8b p = WTMAP(WTMAP.lbound() - 1 + k);
      if (p < WTS.lbound() || p > WTS.ubound()) {
        eh.eht_add({.message = "weight map entry " + to_string_integer_i8b(k) + " of known matrix " +
                               to_string_integer_i8b(e) + " names weight " + to_string_integer_i8b(p) +
                               " outside 1.." + to_string_integer_i8b(nwts),
                    .etype = ehs_internal});
        return;
      }
      m.AINV(base + k) = WTS(p);
    }
  }
}

namespace {

// The marker effects of the genomic term on matrix g from the solutions of the iteration just run; a
// model with no term on it switches the genomic step off for the rest of the fit.
void genomic_effects_pass(error_handler &eh, aiwork_args &a, i8b &g) {
  // The genomic position counts one less than the entry in the store: position 1 is entry 2.
  // pass() applies the same shift before it rebuilds the matrix.
  const i8b e = g + 1;
  if (a.markers == nullptr || e < 1 || e > a.AMTXS->MUSED || !a.SOLS.allocated()) {
    eh.eht_add(
        {.message = "the genomic step has no marker set, matrix entry or solutions", .etype = ehs_internal});
    return;
  }
  const model_tables *mt = a.job != nullptr ? a.job->model : nullptr;
  // The view borrows the fit's arrays and copies nothing, so it must not outlive this call. Its
  // solutions are the first NEQ elements of SOLS, which is the first column.
  const genomic_fit_view fit{.giv = fspan1<const wp>(a.AMTXS->m(e).AINV),
                             .solutions = fspan1<const wp>(a.SOLS.data(), 1, a.layout().NEQ),
                             .nstruct = a.structures().NSTRUC,
                             .STRUC = fspan2<const i8b>(a.structures().STRUC),
                             .nterms = a.NFACTP(),
                             .term_id = fspan1<const i8b>(a.factor_codes()),
                             .term_sizes = fspan1<const i8b>(a.layout().term_sizes),
                             .INTER = mt != nullptr ? fspan2<const i8b>(mt->INTER) : fspan2<const i8b>(),
                             .GAMMAS = fspan1<const wp>(a.par.GAMMAS),
                             .GCON = fspan1<const i8b>(a.par.PCON),
                             .sigma2 = a.S2};
  gblupeffects(eh, fit, *a.markers, g,
               {.output_to_file = a.gblup_files.output_to_file, .res_unit = a.gblup_files.res_unit});
  // Clearing the count is what switches the step off: pass() tests it before rebuilding the
  // matrix, and the record given to the after-iteration steps then carries position 0 and count 0.
  if (g == 0)
    a.gblup_count = 0;
}

void not_built(error_handler &eh, std::string_view what) {
  eh.eht_add({.message = std::string(what) + " is not implemented yet", .ecode = ehc_not_implemented});
}

void prediction_design_stand_in(error_handler &eh, aiwork_args &, aiwork_state &) {
  not_built(eh, "the prediction design (k7vprd)");
}

// The job stem: the base name up to its first pair of blanks.
std::string job_stem_text(const std::string &name) {
  // Single blanks inside a name are kept, and the first pair ends it: "my trial  x" gives "my
  // trial". A name without a pair only loses its trailing blanks.
  const auto p = name.find("  ");
  return std::string(
      rtrim_view(p == std::string::npos ? std::string_view(name) : std::string_view(name).substr(0, p)));
}

// Runs an allocation; a refused one is code -999 with the size asked for.
template <class F> bool allocate_or_report(error_handler &eh, i8b size, F &&f) {
  // The callable may make several arrays; when one is refused, those before it stay allocated, so
  // callers give up the step instead of trying again. The size serves the message alone and need
  // not be the sum of the requests. Exceptions of other kinds pass through.
  try {
    f();
    return true;
  } catch (const std::bad_alloc &) {
  } catch (const std::length_error &) {
  }
  eh.eht_add({.ecode = ehc_alloc_fail, .iv = size});
  return false;
}

// The caller's tables must hold what the counts promise; a mismatch is a fault of the caller.
std::string input_fault(const aiwork_args &a) {
  // True when n elements are needed and the array is missing, does not start at 1 or ends before
  // n. A count of 0 needs nothing, so a model without parameters may leave its tables unallocated.
  auto short1 = [](const auto &v, i8b n) {
    return n > 0 && (!v.allocated() || v.lbound() != 1 || v.ubound() < n);
  };
  // The pointers come first because the set-up and the passes dereference them without a further
  // test. An empty text at the end of the function means that no fault was found.
  if (!a.comm || !a.otst || !a.AMTXS)
    return "the host record, the output store and the known-matrix store are required";
  if (!a.ctl.AIOPT.allocated() || a.ctl.AIOPT.lbound() != 1 || a.ctl.AIOPT.ubound() < 80)
    return "AIOPT must hold elements 1 to 80";
  // Negative counts must be refused before the size tests below, since those read a count of 0 or
  // less as nothing needed and would let a negative one through.
  if (a.par.NG < 0 || a.layout().NEQ < 0 || a.NDATA < 0 || a.structures().NSTRUC < 0)
    return "negative count of terms, parameters, equations, records or structures";
  if (short1(a.structures().term_links, a.NFACTP()) || short1(a.layout().term_sizes, a.NFACTP()) ||
      short1(a.model().NEWORD, a.NFACTP()) || short1(a.term_flags, a.NFACTP()))
    return "the term tables hold fewer than NFACT = " + to_string_integer_i8b(a.NFACTP()) + " entries";
  // The type codes may start at 0, as the job's table does; the fit reads elements 1..NG.
  const bool types_short = a.par.NG > 0 && (!a.par.PTYPE.allocated() || a.par.PTYPE.lbound() > 1 ||
                                            a.par.PTYPE.ubound() < a.par.NG);
  if (short1(a.par.GAMMAS, a.par.NG) || types_short || short1(a.par.PCON, a.par.NG))
    return "the parameter tables hold fewer than NGAMMA = " + to_string_integer_i8b(a.par.NG) + " entries";
  // A column describes one structure: row 2 holds its number of parameters, row 3 its kind (7 is
  // OWN) and row 4 the position of its first parameter. Row 6 is handed to the OWN program's
  // exchange, hence the need for six rows.
  if (a.structures().NSTRUC > 0 && (!a.structures().STRUC.allocated() || a.structures().STRUC.ubound(1) < 6 ||
                                    a.structures().STRUC.ubound(2) < a.structures().NSTRUC))
    return "the structure table holds fewer than NSTRUC = " + to_string_integer_i8b(a.structures().NSTRUC) +
           " columns of 6";
  if (a.structures().NSECT > 0 &&
      (!a.structures().NRSECT.allocated() || a.structures().NRSECT.ubound(1) < 2 ||
       a.structures().NRSECT.ubound(2) < 1))
    return "the section table is missing";
  if (a.NGFIRST < 1)
    return "NGFIRST below 1";
  return {};
}

// One fit: the set-up, the passes and the closing sequence share the fit's state.
class fit_run {
public:
  // A callee left empty is replaced by the module's own function, so a caller can exchange the
  // iteration, the results or the prediction design one at a time, and none of the three pointers
  // is left null.
  fit_run(error_handler &eh, aiwork_args &a, aiwork_state &s, const aiwork_callees &c)
      : eh_(eh), a_(a), s_(s) {
    iteration_ = c.iteration ? c.iteration : aiwork_iteration;
    results_ = c.results ? c.results : aiwork_results;
    prediction_design_ = c.prediction_design ? c.prediction_design : prediction_design_stand_in;
    // The count must be taken here, before setup() may lower it, because closing() puts back this
    // number.
    host_threads_ = omp_get_max_threads();
  }

  // The closing sequence follows a failed set-up as well, since that may already have opened a
  // file or changed the thread count.
  void run() {
    if (setup())
      passes();
    closing();
  }

private:
  // These references must outlive the object. aiwork() meets this by building it as a temporary
  // for a single call of run().
  error_handler &eh_;
  aiwork_args &a_;
  aiwork_state &s_;
  void (*iteration_)(error_handler &, aiwork_args &, aiwork_state &);
  void (*results_)(error_handler &, aiwork_args &, aiwork_state &, bool);
  void (*prediction_design_)(error_handler &, aiwork_args &, aiwork_state &);
  int host_threads_ = 1;

  void stage_line(std::string_view text) {
    if (stage_timing *t = a_.stage_times())
      k7vtme(a_.timing_unit, text, *t);
  }

  bool setup();
  bool imputation_setup();
  bool imputation_step();
  aiwork_next imputation_pass_end(bool last_submodel);
  bool allocate_work_arrays();
  bool open_report_files();
  void passes();
  aiwork_next pass(bool new_iteration);
  bool glmm_pass();
  bool own_exchange(i8b st);
  bool quadrature_pass();
  void model_structures_dump() const;
  void closing();
};

// The numbered steps depend on one another: the tables are checked before they are indexed, the
// arrays are made before they are filled, and the weights reach the store before imputation or a
// pass starts. A false result does not have to be an error; a fit with no iterations allowed stops
// the same way.
bool fit_run::setup() {
  aiwork_args &a = a_;
  aiwork_state &s = s_;
  // 1.
  a.SOLS.deallocate();
  a.equation_vector.deallocate();
  a.par.GAMMA0.deallocate();
  a.residual_work.deallocate();
  a.outcome().ERRTXT.assign(errtxt_length, ' ');
  if (timing_store *t = a.timers())
    t->ts_start("AIWORK", "AIWORK");
  s.sizes.sst_reset();
  timings(s.start_clock);
  s.trace_clock = s.start_clock;
  // Nothing above this point indexes the caller's tables, while the code below reads STRUC and
  // AIOPT without tests of its own, so the check has to stand here.
  if (const std::string fault = input_fault(a); !fault.empty()) {
    eh_.eht_add({.message = "aiwork: " + fault, .etype = ehs_internal});
    return false;
  }
  // Without a program the OWN structures cannot be formed; nothing is written or run.
  for (i8b st = 1; st <= a.structures().NSTRUC; ++st)
    if (a.structures().STRUC(3, st) == 7 && rtrim_view(a.options().own_program).empty()) {
      eh_.eht_add(
          {.message = "no program named for the OWN structure", .etype = ehs_error, .terminate = true});
      return false;
    }
  // 2.
  i8b pos = 0;
  a.AMTXS->amtxs_pos_integer_i8b(1, pos);
  // A position below 1 means that no entry was found for matrix 1; its order is then recorded as 0
  // and the store is not indexed.
  s.known_matrix1_order = pos >= 1 ? a.AMTXS->m(pos).nrow : 0;
  s.history.KGSIX = false;
  s.history.KGSLOT = a.KGSLOT;
  // The iteration holds AR1 correlations within this bound (it takes 0.98 for none or one above).
  const farray1<wp> &reals = a.options().real_options; // "arlimit" is real option 7
  s.RSTAT(7) = reals.allocated() && reals.lbound() <= 7 && reals.ubound() >= 7 ? reals(7) : 0.0;
  // The value is 1 just when NECODE and the iteration counter add up to 1 and the switch is on.
  // NECODE 1 with the counter still at 0 qualifies; the same NECODE with the counter at 3 does
  // not. pass() has not raised the counter yet.
  a.ctl.AIOPT(1) = (a.NECODE + a.ctl.ITER == 1 && a.aiopt1_switch) ? 1 : 0;
  // 3.
  if (a.MAXIT < 1) {
    eh_.eht_add({.message = "model not processed because maximum number of iterations was set to " +
                            to_string_integer_i8b(a.MAXIT),
                 .etype = ehs_warning});
    // A limit below 1 counts as a warning with status 2, not as a failure. The work arrays have
    // not been made at this point, so SOLS stays unallocated for the caller.
    a.outcome().fit_status = 2;
    return false;
  }
  // 4.-5.
  s.hglm.hit_reset(eh_);
  // The entry value is kept because it is needed again for AIOPT(39) further down, after several
  // rules that receive the whole argument record.
  const bool final_on_entry = a.FINAL;
  set_errtxt(a.outcome().ERRTXT, " Warning: LogL not converged");
  if (final_on_entry) {
    set_errtxt(a.outcome().ERRTXT, " Warning: Only one iteration performed");
    a.MAXIT = 1;
    a.par.step_factor = 1.0;
  }
  // This covers a limit of 1 set by the caller. A fit that is final on entry has reached the same
  // limit and step factor just above.
  if (a.MAXIT == 1)
    a.par.step_factor = 1.0;
  a.outcome().fault_code = 0;
  s.glmm_equation_count = 0;
  a.AODFLAG = 0;
  // 6.
  if (!allocate_work_arrays())
    return false;
  // 7.
  a.IFAIL = 0;
  a.outcome().fit_status = 0;
  s.hat_scale = 1e-22;
  s.count_one = 1;
  a.S2 = 1.0;
  // 8.
  if (a.options().testmode != 0) {
    eh_.eht_add({.message =
                     "!TESTMODE has been selected, results from the following qualifiers have not been "
                     "thoroughly validated:",
                 .etype = ehs_notice});
    eh_.eht_add(
        {.message = "!KADJ, !IMPUTE, !SINGG, !FAMILY, !EM, !PXEM, !DOMINANCE", .etype = ehs_continuation});
  }
  // 9. The thread count of the kernels; closing() gives the host its own back.
  const i8b P = host_threads_;
  // A request from 1 to P - 1 is taken as it stands; anything else becomes P and leaves the OpenMP
  // setting alone. With P = 8, a 3 runs three threads, while 0, 8 and 20 all end as 8. AIOPT(57)
  // then holds the number in use, which the note and the dump report.
  if (a.ctl.AIOPT(57) >= 1 && a.ctl.AIOPT(57) <= P - 1)
    omp_set_num_threads(static_cast<int>(a.ctl.AIOPT(57)));
  else
    a.ctl.AIOPT(57) = P;
  eh_.eht_add({.message = a.ctl.AIOPT(57) == P
                              ? "this job uses all of the " + to_string_integer_i8b(P) + " processor threads"
                              : "this job uses " + to_string_integer_i8b(a.ctl.AIOPT(57)) + " of the " +
                                    to_string_integer_i8b(P) + " processor threads",
               .etype = ehs_note});
  // 10.
  s.history.KGCOUNT = 0;
  s.it.NUSMOD = 0;
  s.it.logl_base = 0.0;
  std::fill(std::begin(s.submodel_logl_base), std::end(s.submodel_logl_base), 0.0);
  s.SEWRONG = false;
  // GAMMA0 keeps the parameters as they stood before the first iteration, while GAMMAS goes on
  // changing. The copy must come after allocate_work_arrays(), which makes GAMMA0.
  for (i8b i = 1; i <= a.par.NG; ++i)
    a.par.GAMMA0(i) = a.par.GAMMAS(i);
  // 11.
  fit_rule_fixed_terms(a, s);
  // One set of NDATA values and one more for each of the NDIM dimensions: with NDIM = 2 and 500
  // records this is 1500.
  s.results_data_count = (a.structures().NDIM + 1) * a.NDATA;
  a.ctl.AIOPT(6) = 1;
  a.ctl.AIOPT(62) = a.options().score;
  // 12.
  s.DDFOK = true;
  s.prediction_count1 = 0;
  a.NPV = 0;
  // 13.
  if (a.NPRED >= 1) {
    if (a.NAODEV >= 1)
      eh_.eht_add(
          {.message = "analysis of Deviance is omitted because predict is active", .etype = ehs_notice});
    // Prediction wins over the analysis of deviance. With NAODEV at 0, pass() also stops clearing
    // FINAL at the start of an iteration.
    a.NAODEV = 0;
    if (timing_store *t = a.timers())
      t->ts_start("K7VPRD", "AIWORK");
    prediction_design_(eh_, a, s);
    if (timing_store *t = a.timers())
      t->ts_end("K7VPRD", "AIWORK");
    // Running out of memory in the prediction design need not end the fit: the message is replaced
    // by a released one and NPRED drops to 0, so the model can still be fitted without
    // predictions. A termination for another reason ends the set-up just below.
    if (eh_.terminate && eh_.terminate_code == ehc_alloc_fail) {
      eh_.eht_replace_terminating_message({.message = "Unable to allocate sufficient memory to perform the "
                                                      "requested prediction",
                                           .etype = ehs_error,
                                           .release = true});
      a.NPRED = 0;
    }
    if (eh_.terminate)
      return false;
    a.ctl.AIOPT(21) = s.prediction_count1;
  }
  // 14.-16.
  if (a.options().testmode == 0)
    a.KADJ = 0;
  // A value at or past the last iteration is pulled back to three quarters of the limit, rounded
  // down: MAXIT = 10 gives 7 and MAXIT = 1 gives 0.
  if (a.ctl.AIOPT(38) >= a.MAXIT)
    a.ctl.AIOPT(38) = static_cast<i8b>(0.75f * static_cast<rp>(a.MAXIT));
  // An option of 0 reads as 1, so a 0 here can only come from a fit that was final on entry.
  a.ctl.AIOPT(39) = final_on_entry ? 0 : (a.aiopt39_option == 0 ? 1 : a.aiopt39_option);
  fit_rule_ddf(eh_, a, s);
  // The -1 is a request put off until later: pass() takes the absolute value once FINAL is set,
  // which turns it into 1 and leaves 0 as it is. Without test mode KADJ has just been set to 0, so
  // the request cannot arise.
  a.ctl.AIOPT(3) = a.KADJ == 2 ? -1 : 0;
  // 17.-20.
  if (a.NGLMM < 1)
    a.NGLMM = 1;
  a.ctl.AIOPT(59) = 0;
  a.ctl.AIOPT(60) = 0;
  fit_rule_glmm_margin(eh_, a, s);
  a.LOGL = -1e62;
  a.LOGLP = -1e62;
  a.ctl.AIOPT(55) = 0;
  fit_rule_deviance_submodels(a);
  // 21.
  l_copy_wts_into_amtxs(eh_, *a.AMTXS, a.WTS, a.WTMAP);
  if (eh_.terminate)
    return false;
  // 22.
  if (a.NIMP() >= 1 && !imputation_setup())
    return false;
  // 23.
  if (s.hglm.NHSECT > 0 && a.structures().NDIM == 2 && a.structures().NSECT == 1 &&
      a.structures().NSTRUC >= 2 && a.structures().STRUC(1, 2) == 2 && a.structures().STRUC(3, 2) == 8)
    s.hglm.gamma_position = a.structures().STRUC(4, 2);
  // 24.
  s.old_mused = -1;
  if (a.comm->output_to_file && !open_report_files())
    return false;
  // 25.
  s.NFIN = 2 * a.NGLMM + 2;
  intermediate_einfo_output(eh_, *a.comm);
  s.residual_column_step = 0;
  // The start lies far below ordinary log-likelihoods, so the first one computed exceeds it.
  s.it.LOGLMAX = -1e62;
  s.PREDPASS = false;
  s.it.NEXTRA = std::max<i8b>(a.options().extra, 0);
  s.CONVVAL = 1e-22;
  return !eh_.terminate;
}

bool fit_run::allocate_work_arrays() {
  aiwork_args &a = a_;
  aiwork_state &s = s_;
  // Imputation takes one more solution column than the fit asks for: the first holds the solutions
  // and the second the sampled values that imputation_pass_end() reads.
  const i8b columns = a.ctl.AIOPT(51) + (a.NIMP() > 0 ? 1 : 0);
  // This size is used for the failure message. The column count is raised to at least 2 because
  // start_t holds two values per equation however many solution columns there are.
  const i8b largest = std::max(
      {a.layout().NEQ * std::max<i8b>(columns, 2), a.NDATA * std::max<i8b>(a.RESLEVEL, 1), a.par.NG + 1});
  if (!allocate_or_report(eh_, largest, [&] {
        a.equation_vector.allocate(1, a.layout().NEQ, 0.0);
        a.par.GAMMA0.allocate(1, a.par.NG, 0.0);
        a.SOLS.allocate(1, a.layout().NEQ, 1, columns);
        s.start_t.allocate(1, 2, 1, a.layout().NEQ);
        s.GAMWORK.allocate(1, std::max(a.par.NG + 1, a.NDATA), 0.0);
        // Without an offset field the array is made empty instead of being left unallocated,
        // because both working-variate passes form a span over it.
        if (a.offset_field > 0)
          s.offset_store.allocate(1, a.NDATA, 0.0);
        else
          s.offset_store.allocate(1, 0);
        if (a.residual_work_switch >= 1) {
          a.residual_work.allocate(1, a.NDATA, 1, a.RESLEVEL);
          a.residual_work.fill(0.0);
        }
        // pass() treats prediction arrays that already hold data as an internal error, so those
        // left by an earlier fit on this state must go.
        s.PV.deallocate();
        s.VPV.deallocate();
        s.neq_plus_one.allocate(1, a.layout().NEQ + 1, 0.0);
        s.two_neq_plus_one.allocate(1, 2 * a.layout().NEQ + 1, 0.0);
        s.DDFSTAT.allocate(1, 2, 1, 1);
      }))
    return false;
  s.start_t.fill(0.0);
  a.SOLS.fill(-0.0);
  s.two_neq_plus_one(1) = -1.0;
  s.DDFSTAT(1, 1) = -113;
  s.DDFSTAT(2, 1) = 0;
  return true;
}

bool fit_run::open_report_files() {
  const std::string stem = job_stem_text(a_.options().base_name);
  io_settings settings;
  settings.status = io_file_status::unknown;
  auto open_one = [&](const std::string &name, i4b &unit) {
    if (io_open_new_unit(unit, name, settings) == io_ok)
      return true;
    // closing() closes units numbered 0 or more, so a failed open has to leave -1 behind.
    unit = -1;
    eh_.eht_add({.message = "unable to open file " + name, .etype = ehs_error, .terminate = true});
    return false;
  };
  if (!open_one(stem + ".aiv", s_.aiv_unit))
    return false;
  // The second file is opened for an odd imputation option only: 5 opens it, while 4 and 0 do not.
  return a_.NIMP() % 2 == 0 || open_one(stem + ".bui", s_.bui_unit);
}

// Set-up of the imputation rounds: the responses, the fit's own copy of the design values whose header
// entries the rounds rewrite, the solution sums and the table of the submodels' equation ranges. Each
// submodel is fitted by the normal iteration on the records' working values; models whose passes
// rewrite those values themselves are not served.
bool fit_run::imputation_setup() {
  aiwork_args &a = a_;
  aiwork_state &s = s_;
  if (a.NSUBMD <= 1) {
    eh_.eht_add({.message = "the model must have at least 2 submodels to use RUZEDOZ",
                 .etype = ehs_error,
                 .terminate = true});
    return false;
  }
  // From here on the state's submodel tables are indexed by submodel number, and nothing in this
  // set-up sizes them from NSUBMD, so this limit and those tables must change together.
  if (a.NSUBMD > 10) {
    not_built(eh_, "imputation cycles (RUZEDOZ) of more than 10 submodels");
    return false;
  }
  if (a.options().link_code[0] * a.options().family_code[0] >= 2 ||
      a.options().link_code[1] * a.options().family_code[1] >= 2 || a.NRESCOL() > 1 ||
      a.options().quadrature_factor >= 1) {
    not_built(eh_, "imputation cycles (RUZEDOZ) of generalised or several-trait models");
    return false;
  }
  if (a.streams == nullptr || a.SOLS.ubound(2) < 2 || a.design.values.size() < 1) {
    eh_.eht_add({.message = "imputation cycles need the job's random streams, two solution columns and the "
                            "design values",
                 .etype = ehs_internal});
    return false;
  }
  // Every equation must lie in the range its term's submodel is fitted over.
  for (i8b i = 1; i <= a.NFACTP(); ++i)
    if (a.term_flags(i) > a.NSUBMD) {
      eh_.eht_add({.message = "term " + to_string_integer_i8b(i) + " names submodel " +
                              to_string_integer_i8b(a.term_flags(i)) + " of " +
                              to_string_integer_i8b(a.NSUBMD),
                   .etype = ehs_internal});
      return false;
    }
  if (!allocate_or_report(eh_, a.design.values.size() + 4 * a.layout().NEQ + a.NDATA, [&] {
        s.responses.allocate(1, a.NDATA, 0.0);
        s.imputation_design.allocate(a.design.values.lbound(), a.design.values.ubound());
        s.imputation_sums.allocate(1, std::max<i8b>(a.layout().NEQ, 1), 1, 4);
      }))
    return false;
  a.SOLS.fill(0.0);
  for (i8b k = a.design.values.lbound(); k <= a.design.values.ubound(); ++k)
    s.imputation_design(k) = a.design.values(k);
  // The response sits one place after the position at which the record starts. It is saved apart
  // because k7vimpy() computes the working values from it in every pass and writes them into the
  // copy of the design.
  for (i8b r = 1; r <= a.NDATA; ++r)
    s.responses(r) = a.design.values(a.design.start(r) + 1);
  s.imputation_sums.fill(0.0);
  s.NROUNDS = 0;
  s.round_file_stem = job_stem_text(a.options().base_name);
  // The submodel table: entry k holds (first equation - 1, last equation) of the terms numbered k. The
  // equations follow the terms in order after the data row, as the iteration numbers them.
  for (submodel_entry &e : s.submodels)
    e = submodel_entry{};
  // Position 1 is the data row, so the first term starts at equation 2. Term sizes 1, 4 and 3 with
  // submodel numbers 1, 1 and 2 give submodel 1 the entry (1, 6), that is equations 2 to 6, and
  // submodel 2 the entry (6, 9).
  i8b position = 1;
  for (i8b i = 1; i <= a.NFACTP(); ++i) {
    const i8b size = std::max<i8b>(a.layout().term_sizes(i), 0);
    position += size;
    const i8b k = a.term_flags(i);
    // A term outside every submodel gets no entry, but its equations have already moved the
    // position on, so the terms after it are still placed correctly.
    if (k < 1)
      continue;
    // A first of 0 can stand for "no term seen yet" because the position starts at 1, which makes
    // real entries 1 or more.
    if (s.submodels[k].first == 0) {
      s.submodels[k].first = position - size;
    } else if (s.submodels[k].end != position - size) {
      // A submodel's block is one range of equations; terms of another submodel between would be
      // cleared and fitted with it.
      not_built(eh_, "imputation cycles (RUZEDOZ) of a submodel whose terms are not adjacent");
      return false;
    }
    s.submodels[k].end = position;
  }
  // An ISUB of 0 means that the next pass opens a round; imputation_step() raises it before using
  // it as the active submodel.
  a.ISUB = 0;
  if (a.comm->output_to_file)
    io_write_line(residual_file_unit, " Itn    SM      LogL       Sigma^2  ");
  return true;
}

// The top of a pass of an imputation round: the next submodel with equations becomes the active one,
// with its own LogL base; the records' working values become their responses less the sampled values
// of the other submodels' equations, and the submodel's constraint codes come back.
bool fit_run::imputation_step() {
  aiwork_args &a = a_;
  aiwork_state &s = s_;
  for (;;) {
    // The base of the submodel just fitted is stored before the next one's is loaded. At the start
    // of a round ISUB is 0 and the last pass belonged to the last submodel, so with three
    // submodels slot 3 is written.
    s.submodel_logl_base[a.ISUB == 0 ? a.NSUBMD : a.ISUB] = s.it.logl_base;
    if (a.ISUB >= a.NSUBMD) {
      eh_.eht_add({.message = "no submodel with equations is left in the round", .etype = ehs_internal});
      return false;
    }
    s.it.logl_base = s.submodel_logl_base[a.ISUB + 1];
    ++a.ISUB;
    if (s.submodels[a.ISUB].first != 0)
      break;
    // A submodel without equations still uses up its place in the countdown, as though its pass
    // had been run.
    --s.NFIN;
  }
  const submodel_entry &e = s.submodels[a.ISUB];
  // The active range reaches the iteration through AIOPT: element 13 is the equation before the
  // first one and element 35 the last.
  a.ctl.AIOPT(13) = e.first;
  a.ctl.AIOPT(35) = e.end;
  // One column of constraint codes per submodel, made and zeroed on the first pass and then kept.
  // Allocating it again in later passes would lose the codes that k7vimpy() puts back into PCON.
  if (!a.SUBGAM.allocated() && !allocate_or_report(eh_, a.par.NG * a.NSUBMD, [&] {
        a.SUBGAM.allocate(1, a.par.NG, 1, a.NSUBMD);
        a.SUBGAM.fill(0);
      }))
    return false;
  k7vimpy(a.ISUB, e.first, e.end, a.layout().NEQ, fspan1<const wp>(s.responses),
          fspan1<wp>(s.imputation_design), a.design.columns, a.design.start,
          fspan1<wp>(s.imputation_sums.data(), 1, a.layout().NEQ), a.SUBGAM,
          fspan1<i8b>(a.par.PCON.data(), 1, a.par.NG), a.ctl.ITER);
  a.ctl.AIOPT(27) = a.ctl.ITER == 1 ? 0 : 1;
  return true;
}

// The end of a submodel's pass: its solutions join the sums (past the burn-in), the trace lines are
// written, and either the next submodel is fitted in the same round or the round is closed. A round
// ends the fit once the last one has run.
aiwork_next fit_run::imputation_pass_end(bool last_submodel) {
  aiwork_args &a = a_;
  aiwork_state &s = s_;
  const submodel_entry &e = s.submodels[a.ISUB];
  const fspan1<wp> sol(a.SOLS.data(), 1, a.layout().NEQ);
  // SOLS is stored by columns, so the second column begins NEQ elements after the first.
  // imputation_setup() has refused a fit without that column.
  const fspan1<const wp> draws(a.SOLS.data() + a.layout().NEQ, 1, a.layout().NEQ);
  const fspan1<const wp> factors(a.equation_vector.data(), 1, a.layout().NEQ);
  // The last argument tells whether the burn-in is over: with an option of 20, rounds 1 to 20 are
  // run without being summed and round 21 is the first to count.
  k7vimpaccum(e.first + 1, e.end, s.imputation_sums, sol, draws, factors, a.S2, a.ctl.ITER > a.NIMP());
  if (a.comm->output_to_file) {
    const bool first = a.ctl.ITER == 1;
    k7vcormsg_print(eh_, true, unit_main_report,
                    {.location = 0, .blank_before = first, .blank_after = first, .remove = true});
    // A count of one million has seven digits and would fill an I7 field with no blank before it,
    // so larger counts go out as I9 under a different label.
    const bool wide = a.NEDF > 999999;
    std::string line = format_text("I3", {a.ctl.ITER}) + format_text("I2", {a.ISUB}) +
                       (wide ? " T1: LogL=" : " T2: LogL=") + format_text("G13.6", {a.LOGL}) +
                       " S2=" + format_text("G12.5", {a.S2}) + format_text(wide ? "I9" : "I7", {a.NEDF}) +
                       " df" + std::string(1, static_cast<char>(s.it.FLAGCH));
    io_write_line(unit_main_report, line);
    std::vector<fmt_item> v{a.ctl.ITER, a.ISUB, a.LOGL, a.S2};
    // The upper end is cut to NG, so a last position beyond the parameter table does not read past
    // GAMMAS.
    for (i8b j = a.NGFIRST; j <= std::min(s.NGLAST, a.par.NG); ++j)
      v.emplace_back(a.par.GAMMAS(j));
    // The first line takes LogL, Sigma^2 and up to four parameters, and each further line six
    // after eight blanks: ten parameters fill 4 + 6. The colon ends the output when the values run
    // out, before the slash would start another line.
    static const fortran_format round_line("(I4,I3,6G12.5,:,/,(8X,6G12.5))");
    std::string text;
    write_formatted(round_line, v, text);
    while (!text.empty() && text.back() == '\n')
      text.pop_back();
    io_write_line(residual_file_unit, text);
  }
  if (!last_submodel)
    return aiwork_next::same_iteration;
  a.ISUB = 0;
  if (!s.round_sums.allocated() && !allocate_or_report(eh_, 3 * a.par.NG, [&] {
        s.round_sums.allocate(1, std::max<i8b>(3 * a.par.NG, 1), 0.0);
      }))
    return aiwork_next::common_end;
  // The round's close: its parameters listed and, past the burn-in, summed with the solutions of the
  // equations outside every submodel.
  const imputation_lists lists{
      .list = a.comm->output_to_file, .aiv_unit = s.aiv_unit, .bui_unit = s.bui_unit};
  // k7vimps() receives GAMMAS twice, to read and to write, over the same storage, so what it
  // writes shows at once through the read-only view.
  const fspan1<wp> gammas(a.par.GAMMAS.data(), 1, a.par.NG);
  k7vimps(lists, a.ctl.ITER, a.layout().NEQ, fspan1<const wp>(a.SOLS.data(), 1, a.layout().NEQ), draws,
          s.imputation_sums, factors, a.NIMP(), 0, s.NROUNDS,
          fspan1<const wp>(a.par.GAMMAS.data(), 1, a.par.NG), gammas, fspan1<wp>(s.round_sums), a.S2,
          a.par.NG);
  // At this point only the iteration limit ends the rounds; the last one goes on to
  // end_of_iteration(), which chooses what follows.
  if (a.ctl.ITER < a.MAXIT)
    return aiwork_next::new_iteration;
  return end_of_iteration(eh_, a, s);
}

// pass() decides the course: a new iteration raises the counter, the same iteration repeats
// without raising it, and the two results outcomes differ only in the flag given to the results
// step. Anything else leaves without results.
void fit_run::passes() {
  bool new_iteration = true;
  for (;;) {
    const aiwork_next next = pass(new_iteration);
    if (next == aiwork_next::new_iteration || next == aiwork_next::same_iteration) {
      new_iteration = next == aiwork_next::new_iteration;
      continue;
    }
    if (next == aiwork_next::results || next == aiwork_next::results_with_notices)
      results_(eh_, a_, s_, next == aiwork_next::results_with_notices);
    return;
  }
}

// The working-variate pass of a generalised model, the weights into the store and the sub-pass
// state. False ends the pass: through the handler, or (handler clear) the abort of a fit whose linear
// predictors stay out of bounds, which goes to the results.
bool fit_run::glmm_pass() {
  aiwork_args &a = a_;
  aiwork_state &s = s_;
  // A copy is taken so that the pass number, family, dispersion and offset field can be filled in
  // for this pass while the caller's record stays unchanged.
  aiglmm_inputs in = a.glmm;
  // One response position per record, one per response of several (each of its own family), or the
  // thresholds of an ordinal response (their tridiagonal blocks, two weights per value).
  const bool thresholds = a.options().family_code[0] == glm_dist_cumulative && in.thresholds == a.NRESCOL();
  const bool several = static_cast<i8b>(in.positions.size()) == a.NRESCOL();
  // The kernel forms every threshold link but logit and probit as the complementary log-log: an identity
  // link asked for would be fitted as another model.
  if (a.options().family_code[0] == glm_dist_cumulative && a.options().link_code[0] == glm_link_identity) {
    not_built(eh_, "the identity link of threshold models");
    return false;
  }
  if ((a.NRESCOL() > 1 && !thresholds && !several) || in.NDATA != a.NDATA || in.nfields < 1 ||
      !a.working_values.data() || a.WTS.size() < (thresholds ? 2 : 1) * a.NDATA) {
    not_built(eh_, "the GLMM working-variate pass of models with several responses");
    return false;
  }
  // The residual reads its weights from the first entry of the store; a store that holds another
  // matrix there would fit some other model.
  if (a.AMTXS->MUSED < 1 || !a.AMTXS->m(1).is_weights) {
    not_built(eh_, "the GLMM working-variate pass when the record weights are not the first known matrix");
    return false;
  }
  // The fit's first pass is pass 1 (start values, data checks) whatever solver code "blup" left in
  // AIOPT(5); the passes after it number themselves by their countdown.
  const i8b pass = s.glmm.started ? a.ctl.AIOPT(5) + a.ctl.ITER : 1;
  // The state is rebuilt before its fields are set. The other order would wipe the started mark,
  // and every later pass would then be taken for the first.
  if (pass == 1) {
    s.glmm = aiglmm_state{};
    s.glmm.link = a.options().link_code[0];
    s.glmm.shape = a.options().link_code[0] == glm_link_censored_normal ? a.S2_root : a.S2;
    s.glmm.started = true;
  }
  in.pass = pass;
  // The start report names the residual scale the linearised model holds (its start when estimated); the
  // kernel's overdispersion stays 1: the scale acts once, on the residual.
  in.dispersion = a.options().working_dispersion > 0.0 ? a.options().working_dispersion : 1.0;
  in.dist = a.options().family_code[0];
  in.NEQ = a.layout().NEQ;
  in.offset_field = a.offset_field;
  aiglmm_outputs out{.design_values = a.working_values,
                     .WTS = fspan1<wp>(a.WTS),
                     .offset_store = fspan1<wp>(s.offset_store)};
  const fspan1<const wp> x =
      a.SOLS.allocated() ? fspan1<const wp>(a.SOLS.data(), 1, a.layout().NEQ) : fspan1<const wp>();
  aiglmm(eh_, in, a.design.columns, a.design.start, x, s.glmm, s.hglm, out);
  if (eh_.terminate)
    return false;
  // AIC receives the deviance the kernel returned, unchanged. It is stored before the abort test,
  // so an aborted fit still carries it to the results.
  s.AIC = out.deviance;
  if (out.abort)
    return false;
  l_copy_wts_into_amtxs(eh_, *a.AMTXS, a.WTS, a.WTMAP);
  // Whole-number division keeps the value the same over several passes. With NGLMM = 3 the
  // countdown is set to 8: at 7 and 6 the result is 2, at 5 to 3 it is 1, and at 2 it reaches 0.
  a.ctl.AIOPT(5) = s.NFIN / a.NGLMM;
  return !eh_.terminate;
}

// The exchange of OWN structure st with the user's program, into the first of its data entries in the
// known-matrix list; the parameters read back become the structure's. A structure without an entry is
// skipped. False when the fit must stop.
bool fit_run::own_exchange(i8b st) {
  aiwork_args &a = a_;
  ainv_mtxs &known = *a.AMTXS;
  for (i8b k = 1; k <= known.NAINV; ++k) {
    // The storage type 7000 + st ties an entry to its structure, so structure 3 looks for 7003. An
    // id outside 1..MUSED is passed over rather than used as an index.
    const i8b e = known.nainv_ids(k);
    if (e < 1 || e > known.MUSED || known.m(e).storage_type != 7000 + st)
      continue;
    ainv_mtx &entry = known.m(e);
    const i8b n = a.structures().STRUC(1, st), m = a.structures().STRUC(2, st),
              p0 = a.structures().STRUC(4, st);
    // The span built below points straight into GAMMAS, so all m parameters must lie inside it. A
    // first position of 4 with three parameters needs NG to be at least 6.
    if (m > 0 && (p0 < 1 || p0 + m - 1 > a.par.NG)) {
      eh_.eht_add({.message = "the OWN structure " + to_string_integer_i8b(st) +
                              " has parameters outside the " + to_string_integer_i8b(a.par.NG) +
                              " variance parameters",
                   .etype = ehs_internal});
      return false;
    }
    // Both elements of LAINV are handed to aidown(), so they must exist before the call. An array
    // that already starts at 1 and has room for two is kept with its contents.
    if (!allocate_or_report(eh_, 2, [&] {
          if (!entry.LAINV.allocated() || entry.LAINV.lbound() != 1 || entry.LAINV.ubound() < 2)
            entry.LAINV.allocate(1, 2, 0);
        }))
      return false;
    // The status text names this step only while the exchange runs. The earlier text is put back
    // before the terminate flag is looked at, so it returns after a failed exchange too.
    const std::string previous = a.outcome().ERRTXT;
    set_errtxt(a.outcome().ERRTXT, " READING OWN structures " + a.options().base_name);
    // A structure without parameters gets a null pointer with the empty range 1..0, which avoids
    // forming the address of an element at a position that was not checked.
    aidown(eh_, fspan1<wp>(m > 0 ? &a.par.GAMMAS(p0) : nullptr, 1, std::max<i8b>(m, 0)), m,
           a.structures().STRUC(6, st), n, entry.AINV, entry.LAINV(1), entry.LAINV(2), a.job_path,
           a.options().own_program);
    a.outcome().ERRTXT = previous;
    return !eh_.terminate;
  }
  return true;
}

// The quadrature pass of a generalised model: working variates, weights, quadrature columns and the
// correction block the iteration adds to its dense part; then the weights into the store.
bool fit_run::quadrature_pass() {
  aiwork_args &a = a_;
  aiwork_state &s = s_;
  aiquad_inputs in = a.quad;
  if (a.NRESCOL() > 1 || in.nfields < 1 || in.N != a.NDATA || !a.working_values.data() ||
      a.WTS.size() < a.NDATA || !a.SOLS.allocated()) {
    not_built(eh_, "the GLMM quadrature pass of models with several responses");
    return false;
  }
  if (a.AMTXS->MUSED < 1 || !a.AMTXS->m(1).is_weights) {
    not_built(eh_, "the GLMM quadrature pass when the record weights are not the first known matrix");
    return false;
  }
  // The quadrature pass reads the response as it stands: a grouped or coded response would be fitted as
  // the raw values of its field.
  if (a.glmm.reading.coding != 0) {
    not_built(eh_, "the GLMM quadrature pass of a grouped or coded response");
    return false;
  }
  // Pass 1 is the fit's first, whatever "blup" left in AIOPT(5) (as in the working-variate pass).
  const i8b pass = s.quad.started ? a.ctl.AIOPT(5) + a.ctl.ITER : 1;
  // From pass 556 the groups' extra rows carry weights, which the iteration does not take in.
  if (pass >= 556) {
    not_built(eh_, "the weighted extra rows of the GLMM quadrature pass (pass 556 and on)");
    return false;
  }
  // Same order as in glmm_pass(): rebuild first, then set the link and the started mark. On this
  // pass aiquad() settles the link and the start value, and the state keeps them for the later
  // ones.
  if (pass == 1) {
    s.quad = aiquad_state{};
    s.quad.link = a.options().link_code[0];
    s.quad.started = true;
  }
  in.pass = pass;
  in.dist = a.options().family_code[0];
  in.K = a.layout().NEQ;
  in.phi = 1.0;
  in.shape = a.S2_root;
  // This call changes SOLS: entries 2 to m + 1 of its first column are read as theta and then set
  // to 0. With q = 2, m is 3 and entries 2 to 4 are used. The correction block goes into per_pass,
  // which pass() has emptied just before.
  aiquad_outputs out{.design_values = a.working_values,
                     .WTS = fspan1<wp>(a.WTS),
                     .b = fspan1<wp>(a.SOLS.data(), 1, a.layout().NEQ),
                     .block = s.per_pass,
                     .offset_store = fspan1<wp>(s.offset_store)};
  aiquad(eh_, in, a.design.columns, a.design.start, s.quad, out);
  if (eh_.terminate)
    return false;
  // The quadrature forms no deviance and reports 0, so this also clears a value left from before.
  s.AIC = out.deviance;
  l_copy_wts_into_amtxs(eh_, *a.AMTXS, a.WTS, a.WTMAP);
  a.ctl.AIOPT(5) = s.NFIN / a.NGLMM;
  return !eh_.terminate;
}

// Only a new iteration enters the first block, which raises the counter and settles FINAL. A
// repeat within an iteration, such as the next submodel, skips it, but lowers the countdown and
// runs the numbered steps like the others.
aiwork_next fit_run::pass(bool new_iteration) {
  aiwork_args &a = a_;
  aiwork_state &s = s_;
  if (new_iteration) {
    // 1.-4.
    ++a.ctl.ITER;
    if (s.old_mused == -1) {
      // The first iteration records how many matrices the store uses, and growth after that is an
      // internal error. Passes that repeat within an iteration are not checked.
      s.old_mused = a.AMTXS->MUSED;
    } else if (a.AMTXS->MUSED > s.old_mused) {
      eh_.eht_add(
          {.message = "looks like the size of AMTXS is growing per iteration - it shouldnt: iteration = " +
                      to_string_integer_i8b(a.ctl.ITER) +
                      ", old_mused = " + to_string_integer_i8b(s.old_mused) +
                      ", mused = " + to_string_integer_i8b(a.AMTXS->MUSED),
           .etype = ehs_internal});
      return aiwork_next::common_end;
    }
    // The order matters: the analysis of deviance clears FINAL first, so that reaching the
    // iteration limit can still set it.
    if (a.NAODEV >= 1)
      a.FINAL = false;
    if (a.ctl.ITER >= a.MAXIT)
      a.FINAL = true;
    a.ctl.AIOPT(49) = 0;
    if (a.FINAL) {
      a.ctl.AIOPT(52) = 1;
      if (a.ctl.ITER >= 2 && a.DDFMETH == 6 && a.layout().NEQD >= 2) {
        a.ctl.AIOPT(42) = 1;
        a.ctl.AIOPT(44) = 1;
      }
    }
  }
  // 5.-6.
  --s.NFIN;
  if (a.ctl.ITER != 1 && a.comm->output_to_file)
    k7vcormsg_print(eh_, true, unit_main_report,
                    {.location = 0, .blank_before = false, .blank_after = false, .remove = true});
  // 7.-8.
  if (a.NIMP() >= 1) {
    if (!imputation_step())
      return aiwork_next::common_end;
  } else if (a.ctl.ITER == 1 && a.ctl.AIOPT(27) >= 1 && a.start_solutions.allocated() &&
             !a.start_solutions.empty() && a.layout().NEQ >= 1) {
    // The caller's matrix has equations in rows and start_t has them in columns, so values are
    // transposed while being shifted from the caller's own lower bounds. At most two columns are
    // used, and places the matrix does not reach keep the 0 set at allocation.
    const i8b rows = std::min(a.layout().NEQ, a.start_solutions.extent(1));
    const i8b cols = std::min<i8b>(2, a.start_solutions.extent(2));
    for (i8b j = 1; j <= rows; ++j)
      for (i8b c = 1; c <= cols; ++c)
        s.start_t(c, j) =
            a.start_solutions(a.start_solutions.lbound(1) - 1 + j, a.start_solutions.lbound(2) - 1 + c);
  }
  // 9.
  s.per_pass.allocate(1, 0);
  // Codes of 1 and 1 give a product of 1 and skip the block, unless NHSECT is at least 1, which
  // brings the sum to 2. The second link and family pair is tested by itself. When the block is
  // skipped, per_pass stays empty and the iteration gets no correction block.
  if (a.options().link_code[0] * a.options().family_code[0] + s.hglm.NHSECT >= 2 ||
      a.options().link_code[1] * a.options().family_code[1] >= 2) {
    if (s.hglm.HDIST == 0)
      s.hglm.HDIST = a.options().family_code[0];
    if (s.hglm.HLINK == 0)
      s.hglm.HLINK = a.options().link_code[0];
    // A BLUP run holds the variance parameters; the working-variate passes replace the run mode that
    // ends a BLUP iteration before its update, so the run keeps the values its first pass starts from.
    if (a.options().blup >= 1 && !s.held_gammas.allocated())
      s.held_gammas = a.par.GAMMAS;
    // The two passes differ in what a false result means. glmm_pass() can also return it with the
    // handler clear, for a fit given up, and that fit still goes to the results; quadrature_pass()
    // has no such case.
    if (a.options().quadrature_factor >= 1) {
      if (!quadrature_pass())
        return aiwork_next::common_end;
    } else if (!glmm_pass())
      return eh_.terminate ? aiwork_next::common_end : aiwork_next::results;
  }
  // 10. OWN structures: the user's program computes their matrices for this pass.
  for (i8b st = 1; st <= a.structures().NSTRUC; ++st)
    if (a.structures().STRUC(3, st) == 7 && !own_exchange(st))
      return aiwork_next::common_end;
  // 11.
  // With a marker method of 1 or more the genomic matrix follows the marker weights as they stand.
  if (a.ctl.ITER >= 2 && a.gblup_count > 0) {
    const i8b e = a.gblup_position + 1;
    if (a.markers == nullptr || e < 1 || e > a.AMTXS->MUSED) {
      eh_.eht_add(
          {.message = "the genomic step has no marker set or no matrix entry", .etype = ehs_internal});
      return aiwork_next::common_end;
    }
    if (a.markers->method >= 1) {
      gblupgiv(eh_, a.AMTXS->m(e), *a.markers, false, a.gblup_files);
      if (eh_.terminate)
        return aiwork_next::common_end;
    }
  }
  // 12.
  s.NCODE11 = 0;
  // The codes are counted afresh in each pass because an imputation step may have put another
  // submodel's codes into PCON.
  for (i8b i = 1; i <= a.par.NG; ++i)
    if (a.par.PCON(i) == 11)
      ++s.NCODE11;
  // 13.
  if (a.FINAL && a.NPRED >= 1 && (s.NFIN == 0 || a.ctl.AIOPT(5) == 0)) {
    // Predictions wait for the end of the countdown: either NFIN has reached 0 or AIOPT(5) has,
    // which with NGLMM above 1 can come some passes earlier. The flag is cleared first, so it ends
    // up true only if the arrays below were made.
    s.PREDPASS = false;
    if (s.prediction_count1 >= 1) {
      a.ctl.AIOPT(20) = a.NPV;
      if ((s.PV.allocated() && !s.PV.empty()) || (s.VPV.allocated() && !s.VPV.empty())) {
        eh_.eht_add(
            {.message = "the prediction arrays already hold data in the FINAL pass", .etype = ehs_internal});
        return aiwork_next::common_end;
      }
      // PV gets at least one element, because PV(1) is written right after this even when NPV is
      // 0.
      if (!allocate_or_report(eh_, std::max<i8b>(std::max<i8b>(1, a.NPV), a.ctl.AIOPT(24)), [&] {
            s.PV.allocate(1, std::max<i8b>(1, a.NPV), 0.0);
            s.VPV.allocate(1, a.ctl.AIOPT(24), 0.0);
          }))
        return aiwork_next::common_end;
      s.PV(1) = -1.23e23;
      s.PREDPASS = true;
    }
  }
  if (a.FINAL)
    a.ctl.AIOPT(3) = std::abs(a.ctl.AIOPT(3));
  // 14.
  a.outcome().fault_code = 0;
  // Each array is tested separately, so one that is already there keeps its contents when another
  // has to be made. The KGHIST record in particular carries over from iteration to iteration.
  if (!s.per_structure.allocated() || !s.history.KGHIST.allocated() || !s.per_ainv_entry.allocated()) {
    const i8b largest = std::max({a.structures().NSTRUC, 7 * a.par.NG, a.AMTXS->NAINV});
    if (!allocate_or_report(eh_, largest, [&] {
          if (!s.per_structure.allocated())
            s.per_structure.allocate(1, a.structures().NSTRUC, 0);
          if (!s.per_ainv_entry.allocated())
            s.per_ainv_entry.allocate(1, a.AMTXS->NAINV, 0);
        }))
      return aiwork_next::common_end;
    if (!s.history.KGHIST.allocated() && !s.history.allocate(eh_, a.par.NG))
      return aiwork_next::common_end;
  }
  // 15.-16.
  if (a.ctl.ITER == 1 && debug_dump(eh_.debug_level, "MODEL_STRUCTURES"))
    model_structures_dump();
  iteration_(eh_, a, s);
  if (eh_.terminate)
    return aiwork_next::common_end;
  // A fault set by the iteration itself takes precedence. Otherwise the code becomes minus
  // NAISING: 2 gives -2, and 0 leaves it at 0.
  if (a.outcome().fault_code == 0)
    a.outcome().fault_code = -a.par.NAISING;
  s.NOOUTPUT = !s.working_vector.allocated();
  // A LogL that is not a number sets the failure code but does not end the pass here; the value
  // goes on to the after-iteration steps.
  if (std::isnan(a.LOGL))
    a.IFAIL = 3;
  if (a.ctl.ITER <= 2)
    stage_line(stage_text_iteration);

  // After the iteration.
  fit_iteration_state &it = s.it;
  // The after-iteration steps work on this record, not on the arguments. Current values must
  // therefore be put in before the call, and LOGL and LOGLP, which the steps may change, are
  // copied back after it.
  it.LOGL = a.LOGL;
  it.LOGLP = a.LOGLP;
  it.FAULT = a.outcome().fault_code;
  it.ITER = a.ctl.ITER;
  it.NEDF = a.NEDF;
  it.S2 = a.S2;
  it.NIMP = a.NIMP();
  it.genomic_position = a.gblup_count > 0 ? a.gblup_position : 0;
  it.genomic_effect_count = a.gblup_count;
  it.ISUB = a.ISUB;
  it.NSUBMD = a.NSUBMD;
  it.residual_ss = s.working_vector.allocated() && !s.working_vector.empty() ? s.working_vector(1) : 0.0;
  // Passing the marker effects as a callback leaves it to the after-iteration steps to decide when
  // to form them. The lambda holds a reference to the arguments, which is valid throughout this
  // call.
  const genomic_effects_fn genomic = [&a](error_handler &e, i8b &g) { genomic_effects_pass(e, a, g); };
  const after_iteration_next after = after_iteration_steps(eh_, *a.comm, a.ctl.AIOPT, it, genomic);
  a.LOGL = it.LOGL;
  a.LOGLP = it.LOGLP;
  if (eh_.terminate)
    return aiwork_next::common_end;
  switch (after) {
  case after_iteration_next::end_of_iteration:
    return end_of_iteration(eh_, a, s);
  case after_iteration_next::results_with_notices:
    return aiwork_next::results_with_notices;
  default:
    return aiwork_next::common_end;
  case after_iteration_next::next_submodel:
  case after_iteration_next::round_summary:
    // Both outcomes close a submodel's pass. The flag is true for the last submodel of a round,
    // which also makes imputation_pass_end() sum up the round and decide between another one and
    // the end.
    return imputation_pass_end(after == after_iteration_next::round_summary);
  }
}

void fit_run::model_structures_dump() const {
  const aiwork_args &a = a_;
  const ainv_mtxs &store = *a.AMTXS;
  dump_title("JUST INTO K7VITR", true);
  pp_dump_integer_i8b_scalar("NTHREADS (AIOPT(57))", a.ctl.AIOPT(57), 1);
  pp_dump_integer_i8b_scalar("NSTRUC", a.structures().NSTRUC, 1);
  pp_dump_integer_i8b_matrix_noalloc("STRUC", a.structures().STRUC, 1);
  pp_dump_integer_i8b_scalar("NSECT", a.structures().NSECT, 1);
  pp_dump_integer_i8b_matrix_noalloc("NRSECT", a.structures().NRSECT, 1);
  pp_dump_integer_i8b_scalar("NGAMMA", a.par.NG, 1);
  pp_dump_real_vector_noalloc(
      "GAMMAS", std::span<const wp>(a.par.GAMMAS.data(), static_cast<std::size_t>(a.par.NG)), 1);
  pp_dump_integer_i8b_vector_noalloc(
      "TYFACT", std::span<const i8b>(a.structures().term_links.data(), static_cast<std::size_t>(a.NFACTP())),
      1);
  pp_dump_integer_i8b_scalar("NAINV", store.NAINV, 1);
  // This table is made only for the dump. Rows 3 and 4 keep their 0 because nothing is filled in
  // for them, and so does a column beyond the matrices in use, as the loop stops at the smaller of
  // the two counts.
  farray2<i8b> LCAINV(1, 5, 1, store.NAINV);
  LCAINV.fill(0);
  for (i8b k = 1; k <= store.NAINV && k <= store.MUSED; ++k) {
    LCAINV(1, k) = store.m(k).nrow;
    LCAINV(2, k) = store.m(k).storage_type;
    LCAINV(5, k) = store.m(k).LC4;
  }
  pp_dump_integer_i8b_matrix_noalloc("LCAINV", LCAINV, 1);
  pp_dump_integer_i8b_vector_noalloc(
      "RLEVEL", std::span<const i8b>(a.layout().term_sizes.data(), static_cast<std::size_t>(a.NFACTP())), 1);
  pp_dump_integer_i8b_scalar("NEQ", a.layout().NEQ, 1);
  pp_dump_integer_i8b_scalar("NEQD", a.layout().NEQD, 1);
  pp_dump_integer_i8b_scalar("NSPAT", a.structures().NDIM, 1);
  pp_dump_integer_i8b_scalar("NECODE", a.NECODE, 1);
  pp_dump_integer_i8b_scalar("NTRT", a.NTRT(), 1);
  pp_dump_integer_i8b_scalar("NFACT", a.NFACTP(), 1);
  pp_dump_integer_i8b_scalar("NFACTP", a.NFACTP(), 1);
  if (a.cdt != nullptr)
    a.cdt->fit_switches.fopt_dump("FIT OPTIONS");
  dump_title("JUST INTO K7VITR", true, true);
}

// Only the resizing of the trace table depends on a clear handler. Timers, report files and the
// thread count are dealt with after a failure too, and the timer ended here is the one setup()
// started.
void fit_run::closing() {
  if (!eh_.terminate)
    a_.otst->otst_resize(eh_, "TABLE_TRACE");
  stage_line(stage_text_ending);
  if (timing_store *t = a_.timers()) {
    t->ts_end("AIWORK", "AIWORK");
    t->ts_dump({}, "AIWORK", 0, "END OF AIWORK");
  }
  if (s_.aiv_unit >= 0)
    io_close(s_.aiv_unit);
  if (s_.bui_unit >= 0)
    io_close(s_.bui_unit);
  // The thread count was set for this fit only; the host keeps its own.
  omp_set_num_threads(host_threads_);
}

} // namespace

// With this form the state belongs to the caller and can still be read after the fit. The handler
// scope spans the whole run, closing sequence included.
void aiwork(error_handler &eh, aiwork_args &a, aiwork_state &s, const aiwork_callees &callees) {
  eht_scope scope(eh, "AIWORK");
  fit_run(eh, a, s, callees).run();
}

// Here the state lasts for this one call, so only what the fit leaves in the arguments remains. A
// caller that needs something from the state must use the other form.
void aiwork(error_handler &eh, aiwork_args &a, const aiwork_callees &callees) {
  aiwork_state s;
  aiwork(eh, a, s, callees);
}

} // namespace ondrel
