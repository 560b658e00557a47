#include "prediction/vpredict_recode.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/to_string_utilities.hpp"

#include <string_view>

namespace ondrel {

namespace {

// Messages of the statement routines carry location 2.
constexpr i8b statement_location = 2;

bool contains(std::string_view label, std::string_view name) {
  return label.find(name) != std::string_view::npos;
}

std::string_view first_word(std::string_view label) {
  return label.substr(0, label.find(' '));
}

// A character that ends a name. "=" is one too: the copy statement's "I=J" needs it untouched.
bool ends_name(char c) {
  return c == ':' || c == '+' || c == '*' || c == '[' || c == '-' || c == ' ' || c == '=';
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// The "!DI" qualifier (either case) at position p.
bool qualifier_at(const std::string &line, std::size_t p) {
  return line[p] == '!' && p + 2 < line.size() && upper(line[p + 1]) == 'D' && upper(line[p + 2]) == 'I';
}

class recoder {
public:
  recoder(error_handler &eh, std::string &line, const farray1<std::string> &vc_labels, i8b nk, i8b npar,
          const farray1<std::string> &klabels)
      : eh_(eh), line_(line), labels_(vc_labels), klabels_(klabels), nk_(nk), npar_(npar) {}

  // Steps over the whole line; false when a name cannot be resolved.
  bool run() {
    std::size_t p = 3;
    while (p < end() && line_[p] != ' ')
      ++p;
    for (;;) {
      p = skip_between_names(p);
      if (p >= end())
        return true;
      if (!one_name(p))
        return false;
    }
  }

private:
  std::size_t end() const {
    const std::size_t last = line_.find_last_not_of(' ');
    return last == std::string::npos ? 0 : last + 1;
  }
  char at(std::size_t p) const { return p < line_.size() ? line_[p] : ' '; }

  std::size_t skip_between_names(std::size_t p) {
    while (p < end()) {
      const char c = line_[p];
      if (qualifier_at(line_, p)) {
        p += 3;
        continue;
      }
      if (c != '=' && static_cast<unsigned char>(c) >= static_cast<unsigned char>(';'))
        break;
      if (c == '/') {
        line_[p] = ' ';
        line_[0] = 'H';
      }
      ++p;
    }
    return p;
  }

  // The name at s: resolved and replaced; p moves past its field.
  bool one_name(std::size_t &p) {
    const std::size_t s = p;
    std::size_t q = s + 1;
    while (q < line_.size()) {
      if (line_[q] == '/') {
        line_[q] = ' ';
        break;
      }
      if (ends_name(line_[q]))
        break;
      ++q;
    }
    const std::string name = line_.substr(s, q - s);
    const i8b j = find_parameter(name);
    if (j == 0) {
      if (upper(line_[0]) == 'M' && nk_ > 0 && kvector_name(name, s, q, p))
        return true;
      return failed(name);
    }
    const char next = at(q);
    if (next == ':' || (next == '*' && line_[0] == 'X')) {
      p = write(s, q - 1, j, j);
      return true;
    }
    if (next == '[') {
      const std::size_t close = line_.find(']', q + 1);
      if (close == std::string::npos || close == q + 1)
        return failed(name);
      const std::string inside = line_.substr(q + 1, close - q - 1);
      const std::size_t colon = inside.find(':');
      i8b a = 0, b = 0;
      if (!read_integer(inside.substr(0, colon), a))
        return failed(name);
      b = a;
      if (colon != std::string::npos && !read_integer(inside.substr(colon + 1), b))
        return failed(name);
      const i8b first = j + a - 1, last = j + b - 1;
      // An index before the first parameter would reach the evaluator as 0 or a negative number.
      if (last > npar_ || first < 1 || last < first)
        return failed(name);
      p = write(s, close, first, last);
      return true;
    }
    p = write(s, q - 1, j, group_end(j, name));
    return true;
  }

  static bool read_integer(const std::string &text, i8b &value) {
    i8b status = 0;
    const std::size_t a = text.find_first_not_of(' '), b = text.find_last_not_of(' ');
    if (a == std::string::npos)
      return false;
    to_value_integer_i8b(std::string_view(text).substr(a, b - a + 1), value, false, &status);
    return status == 0;
  }

  std::string_view label(i8b i) const { return labels_(i); }

  // The first label that contains the name, refined to the first from there whose first word is the
  // name; else the "term;component" form.
  i8b find_parameter(const std::string &name) const {
    for (i8b i = 1; i <= npar_; ++i) {
      if (!contains(label(i), name))
        continue;
      for (i8b m = i; m <= npar_; ++m)
        if (first_word(label(m)) == name)
          return m;
      return i;
    }
    const std::size_t semi = name.find(';');
    if (semi == std::string::npos || semi == 0)
      return 0;
    const std::string_view before = std::string_view(name).substr(0, semi);
    const std::string_view after = std::string_view(name).substr(semi + 1);
    for (i8b i = 1; i <= npar_; ++i) {
      const std::string_view l = label(i);
      if (!contains(l, before))
        continue;
      const std::size_t ls = l.find(';');
      if (name.back() == ';' || (ls != std::string_view::npos && contains(l.substr(ls + 1), after)))
        return i;
    }
    return 0;
  }

  // The last parameter of the consecutive group that begins with j: labels sharing the text of label
  // j up to the end of the name in it (and the blank after it).
  i8b group_end(i8b j, const std::string &name) const {
    const std::string_view lj = label(j);
    const std::size_t found = lj.find(name);
    std::size_t length = found == std::string_view::npos ? name.size() - 1 : found + name.size();
    if (length < lj.size() && lj[length] == ' ')
      ++length;
    const std::string_view prefix = lj.substr(0, std::min(length, lj.size()));
    i8b last = j;
    while (last < npar_ && label(last + 1).starts_with(prefix))
      ++last;
    return last;
  }

  // The run of coefficient vectors from `first` on whose names all contain `name`; 0 when none does.
  i8b kvector_run(const std::string &name, i8b from, i8b &last) const {
    for (i8b k = from; k <= nk_; ++k) {
      if (!contains(klabels_(k), name))
        continue;
      last = k;
      while (last < nk_ && contains(klabels_(last + 1), name))
        ++last;
      return k;
    }
    return 0;
  }

  // A coefficient-vector name in an M statement, alone or as "name : name2".
  bool kvector_name(const std::string &name, std::size_t s, std::size_t q, std::size_t &p) {
    i8b kk = 0;
    const i8b k = kvector_run(name, 1, kk);
    if (k == 0)
      return false;
    std::size_t r = q;
    while (r < end() && line_[r] == ' ')
      ++r;
    std::size_t field_end = r - 1; // the name and the blanks after it
    if (r >= end()) {
      field_end = q - 1;
    } else if (line_[r] == ':') {
      std::size_t s2 = r + 1;
      while (s2 < end() && line_[s2] == ' ')
        ++s2;
      if (s2 < end() && static_cast<unsigned char>(line_[s2]) >= static_cast<unsigned char>(';')) {
        std::size_t e2 = s2;
        while (e2 < line_.size() && line_[e2] != ' ')
          ++e2;
        const std::string second = line_.substr(s2, e2 - s2);
        i8b last = 0;
        if (kvector_run(second, k + 1, last) != 0) {
          kk = last;
        } else {
          eh_.eht_add({.message = "failed to locate Kvector term which matches " + second,
                       .etype = ehs_error,
                       .ecode = ehc_invalid_input,
                       .terminate = false,
                       .location = statement_location});
          kk = nk_;
        }
        field_end = e2 - 1;
      }
    }
    p = write(s, field_end, k, kk);
    return true;
  }

  bool failed(const std::string &name) {
    eh_.eht_add({.message = "failed to locate model term which matches: " + name,
                 .etype = ehs_error,
                 .ecode = ehc_invalid_input,
                 .terminate = false,
                 .location = statement_location});
    eh_.eht_add({.message = "use the names as given here; some may be truncated",
                 .etype = ehs_continuation,
                 .terminate = false,
                 .location = statement_location});
    return false;
  }

  // Writes first (or first:last) over the field s..e and answers where the scan resumes. A range
  // gets a field of at least 10 characters; a text wider than its field widens it; a field of 11 or
  // more is closed up to one blank after the text.
  std::size_t write(std::size_t s, std::size_t e, i8b first, i8b last) {
    const std::string text = last > first ? to_string_integer_i8b(first) + ":" + to_string_integer_i8b(last)
                                          : to_string_integer_i8b(first);
    if (line_.size() < e + 1)
      line_.resize(e + 1, ' ');
    std::size_t width = e - s + 1;
    auto widen = [&](std::size_t to) {
      if (width < to) {
        line_.insert(e + 1, to - width, ' ');
        e += to - width;
        width = to;
      }
    };
    if (last > first)
      widen(10);
    widen(text.size());
    line_.replace(s, width, text + std::string(width - text.size(), ' '));
    const std::size_t after_text = s + text.size();
    if (width >= 11 && e >= after_text) {
      line_.erase(after_text + 1, e - after_text);
      return after_text + 1;
    }
    return e + 1;
  }

  error_handler &eh_;
  std::string &line_;
  const farray1<std::string> &labels_;
  const farray1<std::string> &klabels_;
  i8b nk_, npar_;
};

} // namespace

void l_recode_vlabel(error_handler &eh, std::string &line, std::string &copy,
                     const farray1<std::string> &vc_labels, i8b nk, i8b npar,
                     const farray1<std::string> &klabels, i8b &fail) {
  eht_scope scope(eh, "L_RECODE_VLABEL");
  fail = 0;
  if (!line.empty())
    line[0] = upper(line[0]);
  copy = line;
  for (char &c : line)
    if (c == ',')
      c = ' ';
  if (!recoder(eh, line, vc_labels, nk, npar, klabels).run())
    fail = 1;
}

} // namespace ondrel
