/*
 * Connects unit numbers to files and standard streams and does buffered formatted, record, direct
 * and stream I/O on them. An operation finds its unit in one process-wide table, checks that the
 * connection permits the request, turns the shared buffer to reading or writing with begin_read or
 * begin_write, then moves bytes with get or put. Failures return a status and leave their text in
 * the table for io_message. Unformatted sequential records carry a 4-byte length before and after
 * the data, so they can be checked and stepped over backwards. An exit handler closes files left
 * open.
 */
#include "foundation/unit_io.hpp"

#include "foundation/text_compare.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace ondrel {

// Record counts and every number in the binary files are little-endian; the library is built for
// x86-64 only, where that is the native order, so values go out as they lie in memory.
static_assert(std::endian::native == std::endian::little);

namespace {

// io_open_new_unit searches from here upwards, so it does not hand out a number below 1000.
constexpr i4b first_free_unit = 1000;
// 131072 bytes. This is also the size from which get and put bypass the buffer and move data
// straight between the file and the caller's memory.
constexpr std::size_t buffer_capacity = std::size_t{1} << 17;
// The counts around an unformatted record are signed 32-bit integers, so a longer record could not
// state its length.
constexpr iwb max_record_bytes = INT32_MAX;

// Standard streams go through C stdio and use neither the descriptor nor the buffer below.
enum class stream_kind { file, std_out, std_err };

// One connection of a unit. Reading and writing share one buffer that holds the bytes of the
// file from offset `base`: in read mode bytes [0, len) are valid and `at` is the cursor; in write
// mode bytes [0, len) wait to be written at `base`.
struct connection {
  stream_kind kind = stream_kind::file;
  // Stays -1 for a standard stream.
  int fd = -1;
  std::string name;
  bool scratch = false;
  // Device and inode identify the file itself, so open_on and io_inquire_file recognise it under
  // another spelling of its path.
  dev_t dev = 0;
  ino_t ino = 0;
  io_form form = io_form::formatted;
  io_access access = io_access::sequential;
  // What the descriptor was really opened for; it can be `read` although the caller asked for
  // `readwrite`, see open_on.
  io_action action = io_action::readwrite;
  // Record length in bytes for direct access, 0 for the other kinds of access.
  iwb recl = 0;

  // Allocated by the first read or write, so a unit that is merely opened costs no buffer.
  std::unique_ptr<char[]> buf;
  // In idle mode the buffer holds nothing and `base` alone is the position.
  enum class mode { idle, reading, writing } m = mode::idle;
  iwb base = 0;
  std::size_t len = 0;
  std::size_t at = 0;
  // Counts the bytes still waiting in the buffer too, so it can be ahead of the size the system
  // reports.
  iwb file_size = 0;

  bool line_open = false;  // a write left its line open
  bool at_endfile = false; // the last read met the end of the file
  iwb rec_start = -1;      // the unformatted record being read: its start,
  iwb rec_left = 0;        // the bytes not yet read of it
  iwb rec_next = 0;        // and where the next record starts
  std::string line_work;   // reused by the padded line reader
};

// The unit table. Units are one namespace for the whole process, as the record I/O they stand
// for: a routine opens unit 7 and others write on it by number alone, so no single object of the
// library can own the table. The library runs on one thread at a time, so a process-wide table
// without locks serves. It is never destroyed: the exit handler still needs it while static
// objects are being torn down.
struct unit_table {
  // Held by pointer so that a connection keeps its address while the map grows; the pointers
  // find() gives out depend on that.
  std::unordered_map<i4b, std::unique_ptr<connection>> units;
  // Text of the latest failure. A later success does not clear it, so it means something only
  // after a status other than io_ok.
  std::string message;
  bool exit_handler_set = false;
};

// Builds the table on first use, with the output and error units already connected to their
// streams; writing on them needs no io_open.
unit_table &table() {
  static unit_table *t = [] {
    auto *p = new unit_table;
    for (auto [u, k] : {std::pair{unit_stdout, stream_kind::std_out}, {unit_stderr, stream_kind::std_err}}) {
      auto c = std::make_unique<connection>();
      c->kind = k;
      p->units[u] = std::move(c);
    }
    return p;
  }();
  return *t;
}

// Stores the text and hands the status back, so that a caller can report and leave in one return
// statement.
int fail(int status, std::string text) {
  table().message = std::move(text);
  return status;
}

std::string unit_text(i4b unit) {
  return "unit " + std::to_string(unit);
}

std::string file_text(const connection &c) {
  return c.name.empty() ? std::string("(standard stream)") : c.name;
}

// Reads errno, so it has to run before another system call can overwrite the cause.
std::string sys_text() {
  return std::strerror(errno);
}

// Runs a public operation: an allocation failure becomes a status, nothing else can throw.
template <class F> int guarded(F &&f) {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return fail(io_err_no_memory, "out of memory");
  }
}

// The table keeps ownership. The pointer holds until io_close erases the unit, or open_on replaces
// its connection.
connection *find(i4b unit) {
  auto &u = table().units;
  auto it = u.find(unit);
  return it == u.end() ? nullptr : it->second.get();
}

// Changes ASCII letters only and so does not depend on the locale. Leading blanks stay, which
// means " OLD" matches no name in the tables while "old  " does.
std::string upper_trimmed(std::string_view s) {
  std::string r(rtrim_view(s));
  for (char &ch : r)
    if (ch >= 'a' && ch <= 'z')
      ch = static_cast<char>(ch - 'a' + 'A');
  return r;
}

// Set `field` from `text` by the table of names; a blank text changes nothing. False when the
// text names nothing in the table.
template <class E, std::size_t N>
bool pick(std::string_view text, const std::pair<std::string_view, E> (&choices)[N], E &field) {
  std::string t = upper_trimmed(text);
  if (t.empty())
    return true;
  for (const auto &[name, value] : choices)
    if (t == name) {
      field = value;
      return true;
    }
  return false;
}

std::string trimmed_name(std::string_view file) {
  return std::string(rtrim_view(file));
}

// ---- buffered file access ----

iwb position(const connection &c) {
  // For reading this is the cursor, not the end of what was fetched ahead. With base 1000, len 500
  // and at 20 the position is 1020; the same base and len in write mode give 1500.
  switch (c.m) {
  case connection::mode::reading:
    return c.base + static_cast<iwb>(c.at);
  case connection::mode::writing:
    return c.base + static_cast<iwb>(c.len);
  default:
    return c.base;
  }
}

