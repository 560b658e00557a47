// Fits that write their report files, as a stand-alone run does, with the scratch folder of the test
// as the working directory, so that every file lands there.
#pragma once

#include "fit_host.hpp"

#include "../foundation/scratch_dir.hpp"
#include "api/handle_type.hpp"
#include "api/odr_object.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace ondrel::fit_testing {

class scratch_cwd : public ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(old_), 0);
    ScratchDir::TearDown();
  }
  char old_[4096] = {};
};

// The object behind the host's handle writes its report files, named from `root`; false when the
// handle names no object.
inline bool write_report_files(fit_host &host, const std::string &root) {
  error_handler eh;
  i8b type = 0;
  odr_object *o = nullptr;
  handle_to_object(eh, host.h, type, &o);
  if (o == nullptr)
    return false;
  o->ct.output_to_file = true;
  o->options.tmp_file_root = root;
  return true;
}

// The text of the report file with the given extension in the working directory (the last one listed
// when there are several); none when there is no such file.
inline std::optional<std::string> report_file_text(const std::string &extension) {
  std::string name;
  for (const auto &e : std::filesystem::directory_iterator(std::filesystem::current_path()))
    if (e.path().extension() == extension)
      name = e.path().string();
  if (name.empty())
    return std::nullopt;
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace ondrel::fit_testing
