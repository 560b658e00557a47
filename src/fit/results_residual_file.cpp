/*
 * Gives the results phase a callee that writes the binary residual file. When called, it gathers
 * sizes, residuals, weights and family codes from the fit and the job, then hands them to the
 * writer with a function that reads one data record at a time, so the data fields are not
 * collected beforehand.
 */
#include "fit/aiwork.hpp"
#include "fit/binary_residual_file.hpp"
#include "fit/results_connections.hpp"
#include "fit/results_phase.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/job_state.hpp"

#include <algorithm>
#include <span>

namespace ondrel {

void connect_residual_file(results_callees &c, aiwork_args &a, aiwork_state &s) {
  // The data records are read from the job's record store; a fit run without a job has none.
  if (a.job == nullptr || a.job->data == nullptr || a.job->cdt == nullptr || a.comm == nullptr)
    return;
  const job_state &job = *a.job;
  // job names the object behind a.job, not a local copy, so the capture stays valid after this
  // function returns for as long as the job lives.
  c.binary_residual_file = [&a, &s, &job](error_handler &eh, results_phase_state &r) {
    job_data &jd = *job.data;
    const core_data &cdt = *job.cdt;
    binres_inputs in;
    in.BINRES = a.results_job != nullptr ? a.results_job->BINRES : 0;
    in.NRECS = a.NDATA;
    in.NDFLD = jd.records.max_nval;
    in.NRESCOL = std::max<i8b>(a.NRESCOL(), 1);
    in.residuals = fspan1<const wp>(r.residuals);
    in.WTS = fspan1<const wp>(a.WTS);
    in.RESPFLD = cdt.NYCOL;
    in.FAMILY = a.options().family_code[0];
    in.LINK = a.options().link_code[0];
    in.FAMILY2 = a.options().family_code[1];
    in.LINK2 = a.options().link_code[1];
    in.NHSECT = s.hglm.NHSECT;
    in.stem = rtrim_view(a.options().base_name);
    in.STEMLEN = static_cast<i8b>(in.stem.size());
    // The reader refers to locals of this call, so the writer may use it only until it returns.
    const binres_record_reader read_row = [&](error_handler &e, i8b record, fspan1<wp> fields) {
      jd.records.dst_read_row(e, jd.level_order,
                              std::span<wp>(fields.data(), static_cast<std::size_t>(fields.size())), record,
                              cdt.number_of_keyed_factors, jd.FLLKEY, cdt.level_recoding_size, fields.size());
    };
    l_write_binres_file(eh, *a.comm, in, read_row);
  };
}

} // namespace ondrel
