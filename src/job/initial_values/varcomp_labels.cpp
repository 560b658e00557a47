/*
 * Builds the text that names a variance parameter and the short code and percentage that describe
 * its last change. A caller cleans raw names with l_stripfun, gets a level pair from
 * l_get_ilev_jlev and a type from varcomp_type_string, and hands them to l_makelab, which lays
 * them out in fixed columns or joins them with the front end's symbols. Two pieces of state stay
 * with the caller and make the order of calls matter: the counts in makelab_labels, which number
 * repeated labels, and the level pair, which the triangular models step on from the previous
 * parameter.
 */
#include "job/initial_values/varcomp_labels.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "model_description/name_rules.hpp"

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {

constexpr std::size_t sa_label_width = 36;
constexpr std::size_t front_width = 22;

// Functions whose calls stay in a cleaned name; looked up as a substring, as the names are matched.
constexpr std::string_view known_functions =
    "c(h(at(sat(sin(cos(fac(ide(spl(pol(leg(xfa(giv(uni(out(snp(grr(grm(log(sqrt(";

std::string trimmed(std::string_view s) {
  return std::string(rtrim_view(s));
}

// Writes `text` into columns first.. (1-based) of the label, growing it with blanks as needed.
void put(std::string &label, i8b first, std::string_view text) {
  // A first column below 1 drops the whole text, so a computed position may run off the left edge.
  if (first < 1 || text.empty())
    return;
  const auto at = static_cast<std::size_t>(first - 1);
  if (label.size() < at + text.size())
    label.resize(at + text.size(), ' ');
  label.replace(at, text.size(), text);
}

// Columns outside the label count as blank, which stops the leftward searches at its edge.
bool blank_at(const std::string &label, i8b col) {
  return col < 1 || static_cast<std::size_t>(col) > label.size() ||
         label[static_cast<std::size_t>(col - 1)] == ' ';
}

std::string int_field(i8b value, int width) {
  return format_text("(I" + std::to_string(width) + ")", {value});
}

// The stand-alone-like layout: name (or its combination with the second name) on the left, the
// type string ending before the numbers, the numbers right-justified ending in column 34.
std::string makelab_sa(std::string_view name, std::string_view second, std::string_view type, bool flag,
                       i8b c, i8b d) {
  // The name is cut to 36 characters, but a second name put in its place or joined to it is not,
  // so the label can be longer.
  std::string label(name.substr(0, std::min(name.size(), sa_label_width)));
  if (!is_blank(second)) {
    if (flag)
      label = std::string(second);
    else if (!equal_trimmed(name, second))
      label = trimmed(name) + ";" + std::string(second);
  }
  if (label.size() < sa_label_width)
    label.resize(sa_label_width, ' ');

  bool wide = false; // c written with I10
  i8b b = 0;
  // Without d, c ends in column 34: up to 9999 in a five-wide field from column 30, above that in
  // a ten-wide field from column 25. The field's blanks overwrite a name that reaches so far.
  if (d < 0) {
    if (c < 10000) {
      put(label, 30, int_field(c, 5));
    } else {
      put(label, 25, int_field(c, 10));
      wide = true;
    }
  } else {
    put(label, 25, int_field(d, 10));
    // b stops at the first blank at or left of column 32, and c ends just before it. With d = 7, b
    // stays 32 and c ends in column 31; d = 123 fills columns 32-34, so b becomes 31 and c ends in
    // column 30.
    b = 32;
    while (b >= 1 && !blank_at(label, b))
      --b;
    put(label, b - 10, int_field(c, 10));
  }

  if (is_blank(type))
    return label;
  // The type is cut after the letter that follows its first underscore.
  const std::size_t under = type.find('_');
  const std::size_t m = under == std::string_view::npos ? rtrim_view(type).size() : under + 2;
  const std::string t(type.substr(0, std::min(m, type.size())));
  // e is the column where the type ends. Without d it is the rightmost candidate that is blank and
  // has a blank after it; when a long name fills them all, e stays 24 and the type overwrites the
  // name.
  i8b e = 24;
  if (d < 0) {
    for (i8b q = wide ? 28 : 29; q >= 25; --q)
      if (blank_at(label, q) && blank_at(label, q + 1)) {
        e = q;
        break;
      }
  } else {
    const i8b k = 33 - b;
    i8b g = 29;
    if (k >= 2) {
      bool all_blank = true;
      for (i8b col = 30 - k; col <= 29; ++col)
        all_blank = all_blank && blank_at(label, col);
      if (!all_blank)
        g = 30 - k;
    }
    // Steps left over the digits of c and keeps one blank before them. With c = 1234 and d = 1, c
    // fills columns 28-31, x stops at 27 and e becomes 26.
    i8b x = g - 1;
    while (x >= 1 && !blank_at(label, x))
      --x;
    e = blank_at(label, x + 1) ? x : x - 1;
  }
  const i8b mm = static_cast<i8b>(t.size());
  if (e - mm >= 1)
    put(label, e - mm, " " + t);
  return label;
}

std::string makelab_api(const communication &comm, std::string_view prefix, std::string_view name,
                        std::string_view second, std::string_view type, bool flag, i8b c, i8b d,
                        makelab_labels &labels) {
  std::string label = trimmed(prefix);
  if (!label.empty())
    label += comm.var_sep_symbol;
  // A name equal to the prefix is not repeated: prefix and name "Residual" with type "SCA_V" give
  // "Residual", one separator, "SCA_V".
  if (!is_blank(second)) {
    if (flag || equal_trimmed(name, second))
      label += trimmed(second);
    else
      label += trimmed(name) + ";" + trimmed(second);
  } else if (!equal_trimmed(prefix, name)) {
    label += trimmed(name);
  }
  // -2 appends c alone, 1 or more appends c and d, and -1 or 0 appends no number.
  if (d == -2) {
    label += comm.level_sep_symbol + to_string_integer_i8b(c);
  } else if (d >= 1) {
    label = trimmed(label) + comm.level_sep_symbol + to_string_integer_i8b(c) + comm.level_sep_symbol +
            to_string_integer_i8b(d);
  }
  if (!is_blank(type)) {
    if (comm.var_sep_symbol.empty() || !label.ends_with(comm.var_sep_symbol))
      label += comm.var_sep_symbol;
    label += trimmed(type);
  }
  // The count is kept under the label without its suffix, so the first use stays bare and the
  // second gets "@2". Two walks agree on the suffixes only if they make the same labels in the
  // same order.
  const i8b earlier = labels.seen[trimmed(label)]++;
  if (earlier > 0)
    label += "@" + to_string_integer_i8b(earlier + 1);
  return label;
}

// The close brace at or after `from` that is followed by `next` (or, with `or_blank`, by a blank or
// the end of the text); npos when there is none.
std::size_t close_followed_by(const std::string &text, std::size_t from, std::string_view close,
                              std::string_view next, bool or_blank) {
  for (std::size_t cb = text.find(close, from); cb != std::string::npos; cb = text.find(close, cb + 1)) {
    const std::size_t after = cb + close.size();
    // Testing what follows passes over inner braces: in f(g(x)):y the first close is followed by
    // another close, so the second is returned. A close at the very end is valid for compare,
    // since after then equals the text size.
    if (text.compare(after, next.size(), next) == 0)
      return cb;
    if (or_blank && (after >= text.size() || text[after] == ' '))
      return cb;
  }
  return std::string::npos;
}

} // namespace

