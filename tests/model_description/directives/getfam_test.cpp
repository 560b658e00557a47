/*
 * Checks getfam, which takes a file name from a directive line and reads one family code from each
 * record of that file. The fixture builds the line, makes the call and copies the family array,
 * indexed from 1, into a result that can be compared. The cases cover the choice of field, skipped
 * heading lines, unreadable records and names that cannot be used.
 */
#include "model_description/directives/getfam.hpp"

#include "directive_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace getfam_test {
namespace {

using directive_test::message;
using directive_test::messages_of;

class FamilyLists : public ::ScratchDir {
protected:
  // The job item's line: the qualifier in the first 11 columns, the name from column 12.
  static std::string directive(const std::string &name, const std::string &after = "") {
    std::string line = "!FAM Family";
    line.resize(11, ' ');
    line += name + after;
    // The width is fixed at 100, so the path and its qualifiers must fit in the 89 columns after
    // the first 11 or they are cut off.
    line.resize(100, ' ');
    return line;
  }
  struct result {
    std::vector<i8b> codes;
    i8b largest = -1;
    i8b flag = -1;
  };
  result read(std::string line, i8b field, error_handler &eh) {
    farray1<i8b> family;
    result r;
    i8b count = -1;
    getfam(eh, family, field, line, r.largest, count, r.flag);
    for (i8b i = 1; i <= count; ++i)
      r.codes.push_back(family(i));
    return r;
  }
};

struct family_case {
  const char *contents;
  i8b field;
  const char *qualifiers; // after the name
  // Fractions are cut toward zero, so 3.9 gives 3 and -2.5 gives -2. Codes read before a bad
  // record are kept.
  std::vector<i8b> codes;
  // Does not fall below 0: the codes -2 and -4 give 0.
  i8b largest;
  i8b flag;
  std::vector<message> messages;
};

// In the case that runs over lines, field 3 is reached by reading 1, then 2 and 3 from a later
// line; the 9 left there is dropped and the next record starts at 7.
TEST_F(FamilyLists, reads_the_kth_value_of_each_record) {
  const family_case cases[] = {
      {"12 7 3.9\n4 5 6\n", 1, "", {12, 4}, 12, 0, {}},
      {"12 7 3.9\n4 5 6\n", 0, "", {12, 4}, 12, 0, {}},
      {"12 7 3.9\n4,5,6\n", 3, "", {3, 6}, 6, 0, {}},
      {"-2.5\n-4\n", 1, "", {-2, -4}, 0, 0, {}},
      {"code\nsire\n5\n6\n", 1, "   !SKI 2", {5, 6}, 6, 0, {}},
      {"", 1, "", {}, 0, 0, {}},
      {"code\n", 1, "   !SKI 1", {}, 0, 0, {}},
      {"1\n\n2 3 9\n7 8 1.5D1\n", 3, "", {3, 15}, 15, 0, {}}, // a record may run over lines
      {"12 x 3\n", 1, "", {12}, 12, 0, {}},
      {"1 2 3\n12 x 3\n", 2, "", {2}, 2, 1, {{"unable to read the family code of record 2", ehs_error}}},
      {"code\n5\n", 1, "", {}, 0, 1, {{"unable to read the family code of record 1", ehs_error}}},
  };
  for (const family_case &c : cases) {
    SCOPED_TRACE(std::string(c.contents) + " k=" + std::to_string(c.field) + c.qualifiers);
    const std::string path = file("fam.txt", c.contents);
    error_handler eh;
    const result r = read(directive(path, c.qualifiers), c.field, eh);
    EXPECT_EQ(r.codes, c.codes);
    EXPECT_EQ(r.largest, c.largest);
    EXPECT_EQ(r.flag, c.flag);
    EXPECT_EQ(messages_of(eh), c.messages);
  }
}

TEST_F(FamilyLists, the_line_must_name_a_file_that_exists) {
  const std::string path = file("fam.txt", "1\n2\n");
  std::string line = directive(path, "   other words");
  error_handler eh;
  farray1<i8b> family;
  i8b largest = 0, count = 0, flag = 0;
  getfam(eh, family, 1, line, largest, count, flag); // the name ends before three blanks
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(count, 2);
  // The line is left holding the name alone from column 1, blank to its old width of 100.
  std::string expected = path;
  expected.resize(100, ' ');
  EXPECT_EQ(line, expected);

  const std::string lines[] = {
      directive(""),                   // no name
      directive(dir_ + "/absent.txt"), // no such file
      "!FAM " + path,                  // the name starts before column 12
  };
  for (const std::string &bad : lines) {
    SCOPED_TRACE(bad);
    const result r = read(bad, 1, eh);
    EXPECT_EQ(r.flag, 1);
    EXPECT_TRUE(r.codes.empty());
  }
}

} // namespace
} // namespace getfam_test
} // namespace ondrel
