// The job driver's stages of the design subsystem: factor constants, the mv term placed last, the
// term order and equation layout, formation of the design matrix, quadrature rows and closing the
// store. Each reads the job's records and writes the design record (design_tables.hpp).
#pragma once

namespace ondrel {

struct error_handler;
struct job_state;

void design_factor_constants(error_handler &eh, job_state &job);
// The factor tables brought to NFACT rows; the per-position lists (NEWORD, TERMLINK, TERMINIT, SPMARK,
// SUBMDS) to at least NFACT entries, NEWORD cleared after the last term; the per-term size list to one
// entry per term (zeros unless "impute" is positive) and the largest term size kept.
void design_factor_information(error_handler &eh, job_state &job);
void design_mv_term_last(error_handler &eh, job_state &job);
void design_term_order(error_handler &eh, job_state &job);
void design_equation_layout(error_handler &eh, job_state &job);
void design_formation(error_handler &eh, job_state &job);
void design_quadrature(error_handler &eh, job_state &job);
void design_close(error_handler &eh, job_state &job);

} // namespace ondrel
