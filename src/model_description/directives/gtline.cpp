#include "model_description/directives/gtline.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "json_access/directive_text_utilities.hpp"
#include "model_description/directives/ox_option.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ondrel {

namespace {

constexpr char eof_control = 26;

// What one gtline call works with.
struct reader {
  error_handler &eh;
  bool echo;
  gtline_data &gd;
  i4b &stream;
  std::string_view file_name;
  bool hash_is_normal;
  bool hash_notice;
  bool produced_any = false; // a raw line has been produced in this call
  i8b extent = 0;            // gd.line is blank after this many characters
};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool is_separator(char c) {
  return c == ' ' || c == ',' || c == '\t';
}

void blank_line(std::string &line) {
  std::memset(line.data(), ' ', line.size());
}

// Blanks gd.line where a line may have left characters (past gd.line_used it is blank already): a
// short line costs its length, not the buffer's.
void blank_used(gtline_data &gd) {
  std::memset(gd.line.data(), ' ',
              static_cast<std::size_t>(std::clamp<i8b>(gd.line_used, 0, static_cast<i8b>(gd.line.size()))));
  gd.line_used = 0;
}

// The characters of the line up to its last non-blank; past `extent` the line is known to be blank.
std::string_view content(const std::string &line, i8b extent) {
  return rtrim_view(
      std::string_view(line.data(), static_cast<std::size_t>(std::min<i8b>(extent, line.size()))));
}

void echo_line(std::string_view text) {
  io_write_line(unit_stdout, text);
}

// Puts `text` at the start of the blanked line, cut to the line's length; returns the extent.
i8b set_line(std::string &line, std::string_view text) {
  blank_line(line);
  const std::size_t n = std::min(text.size(), line.size());
  std::memcpy(line.data(), text.data(), n);
  return static_cast<i8b>(n);
}

// The same for gd.line.
i8b set_line(gtline_data &gd, std::string_view text) {
  blank_used(gd);
  const std::size_t n = std::min(text.size(), gd.line.size());
  std::memcpy(gd.line.data(), text.data(), n);
  gd.line_used = static_cast<i8b>(n);
  return gd.line_used;
}

// 1-based position of the last character of `s` (first n) found in `set`, 0 when none.
// (One memrchr per character of the set: a scan character by character made this and the
// replacements below the larger part of reading long records.)
i8b last_of(const std::string &s, i8b n, std::string_view set) {
  const auto len = static_cast<std::size_t>(std::clamp<i8b>(n, 0, static_cast<i8b>(s.size())));
  i8b last = 0;
  for (const char x : set)
    if (const void *f = memrchr(s.data(), x, len))
      last = std::max<i8b>(last, static_cast<const char *>(f) - s.data() + 1);
  return last;
}

// Every `from` among the first n characters of `line` becomes `to`.
void replace_char(std::string &line, i8b n, char from, char to) {
  char *p = line.data();
  const char *end = p + n;
  while ((p = static_cast<char *>(std::memchr(p, from, static_cast<std::size_t>(end - p)))) != nullptr)
    *p++ = to;
}

i8b last_of_upto(const std::string &s, i8b upto, std::string_view set) {
  return upto < 1 ? 0 : last_of(s, upto, set);
}

// Where a long piece of `n` characters is cut: 0 returns it whole.
i8b cut_position(const std::string &line, i8b n) {
  const char *seps = " ,\t";
  i8b q = last_of(line, n, "\"'");
  const i8b last_comma = last_of(line, n, ",");
  const i8b last_blank = last_of(line, n, " ");
  while (q > 0) {
    if (last_comma == q - 1 || last_blank == q - 1)
      return last_of_upto(line, q, seps); // the quoted field goes whole to the next piece
    if (q == n) {
      q = last_of_upto(line, q - 1, std::string_view(&line[static_cast<std::size_t>(q - 1)], 1));
      continue;
    }
    if (last_comma == q + 1 || last_blank == q + 1)
      return last_of_upto(line, std::min(q + 2, n), seps);
    break;
  }
  if (is_separator(line[static_cast<std::size_t>(n - 1)]))
    return 0;
  return last_of(line, n, seps);
}

// Reads the next piece of the current record into gd.line: 0 read, 1 read error, 2 end of input.
int read_piece(reader &r, bool &continued) {
  gtline_data &gd = r.gd;
  blank_used(gd);
  r.extent = 0;
  i8b have = 0;
  continued = gd.record_pending;
  if (gd.record_pending) {
    have = static_cast<i8b>(gd.carry_text.size());
    std::memcpy(gd.line.data(), gd.carry_text.data(), gd.carry_text.size());
    gd.carry_text.clear();
    gd.record_start = gd.record_end;
  } else {
    gd.record_start = 0;
  }
  const int st = io_read_chars(r.stream, gtline_piece_length - have, gd.piece);
  if (st > 0)
    return 1;
  if (st == io_end_of_file && have == 0) {
    gd.record_pending = false;
    return 2;
  }
  std::memcpy(gd.line.data() + have, gd.piece.data(), gd.piece.size());
  const i8b n = have + static_cast<i8b>(gd.piece.size());
  gd.line_used = n;
  r.extent = n;
  gd.record_end = gd.record_start + n;
  gd.record_pending = st == io_ok && n > 0;
  if (!gd.record_pending)
    return 0;
  // The record goes on: cut after a separator so that no field is split between pieces.
  if (i8b t = last_of(gd.line, n, "\t"); t > 0)
    gd.line[static_cast<std::size_t>(t - 1)] = ' ';
  const i8b k = cut_position(gd.line, n);
  if (k >= 1 && k < n) {
    gd.carry_text.assign(gd.line, static_cast<std::size_t>(k), static_cast<std::size_t>(n - k));
    std::memset(gd.line.data() + k, ' ', static_cast<std::size_t>(n - k));
    gd.record_end = gd.record_start + k;
  }
  return 0;
}

// Parses "a:b" (two integers joined by a colon).
bool parse_range(std::string_view item, i8b &a, i8b &b) {
  const std::size_t colon = item.find(':');
  if (colon == std::string_view::npos)
    return false;
  auto whole = [](std::string_view t, i8b &v) {
    if (!t.empty() && t[0] == '+')
      t.remove_prefix(1);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size();
  };
  return whole(item.substr(0, colon), a) && whole(item.substr(colon + 1), b);
}

// The next line of the active "!FOR" loop into gd.line; false when the item produced none.
bool loop_next_line(reader &r) {
  gtline_data &gd = r.gd;
  const std::string &list = gd.loop_list;
  std::size_t p = list.find_first_not_of(' ', static_cast<std::size_t>(gd.loop_position - 1));
  if (p == std::string::npos) {
    gd.loop_position = 0;
    return false;
  }
  std::size_t e = list.find(' ', p);
  if (e == std::string::npos)
    e = list.size();
  std::string item = list.substr(p, e - p);
  bool advance = true;
  bool produce = true;
  if (i8b a, b; parse_range(item, a, b)) {
    if (a > b) {
      produce = false; // a range that never reaches its end yields nothing
    } else if (a < b) {
      // The item stays, advanced by one for the next line.
      const std::string next = std::to_string(a + 1) + ":" + std::to_string(b);
      gd.loop_list.replace(p, e - p, next);
      advance = false;
    }
    item = std::to_string(a);
  }
  if (advance) {
    const std::size_t rest = gd.loop_list.find_first_not_of(' ', e);
    gd.loop_position = rest == std::string::npos ? 0 : static_cast<i8b>(rest) + 1;
  } else {
    gd.loop_position = static_cast<i8b>(p) + 1;
  }
  if (!produce)
    return false;
  std::string built;
  const std::string &body = gd.loop_body;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '$' && i + 1 < body.size() && body[i + 1] == 'S') {
      built += item;
      ++i;
    } else {
      built += body[i];
    }
  }
  r.extent = set_line(gd, built);
  return true;
}

