/*
 * Sends listing text to standard output, either as free-format items that write_list turns into
 * one line or as ready text cut into records at its newlines.
 */
#include "matrices/listing_lines.hpp"

#include "foundation/unit_io.hpp"

#include <string>

namespace ondrel {

void put_list_line(fmt_items items, bool open) {
  std::string line;
  write_list(items, line, false);
  if (open)
    io_write(unit_stdout, line);
  else
    io_write_line(unit_stdout, line);
}

void put_records(std::string_view records) {
  while (!records.empty()) {
    const std::size_t end = records.find('\n');
    if (end == std::string_view::npos) {
      io_write(unit_stdout, records);
      return;
    }
    io_write_line(unit_stdout, records.substr(0, end));
    // Dropping the newline too makes "a\n\nb" come out as line "a", an empty line, then "b" left
    // open.
    records.remove_prefix(end + 1);
  }
}

void put_line(std::string_view text) {
  io_write_line(unit_stdout, text);
}

} // namespace ondrel
