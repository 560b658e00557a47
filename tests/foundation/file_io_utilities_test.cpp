/*
 * Runs helpers for file names, units, numeric tables and text buffers on small inputs and compares
 * exact results, message texts and routine names included. Cases on files write their contents
 * into a scratch file; they either open it on a unit, which is then noted in units_, or pass its
 * path and let the reader open it. Failures show up in an error_handler, whose terminate flag and
 * message list build up over the calls of one test, so the message numbers depend on the order of
 * those calls.
 */
#include "foundation/file_io_utilities.hpp"

#include "foundation/unit_io.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace file_io_utilities_test {

using namespace ondrel;

namespace {

// ---- file names ----

TEST(FilePaths, StripPathAndExtension) {
  // A name without a slash comes back whole as its own path, trailing blanks included, while
  // "/c.txt" gives an empty path. The dot is looked for in the whole name, so "a.b/c" loses
  // everything from the dot in its directory and leaves "a".
  const struct {
    const char *name, *path, *no_extension;
  } cases[] = {
      {"a/b/c.txt", "a/b", "a/b/c"},
      {"c.txt  ", "c.txt  ", "c"},
      {"/c.txt", "", "/c"},
      {"a.b/c", "a.b", "a"},
      {"c", "c", "c"},
  };
  for (const auto &c : cases) {
    // The old contents must be replaced, also where the result is empty.
    std::string r = "old";
    strip_path(r, c.name);
    EXPECT_EQ(r, c.path) << c.name;
    strip_extension(r, c.name);
    EXPECT_EQ(r, c.no_extension) << c.name;
  }
}

TEST(FilePaths, SplitFilePath) {
  // The directory ends at the last slash, but the dot is searched for independently of it. In
  // "dir.d/file" the dot comes before the slash, which leaves an empty stem and the extension
  // "d/file". Trailing blanks stay in an extension, as in "txt   ", but are dropped from a stem
  // without one.
  const struct {
    const char *name, *directory, *stem, *extension;
  } cases[] = {
      {"out/run1.res", "out", "run1", "res"},
      {"run1", "", "run1", ""},
      {"out/.res", "out", "", "res"},
      {"dir.d/file", "dir.d", "", "d/file"},
      {"name.", "", "name", ""},
      {"x.txt   ", "", "x", "txt   "},
      {"x   ", "", "x", ""},
  };
  for (const auto &c : cases) {
    std::string d = "old", s = "old", e = "old";
    split_file_path(c.name, &d, &s, &e);
    EXPECT_EQ(s, c.stem) << c.name;
    EXPECT_EQ(e, c.extension) << c.name;
    EXPECT_EQ(d, c.directory) << c.name;
  }
  // Results that are not wanted may be passed as null or left out.
  std::string only_stem;
  split_file_path("a/b.c", nullptr, &only_stem);
  EXPECT_EQ(only_stem, "b");
}

TEST(FilePaths, ConcatenateFilePath) {
  // A slash or dot already present is not doubled. A blank directory or extension adds no
  // separator, and trailing blanks of the directory are dropped, whereas those of the stem stay:
  // "run  " and "res" give "run  .res".
  const struct {
    std::optional<std::string_view> directory, stem, extension;
    const char *result;
  } cases[] = {
      {"out", "run", "res", "out/run.res"},
      {"out/", "run", ".res", "out/run.res"},
      {"   ", "run", "res", "run.res"},
      {"out  ", "run", "   ", "out/run"},
      {{}, "run  ", "res", "run  .res"},
      {{}, {}, {}, ""},
      {{}, {}, "res", ".res"},
  };
  for (const auto &c : cases) {
    std::string r = "old";
    concatenate_file_path(r, c.directory, c.stem, c.extension);
    EXPECT_EQ(r, c.result);
  }
}

TEST(FilePaths, DefaultSeparator) {
  std::string r;
  // The extension is compared without regard to letter case and is the part after the last dot, so
  // "data.csv.gz" falls back to a blank. A separator given by the caller wins over both.
  default_sep_char(r, "data.CSV");
  EXPECT_EQ(r, ",");
  default_sep_char(r, "data.csv.gz");
  EXPECT_EQ(r, " ");
  default_sep_char(r, "data");
  EXPECT_EQ(r, " ");
  default_sep_char(r, "data.csv", ";");
  EXPECT_EQ(r, ";");
}

// ---- files on units ----

class TextFiles : public ScratchDir {
protected:
  // Writes the contents to a scratch file, opens it as an existing file on a new unit and notes
  // the unit in units_. The check is an EXPECT because GoogleTest's ASSERT macros return without a
  // value and so cannot be used in a function that returns one.
  i4b open_text(const std::string &name, const std::string &contents) {
    i4b u = -1;
    io_settings s;
    s.status = io_file_status::old;
    EXPECT_EQ(io_open_new_unit(u, file(name, contents), s), io_ok) << io_message();
    units_.push_back(u);
    return u;
  }
};

TEST_F(TextFiles, OpenAndCheckFileDefaultsAndFailures) {
  error_handler eh;
  i4b u = -1;
  // No form is given: direct access then opens the file as unformatted, and the sequential open
  // below gives formatted. The access word may be in mixed case.
  open_and_check_file(eh, {.new_unit = &u,
                           .directory = dir_,
                           .stem = "d",
                           .extension = "bin",
                           .record_length = 16,
                           .access = "direct"});
  ASSERT_FALSE(eh.terminate);
  units_.push_back(u);
  io_inquiry q;
  ASSERT_EQ(io_inquire_unit(u, q), io_ok);
  EXPECT_EQ(q.form, io_form::unformatted);
  EXPECT_EQ(q.access, io_access::direct);
  EXPECT_EQ(q.recl, 16);

  open_and_check_file(eh, {.unit = 77, .directory = dir_, .stem = "s.txt", .access = "Sequential"});
  ASSERT_FALSE(eh.terminate);
  units_.push_back(77);
  ASSERT_EQ(io_inquire_unit(77, q), io_ok);
  EXPECT_EQ(q.form, io_form::formatted);

  // Neither unit: an inquiry only; a missing file is no failure.
  open_and_check_file(eh, {.directory = dir_, .stem = "missing"});
  EXPECT_EQ(eh.message_count, 0);
  ASSERT_EQ(io_inquire_file(dir_ + "/missing", q), io_ok);
  EXPECT_FALSE(q.exists);

  // The caller can lower the severity and switch off termination: the failed open is then recorded
  // as a warning and terminate stays false.
  open_and_check_file(eh, {.new_unit = &u,
                           .directory = dir_,
                           .stem = "missing",
                           .status = "old",
                           .severity = ehs_warning,
                           .terminate = false});
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(eh.msg(1).etype, ehs_warning);
  EXPECT_EQ(eh.msg(1).message, "unable to open file " + dir_ + "/missing");
  EXPECT_EQ(eh.msg(1).routine, "OPEN_AND_CHECK_FILE");

  // With neither severity nor terminate given, a failed open is an error and sets terminate. The
  // earlier warning is still held, so this message is number 2.
  open_and_check_file(eh, {.new_unit = &u, .stem = dir_ + "/missing", .status = "old"});
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(2).etype, ehs_error);
}

