// The job's output files: the base name from the job name, "yvar", "rename" and the part identifier,
// the output folder, and the files opened when the front end writes them.
#include "../foundation/scratch_dir.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ondrel {
namespace output_files_test {
namespace {

// One call of aiopen: the first five fields go in, the last two are the names expected back.
struct name_case {
  const char *job_name;
  i8b yvar;
  i8b rename;
  const char *part;
  const char *options;
  const char *base_name;
  const char *folder;
};

TEST(aiopen, forms_the_base_name_and_the_folder) {
  // A yvar of 7 is appended directly, 123 after an underscore, and 0 adds nothing. The part "B" is
  // appended in the row with rename 1. An empty "outfolder" takes the job name without its
  // extension and without yvar, so "trial.json" with yvar 7 gives folder "trial" but base name
  // "trial7".
  const name_case cases[] = {
      {"trial.json", 7, 0, "", "{}", "trial7", ""},
      {"trial.json", 123, 0, "", "{}", "trial_123", ""},
      {"trial.json", 0, 1, "B", "{}", "trialB", ""},
      {"trial.json", 0, 1, "", "{}", "trial", ""},
      {"trial", 0, 0, "", "{}", "trial", ""},
      {"trial.json", 7, 0, "", R"({"outfolder": ""})", "trial7", "trial"},
      {"trial.json", 0, 0, "", R"({"outfolder": "out"})", "trial", "out"},
      // A "." in a folder name is not an extension.
      {"run.1/trial", 7, 0, "", "{}", "run.1/trial7", ""},
      {"run.1/trial.json", 0, 0, "", "{}", "run.1/trial", ""},
  };
  for (const name_case &c : cases) {
    SCOPED_TRACE(std::string(c.job_name) + " " + c.options);
    error_handler eh;
    communication ct;
    json_core json;
    json_tree options(json.parse(c.options));
    // The outputs start with values no case expects, so an empty folder in the result shows that
    // aiopen cleared it.
    std::string job_name = c.job_name, base_name = "old", folder = "old";
    i8b length = -1;
    aiopen(eh, ct, json, options.get(), c.yvar, c.rename, c.part, job_name, length, false, base_name, folder);
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_EQ(base_name, c.base_name);
    // job_name is both input and output: on success it returns as the base name, and length is the
    // size of that new name.
    EXPECT_EQ(job_name, c.base_name);
    EXPECT_EQ(length, static_cast<i8b>(std::string(c.base_name).size()));
    EXPECT_EQ(folder, c.folder);
  }
}

class aiopen_files : public ScratchDir {};

TEST_F(aiopen_files, opens_four_files_and_heads_the_residual_file_with_the_report_name) {
  error_handler eh;
  communication ct;
  ct.output_to_file = true;
  json_core json;
  json_tree options(json.parse(R"({"outfolder": ")" + dir_ + R"("})"));
  std::string job_name = "trial.json", base_name, folder;
  i8b length = 0;
  aiopen(eh, ct, json, options.get(), 7, 0, "", job_name, length, false, base_name, folder);
  units_ = {report_file_unit, vvp_file_unit, veo_file_unit, residual_file_unit};
  ASSERT_EQ(eh.message_count, 0);
  // Closing the units puts all their text on disc before the residual file is read through a
  // separate stream.
  for (i4b u : units_)
    io_close(u);
  for (const char *ext : {".odr", ".vvp", ".veo", ".res"})
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/trial7" + ext)) << ext;
  std::ifstream res(dir_ + "/trial7.res");
  std::string first, second;
  std::getline(res, first);
  std::getline(res, second);
  // The heading comes second, after an empty line.
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, " === === === === Residual statistics for " + dir_ + "/trial7.odr === === === ===");
}

TEST_F(aiopen_files, a_file_that_cannot_be_opened_leaves_the_job_name) {
  error_handler eh;
  communication ct;
  ct.output_to_file = true;
  json_core json;
  json_tree options(json.parse(R"({"outfolder": ")" + dir_ + R"(/no/such/folder"})"));
  std::string job_name = "trial.json", base_name, folder;
  // A length of -5 cannot be a real result, so finding it again below shows that a failed open
  // leaves both job_name and length as they were.
  i8b length = -5;
  aiopen(eh, ct, json, options.get(), 0, 0, "", job_name, length, false, base_name, folder);
  units_ = {report_file_unit, vvp_file_unit, veo_file_unit, residual_file_unit};
  EXPECT_TRUE(eh.terminate);
  // rfind with position 0 can match only at the start, so this tests the beginning of the message
  // and leaves the file name after it open.
  EXPECT_EQ(eh.msg(1).message.rfind("unable to open file ", 0), 0u);
  EXPECT_EQ(job_name, "trial.json");
  EXPECT_EQ(length, -5);
}

} // namespace
} // namespace output_files_test
} // namespace ondrel