void ensure_buffer(connection &c) {
  if (!c.buf)
    c.buf = std::make_unique<char[]>(buffer_capacity);
}

// pwrite may take fewer bytes than offered, so the loop goes on with the rest, and a call broken
// off by a signal is repeated. The offset is passed explicitly: the descriptor's own file position
// plays no part, and `base` is the one record of where the unit stands.
int write_all(connection &c, const char *p, std::size_t n, iwb offset) {
  while (n > 0) {
    ssize_t k = ::pwrite(c.fd, p, n, offset);
    if (k < 0) {
      if (errno == EINTR)
        continue;
      return fail(io_err_write, "write failed on " + file_text(c) + ": " + sys_text());
    }
    p += k;
    n -= static_cast<std::size_t>(k);
    offset += k;
  }
  return io_ok;
}

// Reads up to n bytes at offset; the count read, or -1 with the message set.
ssize_t read_at(connection &c, char *p, std::size_t n, iwb offset) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(c.fd, p + got, n - got, offset + static_cast<iwb>(got));
    if (k < 0) {
      if (errno == EINTR)
        continue;
      fail(io_err_read, "read failed on " + file_text(c) + ": " + sys_text());
      return -1;
    }
    // The end of the file is not an error here; the caller sees it as a count below n.
    if (k == 0)
      break;
    got += static_cast<std::size_t>(k);
  }
  return static_cast<ssize_t>(got);
}

int flush_buffer(connection &c) {
  if (c.m != connection::mode::writing || c.len == 0)
    return io_ok;
  int st = write_all(c, c.buf.get(), c.len, c.base);
  // The buffer is emptied even when the write failed: the status reports the loss once, and the
  // same bytes are not tried again by the next flush or by io_close.
  c.base += static_cast<iwb>(c.len);
  c.len = 0;
  return st;
}

// Leave the buffer and stand at byte p.
int seek(connection &c, iwb p) {
  // A target inside the buffered range just moves the cursor and costs no read. The upper bound is
  // included: with base 100 and len 50, p = 150 sets at = 50, and the next fill refills from 150.
  if (c.m == connection::mode::reading && p >= c.base && p <= c.base + static_cast<iwb>(c.len)) {
    c.at = static_cast<std::size_t>(p - c.base);
    return io_ok;
  }
  // Writing on where the buffered bytes end (direct records in order) keeps them buffered.
  if (c.m == connection::mode::writing && p == c.base + static_cast<iwb>(c.len))
    return io_ok;
  int st = flush_buffer(c);
  c.m = connection::mode::idle;
  c.base = p;
  c.len = c.at = 0;
  return st;
}

// Has to come before fill or get, which take the buffer for read data without looking at the mode.
// Bytes waiting to be written go out first, since the read takes its data from the file and would
// miss them.
int begin_read(connection &c) {
  if (c.m == connection::mode::reading)
    return io_ok;
  iwb p = position(c);
  int st = flush_buffer(c);
  ensure_buffer(c);
  c.m = connection::mode::reading;
  c.base = p;
  c.len = c.at = 0;
  return st;
}

// Refill when the cursor has reached the end of the buffer: the bytes now available, 0 at the end
// of the file, -1 on a read error.
ssize_t fill(connection &c) {
  if (c.at < c.len)
    return static_cast<ssize_t>(c.len - c.at);
  // The buffer is used up, so the next chunk starts where this one ended. At the end of the file
  // len stays 0 and base stays at that end, so position() remains right.
  c.base += static_cast<iwb>(c.len);
  c.len = c.at = 0;
  ssize_t k = read_at(c, c.buf.get(), buffer_capacity, c.base);
  if (k > 0)
    c.len = static_cast<std::size_t>(k);
  return k;
}

// Up to n bytes from the cursor; the count read, -1 on an error.
ssize_t get(connection &c, char *dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // Only taken with the buffer used up; otherwise its remaining bytes, which come first in the
    // file, would be skipped.
    if (c.at == c.len && n - got >= buffer_capacity) {
      // A large read goes straight to the caller's memory.
      iwb p = position(c);
      ssize_t k = read_at(c, dst + got, n - got, p);
      if (k < 0)
        return -1;
      got += static_cast<std::size_t>(k);
      // The buffer is left empty right behind the bytes just delivered. read_at stops short only
      // at the end of the file, so there is nothing more to loop for.
      c.base = p + k;
      c.len = c.at = 0;
      break;
    }
    ssize_t k = fill(c);
    if (k <= 0) {
      if (k < 0)
        return -1;
      break;
    }
    std::size_t m = std::min(n - got, c.len - c.at);
    std::memcpy(dst + got, c.buf.get() + c.at, m);
    c.at += m;
    got += m;
  }
  return static_cast<ssize_t>(got);
}

// Has to come before put on a file. Coming from reading, the bytes fetched ahead are dropped and
// writing starts at the cursor: with base 0, len 500 and at 120 the new base is 120.
int begin_write(connection &c) {
  if (c.m == connection::mode::writing || c.kind != stream_kind::file)
    return io_ok;
  iwb p = position(c);
  ensure_buffer(c);
  c.m = connection::mode::writing;
  c.base = p;
  c.len = c.at = 0;
  c.at_endfile = false;
  // Writing abandons a record that a reader had open; its stored offsets could point into data
  // that is now cut off.
  c.rec_start = -1;
  // What a sequential write leaves behind it is the end of the file.
  if (c.access == io_access::sequential && p < c.file_size) {
    // Direct and stream units skip this and overwrite in place, keeping what follows.
    if (::ftruncate(c.fd, p) != 0)
      return fail(io_err_write, "cannot shorten " + file_text(c) + ": " + sys_text());
    c.file_size = p;
  }
  return io_ok;
}