TEST_F(TextFiles, CountsRewindTheUnit) {
  // The last line is over 300 characters long and its first word starts after 100 blanks, so
  // counting its five words needs more than the beginning of the line.
  const std::string long_line(1000, 'x');
  i4b u = open_text("c.txt", "h1 h2 h3\n\n" + long_line + "\na,b c\n" + std::string(100, ' ') +
                                 std::string(200, '1') + " 2 3 4 5\n");
  EXPECT_EQ(count_lines_in_file(u), 5);
  // The second count gives the same answer only if the first one put the unit back at its start.
  EXPECT_EQ(count_lines_in_file(u), 5);
  EXPECT_EQ(count_columns_in_file(u, 2), 3);
  EXPECT_EQ(count_columns_in_file(u, 0), 5); // the long last line is used whole
  // The only line with a comma is "a,b c", the one before the last; cut at the comma it has two
  // columns.
  EXPECT_EQ(count_columns_in_file(u, -1, ","), 2);
  std::string first;
  ASSERT_EQ(io_read_line(u, first), io_ok);
  EXPECT_EQ(first, "h1 h2 h3");

  i4b e = open_text("empty.txt", "");
  EXPECT_EQ(count_lines_in_file(e), 0);
  EXPECT_EQ(count_columns_in_file(e), 0);
}

