/*
 * Runs the unit-based file layer on real files and checks status codes, messages, positions and
 * exact bytes. The fixture makes a temporary directory, opens units through the layer and
 * remembers them, then closes them before the directory is removed. Tests either write through a
 * unit and look at the file with a plain stream, or put prepared bytes in place and read them
 * through a unit. Bytes written through a unit may still be buffered, so a flush, close or rewind
 * comes before the file is looked at from outside. Positions carry over from call to call, which
 * makes the order of steps within a test part of what is tested.
 */
#include "foundation/unit_io.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace unit_io_test {

using namespace ondrel;

namespace {

// Each test works in a directory of its own and closes what it opened.
class UnitIo : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/ondrel_unit_io_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Units are closed before their files are removed. Some were already closed by the test itself;
  // that does no harm, because closing a number that is not connected returns io_ok.
  void TearDown() override {
    for (i4b u : opened_)
      io_close(u);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  // Opens a file in the test directory on a free unit and registers the unit for TearDown. A
  // failure is reported with EXPECT because the ASSERT macros return without a value and cannot be
  // used in a function that returns one; the test therefore runs on after a failed open.
  i4b open_new(const std::string &name, const io_settings &s) {
    i4b u = -1;
    EXPECT_EQ(io_open_new_unit(u, path(name), s), io_ok) << io_message();
    opened_.push_back(u);
    return u;
  }
  // Reads the file past the unit layer, in binary so that line ends arrive unchanged. It sees just
  // what has reached the file, hence the flush or close before most calls.
  static std::string contents(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Replaces whatever the file held. The temporary stream is destroyed at the end of the
  // statement, so the bytes are written out before a unit opens the file.
  static void put_file(const std::string &file, const std::string &bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  static bool exists(const std::string &file) { return access(file.c_str(), F_OK) == 0; }

  std::string dir_;
  std::vector<i4b> opened_;
};

io_settings unformatted() {
  io_settings s;
  s.form = io_form::unformatted;
  return s;
}

io_settings with_status(io_file_status st) {
  io_settings s;
  s.status = st;
  return s;
}

std::string bytes_of(const void *p, std::size_t n) {
  return {static_cast<const char *>(p), n};
}

// Copies the four bytes as they lie in memory, so the count comes out in the byte order of the
// host.
std::string le32(std::int32_t v) {
  return bytes_of(&v, 4);
}

} // namespace

// ---- unformatted sequential records ----

TEST_F(UnitIo, FramedRecordsAreWrittenAndReadBackByteForByte) {
  i4b u = open_new("rec.bin", unformatted());
  std::int32_t i = 1;
  double d = 2.0;
  std::int64_t v[3] = {-5, 0, 7};
  // The items of one call form a single record: 4 + 8 = 12 payload bytes, with the count 12 on
  // both sides.
  ASSERT_EQ(io_write_record(u, {io_bytes(i), io_bytes(d)}), io_ok);
  // An empty list still makes a record, of two zero counts with nothing between them.
  ASSERT_EQ(io_write_record(u, {}), io_ok);
  ASSERT_EQ(io_write_record(u, io_bytes(v, 3)), io_ok);
  ASSERT_EQ(io_flush(u), io_ok);

  // Count, payload, count: the layout of the common Fortran compilers.
  std::string want = le32(12) + bytes_of(&i, 4) + bytes_of(&d, 8) + le32(12) + le32(0) + le32(0) + le32(24) +
                     bytes_of(v, 24) + le32(24);
  EXPECT_EQ(contents(path("rec.bin")), want);

  ASSERT_EQ(io_rewind(u), io_ok);
  std::int32_t i2 = 0;
  double d2 = 0;
  ASSERT_EQ(io_read_record(u, {io_bytes_out(i2), io_bytes_out(d2)}), io_ok);
  EXPECT_EQ(i2, 1);
  EXPECT_EQ(d2, 2.0);
  // Starts with a wrong size on purpose: the read must resize the vector to the record, here down
  // to 0 and next up to 24.
  std::vector<std::byte> data(5);
  ASSERT_EQ(io_read_record(u, data), io_ok);
  EXPECT_TRUE(data.empty());
  ASSERT_EQ(io_read_record(u, data), io_ok);
  ASSERT_EQ(data.size(), 24u);
  EXPECT_EQ(std::memcmp(data.data(), v, 24), 0);
  // Running out of data exactly between two records is a normal end, unlike the damage tested
  // next.
  EXPECT_EQ(io_read_record(u, data), io_end_of_file);
}

TEST_F(UnitIo, DamagedRecordsAreErrors) {
  std::int32_t payload[2] = {3, 4};
  // This intact record precedes each damaged one, so the first read must succeed and the error
  // must come from the second.
  std::string good = le32(8) + bytes_of(payload, 8) + le32(8);
  // The huge count claims 2147483647 bytes where 12 follow, so it has to be refused and not
  // believed. In the last case two of the four count bytes exist; the length 2 is passed because
  // the zero byte would otherwise end the text.
  struct damage {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"payload cut short", le32(8) + bytes_of(payload, 6)},
      {"closing count missing", le32(8) + bytes_of(payload, 8)},
      {"counts disagree", le32(8) + bytes_of(payload, 8) + le32(4)},
      {"count far beyond the file", le32(0x7fffffff) + bytes_of(payload, 8) + le32(8)},
      {"negative count", le32(-8) + bytes_of(payload, 8) + le32(-8)},
      {"file ends inside the count", std::string("\x08\x00", 2)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    put_file(path("bad.bin"), good + c.bytes);
    io_settings s = unformatted();
    s.status = io_file_status::old;
    i4b u = -1;
    ASSERT_EQ(io_open_new_unit(u, path("bad.bin"), s), io_ok);
    std::vector<std::byte> data;
    EXPECT_EQ(io_read_record(u, data), io_ok);
    EXPECT_EQ(io_read_record(u, data), io_err_corrupt_record);
    EXPECT_NE(io_message().find("bad.bin"), std::string::npos);
    // Closing in each round frees the file before the next round rewrites and reopens it.
    EXPECT_EQ(io_close(u), io_ok);
  }
}

TEST_F(UnitIo, RecordReadInPiecesChecksSizesAndSkipsTheRest) {
  i4b u = open_new("pieces.bin", unformatted());
  // The first number says how many doubles follow, a common layout in which a reader learns the
  // size of the next piece from the record itself.
  std::int64_t head[2] = {3, 99};
  double values[3] = {1.5, 2.5, 3.5};
  float extra = 9.0f;
  ASSERT_EQ(io_write_record(u, {io_bytes(head, 2), io_bytes(values, 3), io_bytes(extra)}), io_ok);
  ASSERT_EQ(io_write_record(u, io_bytes(values, 1)), io_ok);
  ASSERT_EQ(io_rewind(u), io_ok);

  iwb length = 0;
  ASSERT_EQ(io_record_begin(u, length), io_ok);
  // Two 8-byte integers, three doubles and one float: 44 bytes of payload, counts not included.
  EXPECT_EQ(length, 16 + 24 + 4);
  std::int64_t h[2];
  ASSERT_EQ(io_record_read(u, io_bytes_out(h, 2)), io_ok);
  // This value sizes the next read into an array of 3, so the test must stop here if it is wrong.
  ASSERT_EQ(h[0], 3);
  double got[3];
  ASSERT_EQ(io_record_read(u, io_bytes_out(got, h[0])), io_ok);
  EXPECT_EQ(got[2], 3.5);
  ASSERT_EQ(io_record_end(u), io_ok); // the float is skipped

  // Asking more of a record than it holds fails and leaves the record.
  double two[2];
  EXPECT_EQ(io_read_record(u, {io_bytes_out(two, 2)}), io_err_short_record);
  // The record held 8 bytes and 16 were asked for. The failed read still moved past it, and since
  // it was the last record, even a request that would fit now meets the end of the file.
  EXPECT_EQ(io_read_record(u, {io_bytes_out(two, 1)}), io_end_of_file);

  // After the end of the file, the second backspace stands before the last record.
  ASSERT_EQ(io_backspace(u), io_ok);
  ASSERT_EQ(io_backspace(u), io_ok);
  ASSERT_EQ(io_read_record(u, {io_bytes_out(two, 1)}), io_ok);
  EXPECT_EQ(two[0], 1.5);
}

TEST_F(UnitIo, RecordTooLongForItsCountIsRefused) {
  i4b u = open_new("long.bin", unformatted());
  static const std::byte small[8] = {};
  // The size check comes before any byte is touched.
  std::span<const std::byte> huge(small, std::size_t{1} << 31);
  // 2^31 is 2147483648, one more than a signed four-byte count can hold.
  EXPECT_EQ(io_write_record(u, {huge}), io_err_record_too_long);
  ASSERT_EQ(io_flush(u), io_ok);
  // Not even the opening count may be left behind by a refused record.
  EXPECT_EQ(contents(path("long.bin")), "");
}

// ---- direct access ----

TEST_F(UnitIo, DirectAccessRecordsInAnyOrder) {
  // The form is not set; the inquiry test further down shows that a direct unit then reports
  // unformatted.
  io_settings s;
  s.access = io_access::direct;
  s.recl = 12;
  i4b u = open_new("direct.bin", s);
  float r3[3] = {1, 2, 3}, r1[2] = {4, 5};
  // With 12 bytes per record, record 3 starts at byte 24. Writing it first leaves a gap where
  // records 1 and 2 belong, and the gap reads as zeros.
  ASSERT_EQ(io_write_direct(u, 3, io_bytes(r3, 3)), io_ok);
  ASSERT_EQ(io_write_direct(u, 1, io_bytes(r1, 2)), io_ok);
  float got[3] = {-1, -1, -1};
  ASSERT_EQ(io_read_direct(u, 1, io_bytes_out(got, 3)), io_ok);
  EXPECT_EQ(got[0], 4);
  EXPECT_EQ(got[1], 5);
  EXPECT_EQ(got[2], 0); // a short write is padded with zeros
  ASSERT_EQ(io_read_direct(u, 3, io_bytes_out(got, 3)), io_ok);
  EXPECT_EQ(got[2], 3);
  ASSERT_EQ(io_read_direct(u, 2, io_bytes_out(got, 3)), io_ok); // never written: zeros
  EXPECT_EQ(got[0], 0);
  // Record numbers start at 1 and the file ends with record 3, so 4 and 0 both name no record.
  EXPECT_EQ(io_read_direct(u, 4, io_bytes_out(got, 3)), io_err_no_record);
  EXPECT_EQ(io_read_direct(u, 0, io_bytes_out(got, 3)), io_err_no_record);
  float four[4] = {};
  // Four floats are 16 bytes and do not fit a record of 12. Reading is held to the same limit as
  // writing.
  EXPECT_EQ(io_write_direct(u, 1, io_bytes(four, 4)), io_err_record_too_long);
  EXPECT_EQ(io_read_direct(u, 1, io_bytes_out(four, 4)), io_err_record_too_long);
  ASSERT_EQ(io_close(u), io_ok);
  // Three records of 12 bytes: the short write, the gap and the refused calls leave the size a
  // multiple of the record length.
  EXPECT_EQ(contents(path("direct.bin")).size(), 36u);
}

TEST_F(UnitIo, DirectAccessLastRecordCutShortDeliversItsBytes) {
  float words[4] = {1, 2, 3, 4};
  // 16 bytes make one full record of 12 and the first 4 bytes of a second. Record 2 therefore
  // gives one float and zeros, while record 3 would start at byte 24, beyond the end.
  put_file(path("short.bin"), bytes_of(words, 16));
  io_settings s;
  s.access = io_access::direct;
  s.recl = 12;
  s.status = io_file_status::old;
  i4b u = open_new("short.bin", s);
  float got[3] = {-1, -1, -1};
  ASSERT_EQ(io_read_direct(u, 2, io_bytes_out(got, 3)), io_ok);
  EXPECT_EQ(got[0], 4);
  EXPECT_EQ(got[1], 0);
  EXPECT_EQ(io_read_direct(u, 3, io_bytes_out(got, 3)), io_err_no_record);
}

// ---- stream access ----

TEST_F(UnitIo, UnformattedStreamBytes) {
  io_settings s;
  s.access = io_access::stream;
  i4b u = open_new("stream.bin", s);
  // The length 6 leaves out the zero byte that ends the literal.
  ASSERT_EQ(io_write_bytes(u, io_bytes("abcdef", 6)), io_ok);
  ASSERT_EQ(io_rewind(u), io_ok);
  char got[4] = {};
  ASSERT_EQ(io_read_bytes(u, io_bytes_out(got, 4)), io_ok);
  EXPECT_EQ(std::string(got, 4), "abcd");
  // Two bytes are left where four are wanted, and a stream read that cannot be filled reports the
  // end of the file.
  EXPECT_EQ(io_read_bytes(u, io_bytes_out(got, 4)), io_end_of_file);
  EXPECT_EQ(contents(path("stream.bin")), "abcdef");
}

// ---- formatted lines ----

TEST_F(UnitIo, LinesAndEndOfFile) {
  // Covers a line end with "\r", an empty line and a last line without a line end; none of these
  // may be lost or keep its "\r".
  put_file(path("lines.txt"), "first\r\n\nthird line\nlast");
  i4b u = open_new("lines.txt", with_status(io_file_status::old));
  std::string line;
  std::vector<std::string> got;
  int st;
  while ((st = io_read_line(u, line)) == io_ok)
    got.push_back(line);
  EXPECT_EQ(st, io_end_of_file);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "", "third line", "last"}));
  // Reading again at the end repeats the same status and does not turn into another error.
  EXPECT_EQ(io_read_line(u, line), io_end_of_file);

  ASSERT_EQ(io_rewind(u), io_ok);
  char buf[4];
  // The buffer has a fixed length: "first" is cut to four characters and its rest is dropped,
  // since the next read already gets the empty line as four blanks.
  ASSERT_EQ(io_read_line_padded(u, buf), io_ok);
  EXPECT_EQ(std::string(buf, 4), "firs");
  ASSERT_EQ(io_read_line_padded(u, buf), io_ok);
  EXPECT_EQ(std::string(buf, 4), "    ");
  ASSERT_EQ(io_skip_line(u), io_ok);
  ASSERT_EQ(io_read_line_padded(u, buf), io_ok);
  EXPECT_EQ(std::string(buf, 4), "last");
  EXPECT_EQ(io_read_line_padded(u, buf), io_end_of_file);
}