int put(connection &c, const char *p, std::size_t n) {
  if (c.kind != stream_kind::file) {
    std::FILE *f = c.kind == stream_kind::std_out ? stdout : stderr;
    // Flushing standard output first keeps the two streams in the order of the calls when both end
    // up in the same place.
    if (c.kind == stream_kind::std_err)
      std::fflush(stdout);
    if (n > 0 && std::fwrite(p, 1, n, f) != n)
      return fail(io_err_write, "write failed on a standard stream");
    return io_ok;
  }
  // Tested before copying, so the memcpy below cannot run past the buffer. A piece that would not
  // fit even an empty buffer's spare room goes directly to the file, after the older bytes have
  // been flushed.
  if (c.len + n > buffer_capacity) {
    if (int st = flush_buffer(c))
      return st;
    if (n >= buffer_capacity) {
      int st = write_all(c, p, n, c.base);
      c.base += static_cast<iwb>(n);
      c.file_size = std::max(c.file_size, c.base);
      return st;
    }
  }
  std::memcpy(c.buf.get() + c.len, p, n);
  c.len += n;
  c.file_size = std::max(c.file_size, c.base + static_cast<iwb>(c.len));
  return io_ok;
}

// Works in chunks of 4096, so a long gap needs no allocation: 9000 zeros go out as 4096, 4096 and
// 808.
int put_zeros(connection &c, iwb n) {
  static const char zeros[4096] = {};
  while (n > 0) {
    std::size_t k = static_cast<std::size_t>(std::min<iwb>(n, sizeof zeros));
    if (int st = put(c, zeros, k))
      return st;
    n -= static_cast<iwb>(k);
  }
  return io_ok;
}

// Bytes at an offset, from the buffer when it holds them.
int peek_at(connection &c, char *dst, std::size_t n, iwb offset) {
  // Neither path moves the cursor or replaces the buffer, so a caller can look at a distant byte
  // in the middle of reading.
  if (c.m == connection::mode::reading && offset >= c.base &&
      offset + static_cast<iwb>(n) <= c.base + static_cast<iwb>(c.len)) {
    std::memcpy(dst, c.buf.get() + (offset - c.base), n);
    return io_ok;
  }
  // The read below goes to the file, so bytes still waiting in the buffer must be there first.
  if (int st = flush_buffer(c))
    return st;
  ssize_t k = read_at(c, dst, n, offset);
  if (k < 0)
    return io_err_read;
  // No message is set for a short read; the callers word their own.
  if (static_cast<std::size_t>(k) < n)
    return io_err_corrupt_record;
  return io_ok;
}

// ---- checks ----

int need(i4b unit, connection *&c) {
  c = find(unit);
  if (!c)
    return fail(io_err_not_connected, unit_text(unit) + " is not connected");
  return io_ok;
}

// Standard streams pass for writing, as their connections keep the formatted sequential defaults,
// and are refused for reading.
int need_formatted(i4b unit, connection *&c, bool reading) {
  if (int st = need(unit, c))
    return st;
  if (c->form != io_form::formatted || c->access == io_access::direct)
    return fail(io_err_wrong_mode, unit_text(unit) + " is not a formatted sequential or stream unit");
  if (reading && (c->kind != stream_kind::file || c->action == io_action::write))
    return fail(io_err_wrong_mode, unit_text(unit) + " is not open for reading");
  if (!reading && c->action == io_action::read)
    return fail(io_err_wrong_mode, unit_text(unit) + " is not open for writing");
  return io_ok;
}

// The access must match exactly, which keeps record, direct and stream calls from being mixed on
// one unit and misreading each other's layout.
int need_unformatted(i4b unit, connection *&c, io_access access, bool reading) {
  if (int st = need(unit, c))
    return st;
  if (c->form != io_form::unformatted || c->access != access || c->kind != stream_kind::file) {
    const char *what = access == io_access::sequential ? "an unformatted sequential"
                       : access == io_access::direct   ? "a direct-access"
                                                       : "an unformatted stream";
    return fail(io_err_wrong_mode, unit_text(unit) + " is not " + what + " unit");
  }
  if (reading && c->action == io_action::write)
    return fail(io_err_wrong_mode, unit_text(unit) + " is not open for reading");
  if (!reading && c->action == io_action::read)
    return fail(io_err_wrong_mode, unit_text(unit) + " is not open for writing");
  return io_ok;
}

// An open line ends before the unit moves elsewhere or closes.
int end_open_line(connection &c) {
  if (!c.line_open)
    return io_ok;
  // Cleared before the put, so a failing write is not followed by a second attempt at the same
  // line end.
  c.line_open = false;
  return put(c, "\n", 1);
}

// Forget an unformatted record that a reader left open.
void drop_record(connection &c) {
  c.rec_start = -1;
}

// Skips whatever is unread of the open record, and its closing count, by moving to the start of
// the next one. Without an open record it does nothing.
int finish_record(connection &c) {
  if (c.rec_start < 0)
    return io_ok;
  c.rec_start = -1;
  return seek(c, c.rec_next);
}

// ---- connecting ----

void at_exit_close_all() {
  auto &units = table().units;
  // The numbers are collected first because io_close erases from the map, which would upset a loop
  // running over it.
  std::vector<i4b> open;
  for (auto &[u, c] : units)
    if (c->kind == stream_kind::file)
      open.push_back(u);
  for (i4b u : open)
    io_close(u);
  // A null argument flushes the C output streams that are still open, the standard ones among
  // them.
  std::fflush(nullptr);
}

std::string scratch_directory() {
  const char *d = std::getenv("TMPDIR");
  std::string dir = d && *d ? d : "/tmp";
  if (dir.back() != '/')
    dir += '/';
  return dir;
}