TEST_F(TextFiles, LineLengthsInPiecesOfHundred) {
  // Lengths add up over pieces of 100 characters: 250 is 100 + 100 + 50. The third line has 94
  // letters and 56 blanks and yet measures 100, since a full piece counts whole even if it ends in
  // blanks, and the blank remainder adds nothing. The fourth fills one piece exactly and must not
  // spill into another line.
  i4b u = open_text("l.txt", std::string(250, 'a') + "\n\n" + std::string(94, 'b') + std::string(56, ' ') +
                                 "\n" + std::string(100, 'c') + "\n");
  const iwb expected[] = {250, 0, 100, 100};
  for (iwb want : expected) {
    // Neither -1 is a valid outcome here, so a result left unset would show.
    iwb length = -1, status = -1;
    get_file_line_length(u, length, status);
    EXPECT_EQ(length, want);
    EXPECT_EQ(status, 0);
  }
  // Reading past the last line gives length 0 with an end-of-file status, which tells it from the
  // blank line above with length 0 and status 0.
  iwb length = -1, status = 0;
  get_file_line_length(u, length, status);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(status, io_end_of_file);
}

// ---- real tables ----

bool nan(wp x) {
  return std::isnan(x);
}

TEST_F(TextFiles, TableWithHeader) {
  const std::string f = file("t.txt", "a b c d\n1 2 3 4\n5 6 7 8\n9 10 11 12\n");
  error_handler eh;
  farray2<wp> a;
  // With the header choice left open, the line of names is not taken as data: four lines give
  // three rows.
  read_real_array_from_file(eh, a, f, {}, false);
  ASSERT_FALSE(eh.terminate);
  ASSERT_EQ(a.extent(1), 3);
  ASSERT_EQ(a.extent(2), 4);
  EXPECT_EQ(a(1, 1), 1);
  EXPECT_EQ(a(2, 4), 8);
  EXPECT_EQ(a(3, 1), 9);

  // Told that there is no header, the reader keeps the first line as a row, and its words, not
  // being numbers, become NaN.
  read_real_array_from_file(eh, a, f, false, false);
  ASSERT_EQ(a.extent(1), 4);
  EXPECT_TRUE(nan(a(1, 1)) && nan(a(1, 4)));
  EXPECT_EQ(a(4, 4), 12);

  // By column the array is sized transposed: each data line fills a column.
  read_real_array_from_file(eh, a, f, {}, true);
  ASSERT_EQ(a.extent(1), 4);
  ASSERT_EQ(a.extent(2), 3);
  // Element (4, 2) is the fourth word of the second data line.
  EXPECT_EQ(a(4, 2), 8);
  EXPECT_FALSE(eh.terminate);
}

TEST_F(TextFiles, WordsAndSeparators) {
  const std::string csv = file("t.CSV", "x,y,z\n., -,abc\n1e5,1.e5,\"2\"\n1.5,+,7\n");
  error_handler eh;
  farray2<wp> a;
  // No separator is passed, so the upper-case CSV extension selects the comma. The blank before
  // "-" does not keep that word from reading as zero.
  read_real_array_from_file(eh, a, csv, {}, false);
  ASSERT_FALSE(eh.terminate);
  ASSERT_EQ(a.extent(1), 3);
  ASSERT_EQ(a.extent(2), 3);
  EXPECT_EQ(a(1, 1), 0); // "."
  EXPECT_EQ(a(1, 2), 0); // "-"
  EXPECT_TRUE(nan(a(1, 3)));
  EXPECT_TRUE(nan(a(2, 1))); // 1e5 has no point
  EXPECT_EQ(a(2, 2), 100000);
  EXPECT_TRUE(nan(a(2, 3))); // the quotes stay in the word
  EXPECT_EQ(a(3, 3), 7);

  // A separator argument wins over the extension; the header's extra field gives a NaN column.
  const std::string semi = file("s.csv", "p;q;r;s\n1;2;3\n4;5;6\n");
  read_real_array_from_file(eh, a, semi, {}, false, {}, ";");
  ASSERT_EQ(a.extent(2), 4);
  EXPECT_EQ(a(2, 3), 6);
  EXPECT_TRUE(nan(a(1, 4)) && nan(a(2, 4)));
  EXPECT_FALSE(eh.terminate);
}

