// The final message of a job: the two output scalars a host reads to learn how the job ended, and the
// failure listing written to the report files after a failed fit.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct output_table_store;

// Saves "SCALAR_CONVERGENCE_FLG" and "SCALAR_FINAL_MESSAGE" (or, when files are written, one line to
// the report) and adds the message with the severity its leading word announces.
void process_errtxt(error_handler &eh, const communication &ct, output_table_store &otst,
                    std::string_view final_message);

// What the failure listing shows besides the final message; arrays that do not exist are skipped or
// reported as not allocated.
struct prterrtxt_listing {
  i8b entries = 0; // term entries listed with their levels and parameters
  const farray1<i8b> *entry_levels = nullptr;
  const farray1<i8b> *entry_names = nullptr; // index of the term name of each entry
  i8b sections = 0;
  const farray2<i8b> *section_table = nullptr; // 3 x sections
  i8b type_count = 0;
  const farray1<i8b> *type_codes = nullptr;
  i8b structure_columns = 0;
  const farray2<i8b> *structure_table = nullptr; // 7 x columns
  i8b special_structures = 0;
  i8b parameters = 0;
  i8b first_parameter_code = 0;
  i8b factor_listing = 0; // -1 lists the factors
  i8b factors = 0;
  const farray1<i8b> *factor_columns = nullptr;
  const farray2<i8b> *factor_records = nullptr; // 4 x factors
  const farray1<i8b> *factor_levels = nullptr;
  const farray1<wp> *parameter_values = nullptr;
  const farray1<std::string> *names = nullptr;
  std::string heading; // 38 characters
  std::string base_name;
};

// The failure listing on standard output and the report (only when files are written).
void prterrtxt(error_handler &eh, const communication &ct, i8b fault_code, std::string_view final_message,
               const prterrtxt_listing &l);

} // namespace ondrel