std::string l_makelab(const communication &comm, bool sa_like, std::string_view prefix, std::string_view name,
                      std::string_view second, std::string_view type, bool flag, i8b count, i8b second_number,
                      makelab_labels &labels) {
  if (sa_like)
    return makelab_sa(name, second, type, flag, count, second_number);
  return makelab_api(comm, prefix, name, second, type, flag, count, second_number, labels);
}

std::string l_stripfun(const communication &comm, std::string_view name, i8b strip) {
  std::string text(name);
  const std::string_view open = comm.fun_open_brace;
  const std::string_view close = comm.fun_close_brace;
  const std::string_view inter = comm.interaction_symbol;
  if (open.empty() || close.empty())
    return trimmed(text);

  if (text.size() >= 4 && (text.starts_with("@(") || text.starts_with("at(") || text.starts_with("sat("))) {
    const std::size_t ob = text.find(open);
    const std::size_t cb = text.find(close);
    if (ob != std::string::npos && cb != std::string::npos && cb > ob) {
      // The first argument separator then becomes the first character of the level symbol:
      // at(Site,1):Row goes through Site,1:Row to Site_1:Row.
      text = text.substr(ob + open.size(), cb - ob - open.size()) + text.substr(cb + close.size());
      const std::size_t sep = comm.fun_arg_sep.empty() ? std::string::npos : text.find(comm.fun_arg_sep);
      if (sep != std::string::npos && !comm.level_sep_symbol.empty())
        text.replace(sep, comm.fun_arg_sep.size(), comm.level_sep_symbol.substr(0, 1));
    }
  }

  if (strip >= 0 && !inter.empty()) {
    std::size_t pos = 0;
    // A call's name starts after the last interaction symbol before its brace. For
    // ar1(Row):ar1(Col) the first pass leaves Row:ar1(Col) with pos at 3, and the second gives
    // Row:Col.
    for (std::size_t ob = text.find(open, pos); ob != std::string::npos; ob = text.find(open, pos)) {
      // With the brace at 0, ob - 1 would wrap round and rfind would search the whole text.
      const std::size_t last_inter = ob == 0 ? std::string::npos : text.rfind(inter, ob - 1);
      const std::size_t start = last_inter == std::string::npos ? 0 : last_inter + inter.size();
      const std::string key = text.substr(start, ob + open.size() - start);
      if (known_functions.find(key) == std::string_view::npos) {
        const std::size_t cb = close_followed_by(text, ob + open.size(), close, inter, true);
        if (cb == std::string::npos)
          break;
        const std::string argument = text.substr(ob + open.size(), cb - ob - open.size());
        text.replace(start, cb + close.size() - start, argument);
        // Calls inside the argument are stepped over and stay as they are.
        pos = start + argument.size();
      } else {
        const std::size_t cb = close_followed_by(text, ob + open.size(), close, inter, false);
        if (cb == std::string::npos)
          break;
        pos = cb + close.size();
      }
    }
  }
  return trimmed(text);
}

