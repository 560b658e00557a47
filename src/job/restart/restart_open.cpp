#include "job/restart/restart_open.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "job/restart/restart_file.hpp"

namespace ondrel {

namespace {

constexpr std::size_t copied_line_length = 120;

// f_copy_file: every line of `from`, cut at 120 characters and without trailing blanks, into `to`.
void f_copy_file(i4b from, i4b to) {
  std::string line;
  while (io_read_line(from, line) == io_ok) {
    if (line.size() > copied_line_length)
      line.resize(copied_line_length);
    if (io_write_line(to, rtrim_view(line)) != io_ok)
      return;
  }
}

// Copies a file that exists into the restart unit; false when it could not be opened.
bool copy_in(std::string_view name) {
  i4b u = -1;
  if (io_open_existing(u, rtrim_view(name)) != io_ok)
    return false;
  io_rewind(restart_file_unit);
  f_copy_file(u, restart_file_unit);
  io_close(u);
  return true;
}

// Whether the file holds a first item: free-format reading passes over blank lines.
bool has_content() {
  std::string line;
  while (io_read_line(restart_file_unit, line) == io_ok)
    if (!is_blank(line))
      return true;
  return false;
}

} // namespace

void aiopenrsv(error_handler &eh, std::string_view job_stem, std::optional<std::string> &remembered,
               std::string &requested) {
  eht_scope scope(eh, "AIOPENRSV");
  const std::string name = std::string(rtrim_view(job_stem)) + ".rsv";
  if (io_open(restart_file_unit, name) != io_ok) {
    eh.eht_add({.message = "failed to open .rsv file: " + name, .etype = ehs_error, .terminate = true});
    return;
  }
  if (!equal_trimmed(requested, name) && requested.find(".rsv") != std::string::npos)
    copy_in(requested);
  io_rewind(restart_file_unit);
  const bool content = has_content();
  if (remembered && !content && !equal_trimmed(*remembered, name)) {
    io_inquiry q;
    if (io_inquire_file(rtrim_view(*remembered), q) == io_ok && q.exists && copy_in(*remembered)) {
      const std::size_t length = requested.size();
      requested = *remembered;
      if (length > 0)
        requested.resize(length, ' ');
    }
  }
  remembered = name;
  io_rewind(restart_file_unit);
}

} // namespace ondrel
