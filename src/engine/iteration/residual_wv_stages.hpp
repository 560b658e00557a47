// The two stages of the record working variables that run outside fast mode, once per block of records
// of a residual section: the working variables of the section's structure parameters, then their
// residual weighting into the AI matrix and the equation rows.
#pragma once

#include "foundation/error_handler_type.hpp"

namespace ondrel {

struct k7vitr_call;

// Records block_first..block_last of section `section`: for every parameter θ of the section's
// structure terms, (∂R/∂θ)R⁻¹e (R without its scale) added to store C rows block_first..block_last
// under θ's AI position, e the block's residuals (block 1 of the residual work array).
//   in/out eh  errors of k7vwvr; a residual work array shorter than the block is an internal error
void k7vitr_residual_wv_block(error_handler &eh, k7vitr_call &c);

// The same block: W′R⁻¹W into the AI matrix and X′R⁻¹W into store B (k7vwvx), W store C's rows.
//   in/out eh  errors of k7vwvx
void k7vitr_residual_weighting_block(error_handler &eh, k7vitr_call &c);

} // namespace ondrel