TEST_F(UnitIo, PartialReadsStopAtTheEndOfRecord) {
  put_file(path("partial.txt"), "abcde\nxy\r\nlast");
  i4b u = open_new("partial.txt", with_status(io_file_status::old));
  // Five characters are asked for each time. "abcde" fills the request exactly, so the line end is
  // met by the next read, which returns an empty piece. "last" has no line end and still counts as
  // a finished record; the end of the file is reported one read later.
  struct step {
    int status;
    const char *piece;
  } steps[] = {{io_ok, "abcde"},
               {io_end_of_record, ""},
               {io_end_of_record, "xy"},
               {io_end_of_record, "last"},
               {io_end_of_file, ""}};
  std::string piece;
  for (const auto &s : steps) {
    EXPECT_EQ(io_read_chars(u, 5, piece), s.status);
    EXPECT_EQ(piece, s.piece);
  }
  // A partial read followed by a whole-line read takes the rest of the line.
  ASSERT_EQ(io_rewind(u), io_ok);
  ASSERT_EQ(io_read_chars(u, 2, piece), io_ok);
  ASSERT_EQ(io_read_line(u, piece), io_ok);
  EXPECT_EQ(piece, "cde");
  // The "\r" of a line end is not part of a piece that ends right before the "\n".
  ASSERT_EQ(io_read_chars(u, 3, piece), io_end_of_record);
  EXPECT_EQ(piece, "xy");
}

