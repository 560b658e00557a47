#include "model_description/directives/aimstrip.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "model_description/directives/inintr.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace ondrel {

namespace {

// Model functions whose arguments are all kept (four characters each).
constexpr std::string_view keep_functions = "xfa(grx(giv(fac(pow(and(cos(sin(uni(grr(lin(";
// Structure codes: a part that starts with one of them is a variance-structure model term.
constexpr std::string_view structure_codes_2 = "xf us ar ma ex ga eu co an ch fa pe id nr gr gi di ow id rr";
constexpr std::string_view structure_codes_3 = "mat lvr iex iga ieu sph cir aex aga cho sar lin";
constexpr std::string_view temporary_file_message =
    "SHOULD NOT BE GETTING HERE - AS IT USES A TEMPORARY FILE??";
// An expansion writes one term per level: a list longer than this is refused rather than grown
// without bound.
constexpr i8b most_expanded_levels = 100000;

inline i8b size_of(const std::string &s) {
  return static_cast<i8b>(s.size());
}
inline char char_at(const std::string &s, i8b i) {
  return i >= 0 && i < size_of(s) ? s[static_cast<std::size_t>(i)] : ' ';
}
inline std::string piece(const std::string &s, i8b from, i8b count) {
  if (from >= size_of(s) || count <= 0)
    return {};
  return s.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
}
inline bool occurs_in(std::string_view table, const std::string &key) {
  return !key.empty() && table.find(key) != std::string_view::npos;
}
i8b last_non_blank(const std::string &s) {
  const auto p = s.find_last_not_of(' ');
  return p == std::string::npos ? -1 : static_cast<i8b>(p);
}

void l_angle(error_handler &eh) {
  eh.eht_add({.message = temporary_file_message, .etype = ehs_internal, .id = 1});
}

void add_error(error_handler &eh, const std::string &text) {
  eh.eht_add({.message = text, .etype = ehs_error});
}

// Keeps the line's length when characters are taken out of it: the text behind moves up and blanks
// fill the end, as in a fixed-length line.
void erase_keeping_length(std::string &line, i8b from, i8b count) {
  line.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
  line.append(static_cast<std::size_t>(count), ' ');
}

// Step 1 of a term: blanks after "(" go, a closing parenthesis must be followed by a separator.
// Returns the position of the blank or comma at depth 0 that ends the term (or the line's length).
i8b scan_term(error_handler &eh, std::string &line, i8b start) {
  i8b depth = 0;
  for (i8b i = start + 1; i < size_of(line); ++i) {
    const char c = line[static_cast<std::size_t>(i)];
    if (c == '(') {
      ++depth;
      i8b blanks = 0;
      while (char_at(line, i + 1 + blanks) == ' ' && i + 1 + blanks < size_of(line))
        ++blanks;
      if (blanks > 0 && i + 1 + blanks < size_of(line))
        erase_keeping_length(line, i + 1, blanks);
    } else if (c == ')') {
      if (--depth <= 0) {
        depth = 0;
        const char next = char_at(line, i + 1);
        if (next != ' ' && next != '.' && next != ',' && next != ')')
          add_error(eh, "Badly formed model term " + piece(line, start, i + 2 - start) + "...");
      }
    } else if ((c == ' ' || c == ',') && depth == 0) {
      return i;
    }
  }
  return size_of(line);
}

struct term_part {
  i8b first;     // first character (after a leading "-")
  i8b separator; // first blank or comma at depth 1, -1 when none
  i8b last;      // last character
};

} // namespace

bool l_expandat(error_handler &eh, aimstrip_state &s, i8b start, i8b end) {
  std::string &line = s.line;
  const i8b after = end < size_of(line) ? end + 1 : size_of(line); // the ending character goes with W
  std::string w = piece(line, start, after - start);
  if (end - start >= 190)
    add_error(eh, "at() string is too long");

  // Blanks in the condition become commas, and runs of commas one comma.
  const auto close_at = w.find(')');
  if (close_at == std::string::npos)
    return false;
  std::string head;
  for (std::size_t i = 0; i < close_at; ++i) {
    const char c = w[i] == ' ' ? ',' : w[i];
    if (c == ',' && !head.empty() && head.back() == ',')
      continue;
    head.push_back(c);
  }
  w = head + w.substr(close_at);
  const auto close = w.find(')');
  const auto comma = w.find(',');
  if (comma == std::string::npos || comma > close)
    return false;
  const std::string_view list(w.data() + comma + 1, close - comma - 1);
  if (list.find(':') == std::string_view::npos && list.find(',') == std::string_view::npos)
    return false; // a single level

  // The level list: numbers, "a:b" ranges, separated by commas.
  std::vector<i8b> levels;
  bool failed = false;
  i8b position = static_cast<i8b>(comma) + 2; // 1-based, after the factor's comma
  auto read_level = [&](i8b &level) {
    i8b integer = 0;
    wp real = 0.0;
    ox_inintr(eh, w, position, integer, real);
    if (real == missing_value) {
      add_error(eh, "Expected a Number at " +
                        std::string(rtrim_view(piece(w, std::max<i8b>(position, 1) - 1, 11))));
      add_error(eh, "Failed to parse " + std::string(rtrim_view(piece(w, 0, 20))));
      failed = true;
      return false;
    }
    level = integer;
    return true;
  };
  // The character after the field just read, with `position` left where the next field starts.
  auto next_separator = [&]() {
    const char here = char_at(w, position - 1);
    if (here == ',' || here == ' ')
      return here;
    ++position;
    return char_at(w, position - 1);
  };
  for (;;) {
    i8b first = 0;
    if (!read_level(first))
      break;
    char next = next_separator();
    i8b last = first;
    if (next == ':') {
      ++position;
      if (!read_level(last))
        break;
      next = next_separator();
    }
    if (std::max(first, last) - first >= most_expanded_levels - static_cast<i8b>(levels.size())) {
      add_error(eh, "at() level list is too long: " + piece(w, 0, 20));
      return false; // the term stays as written
    }
    for (i8b l = first; l <= std::max(first, last); ++l)
      levels.push_back(l);
    if (next != ',')
      break;
  }

  if (levels.empty() && !failed)
    return false;
  const std::string factor_part = w.substr(0, comma + 1);
  const std::string rest_of_term = w.substr(close);
  std::string out = line.substr(0, static_cast<std::size_t>(start));
  i8b length = size_of(line); // the line is lengthened by 51 blanks whenever fewer than 50 would remain
  for (const i8b l : levels) {
    out += factor_part;
    out += std::to_string(l);
    out += rest_of_term;
    out += ' ';
    while (length - size_of(out) < 50)
      length += 51;
  }
  if (!failed)
    out += line.substr(static_cast<std::size_t>(after)); // after an error the rest is not put back
  if (size_of(out) < length)
    out.append(static_cast<std::size_t>(length - size_of(out)), ' ');
  line = std::move(out);
  return !levels.empty() || failed;
}

