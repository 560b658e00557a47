// Opening relationship-matrix files and reading their headers: the mode by extension, the substitute
// search for a missing GIV-family file, skipped lines with their qualifiers, the layout detected from
// the first data line, and the binary lead record.
#include "relationship_files/getgiv_open.hpp"

#include "../foundation/scratch_dir.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "grm_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace ondrel {
namespace getgiv_open_test {
namespace {

using namespace grm_test;

// A handler holding one message, so that the readers' continuation notes have a line to continue.
error_handler started_handler() {
  // Each test needs a fresh handler, since a message or a terminate flag left from an earlier case
  // would satisfy or spoil the checks of the next.
  error_handler eh;
  eh.eht_add({.message = "reading known matrices", .etype = ehs_note});
  return eh;
}

class GrmOpen : public ScratchDir {
protected:
  // Opens `name` (relative to the scratch directory) with the given dense code.
  struct opened {
    // A negative stream means that no unit is open, which is the result both of a failed open and
    // of a direct-access file.
    i4b stream = -1;
    i8b dense = 0;
    i8b save = 0;
    bool substituted = false;
    bool direct = false;
  };
  opened open(error_handler &eh, const std::string &name, i8b dense, bool want_direct = true) {
    opened o;
    o.dense = dense;
    // The dense code goes in and comes back changed through o.dense. A null last argument tells
    // the opener that the caller cannot take a direct-access file.
    l_open_grm_file(eh, o.stream, dir_ + "/" + name, o.dense, &o.substituted, &o.save,
                    want_direct ? &o.direct : nullptr);
    // Only a unit that was really opened is recorded in units_; -1 must not get there.
    if (o.stream >= 0)
      units_.push_back(o.stream);
    return o;
  }
};

// The rows below fill these fields by position, so a new field must go in at the same place in
// every row. dense_in is the code the caller passes; dense_out and save_out are the codes expected
// back.
struct open_case {
  const char *label;
  std::vector<std::string> present; // files written (contents: their own name)
  std::string name;
  i8b dense_in;
  bool opens;
  i8b dense_out, save_out;
  bool substituted;
  std::string opened_contents; // the file actually opened, for text ones
  std::vector<std::string> expected_messages;
  std::vector<std::string> absent_messages;
};

class GrmOpenCases : public GrmOpen, public ::testing::WithParamInterface<open_case> {};

TEST_P(GrmOpenCases, ModeSubstituteAndMessages) {
  const open_case &c = GetParam();
  std::filesystem::create_directories(dir_ + "/data");
  // Each file holds its own name as its only line, so reading one line from the unit shows which
  // of several candidates was opened.
  for (const std::string &f : c.present)
    file(f, f + "\n");
  error_handler eh;
  const opened o = open(eh, c.name, c.dense_in);
  EXPECT_EQ(o.stream >= 0, c.opens) << messages(eh);
  EXPECT_EQ(o.dense, c.dense_out);
  EXPECT_EQ(o.save, c.save_out);
  EXPECT_EQ(o.substituted, c.substituted);
  // For these files the handler terminates exactly when no unit comes back. A direct-access file
  // breaks that pairing and has its own test below.
  EXPECT_EQ(eh.terminate, !c.opens) << messages(eh);
  if (!c.opened_contents.empty() && o.stream >= 0) {
    std::string line;
    if (o.dense == 0) {
      ASSERT_EQ(io_read_line(o.stream, line), io_ok);
      EXPECT_EQ(line, c.opened_contents);
    } else {
      // A file opened as binary cannot be identified by reading a line, because its contents here
      // are plain text and no valid record. The unit is asked for its name and form instead.
      io_inquiry q;
      ASSERT_EQ(io_inquire_unit(o.stream, q), io_ok);
      EXPECT_EQ(q.name, dir_ + "/" + c.opened_contents);
      EXPECT_EQ(q.form, io_form::unformatted);
    }
  }
  for (const std::string &m : c.expected_messages)
    EXPECT_TRUE(has_message(eh, m)) << m << "\n" << messages(eh);
  for (const std::string &m : c.absent_messages)
    EXPECT_FALSE(has_message(eh, m)) << m << "\n" << messages(eh);
}

// A text extension gives dense code 0, .sgrm gives 3 and .dgrm gives 4, in either letter case.
// When a .giv is replaced, the code follows the file found and the save code keeps what the
// missing one stood for: 2 for dense code 0, or the 4 passed in. The substituted flag records that
// a search was made, so it is set for the missing .bgiv although nothing was found, and not for
// the missing .grm, for which no search is made.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrmOpenCases,
    ::testing::Values(
        open_case{"text_grm", {"x.grm"}, "x.grm", 0, true, 0, 0, false, "x.grm", {}, {"unable"}},
        open_case{"upper_case_text", {"x.GRM"}, "x.GRM", 0, true, 0, 0, false, "x.GRM", {}, {}},
        open_case{"upper_case_double", {"x.DGRM"}, "x.DGRM", 0, true, 4, 0, false, "x.DGRM", {}, {}},
        open_case{"sgrm_single", {"x.sgrm"}, "x.sgrm", 0, true, 3, 0, false, "x.sgrm", {}, {}},
        open_case{"dense_code_binary", {"x.giv"}, "x.giv", 5, true, 5, 0, false, "x.giv", {}, {}},
        // The substitute opens by its own extension; the failed open becomes a note naming it.
        open_case{"giv_to_sgrm",
                  {"x.sgrm"},
                  "x.giv",
                  0,
                  true,
                  3,
                  2,
                  true,
                  "x.sgrm",
                  {"x.giv, reading "},
                  {"or find a matching", "error processing"}},
        open_case{
            "giv_to_grm_before_sgrm", {"x.grm", "x.sgrm"}, "x.giv", 0, true, 0, 2, true, "x.grm", {}, {}},
        open_case{"dense_code_kept_as_save", {"x.grm"}, "x.giv", 4, true, 0, 4, true, "x.grm", {}, {}},
        // Searched beside the named file.
        open_case{"substitute_in_own_folder",
                  {"data/x.grm", "x.grm"},
                  "data/x.giv",
                  0,
                  true,
                  0,
                  2,
                  true,
                  "data/x.grm",
                  {},
                  {}},
        open_case{"bgiv_missing",
                  {},
                  "x.bgiv",
                  0,
                  false,
                  0,
                  4,
                  true,
                  "",
                  {"unable to open file ", "or find a matching grm/sgrm/bgrm/dgrm file", "error processing "},
                  {}},
        open_case{"grm_missing_no_search",
                  {"x.sgrm"},
                  "x.grm",
                  0,
                  false,
                  0,
                  2,
                  false,
                  "",
                  {"unable to open file ", "error processing "},
                  {"or find a matching"}},
        open_case{"short_extension",
                  {"x.gr"},
                  "x.gr",
                  0,
                  false,
                  0,
                  0,
                  false,
                  "",
                  {"was not expecting to get here with a file extension of: \"gr\", taken from filename: ",
                   "error processing "},
                  {}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(GrmOpen, DirectAccessOnlyWhereTheCallerTakesIt) {
  {
    error_handler eh;
    // No x.rgrm is ever written here, so the opener settles this by the extension alone. A missing
    // file has to be noticed later, by whoever reads it.
    const opened o = open(eh, "x.rgrm", 0);
    EXPECT_TRUE(o.direct);
    EXPECT_EQ(o.stream, -1);
    EXPECT_EQ(o.dense, 3);
    EXPECT_FALSE(eh.terminate) << messages(eh);
  }
  {
    error_handler eh;
    // The same name is an error once the caller gives no place for the direct flag.
    open(eh, "x.rgrm", 0, false);
    EXPECT_TRUE(eh.terminate);
    EXPECT_TRUE(has_message(eh, "was not expecting a .rgrm extension on " + dir_ + "/x.rgrm"));
  }
}

TEST_F(GrmOpen, PrefixFilename) {
  std::string s;
  // Blanks on both sides of the name are dropped before the prefix is added. Without a name the
  // result is the bare word, so that a message still reads as a sentence.
  l_prefix_filename(s, "  G.grm  ");
  EXPECT_EQ(s, "the file G.grm");
  l_prefix_filename(s);
  EXPECT_EQ(s, "file");
}

// ---- the header of text files ----

struct text_header_case {
  // The job's own group count and log-determinant go in as 7 and 1.5. A row that expects them back
  // unchanged shows that the header did not override them.
  const char *label;
  std::string contents;
  i8b skip, dense_in;
  i8b dense_out, value_count;
  bool first_flag;
  wp first_value;
  i8b group_out;     // group count in: 7
  wp ldet_out;       // log-determinant in: 1.5
  std::string next;  // the line the body reader reads next ("" at the end of the file)
  std::string error; // a message expected instead ("" for none)
};

class GrmTextHeader : public GrmOpen, public ::testing::WithParamInterface<text_header_case> {};

TEST_P(GrmTextHeader, LayoutQualifiersAndFirstValue) {
  const text_header_case &c = GetParam();
  file("h.grm", c.contents);
  error_handler eh = started_handler();
  // The unit is opened first because the header reader starts from the dense code that the
  // extension produced and may change it, for example from 0 to -1.
  opened o = open(eh, "h.grm", c.dense_in);
  ASSERT_GE(o.stream, 0);
  i8b group = 7;
  wp ldet = 1.5;
  grm_header_handover h;
  std::string line;
  l_getgiv_process_file_header(eh, o.stream, c.skip, o.dense, group, ldet, h, ".GIV", "h.grm", line);
  // After an error only the message is checked, so the expected outputs in such rows are
  // placeholders without meaning.
  if (!c.error.empty()) {
    EXPECT_TRUE(eh.terminate);
    EXPECT_TRUE(has_message(eh, c.error)) << messages(eh);
    return;
  }
  ASSERT_FALSE(eh.terminate) << messages(eh);
  EXPECT_EQ(o.dense, c.dense_out);
  EXPECT_EQ(h.value_count, c.value_count);
  // The first data line is consumed while the layout is being detected. Its value therefore
  // travels in the handover, and a body reader that ignored it would lose the first element.
  EXPECT_EQ(h.first_flag, c.first_flag);
  EXPECT_EQ(h.first_value, c.first_value);
  EXPECT_EQ(group, c.group_out);
  EXPECT_EQ(ldet, c.ldet_out);
  // The note is written even when no lines are skipped, with a count of 0.
  EXPECT_TRUE(has_message(eh, "reading h.grm skipping " + std::to_string(c.skip) + " header lines"));
  // The unit must stand just behind the first data line. If the header reader read ahead or
  // stepped back, the body would lose a line or read one twice.
  std::string next;
  if (io_read_line(o.stream, next) != io_ok)
    next.clear();
  EXPECT_EQ(next, c.next);
}

const std::string blanks34(34, ' ');

// Only a line of exactly three values starting with 1 1 counts as sparse, and its third value is
// handed over: 1 1 4.2 gives code 0 and 4.2. Every other count or start gives code -1 and hands
// over the first number, so 1 1 4.2 7 gives 1.0. A code of -1 from the caller wins over detection:
// 1 1 0.5 is then a row beginning with 1, and the value count is 0. Only the first 100 columns are
// looked at, so numbers after them do not raise the count.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrmTextHeader,
    ::testing::Values(
        text_header_case{"sparse", "1 1 4.2\n2 1 .5\n", 0, 0, 0, 3, true, 4.2, 7, 1.5, "2 1 .5", ""},
        text_header_case{"four_values_dense", "1 1 4.2 7\n", 0, 0, -1, 4, true, 1.0, 7, 1.5, "", ""},
        text_header_case{"not_one_one", "1 2 0.5\nx\n", 0, 0, -1, 3, true, 1.0, 7, 1.5, "x", ""},
        text_header_case{"one_value_diagonal", "2.5\n3\n", 0, 0, -1, 1, true, 2.5, 7, 1.5, "3", ""},
        text_header_case{"commas", "1,1,4.2\n", 0, 0, 0, 3, true, 4.2, 7, 1.5, "", ""},
        text_header_case{"negative_code_by_rows", "1 1 0.5\n", 0, -1, -1, 0, true, 1.0, 7, 1.5, "", ""},
        text_header_case{"skipped_group_and_ldet", "title\n!GROUP 3 !LDET -12.5\n\n  \n4\n", 2, 0, -1, 1,
                         true, 4.0, 3, -12.5, "", ""},
        text_header_case{"lower_case_group_on_skipped_line_ignored", "x\n!group 3\n4\n", 2, 0, -1, 1, true,
                         4.0, 7, 1.5, "", ""},
        // A qualifier line after the skipped ones: its group count is taken, the log-determinant
        // becomes 0 (the line has none) and the emptied line is skipped.
        text_header_case{"group_line_after_skip", "!GROUP 3\n5\n", 0, 0, -1, 1, true, 5.0, 3, 0.0, "", ""},
        text_header_case{"ldet_on_data_line", "1 1 2.5 !LDET -3\n", 0, 0, 0, 3, true, 2.5, 7, -3.0, "", ""},
        // A value after 30 blank columns is data, not a blank line.
        text_header_case{"value_in_column_35", blanks34 + "3.5\n6\n", 0, 0, -1, 1, true, 3.5, 7, 1.5, "6",
                         ""},
        text_header_case{"only_first_100_columns", "1" + std::string(99, ' ') + " 2 3\n", 0, 0, -1, 1, true,
                         1.0, 7, 1.5, "", ""},
        text_header_case{"empty_file", "", 0, 0, 0, 0, false, 0, 7, 1.5, "",
                         "unable to read from the file h.grm"},
        text_header_case{"only_blank_lines", "\n  \n", 0, 0, 0, 0, false, 0, 7, 1.5, "",
                         "unable to read from the file h.grm"},
        text_header_case{"not_a_number", "abc 1\n", 0, 0, 0, 0, false, 0, 7, 1.5, "",
                         "unexpected error trying to read from TMP_LINE"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(GrmOpen, SparseAndDenseNotesNameTheFirstLine) {
  file("s.giv", "1 1 4\n");
  file("d.giv", "4\n");
  // Both files start with the same code 0, so the wording of the note depends only on the first
  // line: three values with indices 1 1 against a single value.
  for (const char *name : {"s.giv", "d.giv"}) {
    error_handler eh = started_handler();
    opened o = open(eh, name, 0);
    i8b group = 0;
    wp ldet = 0;
    grm_header_handover h;
    std::string line;
    l_getgiv_process_file_header(eh, o.stream, 0, o.dense, group, ldet, h, ".GIV", name, line);
    EXPECT_TRUE(has_message(eh, std::string(name) == "s.giv"
                                    ? "reading SPARSE format .GIV file beginning: 1 1 4"
                                    : "reading DENSE format .GIV file beginning 4"))
        << messages(eh);
  }
}

// ---- the lead record of binary files ----

struct binary_header_case {
  const char *label;
  std::string ext;
  std::string contents;
  // first_flag tells whether record 1 was taken as a lead record. If it was not, first_value is
  // not checked, and the log-determinant and group count must still be the job's 1.5 and 7.
  bool first_flag;
  wp first_value, ldet_out;
  i8b group_out; // group count in: 7
  bool rewound;  // record 1 is row 1
};

class GrmBinaryHeader : public GrmOpen, public ::testing::WithParamInterface<binary_header_case> {};

TEST_P(GrmBinaryHeader, LeadRecordOnlyOfItsOwnLength) {
  const binary_header_case &c = GetParam();
  file("b." + c.ext, c.contents);
  error_handler eh = started_handler();
  // The extension alone sets the precision here: .sgiv gives code 3 and .dgiv gives code 4. The
  // header reader needs that to know how many bytes a value takes.
  opened o = open(eh, "b." + c.ext, 0);
  ASSERT_GE(o.stream, 0);
  i8b group = 7;
  wp ldet = 1.5;
  grm_header_handover h;
  std::string line;
  l_getgiv_process_file_header(eh, o.stream, 0, o.dense, group, ldet, h, "GRM", "b." + c.ext, line);
  // An empty binary file passes this check too, unlike an empty text file, which is an error
  // already at the header.
  ASSERT_FALSE(eh.terminate) << messages(eh);
  EXPECT_TRUE(has_message(eh, std::string("reading b.") + c.ext + " as " +
                                  (o.dense == 3 ? "Single" : "Double") + " precision binary file"));
  EXPECT_EQ(h.first_flag, c.first_flag);
  if (c.first_flag) {
    EXPECT_EQ(h.first_value, c.first_value);
  }
  EXPECT_EQ(ldet, c.ldet_out);
  EXPECT_EQ(group, c.group_out);
  // Beginning a record reports its length, which shows where the unit stands without reading any
  // values.
  iwb length = 0;
  const int st = io_record_begin(o.stream, length);
  if (c.rewound) { // record 1 comes next again
    std::int32_t first = 0;
    // The first four bytes of the file are the length that precedes record 1. In the one_value
    // case that is 8 bytes for one double, while record 2 has 16, so a unit left behind record 1
    // would report the wrong length.
    std::memcpy(&first, c.contents.data(), 4);
    ASSERT_EQ(st, io_ok);
    EXPECT_EQ(length, first);
  }
}

// Packs all the doubles into a single record, so each call stands for one row or one lead record.
std::string dbl_record(std::vector<wp> v) {
  return record(bytes_of(v));
}

// A lead record holds A(1,1) and the log-determinant, optionally followed by a group count. In the
// first case 2.5 is handed over, -3.25 replaces the job's 1.5 and 2 replaces the group count of 7;
// without a group count the 7 stays. A record of any other length, or with a count out of range,
// is left in place and will be read again as row 1, so nothing of it may reach the outputs.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrmBinaryHeader,
    ::testing::Values(binary_header_case{"single_with_group", "sgiv",
                                         record(bytes_of(std::vector<rp>{2.5f, -3.25f}) + bytes_of(i8b{2})) +
                                             record(bytes_of(std::vector<rp>{0.5f, 4.0f})),
                                         true, 2.5, -3.25, 2, false},
                      binary_header_case{"double_without_group", "dgiv",
                                         dbl_record({2.5, -3.25}) + dbl_record({0.5, 4.0}), true, 2.5, -3.25,
                                         7, false},
                      // A group count outside 0..31999: no lead record, record 1 is row 1.
                      binary_header_case{"group_out_of_range", "dgiv",
                                         record(bytes_of(std::vector<wp>{2.5, -3.25}) + bytes_of(i8b{40000})),
                                         false, 0, 1.5, 7, true},
                      binary_header_case{"one_value", "dgiv", dbl_record({2.5}) + dbl_record({0.5, 4.0}),
                                         false, 0, 1.5, 7, true},
                      // A full square row of order 5 is not a lead record: its second value is A(1,2), no
                      // log-determinant.
                      binary_header_case{"full_square_row", "dgiv",
                                         dbl_record({5, 1, 0, 0, 0}) + dbl_record({1, 5, 1, 0, 0}), false, 0,
                                         1.5, 7, true},
                      binary_header_case{"empty_file", "dgiv", "", false, 0, 1.5, 7, false}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
} // namespace getgiv_open_test
} // namespace ondrel
