#include "fit/aiwork.hpp"
#include "fit/results_connections.hpp"
#include "fit/results_phase.hpp"

namespace ondrel {

void connect_residual_file(results_callees &, aiwork_args &, aiwork_state &) {}

} // namespace ondrel
