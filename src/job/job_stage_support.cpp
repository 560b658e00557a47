/*
 * Builds the error entry for a stage that cannot be carried out.
 */
#include "job/job_stage_support.hpp"

#include <string>

namespace ondrel {

void stage_not_built(error_handler &eh, std::string_view what) {
  eh.eht_add({.message = std::string(what) + " is not implemented yet", .ecode = ehc_not_implemented});
}

} // namespace ondrel