int open_on(i4b unit, std::string_view file, const io_settings &s) {
  // Without an explicit form, sequential access means formatted, and direct or stream access means
  // unformatted.
  io_form form =
      s.form.value_or(s.access == io_access::sequential ? io_form::formatted : io_form::unformatted);
  std::string name = trimmed_name(file);
  bool scratch = s.status == io_file_status::scratch;
  if (s.access == io_access::direct && s.recl <= 0)
    return fail(io_err_bad_setting, "direct access needs a positive record length");
  if (s.access == io_access::direct && form == io_form::formatted)
    return fail(io_err_bad_setting, "direct access is only unformatted");
  if (!scratch && name.empty())
    return fail(io_err_bad_setting, "no file name given for " + unit_text(unit));

  // These checks run before the unit's present connection is closed, so a request they refuse
  // leaves it as it was. They also precede the open that may truncate, so `replace` cannot empty a
  // file another unit is using. The unit itself is left out of the comparison because it is about
  // to let go of its file.
  if (!scratch) {
    struct stat st {};
    bool exists = ::stat(name.c_str(), &st) == 0;
    if (exists)
      for (auto &[u, c] : table().units)
        if (u != unit && c->kind == stream_kind::file && c->dev == st.st_dev && c->ino == st.st_ino)
          return fail(io_err_connected, "file " + name + " is already connected to " + unit_text(u));
    if (s.status == io_file_status::old && !exists)
      return fail(io_err_file_missing, "file " + name + " does not exist");
    if (s.status == io_file_status::new_file && exists)
      return fail(io_err_file_exists, "file " + name + " already exists");
  }

  // Past this point the old connection is gone, and a failure leaves the unit without a file.
  if (int st = io_close(unit))
    return st;

  io_action action = s.action;
  int fd = -1;
  if (scratch) {
    // mkostemp replaces the X's in place with a unique ending. The name is kept because io_close
    // deletes the file by it.
    name = scratch_directory() + "ondrel_scratch_XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
      return fail(io_err_open, "cannot create a scratch file in " + scratch_directory() + ": " + sys_text());
    // A scratch file starts empty, so the requested action is overridden to let the unit read back
    // what it wrote.
    action = io_action::readwrite;
  } else {
    int flags = O_CLOEXEC;
    switch (s.status) {
    case io_file_status::new_file:
      flags |= O_CREAT | O_EXCL;
      break;
    case io_file_status::replace:
      flags |= O_CREAT | O_TRUNC;
      break;
    case io_file_status::unknown:
      flags |= O_CREAT;
      break;
    default:
      break;
    }
    auto access_flags = [](io_action a) {
      return a == io_action::read ? O_RDONLY : a == io_action::write ? O_WRONLY : O_RDWR;
    };
    // Truncating through a read-only descriptor is unspecified by POSIX, so a read-only `replace`
    // leaves existing contents in place.
    if (action == io_action::read)
      flags &= ~O_TRUNC;
    fd = ::open(name.c_str(), flags | access_flags(action), 0666);
    // An input file that may only be read still serves a caller that asked for both.
    if (fd < 0 && action == io_action::readwrite && (errno == EACCES || errno == EROFS) &&
        (s.status == io_file_status::old || s.status == io_file_status::unknown)) {
      // If the second attempt fails as well, the first error is put back, so the message names the
      // reason the original request was refused.
      int err = errno;
      fd = ::open(name.c_str(), O_CLOEXEC | O_RDONLY);
      if (fd >= 0)
        action = io_action::read;
      else
        errno = err;
    }
    if (fd < 0)
      return fail(io_err_open, "cannot open file " + name + ": " + sys_text());
  }

  struct stat st {};
  // A directory can be opened for reading without an error, so it is turned away here. As `st`
  // starts zeroed, S_ISDIR is false when fstat itself failed, and the saved errno is reported.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int err = errno;
    ::close(fd);
    if (scratch)
      ::unlink(name.c_str());
    errno = S_ISDIR(st.st_mode) ? EISDIR : err;
    return fail(io_err_open, "cannot open file " + name + ": " + sys_text());
  }

  auto c = std::make_unique<connection>();
  c->fd = fd;
  c->name = std::move(name);
  c->scratch = scratch;
  c->dev = st.st_dev;
  c->ino = st.st_ino;
  c->form = form;
  c->access = s.access;
  c->action = action;
  c->recl = s.access == io_access::direct ? s.recl : 0;
  c->file_size = st.st_size;
  // Otherwise the unit starts at byte 0. Direct units ignore the position, since their calls name
  // the record.
  if (s.position == io_position::append && s.access != io_access::direct)
    c->base = c->file_size;

  auto &t = table();
  // Stored only when completely filled in, so the table does not hold a half-built connection.
  t.units[unit] = std::move(c);
  // Registered once per process, when the first file is opened.
  if (!t.exit_handler_set) {
    std::atexit(at_exit_close_all);
    t.exit_handler_set = true;
  }
  return io_ok;
}

// ---- formatted reading ----

// Read the rest of the current line: appended to `out` unless out is null.
int read_rest_of_line(connection &c, std::string *out) {
  // A line left open by io_write gets its end first, so reading does not start in the middle of
  // it.
  if (int st = end_open_line(c))
    return st;
  if (int st = begin_read(c))
    return st;
  bool any = false;
  for (;;) {
    ssize_t k = fill(c);
    if (k < 0)
      return io_err_read;
    // A last line without "\n" still counts as a line. The end of the file is reported only when
    // nothing was read, so "a\nb" gives "a", then "b", then io_end_of_file.
    if (k == 0) {
      if (any)
        break;
      c.at_endfile = true;
      return fail(io_end_of_file, "end of file " + file_text(c));
    }
    const char *s = c.buf.get() + c.at;
    const char *nl = static_cast<const char *>(std::memchr(s, '\n', static_cast<std::size_t>(k)));
    // Without a line end in the buffer the whole rest is taken and the loop refills, so a line may
    // be longer than the buffer.
    std::size_t n = nl ? static_cast<std::size_t>(nl - s) : static_cast<std::size_t>(k);
    if (out)
      out->append(s, n);
    any = true;
    c.at += n;
    if (nl) {
      ++c.at;
      break;
    }
  }
  // Done after the loop because the "\r" may have been the last byte of one buffer load and the
  // "\n" the first of the next.
  if (out && !out->empty() && out->back() == '\r')
    out->pop_back();
  return io_ok;
}

// Write a text on a formatted unit, ending its line or leaving it open.
int write_text(i4b unit, std::string_view text, bool end_line) {
  return guarded([&] {
    connection *c;
    if (int st = need_formatted(unit, c, false))
      return st;
    if (int st = begin_write(*c))
      return st;
    // An open line is continued, not ended, by the next write: io_write "a", io_write "b" and
    // io_write_line "c" give the single line "abc".
    c->line_open = !end_line;
    if (int st = put(*c, text.data(), text.size()))
      return st;
    return end_line ? put(*c, "\n", 1) : io_ok;
  });
}

// Looks at the next byte without taking it; -1 stands for both the end of the file and a read
// error. The cast keeps bytes above 127 from turning negative and being taken for -1.
int peek_char(connection &c) {
  ssize_t k = fill(c);
  return k > 0 ? static_cast<unsigned char>(c.buf[c.at]) : -1;
}

} // namespace

