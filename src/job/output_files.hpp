// The job's output files: the job base name from the job name and the run options, the output folder,
// and, when the front end writes files, the report (unit 7), ".vvp" (10), ".veo" (17, unformatted) and
// residual-statistics (11) files.
#pragma once

#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
class json_core;
class json_value;

inline constexpr i4b report_file_unit = 7;
inline constexpr i4b vvp_file_unit = 10;
inline constexpr i4b residual_file_unit = 11;
inline constexpr i4b unit_16 = 16;
inline constexpr i4b veo_file_unit = 17;

// `job_name` comes in as the job's name and goes out as the job base name; `base_name` and
// `base_name_length` get the base name too, `folder` the output folder ("outfolder", empty for none).
// The extension is looked for only in the last part of the name, so a "." in a folder name never cuts
// the name short.
void aiopen(error_handler &eh, const communication &ct, json_core &json,
            const json_value *options, // in: the job's "options", or null
            i8b NYFAC,                 // in: appended to the base name when positive
            i8b rename,                // in: the part identifier is appended when positive
            std::string_view part_id,  // in
            std::string &job_name,     // in/out
            i8b &base_name_length,     // out
            bool append,               // in: open the report files for appending
            std::string &base_name,    // out
            std::string &folder);      // out

// The name without its extension: everything from the last "." of its last path part on goes.
std::string strip_job_extension(std::string_view name);

} // namespace ondrel