TEST_F(UnitIo, OpenLineIsContinuedByTheNextWrite) {
  // Default settings give a formatted sequential unit that can be written.
  i4b u = open_new("open.txt", {});
  ASSERT_EQ(io_write(u, "a"), io_ok);
  ASSERT_EQ(io_write(u, "b"), io_ok);
  ASSERT_EQ(io_write_line(u, "c"), io_ok);
  // The line before is already ended, so an empty text adds nothing but a line end.
  ASSERT_EQ(io_write_line(u, ""), io_ok);
  ASSERT_EQ(io_write(u, "d"), io_ok);
  ASSERT_EQ(io_close(u), io_ok); // closing ends the open line
  EXPECT_EQ(contents(path("open.txt")), "abc\n\nd\n");
}

TEST_F(UnitIo, BackspaceOverFormattedLines) {
  i4b u = open_new("back.txt", {});
  for (const char *t : {"one", "two", "three"})
    ASSERT_EQ(io_write_line(u, t), io_ok);
  ASSERT_EQ(io_rewind(u), io_ok);
  std::string line;
  ASSERT_EQ(io_read_line(u, line), io_ok);
  ASSERT_EQ(io_read_line(u, line), io_ok);
  // Two lines have been read, so one step back stands before "two" and not at the start of the
  // file.
  ASSERT_EQ(io_backspace(u), io_ok);
  ASSERT_EQ(io_read_line(u, line), io_ok);
  EXPECT_EQ(line, "two");

  // After the end of the file, one backspace stands after the last line, two before it.
  while (io_read_line(u, line) == io_ok) {
  }
  ASSERT_EQ(io_backspace(u), io_ok);
  EXPECT_EQ(io_read_line(u, line), io_end_of_file);
  // The read just made ran into the end of the file again, so one backspace undoes that and a
  // second is needed to stand before "three".
  ASSERT_EQ(io_backspace(u), io_ok);
  ASSERT_EQ(io_backspace(u), io_ok);
  ASSERT_EQ(io_read_line(u, line), io_ok);
  EXPECT_EQ(line, "three");

  // Backspace inside a line goes to its start; a write there replaces the rest of the file.
  ASSERT_EQ(io_rewind(u), io_ok);
  ASSERT_EQ(io_read_chars(u, 2, line), io_ok);
  ASSERT_EQ(io_backspace(u), io_ok);
  ASSERT_EQ(io_write_line(u, "ONE"), io_ok);
  ASSERT_EQ(io_flush(u), io_ok);
  EXPECT_EQ(contents(path("back.txt")), "ONE\n");
  ASSERT_EQ(io_rewind(u), io_ok);
  ASSERT_EQ(io_backspace(u), io_ok); // at the start nothing moves
  ASSERT_EQ(io_read_line(u, line), io_ok);
  EXPECT_EQ(line, "ONE");
}

