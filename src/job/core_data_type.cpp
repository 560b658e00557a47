/*
 * Brings the job record to its starting state, empties it, and turns variance-model and front-end
 * codes into text. A full reset first restores the per-object settings and rebuilds the name
 * table. The job part after it runs on either kind of reset, so a partial one leaves the names and
 * the front end as they were.
 */
#include "job/core_data_type.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/run_options.hpp"

#include <array>
#include <string_view>

namespace ondrel {

void smtext(farray1<std::string> &names, i8b width) {
  static constexpr std::array<std::string_view, 18> text = {"NRM",  "Weights", "ID",   "AR",   "MA",   "ARMA",
                                                            "xxxx", "COR",     " ",    "OWN",  "DIAG", "US",
                                                            "FA",   "CHOL",    "ANTE", "FACV", "SAR",  "XFA"};
  // Entry 0 of the table belongs to code -1, hence the shift by one: code 4 reads entry 5, "ARMA".
  for (i8b code = -1; code <= 16; ++code) {
    std::string name(text[static_cast<std::size_t>(code + 1)]);
    name.resize(static_cast<std::size_t>(width), ' ');
    names(code) = std::move(name);
  }
}

void core_data::cdt_initialise(error_handler &eh, bool full_reset) {
  eht_scope scope(eh, "CDT_INITIALISE");
  if (full_reset) {
    front_end = front_end_unknown;
    label_width = 24;
    number_of_label_slots = -1;
    pedigree_id_code = 0;
    job_state_i4_a = job_state_i4_b = 0;
    version_text = "1.0";
    // Must come before smtext, which fills existing slots and writes codes -1 to 16 alone; slots
    // -111 to -2 keep these blanks.
    variance_model_names.allocate(variance_model_code_first, variance_model_code_last,
                                  std::string(static_cast<std::size_t>(variance_model_name_width), ' '));
    smtext(variance_model_names, variance_model_name_width);
  }
  initialise_options(*this);
  fit_switches.fopt_initialise();
  setup_random_number_generators(streams);
  // Room for the job's timers, switched off until the job's debug level says otherwise.
  timers.ts_initialise(job_timer_count);
  timers.active = timers.verbose = false;
}

// The name table goes too, so a full reset has to precede the next use of the names.
void core_data::cdt_destroy() {
  *this = core_data{};
}

std::string fend_to_str(i8b code) {
  const char *name = "<INVALID>";
  switch (code) {
  case front_end_unknown:
    name = "<UNKNOWN>";
    break;
  case front_end_stand_alone:
    name = "stand alone";
    break;
  case front_end_api:
    name = "API";
    break;
  case front_end_python:
    name = "python";
    break;
  default:
    break;
  }
  return std::string(name) + " (" + to_string_integer_i8b(code) + ")";
}

} // namespace ondrel