void add_hash_notice(reader &r) {
  if (!r.hash_notice || r.gd.include_stream != 0)
    return;
  bool duplicate = false;
  if (r.hash_is_normal) {
    r.eh.eht_add({.message = "# is treated as a normal alpha character in data file",
                  .etype = ehs_notice,
                  .duplicate = &duplicate});
    return;
  }
  r.eh.eht_add({.message = "# is honoured as a special white-out character in data file",
                .etype = ehs_notice,
                .duplicate = &duplicate});
  if (!duplicate)
    r.eh.eht_add({.message = "Use !SPECIALCHAR to treat # as normal character in data file",
                  .etype = ehs_continuation});
}

// Steps of a raw line after it is read: blank lines, the end-of-file character, tabs, white-out and
// carriage returns. 0: a line; 2: end of input; -1: skip it.
int finish_raw_line(reader &r, bool physical) {
  gtline_data &gd = r.gd;
  std::string &line = gd.line;
  i8b n = static_cast<i8b>(content(line, r.extent).size());
  r.extent = n;
  if (n == 0)
    return -1;
  if (n == 1 && line[0] == eof_control)
    return 2;
  replace_char(line, n, '\t', ',');
  ++gd.lines_read;
  bool whited_out = false;

  if (const void *h = std::memchr(line.data(), '#', static_cast<std::size_t>(n))) {
    const i8b hash = static_cast<const char *>(h) - line.data() + 1;
    const std::string_view before(line.data(), static_cast<std::size_t>(hash - 1));
    const std::string_view after(line.data() + hash, static_cast<std::size_t>(n - hash));
    char quote = 0;
    if (before.find('"') != std::string_view::npos)
      quote = '"';
    else if (before.find('\'') != std::string_view::npos)
      quote = '\'';
    const bool quoted = quote != 0 && after.find(quote) != std::string_view::npos;
    if (!quoted) {
      add_hash_notice(r);
      if (!r.hash_is_normal) {
        if (physical && gd.record_pending) {
          io_skip_line(r.stream);
          gd.record_pending = false;
          gd.carry_text.clear();
        }
        std::memset(line.data() + hash - 1, ' ', static_cast<std::size_t>(n - hash + 1));
        whited_out = true;
        n = static_cast<i8b>(content(line, n).size());
        if (n == 0)
          return -1;
        gd.line_length = hash;
      }
    }
  }
  replace_char(line, n, '\r', ' ');
  n = static_cast<i8b>(content(line, n).size());
  r.extent = n;
  if (n == 0)
    return -1;
  if (!whited_out)
    gd.line_length = n + 1;
  return 0;
}

} // namespace