// ---- public operations ----

const std::string &io_message() {
  return table().message;
}

int io_settings_from_texts(io_settings &s, std::string_view form, std::string_view access,
                           std::string_view action, std::string_view status, std::string_view position) {
  static constexpr std::pair<std::string_view, io_form> forms[] = {{"FORMATTED", io_form::formatted},
                                                                   {"UNFORMATTED", io_form::unformatted}};
  static constexpr std::pair<std::string_view, io_access> accesses[] = {
      {"SEQUENTIAL", io_access::sequential}, {"DIRECT", io_access::direct}, {"STREAM", io_access::stream}};
  static constexpr std::pair<std::string_view, io_action> actions[] = {
      {"READ", io_action::read}, {"WRITE", io_action::write}, {"READWRITE", io_action::readwrite}};
  static constexpr std::pair<std::string_view, io_file_status> statuses[] = {
      {"OLD", io_file_status::old},
      {"NEW", io_file_status::new_file},
      {"REPLACE", io_file_status::replace},
      {"UNKNOWN", io_file_status::unknown},
      {"SCRATCH", io_file_status::scratch}};
  static constexpr std::pair<std::string_view, io_position> positions[] = {
      {"ASIS", io_position::asis}, {"REWIND", io_position::rewind}, {"APPEND", io_position::append}};
  auto bad = [](const char *what, std::string_view text) {
    return fail(io_err_bad_setting,
                std::string("unknown ") + what + " \"" + std::string(rtrim_view(text)) + "\"");
  };
  // Works on a copy, so one unknown text leaves the caller's settings entirely unchanged.
  io_settings r = s;
  io_form f = r.form.value_or(io_form::formatted);
  if (!pick(form, forms, f))
    return bad("form", form);
  // A blank form stays unset rather than becoming FORMATTED, because open_on chooses the default
  // by access: a blank form with "STREAM" ends up unformatted.
  if (!is_blank(form))
    r.form = f;
  if (!pick(access, accesses, r.access))
    return bad("access", access);
  if (!pick(action, actions, r.action))
    return bad("action", action);
  if (!pick(status, statuses, r.status))
    return bad("status", status);
  if (!pick(position, positions, r.position))
    return bad("position", position);
  s = r;
  return io_ok;
}

int io_open(i4b unit, std::string_view file, const io_settings &s) {
  return guarded([&] { return open_on(unit, file, s); });
}

int io_open_new_unit(i4b &unit, std::string_view file, const io_settings &s) {
  // Stays -1 on failure, so the caller is not left with the number of a unit that was not opened.
  unit = -1;
  return guarded([&] {
    auto &units = table().units;
    i4b u = first_free_unit;
    // Takes the lowest number not connected, so numbers of closed units are used again: with 1000
    // and 1002 in use the result is 1001. The limit is tested before the increment, which would
    // otherwise overflow.
    while (units.count(u)) {
      if (u == INT32_MAX)
        return fail(io_err_no_free_unit, "no free unit left");
      ++u;
    }
    int st = open_on(u, file, s);
    if (st == io_ok)
      unit = u;
    return st;
  });
}

int io_open_existing(i4b &unit, std::string_view file) {
  io_settings s;
  s.status = io_file_status::old;
  s.action = io_action::read;
  return io_open_new_unit(unit, file, s);
}

// Sends a unit's formatted output to a scratch file that io_captured_text can read back. Opening
// the unit_stdout or unit_stderr number diverts what is written through that unit until io_close
// restores the stream.
int io_open_capture(i4b unit) {
  io_settings s;
  s.status = io_file_status::scratch;
  s.form = io_form::formatted;
  return io_open(unit, "", s);
}

int io_captured_text(i4b unit, std::string &text) {
  return guarded([&] {
    text.clear();
    connection *c;
    if (int st = need(unit, c))
      return st;
    if (c->kind != stream_kind::file)
      return fail(io_err_wrong_mode, unit_text(unit) + " is a standard stream");
    // The text is read from the file, so the buffer must go out first. The unit's position and an
    // open line stay as they are: writing can go on afterwards, and a last line from io_write
    // shows up without "\n".
    if (int st = flush_buffer(*c))
      return st;
    text.resize(static_cast<std::size_t>(c->file_size));
    ssize_t k = read_at(*c, text.data(), text.size(), 0);
    if (k < 0)
      return io_err_read;
    text.resize(static_cast<std::size_t>(k));
    return io_ok;
  });
}

// Closing a unit that is not connected succeeds, which lets open_on call this without a test.
// After a failing step the rest still run, so the descriptor and the table entry are released; the
// first failure is the one returned.
int io_close(i4b unit, bool delete_file) {
  auto &units = table().units;
  auto it = units.find(unit);
  if (it == units.end())
    return io_ok;
  connection &c = *it->second;
  // Comes before the flush, since the line end is itself put into the buffer.
  int st = end_open_line(c);
  if (c.kind != stream_kind::file) {
    std::fflush(c.kind == stream_kind::std_out ? stdout : stderr);
    return st;
  }
  // The flush sits in the initializer and therefore runs whatever `st` is; only its status is
  // dropped when an earlier one exists.
  if (int s2 = flush_buffer(c); st == io_ok)
    st = s2;
  if (::close(c.fd) != 0 && st == io_ok)
    st = fail(io_err_close, "closing " + c.name + " failed: " + sys_text());
  if ((delete_file || c.scratch) && ::unlink(c.name.c_str()) != 0 && st == io_ok)
    st = fail(io_err_close, "cannot delete " + c.name + ": " + sys_text());
  // Ends the life of `c`, so nothing after this line may use it.
  units.erase(it);
  // The standard units fall back to their streams.
  if (unit == unit_stdout || unit == unit_stderr) {
    auto s = std::make_unique<connection>();
    s->kind = unit == unit_stdout ? stream_kind::std_out : stream_kind::std_err;
    units[unit] = std::move(s);
  }
  return st;
}

// Hands the buffered bytes to the system without forcing them to the disk. An open line stays
// open.
int io_flush(i4b unit) {
  connection *c;
  if (int st = need(unit, c))
    return st;
  if (c->kind != stream_kind::file) {
    std::fflush(c->kind == stream_kind::std_out ? stdout : stderr);
    return io_ok;
  }
  return flush_buffer(*c);
}