TEST_F(UnitIo, BackspaceOverUnformattedRecords) {
  i4b u = open_new("back.bin", unformatted());
  std::int32_t a = 1, b = 22, c = 333;
  ASSERT_EQ(io_write_record(u, io_bytes(a)), io_ok);
  ASSERT_EQ(io_write_record(u, {io_bytes(b), io_bytes(b)}), io_ok);
  ASSERT_EQ(io_backspace(u), io_ok);
  std::int32_t x = 0;
  // Takes 4 of the record's 8 bytes; the rest is skipped. The unit then stands behind the second
  // record, and two backspaces lead to the start of the file.
  ASSERT_EQ(io_read_record(u, {io_bytes_out(x)}), io_ok);
  EXPECT_EQ(x, 22);
  ASSERT_EQ(io_backspace(u), io_ok);
  ASSERT_EQ(io_backspace(u), io_ok);
  ASSERT_EQ(io_write_record(u, io_bytes(c)), io_ok); // replaces both records
  ASSERT_EQ(io_rewind(u), io_ok);
  ASSERT_EQ(io_read_record(u, {io_bytes_out(x)}), io_ok);
  EXPECT_EQ(x, 333);
  // Nothing of the two longer records may remain behind the new one.
  EXPECT_EQ(io_read_record(u, {io_bytes_out(x)}), io_end_of_file);
}