i8b l_strip(error_handler &eh, aimstrip_state &s, i8b start) {
  std::string &line = s.line;
  i8b end = 0;
  for (;;) {
    if (char_at(line, start) == ' ')
      return start - 1; // nothing of the term is left (a failed expansion cut the line)
    end = scan_term(eh, line, start);
    const bool condition = piece(line, start, 3) == "at(" || piece(line, start, 4) == "sat(";
    if (!condition)
      break;
    const auto close = line.find(')', static_cast<std::size_t>(start));
    if (close == std::string::npos)
      break;
    const std::string_view condition_text(line.data() + start, close - static_cast<std::size_t>(start));
    if (condition_text.find_first_of(" ,") == std::string_view::npos)
      break;
    if (!l_expandat(eh, s, start, end))
      break;
  }

  // The term's last character: trailing blanks and one trailing comma excluded.
  i8b last = end - 1;
  while (last > start && char_at(line, last) == ' ')
    --last;
  if (last > start && char_at(line, last) == ',')
    --last;

  // Parts at every "." outside parentheses.
  std::vector<term_part> parts;
  i8b depth = 0;
  term_part current{start, -1, last};
  for (i8b i = start; i <= last; ++i) {
    const char c = line[static_cast<std::size_t>(i)];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if ((c == ' ' || c == ',') && depth == 1) {
      if (current.separator < 0)
        current.separator = i;
    } else if (c == '.' && depth == 0) {
      if (parts.size() == 3) {
        add_error(eh, "Failed to parse " + piece(line, start, last + 1 - start));
        line.replace(static_cast<std::size_t>(start), line.size() - static_cast<std::size_t>(start),
                     line.size() - static_cast<std::size_t>(start), ' ');
        return last;
      }
      current.last = i - 1;
      parts.push_back(current);
      current = {i + 1, -1, last};
    }
  }
  parts.push_back(current);

  // Structure terms keep their first argument only; later parts are cut first so that the positions
  // of the earlier ones hold.
  std::string term = piece(line, start, last + 1 - start);
  std::vector<std::string> removed;
  for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
    const i8b first = char_at(line, p->first) == '-' ? p->first + 1 : p->first;
    if (p->separator < 0 || occurs_in(keep_functions, piece(line, first, 4)))
      continue;
    if (!occurs_in(structure_codes_2, piece(line, first, 2)) &&
        !occurs_in(structure_codes_3, piece(line, first, 3)))
      continue;
    removed.push_back(piece(line, p->separator + 1, p->last - p->separator - 1));
    term.erase(static_cast<std::size_t>(p->separator - start),
               static_cast<std::size_t>(p->last - p->separator));
  }
  if (char_at(line, start) != '-') {
    for (const std::string &r : removed) {
      const auto first = r.find_first_not_of(' ');
      if (first == std::string::npos)
        continue;
      eh.eht_add({.message = temporary_file_message, .etype = ehs_internal, .id = r[first] == '!' ? 2 : 3});
      return last;
    }
  }
  const i8b shortened = last + 1 - start - size_of(term);
  line.replace(static_cast<std::size_t>(start), static_cast<std::size_t>(last + 1 - start), term);
  line.append(static_cast<std::size_t>(shortened), ' ');
  return last - shortened;
}

void aimstrip(error_handler &eh, std::string &line) {
  eht_scope scope(eh, "AIMSTRIP");
  if (const auto angle = line.find("!<"); angle != std::string::npos) {
    if (line.rfind('(', angle) == std::string::npos)
      add_error(eh, " !< needs to be preceded by a variance structure model term");
    l_angle(eh);
    return;
  }
  if (line.find('(') == std::string::npos || last_non_blank(line) <= 0)
    return;

  aimstrip_state s{line};
  i8b position = 0;
  while (position < last_non_blank(line)) {
    const char c = line[static_cast<std::size_t>(position)];
    // A comma at depth 0 ends a term like a blank does; the next term starts after it.
    if (c == ' ' || c == ',') {
      ++position;
      continue;
    }
    const auto blank = line.find(' ', static_cast<std::size_t>(position));
    const auto open = line.find('(', static_cast<std::size_t>(position));
    if (open == std::string::npos || (blank != std::string::npos && blank < open)) {
      if (blank == std::string::npos)
        break;
      position = static_cast<i8b>(blank);
      continue;
    }
    position = l_strip(eh, s, position) + 1;
    if (eh.terminate)
      return;
  }
}

} // namespace ondrel