int io_rewind(i4b unit) {
  connection *c;
  if (int st = need(unit, c))
    return st;
  if (c->kind != stream_kind::file || c->access == io_access::direct)
    return fail(io_err_wrong_mode, unit_text(unit) + " cannot be rewound");
  int st = end_open_line(*c);
  drop_record(*c);
  c->at_endfile = false;
  // The move takes place even if ending the line failed; the earlier status wins.
  if (int s2 = seek(*c, 0); st == io_ok)
    st = s2;
  return st;
}

// Moves back to the start of the previous record or line. At the start of the file it succeeds
// without moving.
int io_backspace(i4b unit) {
  return guarded([&] {
    connection *c;
    if (int st = need(unit, c))
      return st;
    if (c->kind != stream_kind::file || c->access != io_access::sequential)
      return fail(io_err_wrong_mode, unit_text(unit) + " is not a sequential file unit");
    if (int st = end_open_line(*c))
      return st;
    // Meeting the end of the file counts as having passed an end mark. Stepping back over that
    // mark leaves the position where it is, and a second call then reaches the last record.
    if (c->at_endfile) {
      c->at_endfile = false;
      return io_ok;
    }
    // Inside a record, stepping back means returning to the start of that same record.
    if (c->rec_start >= 0) {
      iwb p = c->rec_start;
      drop_record(*c);
      return seek(*c, p);
    }
    iwb p = position(*c);
    if (int st = flush_buffer(*c))
      return st;
    if (p == 0)
      return io_ok;
    if (c->form == io_form::unformatted) {
      std::int32_t tail = 0, head = 0;
      auto corrupt = [&] {
        return fail(io_err_corrupt_record, "cannot step back over a record of " + c->name);
      };
      if (p < 8 || peek_at(*c, reinterpret_cast<char *>(&tail), 4, p - 4))
        return corrupt();
      // The closing count gives the distance back. After a 10-byte record at byte 0 the position
      // is 18, the count at byte 14 reads 10, and 18 - 8 - 10 = 0; the opening count found there
      // must agree.
      iwb start = p - 8 - tail;
      if (tail < 0 || start < 0 || peek_at(*c, reinterpret_cast<char *>(&head), 4, start) || head != tail)
        return corrupt();
      return seek(*c, start);
    }
    // Formatted: past the end of the previous line, back to the line end before it.
    iwb q = p;
    // The line end just before the position belongs to the line being stepped over, so the search
    // must begin in front of it. For "ab\ncd\n" at 6, q becomes 5, the last "\n" before that is at
    // 2, and the unit goes to 3, the start of "cd".
    char ch = 0;
    if (peek_at(*c, &ch, 1, q - 1) == io_ok && ch == '\n')
      --q;
    char chunk[4096];
    while (q > 0) {
      iwb from = std::max<iwb>(0, q - static_cast<iwb>(sizeof chunk));
      std::size_t n = static_cast<std::size_t>(q - from);
      if (peek_at(*c, chunk, n, from))
        return fail(io_err_read, "read failed on " + c->name);
      const void *nl = memrchr(chunk, '\n', n);
      if (nl) {
        q = from + (static_cast<const char *>(nl) - chunk) + 1;
        break;
      }
      // No line end in this chunk, so the search goes on in the one before it. If none is found at
      // all, q reaches 0 and the unit stands at the first line.
      q = from;
    }
    return seek(*c, q);
  });
}

int io_inquire_file(std::string_view file, io_inquiry &q) {
  return guarded([&] {
    q = io_inquiry{};
    std::string name = trimmed_name(file);
    q.name = name;
    if (name.empty())
      return fail(io_err_bad_setting, "no file name given to inquire about");
    struct stat st {};
    // A file that cannot be found is an answer, not a failure: the status is io_ok and `exists`
    // keeps its default.
    if (::stat(name.c_str(), &st) != 0)
      return io_ok;
    q.exists = true;
    q.size = st.st_size;
    for (auto &[u, c] : table().units)
      if (c->kind == stream_kind::file && c->dev == st.st_dev && c->ino == st.st_ino) {
        q.opened = true;
        q.unit = u;
        q.form = c->form;
        q.access = c->access;
        q.action = c->action;
        q.recl = c->recl;
        // The connection's size includes bytes still in the buffer, which stat does not see.
        q.size = c->file_size;
        break;
      }
    return io_ok;
  });
}

int io_inquire_unit(i4b unit, io_inquiry &q) {
  return guarded([&] {
    q = io_inquiry{};
    q.unit = unit;
    connection *c = find(unit);
    if (!c) {
      // An unconnected unit is reported through `unit` and `opened`, with io_ok as the status.
      q.unit = -1;
      return io_ok;
    }
    q.opened = true;
    q.exists = true;
    q.form = c->form;
    q.access = c->access;
    // The connection of a standard stream keeps the default `readwrite`, although need_formatted
    // lets it be written only.
    q.action = c->kind == stream_kind::file ? c->action : io_action::write;
    q.recl = c->recl;
    if (c->kind == stream_kind::file) {
      q.name = c->name;
      q.size = c->file_size;
    }
    return io_ok;
  });
}

// A connected file is refused, because its unit would otherwise go on with a file that has no name
// left.
int io_delete_file(std::string_view file) {
  return guarded([&] {
    io_inquiry q;
    if (int st = io_inquire_file(file, q))
      return st;
    if (!q.exists)
      return fail(io_err_file_missing, "file " + q.name + " does not exist");
    if (q.opened)
      return fail(io_err_connected, "file " + q.name + " is connected to " + unit_text(q.unit));
    if (::unlink(q.name.c_str()) != 0)
      return fail(io_err_close, "cannot delete " + q.name + ": " + sys_text());
    return io_ok;
  });
}

// Both names must be unconnected. An existing target is replaced, as rename does.
int io_rename_file(std::string_view from, std::string_view to) {
  return guarded([&] {
    io_inquiry a, b;
    if (int st = io_inquire_file(from, a))
      return st;
    if (int st = io_inquire_file(to, b))
      return st;
    if (!a.exists)
      return fail(io_err_file_missing, "file " + a.name + " does not exist");
    if (a.opened || b.opened)
      return fail(io_err_connected, "file " + (a.opened ? a.name : b.name) + " is connected to " +
                                        unit_text(a.opened ? a.unit : b.unit));
    if (std::rename(a.name.c_str(), b.name.c_str()) != 0)
      return fail(io_err_close, "cannot rename " + a.name + " to " + b.name + ": " + sys_text());
    return io_ok;
  });
}