// ---- opening and closing ----

TEST_F(UnitIo, PositionAppendAndStatusUnknownOverwrite) {
  put_file(path("app.txt"), "one\n");
  io_settings s;
  s.position = io_position::append;
  i4b u = open_new("app.txt", s);
  ASSERT_EQ(io_write_line(u, "two"), io_ok);
  // Closing brings the text into the file and also frees the name, because a file can be connected
  // to one unit at a time.
  ASSERT_EQ(io_close(u), io_ok);
  EXPECT_EQ(contents(path("app.txt")), "one\ntwo\n");

  // Status unknown, position asis: an existing file is written from its start, and what is
  // written is all it then holds.
  u = open_new("app.txt", {});
  ASSERT_EQ(io_write_line(u, "x"), io_ok);
  ASSERT_EQ(io_close(u), io_ok);
  EXPECT_EQ(contents(path("app.txt")), "x\n");
}

TEST_F(UnitIo, StatusOldNewAndReplace) {
  // Starts at 0 so that the check for -1 proves that the failed open set it.
  i4b u = 0;
  EXPECT_EQ(io_open_new_unit(u, path("missing.txt"), with_status(io_file_status::old)), io_err_file_missing);
  EXPECT_EQ(u, -1);
  EXPECT_NE(io_message().find("missing.txt"), std::string::npos);
  // A failed open with status old must not create the file as a side effect.
  EXPECT_FALSE(exists(path("missing.txt")));

  put_file(path("there.txt"), "keep\n");
  EXPECT_EQ(io_open(77, path("there.txt"), with_status(io_file_status::new_file)), io_err_file_exists);
  EXPECT_NE(io_message().find("there.txt"), std::string::npos);
  io_inquiry q;
  // The refused open must leave unit 77 unconnected and, as checked next, the file's contents
  // untouched.
  ASSERT_EQ(io_inquire_unit(77, q), io_ok);
  EXPECT_FALSE(q.opened);
  EXPECT_EQ(contents(path("there.txt")), "keep\n");

  // Replace empties an existing file at once: nothing is written before the close, and "keep" is
  // gone.
  i4b v = open_new("there.txt", with_status(io_file_status::replace));
  ASSERT_EQ(io_close(v), io_ok);
  EXPECT_EQ(contents(path("there.txt")), "");
  i4b w = open_new("fresh.txt", with_status(io_file_status::new_file));
  ASSERT_EQ(io_close(w, true), io_ok); // close with delete
  EXPECT_FALSE(exists(path("fresh.txt")));
}