TEST_F(TextFiles, ChangedWordCountStopsTheReading) {
  const std::string f = file("w.txt", "h\n1 2 3 4\n5 6 7\n8 9 10 11\n");
  error_handler eh;
  farray2<wp> a;
  read_real_array_from_file(eh, a, f, {}, false);
  ASSERT_TRUE(eh.terminate);
  ASSERT_EQ(eh.message_count, 1);
  // The line number counts data lines: "5 6 7" is the third line of the file but the second after
  // the header.
  EXPECT_EQ(eh.msg(1).message, "number of words read in changed from 4 to 3 at line 2");
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  // The reading is done by the routine that works on a unit, so its name is reported although the
  // caller passed a file name.
  EXPECT_EQ(eh.msg(1).routine, "READ_REAL_ARRAY_FROM_UNITNO");
  EXPECT_EQ(a(1, 4), 4); // the lines before stay read

  // A blank line after the data counts as a line of no words.
  error_handler eh2;
  read_real_array_from_file(eh2, a, file("b.txt", "h\n1 2\n3 4\n\n"), {}, false);
  ASSERT_TRUE(eh2.terminate);
  EXPECT_EQ(eh2.msg(1).message, "number of words read in changed from 2 to 0 at line 3");
}

TEST_F(TextFiles, RowLabels) {
  const std::string f = file("r.txt", "r1 1 2\nr2 3 4\n");
  error_handler eh;
  farray2<wp> a;
  farray1<string_array> labels;
  // The first word of a line becomes its label, so three words give two columns of numbers.
  read_real_array_with_row_labels_from_file(eh, a, f, labels, false, false);
  ASSERT_FALSE(eh.terminate);
  ASSERT_EQ(a.extent(1), 2);
  ASSERT_EQ(a.extent(2), 2);
  EXPECT_EQ(a(2, 1), 3);
  ASSERT_EQ(labels.size(), 2);
  EXPECT_EQ(labels(1).sat_size(), 1);
  EXPECT_EQ(labels(1).elements(1).text, "r1");
  EXPECT_EQ(labels(2).elements(1).text, "r2");

  // With 0 label words, "r1" is read as a number and becomes NaN in a third column, and the label
  // texts are empty.
  read_real_array_with_row_labels_from_file(eh, a, f, labels, false, false, {}, 0);
  ASSERT_EQ(a.extent(2), 3);
  EXPECT_TRUE(nan(a(1, 1)));
  EXPECT_EQ(a(2, 3), 4);
  EXPECT_EQ(labels(2).elements(1).text, "");

  // More label words than one: every leading word is a label.
  i4b u = open_text("m.txt", "a b 1\nc d 2\n");
  // The array is sized beforehand to one column. Lines of three words then leave two for the
  // labels.
  farray2<wp> b(1, 2, 1, 1);
  read_real_array_with_row_labels_from_unitno(eh, b, u, labels, false, false);
  EXPECT_EQ(labels(2).sat_size(), 2);
  EXPECT_EQ(labels(2).elements(2).text, "d");
  EXPECT_EQ(b(2, 1), 2);

  // An empty file: a 0 x 0 array, no message, labels left unallocated.
  read_real_array_with_row_labels_from_file(eh, a, file("e.txt", ""), labels);
  EXPECT_TRUE(a.allocated());
  EXPECT_EQ(a.size(), 0);
  EXPECT_FALSE(labels.allocated());
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(TextFiles, MissingDataFile) {
  error_handler eh;
  // The array starts out allocated to show that a failed open leaves it unallocated rather than
  // with its old contents.
  farray2<wp> a(1, 2, 1, 2);
  // Trailing blanks of the name do not appear in the message.
  read_real_array_from_file(eh, a, "x  ");
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(1).message, "unable to open data file: x");
  EXPECT_EQ(eh.msg(1).etype, ehs_error);
  EXPECT_FALSE(a.allocated());
}

TEST_F(TextFiles, LongLinesAreReadWhole) {
  // Nine words of 10 characters and 51 of 11, leading blank included, make a line of 651
  // characters.
  std::string line;
  for (int k = 1; k <= 60; ++k)
    line += " 1234567." + std::to_string(k);
  error_handler eh;
  farray2<wp> a;
  read_real_array_from_file(eh, a, file("long.txt", line + "\n" + line + "\n"), false, false);
  ASSERT_FALSE(eh.terminate);
  ASSERT_EQ(a.extent(2), 60);
  EXPECT_EQ(a(2, 60), 1234567.60);
}

// ---- text buffer ----

text_block numbered_block(int n) {
  // The number text repeats the index in the line text, so a test can see separately which texts
  // and which numbers an operation moved or changed.
  text_block b;
  b.lines.allocate(1, n);
  for (int i = 1; i <= n; ++i)
    b.lines(i).tl_set("line " + std::to_string(i), std::to_string(i));
  return b;
}

