// The prediction report file: its name and heading, first and later openings, a file that does not
// open, the general explanation, and the writers of notes lines and term lists.
#include "../foundation/scratch_dir.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/unit_io.hpp"
#include "prediction/prediction_report_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace ondrel {
namespace prediction_report_file_test {
namespace {

const std::string ecode_line = " Ecode is E for Estimable, * for Not Estimable";

// The five lines written at an opening: the title after one blank, the file name from column 61,
// then the Ecode line between two blank ones.
std::vector<std::string> heading(const std::string &title, const std::string &name) {
  return {" " + title, std::string(60, ' ') + name, "", ecode_line, ""};
}

communication writing() {
  communication c;
  c.output_to_file = true;
  return c;
}

// The members carry state from one open() to the next within a test, above all opened, which tells
// open_pvslu whether the file has been started. gtest builds a new fixture object per test, so
// each test begins with a first opening.
class PredictionReportFile : public ScratchDir {
protected:
  // The form selects the file name: the default 0 gives base.pvs and 1 gives base_pvs.txt.
  void open(const std::string &base, const std::string &position, i8b form = 0) {
    open_pvslu(eh, comm, prediction_file_unit, opened, base, position, "Prediction report", form, separator);
    units_.push_back(prediction_file_unit);
  }
  // Tests close the unit before reading the file back, so that everything written is on disk.
  void close() { io_close(prediction_file_unit); }
  // A unit of the scratch directory for the writers.
  i4b unit_for(const std::string &name) {
    io_settings how;
    io_settings_from_texts(how, "FORMATTED", "SEQUENTIAL", "WRITE", "UNKNOWN", "ASIS");
    i4b unit = -1;
    EXPECT_EQ(io_open_new_unit(unit, dir_ + "/" + name, how), io_ok);
    units_.push_back(unit);
    return unit;
  }

