// aiopenrsv: the job's restart file <stem>.rsv opened on `restart_file_unit` before the reader takes
// values from it; a requested restart file, or, while the job's own file is empty, the one a previous
// job of the object used, is copied into it line by line. A requested or remembered file is only read.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;

//   in      job_stem    path and base name of the job's files
//   in/out  remembered  the restart file of the previous call (none at first); on return the job's own
//   in/out  requested   the restart file the job's options name; a remembered file used instead is put here
// On success the unit is open at the first line of the job's restart file. An open failure of the job's
// file is the error (severity 4) "failed to open .rsv file: " + its name; a requested or remembered
// file that cannot be opened (a missing one included) is simply not copied.
void aiopenrsv(error_handler &eh, std::string_view job_stem, std::optional<std::string> &remembered,
               std::string &requested);

} // namespace ondrel