void l_replace_makelab_front(bool flag, std::string &label, std::string_view text) {
  if (!flag)
    return;
  std::string front = trimmed(text);
  front.resize(front_width, ' ');
  if (label.size() < front_width)
    label.resize(front_width, ' ');
  label.replace(0, front_width, front);
}

bool l_get_ilev_jlev(fspan2<const i8b> STRUC, i8b ii, i8b i, i8b &ilev, i8b &jlev) {
  const i8b order = STRUC(1, i);
  const i8b npar = STRUC(2, i);
  const i8b m = STRUC(3, i);
  if (m == 15) {
    // With order 4 and row 6 equal to 1, n is 3: parameters 1-3 get ilev 0 and jlev 1-3, and
    // parameter 4 gets 1 and 1.
    const i8b n = std::max<i8b>(order - STRUC(6, i), 1);
    ilev = (ii - 1) / n;
    jlev = (ii - 1) % n + 1;
    return true;
  }
  if (m == 10 || m == 13 || m == 14 || m >= 16) {
    // The last k parameters get ilev 0. With order 3 and six parameters, the first three give
    // (1,1), (1,2), (1,3) and the last three (0,1), (0,2), (0,3).
    const i8b k = std::max<i8b>(order, 1);
    ilev = ii + k <= npar ? (ii - 1) / k + 1 : 0;
    jlev = (ii - 1) % k + 1;
    if (ii == npar - k + 1)
      jlev = 1;
    return true;
  }
  if (m == 9 || m == 11 || m == 12) {
    // Gives (1,1), (2,1), (2,2), (3,1) and so on, so the caller must go through ii from 1 without
    // gaps and pass back the same pair.
    if (ii == 1) {
      ilev = jlev = 1;
    } else if (jlev >= ilev) {
      ++ilev;
      jlev = 1;
    } else {
      ++jlev;
    }
    return true;
  }
  if (m == 8) {
    ilev = ii;
    return false;
  }
  // Correlations are numbered 1.. first, then the variances from 1 again. The correlation count (row 5)
  // is the offset when the structure has variances after its correlations: the count of parameters
  // beyond the order is that offset only with a variance a level, not with one variance and more
  // correlations than levels (a general correlation of order 3 or more).
  const i8b ncorr = STRUC(5, i);
  // With order 3, three correlations and one variance, e is 3 and ilev runs 1, 2, 3, 1. A single
  // parameter leaves ilev as the caller set it.
  const i8b e = ncorr > 0 && ncorr < npar ? ncorr : npar - order;
  if (e > 0)
    ilev = ii > e ? ii - e : ii;
  else if (npar > 1)
    ilev = ii > STRUC(5, i) ? ii - STRUC(5, i) : ii;
  return false;
}

std::string varcomp_type_string(std::string_view word, i8b ptype) {
  static constexpr std::string_view letters = "VVRCPLURpnda";
  const i8b code = ptype >= 1 && ptype <= 12 ? ptype : 7;
  const std::string tail = std::string("_") + letters[static_cast<std::size_t>(code - 1)];
  std::string t(word);
  std::size_t at = t.find('_');
  if (at == std::string::npos)
    at = t.find(' ');
  if (at == std::string::npos)
    return t + tail;
  // Just two characters are overwritten, so text after them stays; a word ending in its underscore
  // or blank is first made long enough.
  if (t.size() < at + 2)
    t.resize(at + 2, ' ');
  t.replace(at, 2, tail);
  return t;
}

void get_sflag_gflag_gmv_and_pc(bool &legend, std::string &code, wp &change, i8b &percent, i8b a, wp b, wp x,
                                wp x0, wp s, i8b ptype, i8b &change_count) {
  // These codes show as "?" and not through get_constraint_flag: 2, 1 without a standard error,
  // and 11, 21 and so on.
  const bool liable = (a == 1 && b == 0.0) || (a >= 8 && a % 10 == 1) || a == 2;
  if (liable) {
    code = "?";
    legend = true;
  } else {
    code = get_constraint_flag(std::min<i8b>(std::max<i8b>(a, 0), 7));
    if (a >= 5)
      legend = true;
  }
  code.resize(4, ' ');

  // With a standard error the change is measured in standard errors, otherwise relative to x0.
  // From 1.0 to 1.5 with b = 2 and no scaling it is 1.0, or 100 percent; with b = 0 it is 50
  // percent. An x0 near zero gives 0 instead of a division.
  if (b > 0.0) {
    change = b * (x - x0);
    if (ptype == 0 || ptype == 2)
      change *= s;
  } else {
    change = std::abs(x0) > 1e-10 ? (x - x0) / x0 : 0.0;
  }
  // A change that is not a number shows as the largest change.
  percent = !(std::abs(change) < 10.0) ? 999 : static_cast<i8b>(std::trunc(100.0 * change));
  // The percentage is truncated, so a change of 0.009 is 0 and is not counted.
  if (percent != 0)
    ++change_count;
}

} // namespace ondrel
