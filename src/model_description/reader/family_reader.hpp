// The error family of one trait, read from a family object of the canonical model into the
// distribution and link codes of the working-variate kernel.
#pragma once

#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct model_tables;
class json_core;
class json_value;

// No family node gives gaussian with the identity link. The dispersion is read only when both of its
// outputs are given: the number given (fixed), 1.0 for "NoValueSupplied" (estimated), -1.0 when absent
// (estimated; the caller replaces it). An unknown name leaves every output as it was; an unknown link
// leaves all but the distribution code and the threshold count.
void parse_family_from_jptr(error_handler &eh,                     // in/out: messages
                            model_tables &mt,                      // in: the factor names, for "total"
                            json_core &json,                       // in/out: pending errors
                            const json_value *family,              // in: the family object, or null
                            i8b &dist,                             // out: distribution code
                            i8b &link,                             // out: link code
                            wp &phi,                               // out
                            i8b &total_factor,                     // out: binomial totals, 0 for none
                            i8b &threshold_count,                  // in/out: "k" of a cumulative family
                            wp *dispersion = nullptr,              // out
                            bool *dispersion_estimated = nullptr); // out

} // namespace ondrel
