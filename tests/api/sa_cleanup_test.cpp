// Removal of a stand-alone job's work files.
#include "api/sa_utilities_ib.hpp"
#include "foundation/unit_io.hpp"

#include "../foundation/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace ondrel {
namespace sa_cleanup_test {
namespace {

namespace fs = std::filesystem;

// A scratch directory that is also the working directory for the test, for fort.19 and fort.7.
class sa_cleanup : public ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    // Saved before the change of directory, since TearDown has to return to it.
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the scratch directory before the base class tears it down, so the process is not left
    // standing in a directory that may be gone.
    fs::current_path(previous_);
    ScratchDir::TearDown();
  }
  bool exists(const std::string &name) const { return fs::exists(fs::path(dir_) / name); }
  fs::path previous_;
};

TEST_F(sa_cleanup, removes_the_listed_files_of_the_base_name_and_the_two_fortran_units) {
  const std::vector<std::string> removed = {"job1.csv", "job1.ox",  "job1.oxk", "job1.odr", "job1.res",
                                            "job1.rsv", "job1.sln", "job1.tmp", "job1.tsv", "job1.veo",
                                            "job1.vvp", "job1.xml", "job1.yht", "job1.log", "job1.aov",
                                            "fort.19",  "fort.7"};
  // Each name misses by one thing: an extension not on the list, no extension, another base name,
  // and a listed extension followed by a further suffix.
  const std::vector<std::string> kept = {"job1.msv", "job1", "job2.csv", "job1.csv.bak"};
  for (const std::string &f : removed)
    file(f, "x");
  for (const std::string &f : kept)
    file(f, "x");
  // The files were created as job1.csv and so on, so the trailing blanks must be dropped from the
  // base name for any of them to match.
  sa_cleanup_files("job1   ");
  for (const std::string &f : removed)
    EXPECT_FALSE(exists(f)) << f;
  for (const std::string &f : kept)
    EXPECT_TRUE(exists(f)) << f;
  // Nothing left to remove: nothing happens.
  sa_cleanup_files("job1");
}

TEST_F(sa_cleanup, leaves_a_file_the_library_holds_open_and_reaches_other_directories) {
  fs::create_directory(fs::path(dir_) / "out");
  file("out/run.res", "x");
  file("out/run.log", "x");
  // Lies in the working directory, not in out/, so its removal shows that the Fortran units are
  // not looked for beside the base name.
  file("fort.7", "x");
  i4b unit = -1;
  ASSERT_EQ(io_open_new_unit(unit, "out/run.log"), io_ok);
  units_.push_back(unit);
  sa_cleanup_files("out/run");
  EXPECT_FALSE(exists("out/run.res"));
  EXPECT_TRUE(exists("out/run.log"));
  EXPECT_FALSE(exists("fort.7"));
}

} // namespace
} // namespace sa_cleanup_test
} // namespace ondrel