TEST_F(UnitIo, SettingsFromTexts) {
  io_settings s;
  // Upper and lower case are treated alike, trailing blanks are ignored, and the empty text for
  // the position leaves it at asis.
  ASSERT_EQ(io_settings_from_texts(s, "Unformatted", "DIRECT  ", "read", "Old", ""), io_ok);
  EXPECT_EQ(s.form, io_form::unformatted);
  EXPECT_EQ(s.access, io_access::direct);
  EXPECT_EQ(s.action, io_action::read);
  EXPECT_EQ(s.status, io_file_status::old);
  EXPECT_EQ(s.position, io_position::asis);
  // Kept for comparison, because a text that is refused must not change the position already set.
  io_settings before = s;
  EXPECT_EQ(io_settings_from_texts(s, "", "", "", "", "sideways"), io_err_bad_setting);
  EXPECT_NE(io_message().find("sideways"), std::string::npos);
  EXPECT_EQ(s.position, before.position);

  // Direct access needs a record length.
  io_settings d;
  d.access = io_access::direct;
  EXPECT_EQ(io_open(77, path("d.bin"), d), io_err_bad_setting);
}

TEST_F(UnitIo, ScratchFilesVanishOnClose) {
  io_settings s;
  s.status = io_file_status::scratch;
  i4b u = open_new("ignored", s);
  io_inquiry q;
  ASSERT_EQ(io_inquire_unit(u, q), io_ok);
  ASSERT_TRUE(q.opened);
  // The name passed to open is not used for a scratch file, so the real one has to be asked for
  // while the unit is open to check later that the file is gone.
  std::string name = q.name;
  EXPECT_TRUE(exists(name));
  EXPECT_FALSE(exists(path("ignored")));
  ASSERT_EQ(io_write_line(u, "scratch"), io_ok);
  ASSERT_EQ(io_rewind(u), io_ok);
  std::string line;
  ASSERT_EQ(io_read_line(u, line), io_ok);
  EXPECT_EQ(line, "scratch");
  // No delete argument is given: the scratch status alone makes the close remove the file.
  ASSERT_EQ(io_close(u), io_ok);
  EXPECT_FALSE(exists(name));

  // Two scratch files have different names.
  i4b a = open_new("", s), b = open_new("", s);
  io_inquiry qa, qb;
  ASSERT_EQ(io_inquire_unit(a, qa), io_ok);
  ASSERT_EQ(io_inquire_unit(b, qb), io_ok);
  EXPECT_NE(qa.name, qb.name);
}