// The next raw line: 0 produced, 1 read error, 2 end of input.
static int l_nextline(reader &r) {
  gtline_data &gd = r.gd;
  for (;;) {
    bool physical = false;
    bool continued = false;
    if (gd.loop_position > 0) {
      if (!loop_next_line(r))
        continue;
    } else {
      if (int st = read_piece(r, continued); st != 0)
        return st;
      physical = true;
    }
    const int st = finish_raw_line(r, physical);
    if (st == -1)
      continue;
    if (st == 0) {
      if (!r.produced_any)
        gd.record_continued = continued;
      r.produced_any = true;
    }
    return st;
  }
}

namespace {

// The value of a "!PART" list (the text after the keyword).
i8b l_partno(std::string_view list, i8b selected) {
  bool any = false;
  bool range_open = false;
  i8b last = 0;
  bool match = false;
  std::size_t i = 0;
  while (i < list.size()) {
    const auto u = static_cast<unsigned char>(list[i]);
    if (u >= '0' && u <= '9') {
      i8b v = 0;
      while (i < list.size() && list[i] >= '0' && list[i] <= '9' && v < 1000000000000000LL)
        v = v * 10 + (list[i++] - '0');
      while (i < list.size() && list[i] >= '0' && list[i] <= '9')
        ++i;
      if (!any && v == 0)
        return selected;
      if (v == selected || (range_open && last < selected && selected < v))
        match = true;
      any = true;
      range_open = false;
      last = v;
      continue;
    }
    if (u >= 64)
      break;
    if ((u == ':' || u == '-') && any)
      range_open = true;
    ++i;
  }
  if (!any || match)
    return selected;
  return last;
}

// Stores a "!ASSIGN name value" definition.
void l_setastrg(reader &r) {
  error_handler &eh = r.eh;
  gtline_data &gd = r.gd;
  const std::string text(content(gd.line, r.extent));
  auto refuse = [&] {
    eh.eht_add({.message = "Too many: Ignoring " + text.substr(0, 20) + "...", .etype = ehs_error});
  };
  const std::size_t at = text.find("!ASS");
  std::size_t p = text.find(' ', at);
  std::size_t name_start = p == std::string::npos ? std::string::npos : text.find_first_not_of(' ', p);
  std::size_t name_end = name_start == std::string::npos ? std::string::npos : text.find(' ', name_start);
  std::size_t value_start =
      name_end == std::string::npos ? std::string::npos : text.find_first_not_of(' ', name_end);
  if (gd.assign_count >= gtline_assign_max || name_start == std::string::npos ||
      value_start == std::string::npos) {
    refuse();
    return;
  }
  const std::string given = text.substr(name_start, name_end - name_start);
  std::string name = given.substr(0, gtline_assign_name_length);
  name.resize(gtline_assign_name_length, ' ');
  if (given.size() > static_cast<std::size_t>(gtline_assign_name_length)) {
    eh.eht_add({.message = "!ASSIGN string names are restricted to 8 characters", .etype = ehs_warning});
    eh.eht_add({.message = "use \"" + std::string(rtrim_view(name)) + "\" rather than \"" + given + "\"",
                .etype = ehs_continuation});
  }

  std::string value = text.substr(value_start);
  if (starts_with(value, "!<")) {
    if (value.size() >= 4 && value.ends_with("!>")) {
      value = value.substr(2, value.size() - 4);
    } else {
      std::string gathered = value.substr(2);
      gathered += ' ';
      for (;;) {
        if (l_nextline(r) != 0) {
          eh.eht_add({.message = "in Extended !ASSIGN tag !< ... !>, failed to detect closing !>",
                      .etype = ehs_error});
          return;
        }
        const std::string_view more = content(gd.line, r.extent);
        const std::size_t close = more.find("!>");
        if (close != std::string_view::npos) {
          gathered += more.substr(0, close);
          break;
        }
        gathered += more;
        gathered += ' ';
      }
      value = std::string(rtrim_view(gathered));
    }
    set_line(gd.work_line, value);
  }

  i8b top = 0;
  for (i8b i = 0; i < gd.assign_count; ++i)
    top = std::max(top, gd.assign_span[static_cast<std::size_t>(i)][1]);
  if (top + static_cast<i8b>(value.size()) > gtline_assign_text_length) {
    refuse(); // no room left for the value
    return;
  }
  gd.assign_text.replace(static_cast<std::size_t>(top), value.size(), value);
  const std::array<i8b, 2> span{top + 1, top + static_cast<i8b>(value.size())};
  if (r.echo)
    echo_line(" !ASSIGN " + name + " " + std::string(rtrim_view(value)));

  for (i8b i = 0; i < gd.assign_count; ++i) {
    if (gd.assign_names[static_cast<std::size_t>(i)] == name) {
      gd.assign_span[static_cast<std::size_t>(i)] = span;
      if (r.echo)
        echo_line(" NB !ASSIGN " + name + " redefined!");
      return;
    }
  }
  const auto added = static_cast<std::size_t>(gd.assign_count);
  gd.assign_names[added] = name;
  gd.assign_span[added] = span;
  ++gd.assign_count;
  // A longer name goes before the names it begins with, so that it is found first.
  const std::string_view new_name = rtrim_view(name);
  for (std::size_t i = 0; i < added; ++i) {
    const std::string_view old = rtrim_view(gd.assign_names[i]);
    if (new_name.size() > old.size() && starts_with(new_name, old)) {
      std::swap(gd.assign_names[i], gd.assign_names[added]);
      std::swap(gd.assign_span[i], gd.assign_span[added]);
      break;
    }
  }
}

bool try_open(i4b &unit, const std::string &name) {
  return io_open_existing(unit, name) == io_ok;
}

void close_include(reader &r) {
  gtline_data &gd = r.gd;
  io_close(gd.include_stream);
  gd.include_stream = 0;
  r.stream = gd.home_stream;
  gd.record_pending = false;
  gd.carry_text.clear();
}

// Opens the include file named on the directive line and switches the caller's stream to it.
void open_include(reader &r) {
  error_handler &eh = r.eh;
  gtline_data &gd = r.gd;
  std::string &line = gd.line;
  const std::string_view text = content(line, r.extent);
  std::size_t i = text.find(' ');
  i = i == std::string_view::npos ? text.size() : text.find_first_not_of(' ', i);
  if (i == std::string_view::npos)
    i = text.size();
  if (i < text.size() && text[i] == '"')
    ++i;
  if (i < text.size() && text[i] == '\'')
    ++i;
  const char delimiter = i >= 1 ? text[i - 1] : ' ';
  std::size_t end = text.find(delimiter, i);
  if (end == std::string_view::npos)
    end = text.size();
  const std::string name(text.substr(std::min(i, text.size()), end - std::min(i, text.size())));
  std::string reference(rtrim_view(text.substr(i >= 1 ? i - 1 : 0)));

  if (gd.include_stream != 0) {
    io_close(gd.include_stream); // one include file at a time; the return point stays the main input
    gd.include_stream = 0;
  } else {
    gd.home_stream = r.stream;
  }
  i4b unit = -1;
  bool found = try_open(unit, name);
  if (!found) {
    const std::size_t slash = r.file_name.find_last_of("/\\");
    if (slash != std::string_view::npos) {
      const std::string in_dir = std::string(r.file_name.substr(0, slash + 1)) + name;
      found = try_open(unit, in_dir);
      if (found)
        reference = in_dir;
    }
  }
  if (!found) {
    r.stream = gd.home_stream;
    eh.eht_add({.message = "failed to open !INCLUDE file " + name, .etype = ehs_error, .terminate = true});
    return;
  }
  if (r.echo)
    echo_line(" At Input line" + to_string_integer_i8b(gd.lines_read, 9) + "   Include " + reference);
  gd.include_stream = unit;
  r.stream = unit;
  gd.record_pending = false;
  gd.carry_text.clear();
  const i8b skip = ox_option(eh, line, "!S!s", 2, 1);
  for (i8b k = 0; k < skip; ++k) {
    if (io_skip_line(unit) != io_ok) {
      close_include(r); // fewer lines than the skip: back to the main input
      return;
    }
  }
}

void internal_error(error_handler &eh, std::string_view message, std::string_view line) {
  eh.eht_add({.message = message, .etype = ehs_internal});
  eh.eht_add({.message = "line: " + std::string(rtrim_view(line)), .etype = ehs_continuation});
}

// Starts a "!FOR list !DO template" loop; the line is known to begin "!FOR " or "!for ".
bool start_loop(gtline_data &gd, std::string_view text) {
  std::size_t d = text.find("!DO ");
  if (d == std::string_view::npos)
    d = text.find("!do ");
  if (d == std::string_view::npos)
    return false;
  gd.loop_list.assign(text.substr(5, d >= 5 ? d - 5 : 0));
  gd.loop_body.assign(text.substr(std::min(d + 4, text.size())));
  const std::size_t first = gd.loop_list.find_first_not_of(' ');
  gd.loop_position = first == std::string::npos ? 0 : static_cast<i8b>(first) + 1;
  return true;
}

} // namespace