  error_handler eh;
  communication comm = writing();
  bool opened = false;
  std::string separator;
};

// Working inside the scratch directory lets the base be a bare name, so the heading is expected to
// show just "mytrial".
TEST_F(PredictionReportFile, FirstOpeningStartsTheFileLaterOnesTakeThePosition) {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The old line must vanish although the position is APPEND: the first opening replaces the file
  // whatever position is asked for.
  file("mytrial.pvs", "left from an earlier run\n");
  open("mytrial", "APPEND");
  close();
  EXPECT_TRUE(opened);
  const std::vector<std::string> once = heading("Prediction report", "mytrial");
  // Read now, because the second opening adds to the same file.
  const std::vector<std::string> first = scratch_lines(scratch_read(dir_ + "/mytrial.pvs"));
  open("mytrial", "APPEND");
  close();
  const std::vector<std::string> second = scratch_lines(scratch_read(dir_ + "/mytrial.pvs"));
  // The working directory belongs to the whole process, so it is put back before the comparisons.
  // The file was read through its full path.
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(first, once);
  std::vector<std::string> twice = once;
  // The second opening honours APPEND and writes the heading again, so the file holds 5 + 5 = 10
  // lines.
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(second, twice);
  EXPECT_FALSE(eh.terminate);
}

TEST_F(PredictionReportFile, NamesTheFileByItsFormAndShowsTheLast20Characters) {
  // At 30 characters the name is longer than the 20 that the heading shows, so substr(10) is
  // exactly the expected part.
  const std::string name = "a_thirty_character_trial_name_";
  ASSERT_EQ(name.size(), 30u);
  open(dir_ + "/" + name, "ASIS", 1);
  close();
  EXPECT_EQ(scratch_lines(scratch_read(dir_ + "/" + name + "_pvs.txt")),
            heading("Prediction report", name.substr(10)));
  EXPECT_FALSE(scratch_exists(dir_ + "/" + name + ".pvs"));
}

TEST_F(PredictionReportFile, NothingWithoutFilesAndNoHeadingWhenTheFileDoesNotOpen) {
  comm.output_to_file = false;
  open(dir_ + "/quiet", "ASIS");
  EXPECT_FALSE(opened);
  EXPECT_FALSE(scratch_exists(dir_ + "/quiet.pvs"));
  EXPECT_EQ(eh.message_count, 0);

  comm.output_to_file = true;
  // The folder does not exist, so the open fails with one message that names the full path.
  open(dir_ + "/no_such_folder/trial", "ASIS");
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.messages[0].message, "unable to open file " + dir_ + "/no_such_folder/trial.pvs");
  // The failed opening must also leave the unit unconnected.
  io_inquiry q;
  ASSERT_EQ(io_inquire_unit(prediction_file_unit, q), io_ok);
  EXPECT_FALSE(q.opened);
}

TEST_F(PredictionReportFile, GeneralExplanation) {
  const i4b plain = unit_for("plain.txt"), associate = unit_for("associate.txt");
  write_pvs_explanation(plain, false);
  write_pvs_explanation(associate, true);
  io_close(plain);
  io_close(associate);
  const std::vector<std::string> lines = {
      " The predictions are obtained by averaging across the hypertable",
      "        calculated from model terms constructed solely from factors",
      "        in the averaging and classify sets.",
      " Use !AVERAGE to move ignored factors into the averaging set.",
  };
  EXPECT_EQ(scratch_lines(scratch_read(dir_ + "/plain.txt")), lines);
  std::vector<std::string> more = lines;
  more.push_back(" Associated factors are all included unless model terms");
  more.push_back("        involving them are explicitly IGNOREd.");
  EXPECT_EQ(scratch_lines(scratch_read(dir_ + "/associate.txt")), more);
}

TEST(PredictionNotesLines, EightToALineAfterTheCounter) {
  error_handler eh;
  std::vector<wp> values;
  for (int i = 1; i <= 14; ++i)
    values.push_back(i);
  string_array notes;
  i8b counter = 0;
  // The note already present puts the counter at 1, which shows that new lines are added after it
  // and do not overwrite it.
  notes.sat_set(eh, "a note before", &counter);
  // Values 5 to 14 are ten numbers at eight to a line, giving lines of 8 and 2 and a counter of 3.
  // The padding of f9.3 is squeezed to a single blank before each number.
  l_set_notes_to_vector(eh, counter, notes, 5, 14, 8, fspan1<const wp>(values), "f9.3");
  // The last position lies before the first, an empty range, so no line is added and the counter
  // stays at 3.
  l_set_notes_to_vector(eh, counter, notes, 5, 4, 8, fspan1<const wp>(values), "f9.3");
  ASSERT_EQ(counter, 3);
  ASSERT_EQ(notes.sat_size(), 3);
  EXPECT_EQ(*notes.elements(2).text, " 5.000 6.000 7.000 8.000 9.000 10.000 11.000 12.000");
  EXPECT_EQ(*notes.elements(3).text, " 13.000 14.000");
  EXPECT_FALSE(eh.terminate);
}

TEST_F(PredictionReportFile, TermListsWrapPast40Characters) {
  const std::vector<std::string> names = {"Fifteen_chars_1   ", "Fifteen_chars_2", "Fifteen_chars_3  ",
                                          "unused"};
  // These are 1-based positions in names, so the list prints the third name first. Trailing blanks
  // of the names are dropped.
  const std::vector<i8b> terms = {3, 1, 2};
  const i4b unit = unit_for("factors.txt");
  // The line is broken once its length has passed 40, not before. The label with its colon takes
  // 14 characters and each name 16 with its blank: 30 after the first, 46 after the second, so the
  // third starts a new line.
  l_dump_factors(unit, "Averaged over", 3, fspan1<const i8b>(terms), fspan1<const std::string>(names));
  // A count of 0 writes nothing, not even the label.
  l_dump_factors(unit, "Ignored", 0, fspan1<const i8b>(terms), fspan1<const std::string>(names));
  // The count, not the length of terms, limits the list, so just the first entry is printed.
  l_dump_factors(unit, "Classify set", 1, fspan1<const i8b>(terms), fspan1<const std::string>(names));
  io_close(unit);
  EXPECT_EQ(scratch_read(dir_ + "/factors.txt"), "Averaged over: Fifteen_chars_3 Fifteen_chars_1\n"
                                                 " Fifteen_chars_2\n"
                                                 "Classify set: Fifteen_chars_3\n");
}

} // namespace
} // namespace prediction_report_file_test
} // namespace ondrel