TEST_F(UnitIo, InquiriesByNameAndByUnit) {
  io_inquiry q;
  // Asking about a file that does not exist succeeds; the answer lies in the fields, with -1 for
  // no unit.
  ASSERT_EQ(io_inquire_file(path("nothing.txt"), q), io_ok);
  EXPECT_FALSE(q.exists);
  EXPECT_FALSE(q.opened);
  EXPECT_EQ(q.unit, -1);
  // Trailing blanks are not part of a name, so nothing is left of this one.
  EXPECT_EQ(io_inquire_file("   ", q), io_err_bad_setting);

  io_settings s;
  s.access = io_access::direct;
  s.recl = 8;
  i4b u = open_new("known.bin", s);
  double x = 1;
  // Record 2 ends at byte 2 * 8 = 16, the size expected below although nothing has been flushed.
  ASSERT_EQ(io_write_direct(u, 2, io_bytes(x)), io_ok);
  // By name, trailing blanks ignored, through another spelling of the path.
  ASSERT_EQ(io_inquire_file(dir_ + "/./known.bin   ", q), io_ok);
  EXPECT_TRUE(q.exists);
  EXPECT_TRUE(q.opened);
  EXPECT_EQ(q.unit, u);
  EXPECT_EQ(q.form, io_form::unformatted);
  EXPECT_EQ(q.access, io_access::direct);
  EXPECT_EQ(q.recl, 8);
  EXPECT_EQ(q.size, 16); // buffered bytes count

  ASSERT_EQ(io_inquire_unit(u, q), io_ok);
  EXPECT_TRUE(q.opened);
  EXPECT_EQ(q.name, path("known.bin"));
  // A number that was never opened is a valid question too, answered with opened false.
  ASSERT_EQ(io_inquire_unit(123456, q), io_ok);
  EXPECT_FALSE(q.opened);
  ASSERT_EQ(io_inquire_unit(unit_stdout, q), io_ok);
  EXPECT_TRUE(q.opened);

  // A file lives on one unit only; the free units start at 1000.
  EXPECT_GE(u, 1000);
  // Neither a second connection nor a deletion is allowed while the unit holds the file; after the
  // close the same deletion works.
  EXPECT_EQ(io_open(77, path("known.bin"), s), io_err_connected);
  EXPECT_EQ(io_delete_file(path("known.bin")), io_err_connected);
  ASSERT_EQ(io_close(u), io_ok);
  EXPECT_EQ(io_delete_file(path("known.bin")), io_ok);
  EXPECT_EQ(io_delete_file(path("known.bin")), io_err_file_missing);
}

