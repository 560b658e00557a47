// The report-file opener: the file name of each kind, the base that already carries the extension, and
// the separator handed back.
#include "output/opentxtcsv.hpp"

#include "../../foundation/scratch_dir.hpp"

#include "foundation/error_handler_type.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace opentxtcsv_test {
namespace {

TEST(OpentxtcsvName, KindsAndBasesThatCarryTheExtension) {
  // Trailing blanks of the base are dropped, and an extension it already carries is not repeated.
  // A base that is nothing but the extension does not count as carrying it: .res gives .res.res.
  // Kind 7 falls back to the csv name of kind 2.
  const struct {
    const char *base;
    const char *ext;
    i8b kind;
    const char *name;
  } cases[] = {
      {"job", "res", 0, "job.res"},       {"job  ", "res", 0, "job.res"},
      {"job.res", "res", 0, "job.res"},   {"a.res", "res", 0, "a.res"},
      {".res", "res", 0, ".res.res"},     {"job.pvs", "res", 0, "job.pvs.res"},
      {"job", "pvs", 2, "job_pvs.csv"},   {"job", "pvs", 7, "job_pvs.csv"},
      {"job", "res", 1, "job_res.txt"},   {"job", "res", 3, "job_res.tex"},
      {".tab", "tab", 1, ".tab_tab.txt"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(opentxtcsv_name(c.base, c.ext, c.kind), c.name) << c.base << " " << c.kind;
}

class Opentxtcsv : public ScratchDir {};

TEST_F(Opentxtcsv, OpensTheFileAndHandsBackTheSeparator) {
  const struct {
    i8b kind;
    const char *separator;
  } cases[] = {{0, "    "}, {1, "\t   "}, {2, ",   "}, {3, "& \\\\"}};
  for (const auto &c : cases) {
    error_handler eh;
    std::string separator;
    i4b unit = -1;
    // The fixed unit number is left empty and a place for a new one is given; exactly one of the
    // two must be present.
    opentxtcsv(eh, dir_ + "/job", "tab", c.kind, separator, "ASIS", std::nullopt, &unit);
    ASSERT_FALSE(eh.terminate);
    units_.push_back(unit);
    EXPECT_EQ(separator, c.separator);
    io_close(unit);
    EXPECT_TRUE(scratch_exists(dir_ + "/" + opentxtcsv_name("job", "tab", c.kind)));
  }
  error_handler eh;
  std::string separator;
  i4b unit = -1;
  // The directory does not exist, so the open itself fails and the message names the full path
  // with its extension.
  opentxtcsv(eh, dir_ + "/no/such/job", "tab", 0, separator, "ASIS", std::nullopt, &unit);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(1).message, "unable to open file " + dir_ + "/no/such/job.tab");
  error_handler both;
  // A fixed unit and a place for a new one together are refused. The fresh handler makes this the
  // first message.
  opentxtcsv(both, dir_ + "/job", "tab", 0, separator, "ASIS", 12, &unit);
  EXPECT_EQ(both.msg(1).message, "expected exactly one of unitno and newunitno");
}

} // namespace
} // namespace opentxtcsv_test
} // namespace ondrel