int io_read_line(i4b unit, std::string &line) {
  return guarded([&] {
    line.clear();
    connection *c;
    if (int st = need_formatted(unit, c, true))
      return st;
    return read_rest_of_line(*c, &line);
  });
}

int io_read_line_padded(i4b unit, std::span<char> buffer) {
  return guarded([&] {
    connection *c;
    if (int st = need_formatted(unit, c, true))
      return st;
    // The work string stays with the connection, so its memory is reused from line to line.
    std::string &w = c->line_work;
    w.clear();
    int st = read_rest_of_line(*c, &w);
    // A longer line is cut to the buffer and its rest is lost, as the whole line has been
    // consumed. A shorter one is filled up: "abc" in 5 characters gives "abc  ". At the end of the
    // file the buffer comes back blank.
    std::size_t n = std::min(w.size(), buffer.size());
    std::memcpy(buffer.data(), w.data(), n);
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end(), ' ');
    return st;
  });
}

// Reads part of a line and leaves the rest for the next call. A line that ends too early gives
// io_end_of_record with the characters found, and the unit then stands at the next line. A count
// of 0 reads nothing and succeeds, even at the end of the file.
int io_read_chars(i4b unit, iwb count, std::string &piece) {
  return guarded([&] {
    piece.clear();
    connection *c;
    if (int st = need_formatted(unit, c, true))
      return st;
    if (int st = end_open_line(*c))
      return st;
    if (int st = begin_read(*c))
      return st;
    bool any = false;
    while (static_cast<iwb>(piece.size()) < count) {
      ssize_t k = fill(*c);
      if (k < 0)
        return io_err_read;
      if (k == 0) {
        // A last line without "\n" ends as a record first; the following call then reports the end
        // of the file.
        if (any)
          return fail(io_end_of_record, "end of record");
        c->at_endfile = true;
        return fail(io_end_of_file, "end of file " + file_text(*c));
      }
      any = true;
      // Bounded by the count, so a line end beyond the requested characters is neither seen nor
      // consumed.
      std::size_t want = static_cast<std::size_t>(std::min<iwb>(count - static_cast<iwb>(piece.size()), k));
      const char *s = c->buf.get() + c->at;
      const char *nl = static_cast<const char *>(std::memchr(s, '\n', want));
      if (nl) {
        piece.append(s, static_cast<std::size_t>(nl - s));
        c->at += static_cast<std::size_t>(nl - s) + 1;
        if (!piece.empty() && piece.back() == '\r')
          piece.pop_back();
        return fail(io_end_of_record, "end of record");
      }
      piece.append(s, want);
      c->at += want;
    }
    // A "\r" that ends the line belongs to the line end, not to the piece.
    if (!piece.empty() && piece.back() == '\r' && peek_char(*c) == '\n') {
      piece.pop_back();
      ++c->at;
      return fail(io_end_of_record, "end of record");
    }
    return io_ok;
  });
}

int io_skip_line(i4b unit) {
  return guarded([&] {
    connection *c;
    if (int st = need_formatted(unit, c, true))
      return st;
    return read_rest_of_line(*c, nullptr);
  });
}

int io_write_line(i4b unit, std::string_view text) {
  return write_text(unit, text, true);
}

int io_write(i4b unit, std::string_view text) {
  return write_text(unit, text, false);
}

// Joins the parts into one record framed by its length: 10 bytes of data take 18 in the file, as 4
// + 10 + 4.
int io_write_record(i4b unit, std::initializer_list<std::span<const std::byte>> parts) {
  return guarded([&] {
    connection *c;
    if (int st = need_unformatted(unit, c, io_access::sequential, false))
      return st;
    iwb total = 0;
    for (auto p : parts)
      total += static_cast<iwb>(p.size());
    // Checked before anything is put, so a record that is too long leaves no opening count behind.
    if (total > max_record_bytes)
      return fail(io_err_record_too_long,
                  "a record of " + std::to_string(total) + " bytes is too long for " + c->name);
    if (int st = begin_write(*c))
      return st;
    std::int32_t count = static_cast<std::int32_t>(total);
    if (int st = put(*c, reinterpret_cast<const char *>(&count), 4))
      return st;
    for (auto p : parts)
      if (int st = put(*c, reinterpret_cast<const char *>(p.data()), p.size()))
        return st;
    return put(*c, reinterpret_cast<const char *>(&count), 4);
  });
}

int io_write_record(i4b unit, std::span<const std::byte> data) {
  return io_write_record(unit, {data});
}

// Opens the next record and checks both of its counts before any data is delivered. A record still
// open is skipped first, so calling this repeatedly walks the file record by record.
int io_record_begin(i4b unit, iwb &length) {
  length = 0;
  return guarded([&] {
    connection *c;
    if (int st = need_unformatted(unit, c, io_access::sequential, true))
      return st;
    if (int st = finish_record(*c))
      return st;
    if (int st = begin_read(*c))
      return st;
    iwb p = position(*c);
    if (p >= c->file_size) {
      c->at_endfile = true;
      return fail(io_end_of_file, "end of file " + c->name);
    }
    auto corrupt = [&](const std::string &why) {
      return fail(io_err_corrupt_record,
                  "damaged record at byte " + std::to_string(p) + " of " + c->name + ": " + why);
    };
    std::int32_t head = 0, tail = 0;
    if (p + 4 > c->file_size)
      return corrupt("the file ends inside its length count");
    if (get(*c, reinterpret_cast<char *>(&head), 4) != 4)
      return io_err_read;
    if (head < 0)
      return corrupt("negative length count");
    // For a record at byte 0 with a count of 10 the data lies at 4 to 13, the closing count at 14
    // to 17, and the next record starts at 18. The sum is compared with the file size before the
    // closing count is looked up.
    iwb next = p + 8 + head;
    if (next > c->file_size)
      return corrupt("its length " + std::to_string(head) + " runs past the end of the file");
    // Looks ahead without moving the cursor, which stays on the first data byte.
    if (peek_at(*c, reinterpret_cast<char *>(&tail), 4, p + 4 + head))
      return corrupt("its closing count cannot be read");
    if (tail != head)
      return corrupt("length counts " + std::to_string(head) + " and " + std::to_string(tail) + " disagree");
    c->rec_start = p;
    c->rec_left = head;
    c->rec_next = next;
    length = head;
    return io_ok;
  });
}