bool gtline_reject_line_feed(error_handler &eh, std::string_view line) {
  const std::size_t k = line.find('\n');
  if (k == std::string_view::npos)
    return false;
  eh.eht_add({.message = "unexpected LineFeed character in character string",
              .etype = ehs_error,
              .terminate = true});
  eh.eht_add({.message = "at character " + to_string_integer_i8b(static_cast<i8b>(k) + 1) + " of line",
              .etype = ehs_continuation});
  eh.eht_add({.message = line.substr(0, k), .etype = ehs_continuation});
  eh.eht_add({.message = "you probably need to convert the file from Unix ASCII to PC ASCII format",
              .etype = ehs_continuation});
  return true;
}

void gtline(error_handler &eh, bool echo, gtline_data &gd, i4b &stream, std::string_view file_name,
            i8b &end_flag, bool hash_is_normal, bool hash_notice) {
  eht_scope scope(eh, "GTLINE");
  end_flag = 0;
  gd.record_continued = false;
  reader r{eh, echo, gd, stream, file_name, hash_is_normal, hash_notice};
  std::string &line = gd.line;
  // No blanking here: every way l_nextline produces or ends a line blanks the line first.

  for (;;) {
    if (l_nextline(r) != 0) {
      if (gd.include_stream != 0) {
        close_include(r);
        continue;
      }
      blank_used(gd);
      gd.line_length = 0;
      end_flag = 1;
      return;
    }
    std::string_view text = content(line, r.extent);
    if (gtline_reject_line_feed(eh, text))
      return;
    // Only a line starting "!", "I" or "i" can be a directive or an include (most data lines are not).
    const bool directive_like = !text.empty() && (text[0] == '!' || text[0] == 'I' || text[0] == 'i');
    if (directive_like && (starts_with(text, "!FOR ") || starts_with(text, "!for ")) && start_loop(gd, text))
      continue;
    // "$" and lines beginning "vpr" are ordinary text here (a field "A$1", a level "VPR12").
    const bool bang = text.find('!') != std::string_view::npos;
    if (bang) {
      upcase_all_directives(line, gtline_upcase_limit);
      if (starts_with(text, "!PART") || starts_with(text, "!PATH")) {
        if (gd.selected_part == 0)
          gd.selected_part = 1;
        gd.current_part = l_partno(text.substr(5), gd.selected_part);
        continue;
      }
    }
    if (gd.current_part > 0 && gd.current_part != gd.selected_part)
      continue;
    if (bang) {
      if (starts_with(text, "!IF")) {
        internal_error(eh, "do not expect to be processing the !IF directive in gtline", text);
        return;
      }
      if (starts_with(text, "!PI") || starts_with(text, "!VP")) {
        internal_error(eh, "not expecting to have to handle VPREDICT in gtline", text);
        return;
      }
      if (starts_with(text, "!CALL ") && text.size() > 6 && !is_blank(text.substr(6, 6))) {
        internal_error(eh, "no longer supporting the !CALL directive", text);
        return;
      }
    }
    if (directive_like && (starts_with(text, "INCLUDE ") || starts_with(text, "Include ") ||
                           starts_with(text, "include ") || starts_with(text, "!INC"))) {
      open_include(r);
      if (eh.terminate)
        return;
      continue;
    }
    if (!text.empty() && text[0] == '!') {
      const std::string_view head = text.substr(0, 10);
      if (starts_with(text, "!TRACE"))
        continue;
      if (starts_with(text, "! ")) {
        if (echo)
          echo_line(text);
        continue;
      }
      if (head.find("!ASS") != std::string_view::npos) {
        l_setastrg(r);
        if (eh.terminate)
          return;
        continue;
      }
      if (starts_with(text, "!EN")) {
        r.extent = set_line(gd, "!STOP");
        text = content(line, r.extent);
        gd.line_length = 6;
      }
      if (starts_with(text, "!STO")) {
        gd.stop_seen = true;
        end_flag = 1;
        return;
      }
      if (starts_with(text, "!JOB")) {
        gd.job_seen = 1;
        end_flag = gd.stop_seen ? 1 : 0;
        return;
      }
      if (head.find("!CY") != std::string_view::npos) {
        internal_error(eh, "was not expecting to get to the !CYCLE code in GTLINE anymore", text);
        return;
      }
    }
    if (gd.current_part > 0 && gd.current_part != gd.selected_part)
      continue;
    if (bang) {
      const i8b part = ox_option(eh, line, "!DOP!dop", 4, 1);
      if (eh.terminate)
        return;
      if (part > 0)
        gd.selected_part = part;
      text = content(line, r.extent);
    }
    if (text.empty())
      continue;
    if (bang && text.find("!?") != std::string_view::npos) {
      internal_error(eh, "not expecting to hit the !? directive in GTLINE", text);
      return;
    }
    return;
  }
}

} // namespace ondrel
