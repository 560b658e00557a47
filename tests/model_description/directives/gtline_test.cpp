/*
 * Writes small input files and reads them back through gtline to check the logical lines, the end
 * flag and the messages that come out. A test keeps one gtline_data for a stream, because the
 * reader holds its line buffer, named strings, include stream and long-record bookkeeping there,
 * while messages and the terminate flag collect in the error_handler. Tests that look at single
 * calls open the stream and call gtline themselves; the others take the list of lines from
 * read_all. One call may pass over comments, directives and include lines before it returns a line
 * of data.
 */
#include "directive_support.hpp"

#include "model_description/directives/gtline.hpp"

#include <string>
#include <vector>

namespace gtline_test {

namespace {

using namespace ondrel;
using namespace directive_test;
using lines = std::vector<std::string>;

class GtlineTest : public LineReaderDir {};

// expected holds what a caller gets as data: lines the reader consumes itself, such as !ASSIGN or
// !PART, must be absent from it, and so must the line that raises the end flag.
struct layer_case {
  const char *name;
  std::string contents;
  lines expected;
};

class GtlineLayer : public LineReaderDir, public ::testing::WithParamInterface<layer_case> {};

// Each case has its own handler and gtline_data, so named strings and messages of one case cannot
// reach the next.
TEST_P(GtlineLayer, ReturnsTheLogicalLines) {
  const layer_case &c = GetParam();
  error_handler eh;
  gtline_data gd;
  EXPECT_EQ(read_all(eh, file("in.txt", c.contents), gd), c.expected);
  EXPECT_FALSE(eh.terminate);
}

// With !DOP 3, !PART 2:4 covers 3 and passes "in", !PART 1 5 names just 1 and 5 and drops "out",
// !PATH 3 passes and !PART 4-6 drops. Without !DOP part 1 is chosen, and lines of part 0 are
// returned too. !FOR 1:3 repeats the text after !DO with $S replaced by 1, 2 and 3, while 3:1 or
// an empty list gives no lines. The lambda turns the case name into the test name, so names must
// be unique and hold letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Cases, GtlineLayer,
    ::testing::Values(
        layer_case{"plain", "1 2\n\n3 4\n", {"1 2", "3 4"}},
        layer_case{"last_line_without_end", "1\n2", {"1", "2"}},
        layer_case{"carriage_returns", "1 2\r\n3\r\n", {"1 2", "3"}},
        layer_case{"carriage_return_inside", "1\r2\n", {"1 2"}},
        layer_case{"white_out", "a # b\n# only a comment\nc\n", {"a", "c"}},
        layer_case{"hash_inside_quotes", "x \"a#b\" y\n", {"x \"a#b\" y"}},
        layer_case{"tabs_become_commas", "1\t2\t3\n", {"1,2,3"}},
        layer_case{"comment_line_at_end", "1\n! a comment\n", {"1"}},
        layer_case{"trace_ignored", "!TRACE on\n5\n", {"5"}},
        layer_case{"loop_range", "!FOR 1:3 !DO x$S y\nz\n", {"x1 y", "x2 y", "x3 y", "z"}},
        layer_case{"loop_words", "!for a bb !do v$S.$S\n", {"va.a", "vbb.bb"}},
        layer_case{"loop_reversed_range_ends", "!FOR 3:1 !DO x$S\nz\n", {"z"}},
        layer_case{"loop_empty_list", "!FOR  !DO x$S\nz\n", {"z"}},
        layer_case{"loop_lines_see_white_out", "!FOR 1 2 !DO v$S # gone\n", {"v1", "v2"}},
        layer_case{"dollar_is_data", "A$1 2\n", {"A$1 2"}},
        layer_case{"vpr_is_data", "VPR12 1.5\nvpr 3\n", {"VPR12 1.5", "vpr 3"}},
        layer_case{"assign_not_returned", "!ASSIGN ab value\n1\n", {"1"}},
        layer_case{"directive_lines_upper_cased", "!skip 2 x\n", {"!SKIP 2 x"}},
        layer_case{"parts_selected_by_dop",
                   "head !DOP 3\n!PART 2:4\nin\n!PART 1 5\nout\n!PATH 3\nthree\n!PART 4-6\nfour\n",
                   {"head", "in", "three"}},
        layer_case{"parts_default_first", "!PART 1\none\n!PART 2\ntwo\n!PART 0\nall\n", {"one", "all"}},
        layer_case{"end_directive_is_stop", "1\n!END\n2\n", {"1"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GtlineTest, StopReturnsTheEndFlagAndReadingGoesOnAfterIt) {
  error_handler eh;
  gtline_data gd;
  const std::string path = file("in.txt", "1\n!STOP\n!JOB\n2\n");
  i4b stream = open(path);
  i8b end = 0;
  gtline(eh, false, gd, stream, path, end);
  EXPECT_EQ(text_of(gd.line), "1");
  EXPECT_EQ(end, 0);
  // The stop line stays in the buffer while end becomes 1, so a caller can see what ended the
  // input. The stream is not used up by it: later calls carry on with !JOB and 2.
  gtline(eh, false, gd, stream, path, end);
  EXPECT_EQ(text_of(gd.line), "!STOP");
  EXPECT_EQ(end, 1);
  gtline(eh, false, gd, stream, path, end);
  EXPECT_EQ(text_of(gd.line), "!JOB"); // after a stop, a job line ends the input too
  EXPECT_EQ(end, 1);
  EXPECT_EQ(gd.job_seen, 1);
  gtline(eh, false, gd, stream, path, end);
  EXPECT_EQ(text_of(gd.line), "2");
  // At the real end of the file the flag is 1 as well, but the buffer is blank, which tells it
  // from a stop or job line, whose text is kept.
  gtline(eh, false, gd, stream, path, end);
  EXPECT_EQ(end, 1);
  EXPECT_EQ(text_of(gd.line), "");
}

// Readers scan the whole buffer, so each line comes back with blanks after its text whatever the lines
// before it held: long lines, pieces of a long record, loop lines and the end of the input.
TEST_F(GtlineTest, EachLineIsBlankAfterItsText) {
  error_handler eh;
  gtline_data gd;
  std::string record;
  // Each step adds 6 characters, so the loop ends with 417 groups and 2502 characters. A piece of
  // 1000 has room for 166 whole groups (996 characters), so the record needs three pieces.
  while (record.size() < 2500)
    record += "12345,";
  const std::string path = file("in.txt", std::string(900, 'x') + "\nb\n!FOR 1 !DO y$S\n" + record +
                                              "\nc d\n" + std::string(50, 'z') + " # gone\ne\n");
  i4b stream = open(path);
  std::vector<std::string> texts;
  for (;;) {
    // Starts at 0 for each call, so the flag tested below belongs to this call alone.
    i8b end = 0;
    gtline(eh, false, gd, stream, path, end);
    // The buffer must keep its full fixed length. With a shorter one the blank check below could
    // pass because there is nothing after the text to look at.
    ASSERT_EQ(gd.line.size(), static_cast<std::size_t>(gtline_line_length));
    const std::string text = text_of(gd.line);
    EXPECT_EQ(gd.line.find_first_not_of(' ', text.size()), std::string::npos) << text.substr(0, 20);
    // The break comes after the checks, so the buffer left by the end of the input is searched for
    // stray characters too.
    if (end != 0)
      break;
    // Texts over 10 characters are reduced to their first five: the 900 x's become xxxxx and each
    // piece of the record 12345. Shorter ones are compared whole.
    texts.push_back(text.size() > 10 ? text.substr(0, 5) : text);
  }
  EXPECT_EQ(texts, (lines{"xxxxx", "b", "y1", "12345", "12345", "12345", "c d", "zzzzz", "e"}));
  EXPECT_EQ(text_of(gd.line), "");
}

TEST_F(GtlineTest, WhiteOutKeepsTheHashPosition) {
  error_handler eh;
  gtline_data gd;
  read_all(eh, file("in.txt", "a # b\n"), gd);
  gtline_data gd2;
  const std::string path = file("in2.txt", "a # b\n");
  i4b stream = open(path);
  i8b end = 0;
  gtline(eh, false, gd2, stream, path, end);
  EXPECT_EQ(text_of(gd2.line), "a");
  // The hash is character 3 of "a # b", so line_length is 3 although the text left after the
  // white-out is one character long.
  EXPECT_EQ(gd2.line_length, 3);
}

// Long records: pieces of at most 1000 characters, cut after a separator, with their place in the
// record; joined, the pieces give the record back.
std::vector<std::string> pieces_of(GtlineTest &, error_handler &eh, gtline_data &gd, i4b stream,
                                   const std::string &path, std::vector<std::array<i8b, 3>> &books) {
  std::vector<std::string> out;
  // The limit of 100 calls ends the loop even if the end flag is not raised, so a reader that
  // makes no progress fails the test instead of hanging it.
  for (int guard = 0; guard < 100; ++guard) {
    i8b end = 0;
    gtline(eh, false, gd, stream, path, end);
    if (end != 0 || eh.terminate)
      break;
    out.push_back(text_of(gd.line));
    // One entry for each piece, in the same order as out: start, end, and 1 while more of the
    // record is still to come. The flag becomes a number to fit the array type.
    books.push_back({gd.record_start, gd.record_end, gd.record_pending ? 1 : 0});
  }
  return out;
}

TEST_F(GtlineTest, LongRecordComesBackInPiecesCutAfterCommas) {
  std::string record;
  for (int i = 0; record.size() < 2500; ++i)
    record += (record.empty() ? "" : ",") + std::to_string(100000 + i);
  // 358 numbers of six digits with their commas make 2505 characters; the cut to 2500 leaves the
  // last number as the single digit 1. The loop below matters if another length ends on a comma.
  record.resize(2500);
  while (record.back() == ',')
    record.pop_back();
  const std::string path = file("long.txt", record + "\nnext\n");
  error_handler eh;
  gtline_data gd;
  i4b stream = open(path);
  std::vector<std::array<i8b, 3>> books;
  std::vector<std::string> got = pieces_of(*this, eh, gd, stream, path, books);
  // The commas fall at multiples of 7, so the first piece can reach 994 and the second 1988, which
  // leaves 512 characters for the third. The fourth entry is the next record, so nothing of it is
  // lost or joined to the long one.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], "next");
  std::string joined;
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(got[i].size(), 1000u);
    if (i < 2) {
      EXPECT_EQ(got[i].back(), ',') << i;
      EXPECT_EQ(books[i][2], 1) << i;
    } else {
      EXPECT_EQ(books[i][2], 0);
    }
    // The start is the number of characters before the piece and the end the number up to its last
    // one. The end of one piece is therefore the start of the next, with the first starting at 0.
    EXPECT_EQ(books[i][0], static_cast<i8b>(joined.size()));
    joined += got[i];
    EXPECT_EQ(books[i][1], static_cast<i8b>(joined.size()));
  }
  EXPECT_EQ(joined, record);
}

TEST_F(GtlineTest, FieldsAcrossTheCutComeBackWhole) {
  struct field_case {
    std::string field;
    const char *what;
  };
  // The 984 characters before the field end in a comma, and character 1000 falls inside the field.
  // The 60 x's run from 985 to 1044. The quoted field has 26 characters and ends at 1010; its
  // blanks at 992 and 998 lie within the limit but must not be used for the cut.
  for (const field_case &c : {field_case{std::string(60, 'x'), "long field"},
                              field_case{"\"quoted field with blanks\"", "quoted field"},
                              field_case{std::string(1500, 'y'), "no separator at all"}}) {
    // The field starts 16 characters before the 1000th.
    std::string record = std::string(983, 'a') + "," + c.field + ",tail";
    const std::string path = file("f.txt", record + "\n");
    error_handler eh;
    gtline_data gd;
    i4b stream = open(path);
    std::vector<std::array<i8b, 3>> books;
    std::vector<std::string> got = pieces_of(*this, eh, gd, stream, path, books);
    std::string joined;
    for (const std::string &p : got)
      joined += p;
    EXPECT_EQ(joined, record) << c.what;
    // A field shorter than a piece has to move whole to the second piece. The 1500 y's fit in no
    // piece and must be split, so for them the joined text is the only check.
    if (c.field.size() < 1000) {
      ASSERT_EQ(got.size(), 2u) << c.what;
      EXPECT_EQ(got[1].substr(0, c.field.size()), c.field) << c.what;
    }
    // The next pass puts new contents under the same name f.txt, so this stream is closed first.
    io_close(stream);
  }
}

TEST_F(GtlineTest, HashNoticesOncePerHandler) {
  error_handler eh;
  gtline_data gd;
  EXPECT_EQ(read_all(eh, file("a.txt", "1 # x\n2 # y\n"), gd, false, true), (lines{"1", "2"}));
  EXPECT_EQ(messages_of(eh),
            (std::vector<message>{
                {"# is honoured as a special white-out character in data file", ehs_notice},
                {"Use !SPECIALCHAR to treat # as normal character in data file", ehs_continuation}}));
  // With a new gtline_data but the same handler the count stays at 2, so the memory of having
  // given the notice goes with the handler and not with the reading state.
  gtline_data gd2;
  read_all(eh, file("b.txt", "3 # z\n"), gd2, false, true);
  EXPECT_EQ(eh.message_count, 2);

  error_handler eh2;
  gtline_data gd3;
  // With the fourth argument true the hash is data: the line comes back unchanged and the notice
  // is a different one.
  EXPECT_EQ(read_all(eh2, file("c.txt", "a#1 2\n"), gd3, true, true), (lines{"a#1 2"}));
  EXPECT_EQ(messages_of(eh2),
            (std::vector<message>{{"# is treated as a normal alpha character in data file", ehs_notice}}));
}

TEST_F(GtlineTest, IncludeFilesSkipLinesAndReturnToTheMainInput) {
  file("sub.txt", "s1\ns2\ns3\n");
  error_handler eh;
  gtline_data gd;
  // !S 2 passes over s1 and s2, so s3 is the one line taken from the included file before the main
  // file goes on with b.
  EXPECT_EQ(read_all(eh, file("main.txt", "a\n!INCLUDE " + dir_ + "/sub.txt !S 2\nb\n"), gd),
            (lines{"a", "s3", "b"}));
  EXPECT_EQ(gd.include_stream, 0);

  // Found in the main file's directory; a skip past the end goes straight back.
  error_handler eh2;
  gtline_data gd2;
  EXPECT_EQ(read_all(eh2, file("main2.txt", "a\ninclude \"sub.txt\"\n!INC 'sub.txt' !s 9\nb\n"), gd2),
            (lines{"a", "s1", "s2", "s3", "b"}));
  EXPECT_FALSE(eh2.terminate);

  // The other spellings; a line that only looks like one is data.
  error_handler eh3;
  gtline_data gd3;
  // !S 2 leaves s3, and !S 1 leaves s2 and s3. "Included" goes on with a letter after the keyword,
  // so that line is returned as data.
  EXPECT_EQ(read_all(eh3, file("main3.txt", "Include sub.txt !S 2\nINCLUDE sub.txt !S 1\nIncluded 1\n"), gd3),
            (lines{"s3", "s2", "s3", "Included 1"}));
  EXPECT_FALSE(eh3.terminate);
}

TEST_F(GtlineTest, MissingIncludeFileIsAnError) {
  error_handler eh;
  gtline_data gd;
  read_all(eh, file("main.txt", "a\n!INCLUDE nothere.txt\nb\n"), gd);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(messages_of(eh), (std::vector<message>{{"failed to open !INCLUDE file nothere.txt", ehs_error}}));
}

TEST_F(GtlineTest, NamedStrings) {
  error_handler eh;
  gtline_data gd;
  read_all(eh, file("in.txt", "!ASSIGN ab one\n!ASSIGN abc two\n!ASSIGN ab three\n"), gd);
  EXPECT_EQ(eh.message_count, 0);
  // The checks below index the stored entries, so the test stops here if the count is wrong.
  ASSERT_EQ(gd.assign_count, 2);
  // The longer name comes first; the redefinition keeps one entry with the new value.
  EXPECT_EQ(gd.assign_names[0], "abc     ");
  EXPECT_EQ(gd.assign_names[1], "ab      ");
  // A span holds the first and last character of a value in assign_text, counted from 1 with both
  // included. A span of 1 to 3 becomes offset 0 and length 3.
  auto value = [&](int i) {
    return gd.assign_text.substr(static_cast<std::size_t>(gd.assign_span[i][0] - 1),
                                 static_cast<std::size_t>(gd.assign_span[i][1] - gd.assign_span[i][0] + 1));
  };
  EXPECT_EQ(value(0), "two");
  EXPECT_EQ(value(1), "three");
}

TEST_F(GtlineTest, NamedStringErrors) {
  {
    std::string contents;
    // 51 definitions meet room for 50: the last one is refused with an error and the first 50
    // stay.
    for (int i = 1; i <= 51; ++i)
      contents += "!ASSIGN n" + std::to_string(i) + " v\n";
    error_handler eh;
    gtline_data gd;
    read_all(eh, file("many.txt", contents), gd);
    EXPECT_EQ(gd.assign_count, 50);
    EXPECT_EQ(messages_of(eh), (std::vector<message>{{"Too many: Ignoring !ASSIGN n51 v...", ehs_error}}));
  }
  {
    // 50 values of 100 characters fill the 5000; one more character does not fit.
    std::string contents;
    // These 49 values use 4900 characters, and the 101 of the next would make 5001. It is refused
    // although a 50th name is still free, so the two limits act separately.
    for (int i = 1; i <= 49; ++i)
      contents += "!ASSIGN v" + std::to_string(i) + " " + std::string(100, 'x') + "\n";
    contents += "!ASSIGN big " + std::string(101, 'y') + "\n";
    error_handler eh;
    gtline_data gd;
    read_all(eh, file("full.txt", contents), gd);
    EXPECT_EQ(gd.assign_count, 49);
    EXPECT_EQ(messages_of(eh),
              (std::vector<message>{{"Too many: Ignoring !ASSIGN big yyyyyyyy...", ehs_error}}));
  }
  {
    error_handler eh;
    gtline_data gd;
    // The ten-character name is cut to eight and still stored, hence a warning and not an error.
    read_all(eh, file("long.txt", "!ASSIGN longername v\n"), gd);
    EXPECT_EQ(messages_of(eh),
              (std::vector<message>{{"!ASSIGN string names are restricted to 8 characters", ehs_warning},
                                    {"use \"longerna\" rather than \"longername\"", ehs_continuation}}));
    EXPECT_EQ(gd.assign_names[0], "longerna");
  }
  {
    error_handler eh;
    gtline_data gd;
    read_all(eh, file("ext.txt", "!ASSIGN x !< a b\nc d\n"), gd);
    EXPECT_EQ(messages_of(eh), (std::vector<message>{{"in Extended !ASSIGN tag !< ... !>, failed to detect "
                                                      "closing !>",
                                                      ehs_error}}));
  }
}

TEST_F(GtlineTest, ExtendedNamedStringJoinsLines) {
  error_handler eh;
  gtline_data gd;
  // The value runs over three lines joined by single blanks. The comment after # is left out, text
  // after !> is dropped, and 1 is the first line returned as data.
  EXPECT_EQ(read_all(eh, file("ext.txt", "!ASSIGN x !<a b\nc # note\nd !> ignored\n1\n"), gd), (lines{"1"}));
  ASSERT_EQ(gd.assign_count, 1);
  // The first value starts at character 1, so its last position is also its length.
  EXPECT_EQ(gd.assign_text.substr(0, static_cast<std::size_t>(gd.assign_span[0][1])), "a b c d");
}

TEST_F(GtlineTest, RefusedDirectivesAreInternalErrors) {
  int n = 0;
  // In the last entry the mark follows data, so it must be refused in the middle of a line as well
  // as at the start.
  for (const char *line : {"!IF x", "!PI a", "!VPREDICT", "!CALL prog", "!CYCLE 2", "data !? x"}) {
    error_handler eh;
    gtline_data gd;
    read_all(eh, file("d" + std::to_string(++n) + ".txt", std::string(line) + "\n"), gd);
    EXPECT_TRUE(eh.terminate) << line;
    // Messages are counted from 1, so one must exist before msg(1) is read below.
    ASSERT_GE(eh.message_count, 1) << line;
    EXPECT_EQ(eh.msg(1).etype, ehs_internal) << line;
  }
}

TEST(GtlineLineFeed, RefusedWithItsContinuations) {
  error_handler eh;
  EXPECT_FALSE(gtline_reject_line_feed(eh, "plain"));
  // The line feed is character 3, and the text quoted in the message is the part before it. The
  // list below also shows that the call with "plain" added no message.
  EXPECT_TRUE(gtline_reject_line_feed(eh, "ab\ncd"));
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(messages_of(eh),
            (std::vector<message>{{"unexpected LineFeed character in character string", ehs_error},
                                  {"at character 3 of line", ehs_continuation},
                                  {"ab", ehs_continuation},
                                  {"you probably need to convert the file from Unix ASCII to PC ASCII format",
                                   ehs_continuation}}));
}

} // namespace

namespace {

using namespace ondrel;
using namespace directive_test;

class GtlineEcho : public LineReaderDir {};

TEST_F(GtlineEcho, CommentsIncludesAndNamedStringsAreEchoed) {
  const std::string sub = file("sub.txt", "s\n");
  const std::string path =
      file("main.txt", "! a comment\n!ASSIGN ab one\n!ASSIGN ab two\n!INCLUDE " + sub + "\n");
  // The echo goes to standard output, so the capture has to be open before gtline runs.
  ASSERT_EQ(io_open_capture(unit_stdout), io_ok);
  error_handler eh;
  gtline_data gd;
  i4b stream = open(path);
  i8b end = 0;
  // One call does all the work: it echoes the comment, both definitions and the include, then
  // returns the first line of sub.txt. The second argument, true, turns the echo on.
  gtline(eh, true, gd, stream, path, end);
  std::string out;
  io_captured_text(unit_stdout, out);
  io_close(unit_stdout);
  EXPECT_EQ(text_of(gd.line), "s");
  // Names are padded to 8 characters, so ab has 6 blanks of its own and one more before the value.
  // The NB line follows the second definition, and 4 is the place of the !INCLUDE line in
  // main.txt.
  EXPECT_EQ(out,
            "! a comment\n !ASSIGN ab       one\n !ASSIGN ab       two\n NB !ASSIGN ab       redefined!\n"
            " At Input line        4   Include  " +
                sub + "\n");
}

} // namespace

} // namespace gtline_test