// A number that is not set is shown as "-", which keeps it apart from an empty one; texts below
// does the same for the line text.
std::vector<std::string> numbers(const text_block &b) {
  std::vector<std::string> r;
  for (const text_line &l : b.lines)
    r.push_back(l.num_info.value_or("-"));
  return r;
}
std::vector<std::string> texts(const text_block &b) {
  std::vector<std::string> r;
  for (const text_line &l : b.lines)
    r.push_back(l.text.value_or("-"));
  return r;
}
using strings = std::vector<std::string>;

TEST_F(TextFiles, BufferFromFile) {
  error_handler eh;
  text_block b;
  // The last line has no line end and is still read. Trailing blanks are dropped and leading ones
  // kept.
  b.tb_read_from_file(eh, open_text("b.txt", "a\n\n  b  \nlast"));
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(texts(b), (strings{"a", "", "  b", "last"}));
  EXPECT_EQ(numbers(b), (strings{"1", "2", "3", "4"}));
  // With the flag set, the text starts at its first nonblank character and here ends in two
  // blanks.
  b.tb_read_from_file(eh, open_text("c.txt", "a\n\n  b  \n"), true);
  EXPECT_EQ(texts(b), (strings{"a", "", "b  "}));

  // An empty file leaves the lines allocated with none in them, not unallocated.
  b.tb_read_from_file(eh, open_text("e.txt", ""));
  EXPECT_TRUE(b.lines.allocated());
  EXPECT_TRUE(b.tb_is_empty());

  std::string many;
  for (int i = 0; i < 1200; ++i) // more lines than the first room for their lengths
    many += std::to_string(i) + "\n";
  b.tb_read_from_file(eh, open_text("m.txt", many));
  ASSERT_EQ(b.tb_num_lines(), 1200);
  EXPECT_EQ(b.lines(1200).text, "1199");
  EXPECT_FALSE(eh.terminate);
}

TEST(TextBuffer, Dump) {
  text_block b = numbered_block(12);
  // A line without a number must still be dumped, with "<not allocated>" in the number's place.
  b.lines(3).num_info.reset();
  // Standard output is captured while the buffer is dumped; the captured text is fetched before
  // the unit is closed.
  ASSERT_EQ(io_open_capture(unit_stdout), io_ok);
  b.tb_dump("Lines  ");
  b.tb_empty();
  b.tb_dump();
  std::string out;
  ASSERT_EQ(io_captured_text(unit_stdout, out), io_ok);
  io_close(unit_stdout);
  // Numbers are right-aligned in 15 characters, the width of "<not allocated>": 13 blanks, then "
  // 1" or "12". Three blanks separate them from the text.
  const std::string pad(13, ' ');
  EXPECT_EQ(out.substr(0, out.find("line 4")), " Lines ...\n" + pad + " 1   line 1\n" + pad +
                                                   " 2   line 2\n<not allocated>   line 3\n" + pad + " 4   ");
  EXPECT_NE(out.find(pad + "12   line 12\n ... Lines\n buffer is empty\n"), std::string::npos);
}

TEST(TextBuffer, RemoveAndCombine) {
  error_handler eh;
  text_block b = numbered_block(5);
  b.tb_remove_lines(eh, 2, 3);
  EXPECT_EQ(numbers(b), (strings{"1", "4", "5"}));
  // A last line before the first is an empty range and removes nothing.
  b.tb_remove_lines(eh, 3, 2);
  EXPECT_EQ(b.tb_num_lines(), 3);
  b.tb_combine_lines(eh, 2);
  EXPECT_EQ(texts(b), (strings{"line 1", "line 4line 5"}));
  EXPECT_EQ(numbers(b), (strings{"1", "45"}));
  b.tb_combine_lines(eh, 2);
  EXPECT_EQ(b.tb_num_lines(), 2);
  EXPECT_FALSE(eh.terminate);
}