// May be called repeatedly to take a record in pieces; rec_left keeps count of what remains.
int io_record_read(i4b unit, std::span<std::byte> dst) {
  return guarded([&] {
    connection *c;
    if (int st = need_unformatted(unit, c, io_access::sequential, true))
      return st;
    if (c->rec_start < 0)
      return fail(io_err_wrong_mode, unit_text(unit) + " is not inside a record");
    if (static_cast<iwb>(dst.size()) > c->rec_left) {
      // The message is composed here but stored after finish_record, whose own failure could
      // otherwise replace it. The unit moves on to the next record, so reading can continue there.
      std::string m = "asked for " + std::to_string(dst.size()) + " bytes where the record of " + c->name +
                      " has " + std::to_string(c->rec_left) + " left";
      finish_record(*c);
      return fail(io_err_short_record, m);
    }
    ssize_t k = get(*c, reinterpret_cast<char *>(dst.data()), dst.size());
    if (k < 0)
      return io_err_read;
    if (static_cast<std::size_t>(k) != dst.size())
      return fail(io_err_corrupt_record, "the file " + c->name + " ended inside a record");
    c->rec_left -= k;
    return io_ok;
  });
}

int io_record_end(i4b unit) {
  connection *c;
  if (int st = need(unit, c))
    return st;
  return finish_record(*c);
}

// The parts may cover less than the record; io_record_end skips what is left.
int io_read_record(i4b unit, std::initializer_list<std::span<std::byte>> parts) {
  iwb length = 0;
  if (int st = io_record_begin(unit, length))
    return st;
  for (auto p : parts)
    if (int st = io_record_read(unit, p))
      return st;
  return io_record_end(unit);
}

int io_read_record(i4b unit, std::vector<std::byte> &data) {
  iwb length = 0;
  data.clear();
  if (int st = io_record_begin(unit, length))
    return st;
  // The resize is guarded separately so that a failed allocation still reaches io_record_end,
  // which leaves the unit at the next record.
  int st = guarded([&] {
    data.resize(static_cast<std::size_t>(length));
    return io_ok;
  });
  if (st == io_ok)
    st = io_record_read(unit, data);
  if (int s2 = io_record_end(unit); st == io_ok)
    st = s2;
  return st;
}

// Record numbers start at 1. Data shorter than the record length is filled up with zero bytes, so
// a whole record is written.
int io_write_direct(i4b unit, iwb rec, std::span<const std::byte> data) {
  return guarded([&] {
    connection *c;
    if (int st = need_unformatted(unit, c, io_access::direct, false))
      return st;
    if (rec < 1)
      return fail(io_err_no_record, "record number " + std::to_string(rec) + " is below 1");
    if (static_cast<iwb>(data.size()) > c->recl)
      return fail(io_err_record_too_long, std::to_string(data.size()) + " bytes do not fit a record of " +
                                              std::to_string(c->recl) + " bytes of " + c->name);
    // Keeps the record's end within 64 bits by dividing instead of multiplying, as the product
    // itself could overflow.
    if (rec - 1 > (INT64_MAX - c->recl) / c->recl)
      return fail(io_err_no_record, "record number " + std::to_string(rec) + " is too large");
    // Must come before begin_write, which takes the current position as its base. Writing records
    // in ascending order stays in the buffer.
    if (int st = seek(*c, (rec - 1) * c->recl))
      return st;
    if (int st = begin_write(*c))
      return st;
    if (int st = put(*c, reinterpret_cast<const char *>(data.data()), data.size()))
      return st;
    return put_zeros(*c, c->recl - static_cast<iwb>(data.size()));
  });
}

int io_read_direct(i4b unit, iwb rec, std::span<std::byte> data) {
  return guarded([&] {
    connection *c;
    if (int st = need_unformatted(unit, c, io_access::direct, true))
      return st;
    if (static_cast<iwb>(data.size()) > c->recl)
      return fail(io_err_record_too_long, std::to_string(data.size()) + " bytes asked of a record of " +
                                              std::to_string(c->recl) + " bytes of " + c->name);
    // The count is rounded up, so a partial last record can be read: 25 bytes with recl 10 hold 3
    // records, and record 4 does not exist.
    if (rec < 1 || rec - 1 >= (c->file_size + c->recl - 1) / c->recl)
      return fail(io_err_no_record, "record " + std::to_string(rec) + " of " + c->name + " does not exist");
    if (int st = seek(*c, (rec - 1) * c->recl))
      return st;
    if (int st = begin_read(*c))
      return st;
    ssize_t k = get(*c, reinterpret_cast<char *>(data.data()), data.size());
    if (k < 0)
      return io_err_read;
    // Clears the part of the request that lies beyond the end of the file. Record 3 of the 25
    // bytes above gives 5 bytes from the file, then zeros.
    std::fill(data.begin() + k, data.end(), std::byte{0});
    return io_ok;
  });
}

// Stream bytes go out bare, without counts or padding, at the current position.
int io_write_bytes(i4b unit, std::span<const std::byte> data) {
  return guarded([&] {
    connection *c;
    if (int st = need_unformatted(unit, c, io_access::stream, false))
      return st;
    if (int st = begin_write(*c))
      return st;
    return put(*c, reinterpret_cast<const char *>(data.data()), data.size());
  });
}

int io_read_bytes(i4b unit, std::span<std::byte> data) {
  return guarded([&] {
    connection *c;
    if (int st = need_unformatted(unit, c, io_access::stream, true))
      return st;
    if (int st = begin_read(*c))
      return st;
    ssize_t k = get(*c, reinterpret_cast<char *>(data.data()), data.size());
    if (k < 0)
      return io_err_read;
    // Fewer bytes than asked for is reported as the end of the file; those that were read are
    // already in `data`, but their number is not passed on.
    if (static_cast<std::size_t>(k) < data.size()) {
      c->at_endfile = true;
      return fail(io_end_of_file, "end of file " + c->name);
    }
    return io_ok;
  });
}

} // namespace ondrel
