// The iteration's stage of the algebraic denominator DF: the factor of the full equations and the
// model's terms and structures handed to k7vkad as it reads them.
#pragma once

namespace ondrel {

struct error_handler;
struct k7vitr_call;

// k7vkad over the call: DOTD(:, p) = -dC_abs/dtheta_p for every variance parameter p (its position
// in GAMMAS), column 0 the weighted second-order sum when AIOPT(44) >= 1. The call's factor must be
// the one the absorption just left (before the selected inversion replaces it). Terms whose
// structures need the structure products (known matrices, direct products, residual sections with
// their own structures) give "not implemented" warnings and AIOPT(42) = dendf_products_not_available, as
// k7vkad does.
void k7vitr_dendf_derivatives(error_handler &eh, k7vitr_call &c);

} // namespace ondrel