TEST(TextBuffer, Insert) {
  error_handler eh;
  text_block b = numbered_block(3);
  // The new line goes in before the line at the position; with replace set, it takes that line's
  // place instead.
  b.tb_insert(eh, {.text = "new", .position = 2});
  EXPECT_EQ(texts(b), (strings{"line 1", "new", "line 2", "line 3"}));
  b = numbered_block(3);
  b.tb_insert(eh, {.text = "new", .position = 2, .replace = true});
  EXPECT_EQ(texts(b), (strings{"line 1", "new", "line 3"}));
  // A position past the end appends, and replace then removes nothing.
  b.tb_insert(eh, {.text = "end", .position = 10, .replace = true});
  EXPECT_EQ(texts(b), (strings{"line 1", "new", "line 3", "end"}));

  // Nested at line 5 in place of it: the inserted lines are numbered under it.
  b = numbered_block(6);
  text_block inserted = numbered_block(3);
  b.tb_insert(eh, {.lines = &inserted.lines, .position = 5, .nest = true, .replace = true});
  EXPECT_EQ(numbers(b), (strings{"1", "2", "3", "4", "5.1", "5.2", "5.3", "6"}));
  EXPECT_EQ(b.lines(6).text, "line 2");

  // Blank lines dropped, except a first line that the prefix fills.
  b = numbered_block(1);
  text_block blanks;
  blanks.lines.allocate(1, 3);
  blanks.lines(1).tl_set("  ", "a");
  blanks.lines(2).tl_set("", "b");
  blanks.lines(3).tl_set("x", "c");
  // Without a position the lines go to the end. The prefix turns the first blank line into "P:  ",
  // which keeps it, while the second is dropped together with its number, so "9.b" does not
  // appear.
  b.tb_insert(eh, {.lines = &blanks.lines, .prefix = "P:", .keep_blanks = false, .number_text = "9."});
  EXPECT_EQ(texts(b), (strings{"line 1", "P:  ", "x"}));
  EXPECT_EQ(numbers(b), (strings{"1", "9.a", "9.c"}));
  // A blank text with blanks not kept inserts no line at all.
  b.tb_insert(eh, {.text = "   ", .keep_blanks = false});
  EXPECT_EQ(b.tb_num_lines(), 3);

  // A buffer inserted into itself, after clearing nothing.
  b = numbered_block(2);
  b.tb_insert(eh, {.lines = &b.lines, .position = 2});
  EXPECT_EQ(texts(b), (strings{"line 1", "line 1", "line 2", "line 2"}));
  EXPECT_FALSE(eh.terminate);
}

TEST(TextBuffer, NumberTexts) {
  // The second number is added after a point unless the first already ends in it: "12" and "3"
  // give "12.3", while "12.3" and "3" stay "12.3". Doubled points shrink to one.
  const struct {
    const char *a, *b, *result;
  } cases[] = {
      {"12", "3", "12.3"}, {"12.3", "3", "12.3"}, {"5", "5", "5"}, {"", "", ""}, {"1..2", "", "1.2"}};
  for (const auto &c : cases) {
    std::string r = "old";
    tb_combine_num_info(r, c.a, c.b);
    EXPECT_EQ(r, c.result) << c.a << " + " << c.b;
  }
}

TEST(TextLines, CopiesSplitsAndJoins) {
  text_line src, dst;
  src.tl_set("abcdefg", "7", 4);
  // Bounds count from 1 and include both ends, so 3 to 5 of "abcdefg" is "cde". The number and tag
  // go along unchanged.
  dst.tl_partial_copy(src, 3, 5);
  EXPECT_EQ(dst.text, "cde");
  EXPECT_EQ(dst.num_info, "7");
  EXPECT_EQ(dst.tag, 4);
  // Reversed bounds give an empty text that is set; a source without text, below, leaves the
  // target without one.
  dst.tl_partial_copy(src, 5, 3);
  EXPECT_EQ(dst.text, "");
  dst.tl_partial_copy(text_line{});
  EXPECT_FALSE(dst.text.has_value());

  error_handler eh;
  farray1<text_line> lines;
  parse_string_to_text_line(lines, eh, "a b c", " ");
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines(3).num_info, "3");
  std::string joined;
  concatenate_text_line(joined, lines);
  EXPECT_EQ(joined, "a b c");
  // Bounds outside the array are cut back to it, so 0 to 99 joins all three lines.
  concatenate_text_line(joined, lines, "", 0, 99);
  EXPECT_EQ(joined, "abc");
  concatenate_text_line(joined, lines, ",", 2, 1);
  EXPECT_EQ(joined, "");
  // A blank string gives an allocated array of no lines, so callers can ask for its size.
  parse_string_to_text_line(lines, eh, "   ", " ");
  EXPECT_TRUE(lines.allocated());
  EXPECT_EQ(lines.size(), 0);
  EXPECT_FALSE(eh.terminate);
}

} // namespace

} // namespace file_io_utilities_test
