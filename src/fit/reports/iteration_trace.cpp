/*
 * Records each iteration as a row of TABLE_TRACE, then as a message to the host, then as a line on
 * the main report; handle_trace drives the three in that order. Its first call finds no table and
 * shapes one from the optional values it was given, and later rows have to fit those columns.
 * intermediate_einfo_output works apart from the table, passing the handler's queued messages
 * through the same monitor interface.
 */
#include "fit/reports/iteration_trace.hpp"

#include "fit/reports/ondrel_output_table_names.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/k7vcormsg.hpp"
#include "foundation/time_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "output/monitor_messages.hpp"
#include "output/output_table_store_type.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b message_kind_trace = 2;
constexpr i8b message_kind_einfo = 3;
constexpr i8b host_route = 2;

bool has_parameters(const trace_values &x) {
  return x.gammas != nullptr;
}

// The second argument is the cell type: 1 integer, 2 real, 3 string. Columns of one type must
// stand in the order in which fill_trace_row sets them: ITER, DF, NCON for integers; LogL, S2,
// Dev/DF, then the parameters for reals.
void declare_trace_columns(error_handler &eh, output_table &t, const trace_values &x) {
  t.ott_add_column(eh, 1, "ITER", {.name = "iteration", .fmt = "I4"});
  t.ott_add_column(eh, 2, "LOGL", {.name = "LogL", .fmt = "G13.6"});
  t.ott_add_column(eh, 2, "S2", {.name = "S2", .fmt = "G12.5"});
  t.ott_add_column(eh, 1, "DF", {.name = "DF", .fmt = "I9"});
  if (x.devdf)
    t.ott_add_column(eh, 2, "DEVDF", {.name = "Dev/DF", .fmt = "G12.4"});
  if (x.restrained)
    t.ott_add_column(eh, 1, "NCON", {.name = "nconstrained", .fmt = "I4"});
  if (x.flag)
    t.ott_add_column(eh, 3, "FLG", {.name = "", .fmt = "A1"});
  if (has_parameters(x)) {
    std::string tag, header;
    for (i8b i = x.first; i <= x.last; ++i) {
      index_ctag(tag, "GAMMAS", i);
      index_ctag(header, "gammas", i);
      t.ott_add_column(eh, 2, tag, {.name = header, .fmt = "G11.4"});
    }
  }
}

// The row fills the table's own columns: the cells of one type are filled in column order, so a
// column the call has no value for gets a missing cell, and a value without a column is left out.
// (A table is shaped by the fit's first row; a later faulted iteration of a generalised linear model
// brings a flag and parameters that table has no columns for.)
void fill_trace_row(error_handler &eh, output_table &t, i8b iteration, wp logl, wp s2, i8b df,
                    const trace_values &x) {
  const wp nan = std::numeric_limits<wp>::quiet_NaN();
  t.ott_next_row(eh);
  if (eh.terminate)
    return;
  // These two values land in ITER and DF, although LogL and S2 stand between them; NCON takes the
  // next integer cell.
  t.ott_set_integer_values(eh, iteration, df);
  if (t.cinfo.cit_find_column("NCON") > 0)
    t.ott_set_integer_values(eh, x.restrained.value_or(0));
  t.ott_set_real_values(eh, logl, s2);
  if (t.cinfo.cit_find_column("DEVDF") > 0)
    t.ott_set_real_values(eh, x.devdf.value_or(nan));
  if (t.cinfo.cit_find_column("FLG") > 0)
    t.ott_set_string_values(eh, x.flag.value_or(""));
  std::string tag;
  // Walks the table's columns, not first..last, so a parameter column gets its cell even when this
  // call brings fewer parameters than the first did.
  for (i8b c = 1; c <= t.cinfo.ncol && !eh.terminate; ++c) {
    const auto &tg = t.cinfo.column(c).tag;
    if (!tg || tg->rfind("GAMMAS_", 0) != 0)
      continue;
    i8b i = 0;
    // Steps over the seven characters of GAMMAS_, so GAMMAS_12 gives subscript 12.
    const char *digits = tg->data() + 7;
    if (std::from_chars(digits, tg->data() + tg->size(), i).ec != std::errc())
      continue;
    // The subscript must lie both in the range the call reports and in the array's own bounds
    // before it is read.
    const bool given = has_parameters(x) && i >= x.first && i <= x.last && i >= x.gammas->lbound() &&
                       i <= x.gammas->ubound();
    t.ott_set_real_values(eh, given ? (*x.gammas)(i) : nan);
  }
}

