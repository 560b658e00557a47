#include "json_access/dbg_dump_json_ib.hpp"

#include "foundation/json_core.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"

#include <cstddef>
#include <string>

namespace ondrel {

namespace {

bool has_title(std::optional<std::string_view> title) {
  return title && !is_blank(*title);
}

void opening_title(std::optional<std::string_view> title, i4b unit) {
  if (!has_title(title))
    return;
  std::string line(1, ' ');
  line += *title;
  line += " ...";
  io_write_line(unit, line);
}

void closing_title(std::optional<std::string_view> title, i4b unit) {
  if (has_title(title))
    io_write_line(unit, " ... " + std::string(*title));
  io_flush(unit);
}

} // namespace

void dbg_dump_json(const json_core &json, const json_value *jptr, std::optional<std::string_view> title,
                   i4b unit) {
  opening_title(title, unit);
  if (jptr != nullptr)
    io_write_line(unit, json.serialize(jptr));
  else
    io_write_line(unit, " JPTR is not associated with any node");
  closing_title(title, unit);
}

void dbg_dump_json_string(std::string_view text, std::optional<std::string_view> title, i4b unit) {
  // Pieces of 1000 characters continue one line until about 10000 characters have been written; from
  // then on every piece ends a line (at its first carriage return, when it holds one), so that a long
  // text stays readable in an editor.
  constexpr std::size_t piece_length = 1000;
  constexpr std::size_t long_line = 10000;
  opening_title(title, unit);
  const auto n = static_cast<std::size_t>(len_trim_whitespace(text));
  std::size_t count = 0;
  for (std::size_t at = 0; at < n; at += piece_length) {
    const std::string_view piece = text.substr(at, std::min(piece_length, n - at));
    count += piece.size() - 1;
    if (count <= long_line) {
      io_write(unit, piece);
      continue;
    }
    const std::size_t cr = piece.find('\r');
    if (cr == std::string_view::npos) {
      io_write_line(unit, piece);
    } else {
      io_write_line(unit, piece.substr(0, cr));
      io_write(unit, piece.substr(cr + 1));
    }
  }
  if (n > 0)
    io_write_line(unit, "");
  closing_title(title, unit);
}

} // namespace ondrel
