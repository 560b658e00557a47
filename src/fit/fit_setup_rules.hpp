// The settings a fit derives once, before its first iteration, from the model tables and the run
// options: the leading fixed terms and the last parameter the final report lists, the default
// denominator-df method with the Kenward-Roger switch, the equations a GLMM working variable leaves
// out (!MARGIN), and the terms of the analysis-of-deviance submodels. The driver applies them in
// this order; each sees what the previous one left.
#pragma once

namespace ondrel {

struct error_handler;
struct aiwork_args;
struct aiwork_state;

// Rule 1: NGLAST, NFIXT (and NGFIRST one higher in one case).
void fit_rule_fixed_terms(aiwork_args &a, aiwork_state &s);
// Rule 2: DDFMETH and KADJ, with their notices.
void fit_rule_ddf(error_handler &eh, aiwork_args &a, const aiwork_state &s);
// Rule 3: the GLMM equation count, MARGFAC, AIOPT(59) and AIOPT(60), with their notices.
void fit_rule_glmm_margin(error_handler &eh, aiwork_args &a, aiwork_state &s);
// Rule 4: the term flags of the deviance submodels, NAODEV and AODFLAG.
void fit_rule_deviance_submodels(aiwork_args &a);

} // namespace ondrel