// Picks one of three layouts in order. A restrained count of 0 falls through to Dev/DF, while a
// count of 2 takes the first layout and leaves Dev/DF off the line. The flag and parameters appear
// only in the last one.
std::string iteration_line(i8b iteration, wp logl, wp s2, i8b df, const trace_values &x) {
  std::string out;
  if (x.restrained && *x.restrained >= 1) {
    write_formatted("(I4,' LogL=',G13.6,' S2=',G12.5,I9,' df',2X,':',I4,' components restrained')",
                    {iteration, logl, s2, df, *x.restrained}, out);
  } else if (x.devdf) {
    write_formatted("(I4,' LogL=',G13.6,' S2=',G12.5,I9,' df',2X,'Dev/DF=',G12.4)",
                    {iteration, logl, s2, df, *x.devdf}, out);
  } else {
    std::vector<fmt_item> items{iteration, logl, s2, df, x.flag.value_or("")};
    if (has_parameters(x))
      for (i8b i = x.first; i <= x.last; ++i)
        items.emplace_back((*x.gammas)(i));
    // Three parameters fit on the first line and seven on each further one, so 12 print as 3, 7
    // and 2. The colon ends the output when the items run out, so three or fewer start no second
    // line.
    write_formatted("(I4,' LogL=',G13.6,' S2=',G12.5,I9,' df',A1,1X,3G11.4,:,/,(2X,7G11.4))", items, out);
  }
  return out;
}

} // namespace

void handle_trace(error_handler &eh, const communication &comm, output_table_store &store,
                  i8b iteration_limit, i8b iteration, wp logl, wp s2, i8b df, i8b &trace_clock,
                  const trace_values &extra) {
  eht_scope scope(eh, "HANDLE_TRACE");
  wp seconds = 0.0;
  timings(trace_clock, &seconds); // every call restarts the clock, sent or not

  i8b pos = store.otst_find_table("TABLE_TRACE");
  if (pos == 0) {
    pos = store.otst_register_table(eh);
    if (eh.terminate || pos == 0)
      return;
    output_table &t = store.table(pos);
    t.ott_setup(eh, "TABLE_TRACE", {.nrows = std::min<i8b>(iteration_limit, 20)});
    if (!eh.terminate)
      declare_trace_columns(eh, t, extra);
    if (eh.terminate)
      return;
  }
  fill_trace_row(eh, store.table(pos), iteration, logl, s2, df, extra);
  if (eh.terminate)
    return;

  if (comm.ct_has_monitor_function(message_kind_trace, host_route)) {
    trace_message_values v{.iteration = iteration,
                           .logl = logl,
                           .sigma2 = s2,
                           .df = df,
                           .seconds = seconds,
                           .conflb = extra.devdf,
                           .nconstrained = extra.restrained,
                           .flag = extra.flag};
    // v.gammas only views this vector, so it has to live until the message text is built.
    std::vector<wp> gammas; // read through the array's own subscripts
    if (has_parameters(extra)) {
      for (i8b i = extra.first; i <= extra.last; ++i)
        gammas.push_back((*extra.gammas)(i));
      v.gammas = std::span<const wp>(gammas);
    }
    comm.ct_monitor_function(eh, message_kind_trace, host_route, trace_message_text(v));
    if (eh.terminate)
      return;
  }

  if (comm.output_to_file) {
    // Pending messages go out first, so they stand above this iteration's line.
    k7vcormsg_print(
        eh, true, unit_main_report,
        {.location = 0, .blank_before = iteration == 1, .blank_after = iteration == 1, .remove = true});
    std::string line = iteration_line(iteration, logl, s2, df, extra);
    if (!line.empty() && line.back() == '\n')
      line.pop_back();
    io_write_line(unit_main_report, line);
  }
}

void intermediate_einfo_output(error_handler &eh, const communication &comm) {
  if (eh.terminate || comm.sa_like || eh.message_count < 1 ||
      !comm.ct_has_monitor_function(message_kind_einfo, host_route))
    return;
  const std::string text = einfo_message_text(eh);
  // Taken before the call because the host's reply may append messages: with 3 handed over and 1
  // added, only message 4 is kept.
  const i8b handed_over = eh.message_count;
  bool sent = false;
  comm.ct_monitor_function(eh, message_kind_einfo, host_route, text, {}, &sent);
  // Without delivery the messages stay queued in the handler.
  if (!sent)
    return;
  // The host has the messages; its answer to them (an abort or finish request) stays.
  std::vector<error_message> answer;
  for (i8b i = handed_over + 1; i <= eh.message_count; ++i)
    answer.push_back(eh.msg(i));
  eh.eht_reset();
  for (const error_message &m : answer)
    eht_add_emt(eh, m);
}

} // namespace ondrel