TEST_F(UnitIo, OperationsThatDoNotFitTheUnit) {
  std::string line;
  EXPECT_EQ(io_read_line(4242, line), io_err_not_connected);
  EXPECT_EQ(io_write_line(4242, "x"), io_err_not_connected);
  // Closing an unconnected unit succeeds, unlike reading or writing it. TearDown relies on this.
  EXPECT_EQ(io_close(4242), io_ok);

  i4b f = open_new("f.txt", {});
  std::int32_t x = 0;
  EXPECT_EQ(io_write_record(f, io_bytes(x)), io_err_wrong_mode);
  i4b b = open_new("b.bin", unformatted());
  EXPECT_EQ(io_write_line(b, "x"), io_err_wrong_mode);
  // The unit is unformatted but sequential, so the form fits and the access does not.
  EXPECT_EQ(io_write_direct(b, 1, io_bytes(x)), io_err_wrong_mode);
  io_settings w;
  w.action = io_action::write;
  i4b wo = open_new("w.txt", w);
  EXPECT_EQ(io_read_line(wo, line), io_err_wrong_mode);
  EXPECT_EQ(io_read_line(unit_stdout, line), io_err_wrong_mode);
  io_settings r;
  r.action = io_action::read;
  // This file does not exist yet; with status unknown the open succeeds even for reading alone.
  i4b ro = open_new("f.txt2", r);
  EXPECT_EQ(io_write_line(ro, "x"), io_err_wrong_mode);
}

TEST_F(UnitIo, ReadOnlyFileServesReadwriteForReading) {
  // Root may write to a file regardless of its mode bits, so the refusal expected below would not
  // happen.
  if (geteuid() == 0)
    GTEST_SKIP() << "permissions do not bind root";
  put_file(path("ro.txt"), "data\n");
  ASSERT_EQ(chmod(path("ro.txt").c_str(), 0444), 0);
  // No action is requested, and the open must succeed although the file cannot be written. The
  // write below is then refused by mode, as on a unit opened for reading.
  i4b u = open_new("ro.txt", with_status(io_file_status::old));
  std::string line;
  ASSERT_EQ(io_read_line(u, line), io_ok);
  EXPECT_EQ(line, "data");
  EXPECT_EQ(io_write_line(u, "x"), io_err_wrong_mode);
}

// ---- standard units ----

TEST_F(UnitIo, StandardOutputAndErrorGoThroughTheCStreams) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(io_write(unit_stdout, "a"), io_ok);
  // Printing between two writes to the unit shows that both share one order of output; a separate
  // buffer in the unit could put "b" in the wrong place.
  std::printf("b");
  ASSERT_EQ(io_write_line(unit_stdout, "c"), io_ok);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "abc\n");

  testing::internal::CaptureStderr();
  ASSERT_EQ(io_write_line(unit_stderr, "problem"), io_ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "problem\n");
}

TEST_F(UnitIo, CaptureAUnitInMemory) {
  ASSERT_EQ(io_open_capture(unit_stdout), io_ok);
  ASSERT_EQ(io_write_line(unit_stdout, "dump line 1"), io_ok);
  // Leaves the line open: the captured text must include it, and without an added line end.
  ASSERT_EQ(io_write(unit_stdout, "open"), io_ok);
  std::string text;
  ASSERT_EQ(io_captured_text(unit_stdout, text), io_ok);
  EXPECT_EQ(text, "dump line 1\nopen");
  ASSERT_EQ(io_close(unit_stdout), io_ok);

  // Unit 6 is standard output again.
  testing::internal::CaptureStdout();
  ASSERT_EQ(io_write_line(unit_stdout, "back"), io_ok);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "back\n");
}

TEST_F(UnitIo, LongLinesAndManyLinesCrossTheBuffer) {
  std::string big(300000, 'x');
  // One different character far inside the line reveals a shifted or repeated block, which a line
  // of equal characters would hide.
  big[123456] = 'y';
  i4b u = open_new("big.txt", {});
  ASSERT_EQ(io_write_line(u, big), io_ok);
  // The numbers have one to five digits, so line ends fall at changing distances and not at a
  // fixed step.
  for (int i = 0; i < 50000; ++i)
    ASSERT_EQ(io_write_line(u, std::to_string(i)), io_ok);
  ASSERT_EQ(io_rewind(u), io_ok);
  std::string line;
  ASSERT_EQ(io_read_line(u, line), io_ok);
  EXPECT_EQ(line, big);
  for (int i = 0; i < 50000; ++i) {
    ASSERT_EQ(io_read_line(u, line), io_ok);
    // Stops at the first wrong line; once the position is off, thousands of later lines could fail
    // as well.
    ASSERT_EQ(line, std::to_string(i));
  }
  EXPECT_EQ(io_read_line(u, line), io_end_of_file);
}

} // namespace unit_io_test
