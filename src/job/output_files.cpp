/*
 * Settles the job's base name and output folder and opens the output files under them. aiopen cuts
 * the extension from the job name, adds a number and a part identifier, and then takes a folder
 * from the options, which goes into the paths of the files but not into the base name. Files are
 * opened only when output to files is on and no error has ended the job. job_name is replaced
 * last, so a failed open leaves it as it came in.
 */
#include "job/output_files.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/file_io_utilities.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"

namespace ondrel {

std::string strip_job_extension(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "run.1/trial" has its dot at 3 and its last
  // part from 6 on, so it stays whole.
  if (dot == std::string_view::npos || dot < from)
    return std::string(name);
  return std::string(name.substr(0, dot));
}

void aiopen(error_handler &eh, const communication &ct, json_core &json, const json_value *options, i8b NYFAC,
            i8b rename, std::string_view part_id, std::string &job_name, i8b &base_name_length, bool append,
            std::string &base_name, std::string &folder) {
  eht_scope scope(eh, "AIOPEN");
  base_name.clear();
  folder.clear();
  base_name = strip_job_extension(trimmed_text(job_name));
  const std::string stem = trimmed_text(base_name);
  if (NYFAC > 0) {
    const std::string number = to_string_integer_i8b(NYFAC);
    // "trial" becomes "trial12" with 12, but "trial_123" with 123.
    base_name += number.size() >= 3 ? "_" + number : number;
  }
  if (rename > 0 && !is_blank(part_id))
    base_name += trimmed_text(part_id);

  bool has_folder = false;
  if (options != nullptr) {
    if (const json_value *node = options->member("outfolder")) {
      get_value_from_jptr_string(eh, json, node, folder);
      folder = trimmed_text(folder);
      // A blank "outfolder" asks for a folder named after the job, without the number and the part
      // identifier.
      if (folder.empty())
        folder = stem;
      has_folder = true;
    }
  }
  std::string job_path;
  if (has_folder)
    concatenate_file_path(job_path, folder, base_name);
  else
    job_path = base_name;

  if (ct.output_to_file && !eh.terminate) {
    const std::string_view position = append ? "append" : "asis";
    struct file_to_open {
      i4b unit;
      std::string_view extension;
      std::string_view form;
      std::string_view position;
    };
    // Only the report and the residual statistics follow `append`; the other two are opened "asis"
    // in either case.
    const file_to_open files[] = {{report_file_unit, ".odr", "formatted", position},
                                  {vvp_file_unit, ".vvp", "formatted", "asis"},
                                  {veo_file_unit, ".veo", "unformatted", "asis"},
                                  {residual_file_unit, ".res", "formatted", position}};
    for (const file_to_open &f : files) {
      open_and_check_file(eh, {.unit = f.unit,
                               .stem = job_path,
                               .extension = f.extension,
                               .position = f.position,
                               .form = f.form});
      if (eh.terminate)
        return;
    }
    io_write_line(residual_file_unit, "");
    io_write_line(residual_file_unit,
                  " === === === === Residual statistics for " + job_path + ".odr === === === ===");
  }
  if (eh.terminate)
    return;
  job_name = base_name;
  base_name_length = static_cast<i8b>(rtrim_view(base_name).size());
}

} // namespace ondrel
