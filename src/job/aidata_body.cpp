#include "job/aidata_body.hpp"

#include "foundation/error_handler_type.hpp"

namespace ondrel {

void aidata_body(error_handler &eh, const communication & /*ct*/, json_core & /*json*/, json_value * /*root*/,
                 core_data & /*cdt*/, output_table_store & /*otst*/, bool /*fresh_start*/,
                 std::string_view /*path_text*/, std::string_view /*date_time*/, std::string & /*base_name*/,
                 std::string_view /*job_name*/, std::string & /*file_position*/, std::string_view /*banner*/,
                 i8b /*version*/, i8b /*cycle*/, i8b /*last_cycle*/, std::string_view /*cycle_value*/) {
  eht_scope scope(eh, "AIDATA_BODY");
  // The set-up stages and the fit are not built yet: say so rather than report a job that ran.
  eh.eht_add({.message = "the job driver (set-up stages and fit) is not implemented yet",
              .ecode = ehc_not_implemented});
}

} // namespace ondrel
