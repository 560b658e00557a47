// Opening the job's restart file and copying a requested or remembered one into it.
#include "foundation/text_compare.hpp"
#include "job/restart/restart_open.hpp"
#include "restart_fixture.hpp"

namespace ondrel::restart_test {
namespace restart_open_test {
namespace {

class RestartOpen : public ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    units_ = {restart_file_unit};
  }
  std::string open(const std::string &stem, std::string requested = "") {
    aiopenrsv(eh, dir_ + "/" + stem, remembered, requested);
    io_close(restart_file_unit);
    return requested;
  }
  error_handler eh;
  std::optional<std::string> remembered;
};

TEST_F(RestartOpen, requested_files_are_copied_and_never_written) {
  const std::string own = file("job.rsv", "own\n");
  const std::string old = file("old.rsv", "Response y   \n 1 2 0\n");
  open("job", own);
  EXPECT_EQ(scratch_read(own), "own\n");
  open("job", dir_ + "/old.txt");
  EXPECT_EQ(scratch_read(own), "own\n");
  open("job", old);
  EXPECT_EQ(scratch_read(own), "Response y\n 1 2 0\n");
  EXPECT_EQ(scratch_read(old), "Response y   \n 1 2 0\n");
  // A missing file is neither created nor copied.
  file("job.rsv", "own\n");
  open("job", dir_ + "/missing.rsv");
  EXPECT_FALSE(scratch_exists(dir_ + "/missing.rsv"));
  EXPECT_EQ(scratch_read(own), "own\n");
  EXPECT_EQ(remembered, own);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(RestartOpen, an_empty_file_takes_the_remembered_one) {
  const std::string a = file("a.rsv", "\n   \nvalues\n");
  open("a");
  EXPECT_EQ(remembered, a);
  // A new job name: its file is created empty, then filled from a.rsv, which the request now names.
  const std::string requested = open("b", std::string(40, ' '));
  EXPECT_EQ(scratch_read(dir_ + "/b.rsv"), "\n\nvalues\n");
  EXPECT_EQ(requested.size(), 40u);
  EXPECT_EQ(rtrim_view(requested), a);
  EXPECT_EQ(remembered, dir_ + "/b.rsv");
  // A file with content is kept; with nothing remembered an empty file stays empty.
  file("b.rsv", "kept\n");
  open("b");
  EXPECT_EQ(scratch_read(dir_ + "/b.rsv"), "kept\n");
  remembered.reset();
  open("c");
  EXPECT_EQ(scratch_read(dir_ + "/c.rsv"), "");
}

TEST_F(RestartOpen, an_unopenable_job_file_is_an_error) {
  std::string requested;
  aiopenrsv(eh, dir_ + "/no/such/folder/job", remembered, requested);
  EXPECT_TRUE(has_message(eh, "failed to open .rsv file: " + dir_ + "/no/such/folder/job.rsv", ehs_error));
  EXPECT_TRUE(eh.terminate);
  EXPECT_FALSE(remembered);
}

} // namespace
} // namespace restart_open_test
} // namespace ondrel::restart_test
