/*
 * Decides after a pass of the iteration what the fit does next, and saves its parameters on the
 * way. end_of_iteration counts and reports the pass, ends runs that need no further passes or
 * cannot go on, writes the restart file, parameter table and history, and then tests for the last
 * pass, for convergence and for a user's request. The answer goes back as an aiwork_next value.
 * The helpers compare the pass with values kept from the one before, such as LOGLP, CONVVAL,
 * NSINGRPT and NAISPREV, and replace them as they go, so the steps depend on their order and on
 * running once per pass. save_fit_files offers the two file writers on their own.
 */
#include "fit/end_of_iteration.hpp"

#include "fit/aiwork.hpp"
#include "fit/aiwork_iteration_records.hpp"
#include "fit/reports/iteration_trace.hpp"
#include "fit/reports/parameter_history_print.hpp"
#include "fit/user_stop_requests.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "job/core_data_type.hpp"
#include "job/fit_failure_texts.hpp"
#include "job/job_state.hpp"
#include "job/restart/parameter_tables.hpp"
#include "job/restart/restart_file.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/directives/user_facing_names.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_store_type.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>

namespace ondrel {

namespace {

// Whether the fit writes its work files: only a job that writes files and has a stem to name them by.
bool writes_work_files(const aiwork_args &a) {
  return a.comm->output_to_file && !rtrim_view(a.options().base_name).empty();
}

// The fit's parameters as the restart file and the parameter-value table see them; parameters the
// fit does not relate get no link and scale 1.
struct fit_parameter_view {
  farray1<i8b> no_links;
  farray1<wp> no_scales;
  // The link and scale spans in par point either into the fit's arrays or into the two fallback
  // arrays above, so par must not be used after this object is gone.
  restart_parameters par;
  fit_parameter_view(const fit_parameter_view &) = delete; // par views the fallback arrays
  explicit fit_parameter_view(aiwork_args &a) {
    const i8b n = a.par.NG;
    // An array is used only when it reaches from element 1 to NG; a shorter one is replaced as a
    // whole by its fallback, so that no reader runs past its end.
    const auto covers = [n](const auto &v) { return v.allocated() && v.lbound() <= 1 && v.ubound() >= n; };
    // The fallbacks have at least one element, also for a fit without parameters.
    no_links.allocate(1, std::max<i8b>(n, 1), 0);
    no_scales.allocate(1, std::max<i8b>(n, 1), 1.0);
    par = {.NGAMMA = n,
           .GAMMAS = a.par.GAMMAS,
           .PTYPE = a.par.PTYPE,
           .PCON = a.par.PCON,
           .RP_GN = covers(a.par.GAMLINK) ? fspan1<i8b>(a.par.GAMLINK) : fspan1<i8b>(no_links),
           .RP_scale = covers(a.par.GAMCOEF) ? fspan1<wp>(a.par.GAMCOEF) : fspan1<wp>(no_scales)};
  }
};

// Step 8's restart and equation-order files, written only by a job that writes files. The restart
// file is the job's own <stem>.rsv beside its .veo file; it stays open on its unit for later saves.
void save_restart_file(error_handler &eh, aiwork_args &a, const aiwork_state &s) {
  if (!writes_work_files(a))
    return;
  // A unit that is already open is used again; the name is worked out only when the file has to be
  // opened.
  io_inquiry q;
  if (io_inquire_unit(restart_file_unit, q) != io_ok || !q.opened) {
    io_inquiry veo;
    std::string name = std::string(rtrim_view(a.options().base_name)) + ".rsv";
    // An open .veo file decides the name, even where it differs from the job's stem: "run2.veo"
    // loses its last 4 characters and gives "run2.rsv".
    if (io_inquire_unit(equation_order_unit, veo) == io_ok && veo.opened && veo.name.ends_with(".veo"))
      name = veo.name.substr(0, veo.name.size() - 4) + ".rsv";
    if (io_open(restart_file_unit, name) != io_ok) {
      // Failing to open the file is only a warning. The unit stays closed, so the next call tries
      // again.
      eh.eht_add({.message = "unable to write file " + name, .etype = ehs_warning, .terminate = false});
      return;
    }
  }
  restart_labels labels;
  const restart_model m =
      restart_model_of(labels, a.layout().NEQ, a.model(), a.structures().term_links, a.layout().term_sizes,
                       a.response_label, a.structures().NSTRUC, a.structures().STRUC, a.structures().NSECT,
                       a.structures().NRSECT, a.structures().NDIM);
  const fit_parameter_view view(a);
  // The order stays an empty view until the iteration has records with an equation order in them.
  fspan2<const i8b> order;
  if (s.iteration_records && s.iteration_records->fac.f.IORD.allocated())
    order = fspan2<const i8b>(s.iteration_records->fac.f.IORD);
  aidcon_save(eh, true, m, view.par, order, a.ctl.AIOPT(27));
}

// Step 8's ".msv" table of the latest values, after the restart file. Its structure labels name the
// job's factors, so a fit without its job's tables writes none.
void save_parameter_table(error_handler &eh, aiwork_args &a) {
  if (!writes_work_files(a) || a.job == nullptr || a.job->model == nullptr || a.job->cdt == nullptr ||
      !a.job->model->FACTOR.allocated() || !a.model().NEWORD.allocated())
    return;
  const model_tables &mt = *a.job->model;
  const core_data &cdt = *a.job->cdt;
  // The shorter of the two tables sets the number of terms, so that both sections taken below stay
  // inside their arrays; without term links it is 0.
  const i8b nt = std::min({a.factor_codes().size(),
                           a.structures().term_links.allocated() ? a.structures().term_links.ubound() : 0});
  const restart_model m{
      .NT = std::max<i8b>(nt, 0),
      .term_codes = fspan1<const i8b>(a.structures().term_links.data(), 1, nt),
      .label_index = a.factor_codes().section(1, nt),
      .labels = fspan1<const std::string>(mt.FACTOR),
      .response_label =
          cdt.response_factors.allocated() && cdt.response_factors.size() >= 1 ? cdt.response_factors(1) : 0,
      .NSTRUC = a.structures().NSTRUC,
      .STRUC = a.structures().STRUC.allocated() ? fspan2<i8b>(a.structures().STRUC) : fspan2<i8b>(),
      .NSECT = a.structures().NSECT,
      .RSECT =
          a.structures().NRSECT.allocated() ? fspan2<const i8b>(a.structures().NRSECT) : fspan2<const i8b>(),
      .order_key = {}};
  const fit_parameter_view view(a);
  tsvio_write(eh, true, 3, m, view.par, {.scale_count = 1, .header_offset = a.par.NG}, a.options().base_name);
}

std::string pair_text(i8b x, i8b y) {
  const std::array<i8b, 2> v{x, y};
  return to_string_integer_i8b_vec(std::span<const i8b>(v));
}

void report_line(const aiwork_args &a, std::string_view text) {
  if (a.comm->output_to_file)
    io_write_line(unit_main_report, text);
}

// Steps 2 and 7.
void singularity_notes(error_handler &eh, aiwork_args &a, aiwork_state &s) {
  // Only the rise since the last pass is reported: 5 singularities after 3 give a message about 2.
  // In the first iteration this is a notice; later it is a warning, and only when the residual
  // degrees of freedom have changed as well.
  if (s.NSINGRPT < s.NSING) {
    const std::string n = to_string_integer_i8b(s.NSING - s.NSINGRPT);
    if (a.ctl.ITER == 1 && a.ctl.AIOPT(40) == 0) {
      eh.eht_add({.message = n + " singularities detected in design matrix", .etype = ehs_notice});
    } else if (a.ctl.ITER == 1) {
      eh.eht_add({.message = n + "singularties detected (tolerance: " +
                             pair_text(a.ctl.AIOPT(40), a.ctl.AIOPT(41)) + ")",
                  .etype = ehs_notice});
    } else if (a.NEDF != s.NEDFPREV) {
      eh.eht_add({.message = n + " more singularities detected in design", .etype = ehs_warning});
      // Both tolerance values are moved by one in each direction: a pair of 10 and 8 suggests 11
      // and 9, or else 9 and 7.
      eh.eht_add({.message = "reset tolerance to " + pair_text(a.ctl.AIOPT(40) + 1, a.ctl.AIOPT(41) + 1) +
                             " if the new DF are correct, otherwise try " +
                             pair_text(a.ctl.AIOPT(40) - 1, a.ctl.AIOPT(41) - 1),
                  .etype = ehs_continuation});
    }
  }
  // Both values are kept even when nothing was reported, so a count that falls from 5 to 3 and
  // then rises to 4 is a rise of 1.
  s.NSINGRPT = s.NSING;
  s.NEDFPREV = a.NEDF;
}

// Step 7: true when the first report of the fit ends the iterations. The message offers
// "aisingularities" to go on: with it the singular parameters stay held and the iterations continue.
bool ai_singularities(error_handler &eh, aiwork_args &a, aiwork_state &s) {
  // A pass without singularities leaves NAISPREV alone, so singularities that come back later are
  // not taken for the first ones of the fit.
  const i8b n = a.ctl.AIOPT(36);
  if (n <= 0)
    return false;
  // The notice is repeated only when the count differs from the last one seen.
  if (n != s.NAISPREV) {
    eh.eht_add(
        {.message = to_string_integer_i8b(n) +
                    " singularities appeared in Average Information matrix, this could be a problem of "
                    "scale or a problem with the model",
         .etype = ehs_notice});
    std::string directive;
    alt_directive_text(directive, *a.comm, "AISING");
    eh.eht_add(
        {.message = "it is preferable to revise the model to remove the singularity, you can specify " +
                    directive + " to force the job to continue",
         .etype = ehs_continuation});
    // NAISPREV is still 0 only at the first report, so the fit can be ended here once; after that,
    // singularities are noted and the iterations go on.
    if (s.NAISPREV == 0 && a.options().aisingularities == 0) {
      s.NAISPREV = n;
      set_errtxt(a.outcome().ERRTXT, "Warning: iteration aborted because of singularities in AI matrix");
      return true;
    }
  }
  l_update_errtxt(a.outcome().ERRTXT, "Singularity in Average Information Matrix");
  s.NAISPREV = n;
  return false;
}

// Step 12: true when the fit converged.
bool converged(aiwork_args &a, aiwork_state &s) {
  // The division is between integers: AIOPT(23) of 19 with AIOPT(25) of 0 gives 1 and restores the
  // full step, while 10 with 1 gives 2 and leaves the step as it is. This comes first because the
  // step factor is tested below.
  if (a.ctl.AIOPT(23) / 10 + a.ctl.AIOPT(25) <= 1)
    a.par.step_factor = 1.0;
  if (s.NCODE11 == 0) {
    // With NAI 1 a normal fit estimates only the profiled residual variance: one iteration suffices.
    if (a.PRINTLEVEL == 1 && a.options().family_code[0] == 1 && a.options().link_code[0] == 1)
      return true;
    // LOGLP still holds the LogL of the pass before, as it is replaced only after this block.
    const wp d = std::abs(a.LOGLP - a.LOGL);
    // A change below 0.005 at nearly full step halves AIOPT(23), dropping any remainder. A value
    // of 5 becomes 2, which already passes the limit of 2 in the test below, within the same pass.
    if (d < static_cast<wp>(0.005f) && a.par.step_factor > static_cast<wp>(0.9f))
      a.ctl.AIOPT(23) /= 2;
    // The allowed change grows with the iteration number: about 0.01 in iteration 5 and 0.02 in
    // iteration 10.
    const wp bound = static_cast<wp>(static_cast<rp>(a.ctl.ITER) * 0.002f);
    if (d < bound && a.ctl.AIOPT(37) == 1000 && a.ctl.AIOPT(23) <= 2 && a.ctl.AIOPT(25) == 0)
      return true;
  }
  a.LOGLP = a.LOGL;
  const wp c0 = s.CONVVAL;
  // AIOPT(25) is added to the LogL so that a change in that count shows as well: with an unchanged
  // LogL, one more or one fewer moves the sum by 1, far over the limit of 0.001.
  s.CONVVAL = static_cast<wp>(a.ctl.AIOPT(25)) + a.LOGL;
  // This second test also serves fits whose NCODE11 is not 0. It accepts AIOPT(37) from 500 to
  // 1500, both included, where the test above asks for exactly 1000.
  return std::abs(s.CONVVAL - c0) < 0.001 && a.ctl.AIOPT(23) <= 1 && std::abs(a.ctl.AIOPT(37) - 1000) < 501;
}

// " Final parameter values": three on the line of the text, seven on each further line.
void final_parameter_values(const aiwork_args &a, const aiwork_state &s) {
  std::string line = " Final parameter values";
  i8b on_line = 0, per_line = 3;
  for (i8b i = a.NGFIRST; i <= s.NGLAST; ++i) {
    line += format_text("(F11.4)", {a.par.GAMMAS(i)});
    // Twelve values make lines of 3, 7 and 2. With ten, the second line is just full, the text is
    // empty after the loop and no further line is written.
    if (++on_line == per_line) {
      io_write_line(unit_main_report, line);
      line.clear();
      on_line = 0;
      per_line = 7;
    }
  }
  if (!line.empty())
    io_write_line(unit_main_report, line);
}

// Step 14.
aiwork_next closing_the_loop(error_handler &eh, aiwork_args &a, aiwork_state &s) {
  // Without this range test, a fit with no parameters to show would print the heading alone.
  if (a.comm->output_to_file && s.NGLAST >= a.NGFIRST)
    final_parameter_values(a, s);
  // The best interim LogL less its base is set against the final one, with 0.1 allowed. For
  // -1200.0 against -1200.5, -1200.1 is still the larger, and the warning says 0.50 better.
  // Imputation, HGLM and GBLUP fits, and those whose family and link codes do not multiply to 1,
  // are not compared.
  const wp margin = s.it.LOGLMAX - s.it.logl_base;
  if (margin - 0.1 > a.LOGL && a.NIMP() == 0 && a.gblup_count <= 0 &&
      a.options().family_code[0] * a.options().link_code[0] == 1 && s.hglm.NHSECT == 0) {
    std::string slow;
    alt_directive_text(slow, *a.comm, "SLOW");
    eh.eht_add({.message = "it appears we may have finished at a local maximum LogL, rather than at the true "
                           "maximum since an interim LogL was " +
                           to_string_real_wp(margin - a.LOGL, "f18.2") +
                           " better, adjust the step size or use " + slow,
                .etype = ehs_warning});
    // The position starts at 0, and only one from 1 upwards may be used as an index into the
    // matrices.
    i8b pos = 0;
    a.AMTXS->amtxs_pos_integer_i8b(2, pos);
    if (pos >= 1 && a.AMTXS->m(pos).ngroups != 0)
      eh.eht_add({.message =
                      "the reported LogL may be incorrectly calculated if Genetic groups are not properly "
                      "defined so that singularities appear among the genetic effects",
                  .etype = ehs_continuation});
    // The text is added to what the caller has already set, as in "LogL Converged; Possibly a
    // local maxima"; trailing blanks go first so that the two parts join.
    set_errtxt(a.outcome().ERRTXT, std::string(rtrim_view(a.outcome().ERRTXT)) + "; Possibly a local maxima");
  }
  if (a.DETCREQ > 0) {
    a.otst->otst_save_scalar_real_wp(eh, "SCALAR_DETC", s.DETC);
    report_line(a, " Determinant of C matrix: " + format_text("(G14.6)", {s.DETC}));
  }
  // An AIC of exactly 0 means there is no deviance to report, and the closing ends here.
  if (s.AIC == 0.0)
    return aiwork_next::results;
  if (a.AODFLAG > 0) {
    eh.eht_add({.message = "NOT IMPLEMENTED - aodadd = " + to_string_integer_i8b(a.AODFLAG) +
                           ". Did not expect to be here",
                .etype = ehs_internal});
    return aiwork_next::common_end;
  }
  const i8b DF = a.NEDF;
  // AIC holds the deviance with its sign turned: -120 with 100 degrees of freedom is reported as a
  // deviance of 120 and a factor of 1.20.
  const wp ratio = -s.AIC / static_cast<wp>(DF);
  a.otst->otst_save_scalar_integer(eh, "SCALAR_GLMDF", DF);
  a.otst->otst_save_scalar_real_wp(eh, "SCALAR_GLMDEV", -s.AIC);
  a.otst->otst_save_scalar_real_wp(eh, "SCALAR_GLMDDF", ratio);
  report_line(a, " Deviance from GLM fit      " + format_text("(I10,F12.2)", {DF, -s.AIC}));
  report_line(a, " Variance heterogeneity factor [Deviance/DF]" + format_text("(F9.2)", {ratio}));
  if (a.options().testmode != 0 && a.structures().NSECT >= 1) {
    // The parameter number comes from a table, so it is held to 1..NG before PCON is read with it.
    // Only in test mode, and with a PCON of at most 3, does the deviance ratio replace S2.
    const i8b p = a.structures().NRSECT(2, 1);
    if (p >= 1 && p <= a.par.NG && a.par.PCON(p) <= 3)
      a.S2 = ratio;
  }
  if (a.PRINTLEVEL >= 2 && a.NAODEV > 1) {
    report_line(a, "The Derived F is calculated assuming" + format_text("(I7)", {a.NEDF}) +
                       " degrees of freedom");
    report_line(a, "           which will usually be a false assumption under a mixed model.");
    report_line(a, "           The Analysis of Variance below is of the 'working' variable.");
    report_line(a, "");
  }
  return aiwork_next::results;
}

} // namespace

// Writes both files in the order of step 8; the parameter table is left out when saving the
// restart file has terminated the handler.
void save_fit_files(error_handler &eh, aiwork_args &a, const aiwork_state &s) {
  save_restart_file(eh, a, s);
  if (!eh.terminate)
    save_parameter_table(eh, a);
}

// The numbered steps run in order, and an early return skips all later ones: a pass that ends
// before step 8 writes no restart file, parameter table or history here. LOGLP must still hold the
// previous pass's LogL on entry.
aiwork_next end_of_iteration(error_handler &eh, aiwork_args &a, aiwork_state &s) {
  // 1. Pass bookkeeping.
  if (!(a.FINAL && s.NFIN <= 0)) {
    // Counts passes in a row that lowered the LogL by more than 0.001, in test mode only. With
    // LOGLP -100.0, a LogL of -100.5 adds one; a pass without such a fall sets the count back to
    // 0.
    a.ctl.AIOPT(55) =
        (a.options().testmode != 0) && a.LOGLP - static_cast<wp>(0.001f) > a.LOGL ? a.ctl.AIOPT(55) + 1 : 0;
    if (a.options().family_code[0] <= 1 && a.options().link_code[0] <= 1) {
      s.NFIN = s.hglm.HG[0] > 0.0 ? 2 * a.NGLMM : 1;
    } else {
      // A generalised model with AIOPT(5) still set goes round again within the iteration, before
      // anything is reported, saved or tested.
      if (a.ctl.AIOPT(5) != 0)
        return aiwork_next::same_iteration;
      s.NFIN = 2 * a.NGLMM;
    }
  }
  // 2.
  singularity_notes(eh, a, s);
  // 3.-4.
  const std::string flag(1, static_cast<char>(s.it.FLAGCH));
  // A BLUP run ends with this pass, whatever its LogL. The parameters are put back before the
  // trace, so that the trace shows the restored values.
  if (a.options().blup >= 1) {
    // A generalised model's BLUP run has updated its variance parameters in its last pass: they go back
    // to the values its solutions were formed with.
    if (s.held_gammas.allocated())
      a.par.GAMMAS = s.held_gammas;
    set_errtxt(a.outcome().ERRTXT, "BLUP run done");
    handle_trace(eh, *a.comm, *a.otst, a.MAXIT, a.ctl.ITER, a.LOGL, a.S2, a.NEDF, s.trace_clock,
                 {.flag = flag, .gammas = &a.par.GAMMAS, .first = a.NGFIRST, .last = s.NGLAST});
    return eh.terminate ? aiwork_next::common_end : aiwork_next::results_with_notices;
  }
  const i8b restrained = std::max<i8b>(a.ctl.AIOPT(25), 0);
  if (a.options().family_code[0] <= 1) {
    handle_trace(eh, *a.comm, *a.otst, a.MAXIT, a.ctl.ITER, a.LOGL, a.S2, a.NEDF, s.trace_clock,
                 {.restrained = restrained,
                  .flag = flag,
                  .gammas = a.par.GAMMA0.allocated() ? &a.par.GAMMA0 : nullptr,
                  .first = a.NGFIRST,
                  .last = s.NGLAST});
  } else {
    // The trace of a generalised model takes the deviance ratio in place of the parameter values;
    // when AIOPT(25) is above 0, a NaN is passed instead of the ratio.
    const wp devdf =
        a.ctl.AIOPT(25) > 0 ? std::numeric_limits<wp>::quiet_NaN() : -s.AIC / static_cast<wp>(a.NEDF);
    handle_trace(eh, *a.comm, *a.otst, a.MAXIT, a.ctl.ITER, a.LOGL, a.S2, a.NEDF, s.trace_clock,
                 {.devdf = devdf, .restrained = restrained});
  }
  // A user's stop from the host's monitor is taken up below; anything else ends the fit.
  if (eh.terminate && eh.terminate_etype != ehs_user)
    return aiwork_next::common_end;
  // 5.
  if (std::isnan(a.LOGL)) {
    // A NaN LogL has to be caught here: comparisons with NaN are false, so the convergence tests
    // could not recognise it, and the saving in step 8 would follow. The fit still goes on to its
    // results.
    eh.eht_add({.message = "convergence has failed, this may be because you have specified  an inappropriate "
                           "model for your data structure",
                .etype = ehs_error});
    eh.eht_add({.message =
                    "or because the data does not fit the model well, if you cannot resolve the problem, "
                    "please report it to the developers  for investigation",
                .etype = ehs_continuation});
    set_errtxt(a.outcome().ERRTXT, "Job aborted");
    return aiwork_next::results;
  }
  // 6.-7.
  if (a.NIMP() > 0)
    set_errtxt(a.outcome().ERRTXT, "RBG run finished");
  else if (ai_singularities(eh, a, s))
    return aiwork_next::results_with_notices;
  // 8.
  for (i8b i = 1; i <= a.par.NG; ++i)
    s.GAMWORK(i + 1) = a.par.GAMMAS(i);
  save_restart_file(eh, a, s);
  // The restart file is saved before this test, so a fit that ends here has had its latest values
  // written, but not the parameter table.
  if (a.outcome().fit_status != 0) {
    a.outcome().fit_status = 1;
    return aiwork_next::common_end;
  }
  save_parameter_table(eh, a);
  if (eh.terminate)
    return aiwork_next::common_end;
  // 9.
  keepgm_to_resfile(*a.comm, s.history, a.par.GAMMA0, a.par.GAMMAS, a.par.NG, a.par.PTYPE);
  keepgm_save_and_adjust(eh, s.history, a.par, a.ctl, a.LOGL, true, a.KGOPT);
  if (eh.terminate)
    return aiwork_next::common_end;
  // 10.-11.
  if (a.FINAL || a.ctl.ITER >= a.MAXIT)
    return closing_the_loop(eh, a, s);
  // The limit grows with the iteration: 5 in iteration 3, and 10 from iteration 8 on. A final
  // pass, or one at MAXIT, has already been closed above and is not held to it.
  if (s.RSTAT(11) > static_cast<wp>(std::min<i8b>(a.ctl.ITER, 8) + 2)) {
    eh.eht_add({.message = "AI updates repeatedly lowered the LogL", .etype = ehs_notice});
    set_errtxt(a.outcome().ERRTXT, "Convergence failure");
    return aiwork_next::results;
  }
  // 12.-13.
  if (converged(a, s)) {
    // converged can return before it stores the LogL, so it is stored here for the next pass.
    a.LOGLP = a.LOGL;
    set_errtxt(a.outcome().ERRTXT, "LogL Converged");
    // Extra iterations are counted down one per converged pass. From 2, the first leaves 1 and the
    // next leaves 0 and sets FINAL, so the pass after that closes the loop at steps 10-11.
    if (s.it.NEXTRA > 0) {
      --s.it.NEXTRA;
      a.FINAL = s.it.NEXTRA == 0;
      return aiwork_next::new_iteration;
    }
    // These requests need one more pass after convergence. Lowering MAXIT to the next iteration
    // makes that pass the last, whether or not it converges again.
    if (a.NPRED > 0 || a.DDFMETH == 6 || a.ctl.AIOPT(3) < 0 || a.ctl.AIOPT(51) > 1 || a.NIMP() > 0) {
      a.MAXIT = a.ctl.ITER + 1;
      return aiwork_next::new_iteration;
    }
    return closing_the_loop(eh, a, s);
  }
  i8b request = not_given;
  check_for_user_abort(eh, request);
  // The abort is tested before the general terminate test below, which would end the fit without
  // its results if the request had terminated the handler.
  if (request == ehc_user_abort) {
    // 15. The abort is the user's wish, not a failure: the results are still produced.
    eh.eht_reset_terminate();
    set_errtxt(a.outcome().ERRTXT, "JOB ABORTED by USER");
    s.SEWRONG = true;
    return closing_the_loop(eh, a, s);
  }
  if (eh.terminate)
    return aiwork_next::common_end;
  if (request == ehc_user_finish) {
    eh.eht_reset_terminate();
    set_errtxt(a.outcome().ERRTXT, "JOB INTERUPTED by USER");
    // One more iteration is allowed, and the limit is never raised: in iteration 7, a MAXIT of 30
    // becomes 8, while a MAXIT of 8 stays.
    a.MAXIT = std::min(a.MAXIT, a.ctl.ITER + 1);
  }
  return aiwork_next::new_iteration;
}

} // namespace ondrel
