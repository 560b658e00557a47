#include "model_description/expand_formula_module.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"

#include <algorithm>
#include <cstring>

namespace ondrel {

namespace {

// The formula symbols, one character each.
struct symbols {
  char add = '+', drop = '-', inter = ':', fact = '*', nest = '/';

  explicit symbols(const communication &ct)
      : add(first(ct.add_term_symbol)), drop(first(ct.drop_term_symbol)), inter(first(ct.interaction_symbol)),
        fact(first(ct.factorial_symbol)), nest(first(ct.nested_symbol)) {}
  static char first(const std::string &s) { return s.empty() ? ' ' : s[0]; }
  bool is_operator(char c) const { return c == inter || c == fact || c == nest || c == '|'; }
  bool is_sign(char c) const { return c == add || c == drop; }
};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_quote(char c) {
  return c == '"' || c == '\'';
}
bool one_of(char c, const char *set) {
  return c != '\0' && std::strchr(set, c) != nullptr;
}

// Position after the quotation that opens at `p` (the end of the text when it is not closed).
std::size_t after_quote(std::string_view t, std::size_t p) {
  const std::size_t close = t.find(t[p], p + 1);
  return close == std::string_view::npos ? t.size() : close + 1;
}

// A rewrite of `t` that copies quotations unchanged: `step(p, out)` writes what the text from `p`
// (outside any quotation) becomes and returns the position after what it used.
template <class Step> std::string rewrite_outside_quotes(std::string_view t, Step &&step) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t p = 0; p < t.size();) {
    if (is_quote(t[p])) {
      const std::size_t q = after_quote(t, p);
      out.append(t.substr(p, q - p));
      p = q;
    } else {
      p = step(p, out);
    }
  }
  return out;
}

// Every `old` that begins outside a quotation written as `repl`; what is written is not searched again.
std::string replace_all(std::string_view t, std::string_view old, std::string_view repl) {
  return rewrite_outside_quotes(t, [&](std::size_t p, std::string &out) {
    if (t.compare(p, old.size(), old) != 0) {
      out += t[p];
      return p + 1;
    }
    out.append(repl);
    return p + old.size();
  });
}

// Blanks that separate two terms become "+"; other blanks outside function calls go.
std::string replace_spaces_with_plus(std::string_view t) {
  t = rtrim_view(t);
  int depth = 0;
  return rewrite_outside_quotes(t, [&](std::size_t p, std::string &out) {
    const char c = t[p];
    if (c == ' ' && depth == 0) {
      std::size_t q = p;
      while (q < t.size() && t[q] == ' ')
        ++q;
      const bool dropped =
          q == t.size() || out.empty() || one_of(out.back(), "(*+,-/:=|") || one_of(t[q], ")*+,-/:=|");
      if (!dropped)
        out += '+';
      return q;
    }
    if (c == '(' && !out.empty() && is_name_char(out.back()))
      ++depth;
    else if (c == ')' && depth > 0)
      --depth;
    out += c;
    return p + 1;
  });
}

// Blanks that carry no meaning go: one is kept only between two parts of a name-like text.
std::string normalize_spaces(std::string_view t) {
  static constexpr const char *delimiters = "()+-*/|:,=";
  std::string out;
  out.reserve(t.size());
  bool blank = false;
  std::size_t p = 0;
  while (p < t.size()) {
    const char c = t[p];
    if (c == ' ') {
      blank = true;
      ++p;
      continue;
    }
    if (blank && !out.empty()) {
      const bool keep =
          is_quote(c) ? !one_of(out.back(), "+-*/|:,=()")
                      : out.back() == ')' || (!one_of(out.back(), delimiters) && !one_of(c, delimiters));
      if (keep)
        out += ' ';
    }
    blank = false;
    if (is_quote(c)) {
      const std::size_t q = after_quote(t, p);
      out.append(t.substr(p, q - p));
      p = q;
    } else {
      out += c;
      ++p;
    }
  }
  return out;
}

// Inside function brackets an add directly before a dropped number goes: "f(x,+-1)" is "f(x,-1)".
// Outside them the add stays, so that a dropped number there stays a term of its own.
std::string replace_plus_minus(std::string_view t, const symbols &s) {
  int depth = 0;
  return rewrite_outside_quotes(t, [&](std::size_t p, std::string &out) {
    const char c = t[p];
    if (c == '(')
      ++depth;
    else if (c == ')' && depth > 0)
      --depth;
    const bool bare = depth > 0 && c == s.add && p + 2 < t.size() && t[p + 1] == s.drop &&
                      ((t[p + 2] >= '0' && t[p + 2] <= '9') || t[p + 2] == '.');
    if (!bare)
      out += c;
    return p + 1;
  });
}

// One term of an expansion: its sign (the add or the drop symbol) and its text without the sign.
struct signed_term {
  char sign;
  std::string text;
};
using term_list = std::vector<signed_term>;

std::string join_terms(const term_list &terms, const symbols &s) {
  std::size_t size = 0;
  for (const signed_term &t : terms)
    size += t.text.size() + 1;
  std::string out;
  out.reserve(size);
  for (const signed_term &t : terms) {
    if (!out.empty() || t.sign != s.add)
      out += t.sign;
    out += t.text;
  }
  return out;
}

// A leading add goes, then each pair of signs becomes one.
std::string tidy_signs(std::string text, const symbols &s) {
  if (!text.empty() && text[0] == s.add)
    text.erase(0, 1);
  const std::string a(1, s.add), d(1, s.drop);
  text = replace_all(text, a + a, a);
  text = replace_all(text, a + d, d);
  text = replace_all(text, d + a, d);
  return replace_all(text, d + d, d);
}

// The expansion of one term. The text has been checked for bracket faults, so nesting is at most the
// depth the check allows and the recursion below is bounded by it.
class term_expander {
public:
  term_expander(std::string_view text, const symbols &s) : t_(text), s_(s), match_(text.size(), npos) {
    std::vector<std::size_t> open;
    for (std::size_t p = 0; p < t_.size();) {
      if (is_quote(t_[p])) {
        p = after_quote(t_, p);
        continue;
      }
      if (t_[p] == '(') {
        open.push_back(p);
      } else if (t_[p] == ')' && !open.empty()) {
        match_[open.back()] = p;
        open.pop_back();
      }
      ++p;
    }
  }

  bool too_many() const { return too_many_; }

  // The terms of t[b, e): items separated by the add and drop symbols, each a chain of factors; in a
  // bracket, the text from its first comma on is a tail that every term carries.
  term_list sum(std::size_t b, std::size_t e, bool in_brackets) {
    term_list out;
    std::string_view tail;
    if (in_brackets) {
      for (std::size_t p = b; p < e; p = next(p))
        if (t_[p] == ',') {
          tail = t_.substr(p, e - p);
          e = p;
          break;
        }
    }
    char sign = s_.add;
    std::size_t start = b;
    for (std::size_t p = b; p < e; p = next(p)) {
      const char c = t_[p];
      // A sign before a number or directly after an operator belongs to the factor it stands on.
      if (!s_.is_sign(c) || p + 1 >= e || (t_[p + 1] >= '0' && t_[p + 1] <= '9') || t_[p + 1] == '.' ||
          (p > b && s_.is_operator(t_[p - 1])))
        continue;
      if (start < p && !is_blank(t_.substr(start, p - start)))
        chain(start, p, sign, out);
      sign = c;
      start = p + 1;
    }
    if (start < e && !is_blank(t_.substr(start, e - start)))
      chain(start, e, sign, out);
    if (!tail.empty())
      for (signed_term &term : out)
        term.text += tail;
    return out;
  }

private:
  static constexpr std::size_t npos = std::string_view::npos;

  // The position after the character at `p`, a quotation or a matched bracket.
  std::size_t next(std::size_t p) const {
    if (is_quote(t_[p]))
      return after_quote(t_, p);
    if (t_[p] == '(' && match_[p] != npos)
      return match_[p] + 1;
    return p + 1;
  }

  // The function call that is exactly t[b, e): a run of name characters and its bracket.
  bool is_call(std::size_t b, std::size_t e) const {
    std::size_t p = b;
    while (p < e && is_name_char(t_[p]))
      ++p;
    return p > b && p < e && t_[p] == '(' && match_[p] == e - 1;
  }

  // A factor that is no bracket and no call as text, its brackets written out as their terms.
  std::string plain_text(std::size_t b, std::size_t e) {
    std::string out;
    for (std::size_t p = b; p < e;) {
      const std::size_t q = std::min(next(p), e);
      if (t_[p] == '(' && q - 1 == match_[p] && (p == b || !is_name_char(t_[p - 1])))
        out += join_terms(sum(p + 1, q - 1, true), s_);
      else
        out.append(t_.substr(p, q - p));
      p = q;
    }
    return out;
  }

  struct factor {
    std::size_t b, e; // the factor without its sign
    char sign;        // add unless a sign stands in front
    char op;          // the operator after it (none for the last)
    bool has_sign;    // a sign stood in front
  };

  // The chain t[b, e) of factors joined by operators, added to `out` with the item's sign. A chain
  // that holds a bracket or a call is multiplied out: every combination of the factors' terms, in
  // order, dropped when any of them is dropped. Any other chain stays as written.
  void chain(std::size_t b, std::size_t e, char item_sign, term_list &out) {
    while (b < e && t_[b] == ' ')
      ++b;
    while (e > b && t_[e - 1] == ' ')
      --e;
    std::vector<factor> factors;
    bool multiply = false;
    std::size_t start = b;
    for (std::size_t p = b;; p = next(p)) {
      if (p < e && !s_.is_operator(t_[p]))
        continue;
      factor f{start, std::min(p, e), s_.add, p < e ? t_[p] : '\0', false};
      if (f.e - f.b > 1 && s_.is_sign(t_[f.b])) {
        f.sign = t_[f.b++];
        f.has_sign = true;
      }
      if (f.b < f.e && ((t_[f.b] == '(' && match_[f.b] == f.e - 1) || is_call(f.b, f.e)))
        multiply = true;
      factors.push_back(f);
      if (p >= e)
        break;
      start = p + 1;
    }
    if (!multiply) {
      std::string text;
      for (const factor &f : factors) {
        if (f.has_sign)
          text += f.sign;
        text += plain_text(f.b, f.e);
        if (f.op != '\0')
          text += f.op;
      }
      out.push_back({item_sign, std::move(text)});
      return;
    }
    term_list product;
    for (std::size_t k = 0; k < factors.size(); ++k) {
      const factor &f = factors[k];
      const bool flip = (f.sign == s_.drop) != (k == 0 && item_sign == s_.drop);
      term_list terms;
      if (f.b < f.e && t_[f.b] == '(' && match_[f.b] == f.e - 1) {
        terms = sum(f.b + 1, f.e - 1, true);
        if (flip)
          for (signed_term &term : terms)
            term.sign = term.sign == s_.drop ? s_.add : s_.drop;
      } else {
        const std::string text =
            is_call(f.b, f.e) ? std::string(t_.substr(f.b, f.e - f.b)) : plain_text(f.b, f.e);
        terms.push_back({flip ? s_.drop : s_.add, text});
      }
      if (too_many_)
        return;
      if (k == 0) {
        product = std::move(terms);
        continue;
      }
      if (static_cast<double>(product.size()) * static_cast<double>(terms.size()) +
              static_cast<double>(out.size()) >
          static_cast<double>(max_expanded_terms)) {
        too_many_ = true;
        return;
      }
      term_list wider;
      wider.reserve(product.size() * terms.size());
      const char op = factors[k - 1].op;
      for (const signed_term &left : product)
        for (const signed_term &right : terms) {
          std::string text;
          text.reserve(left.text.size() + 1 + right.text.size());
          text.append(left.text).append(1, op).append(right.text);
          wider.push_back(
              {left.sign == s_.drop || right.sign == s_.drop ? s_.drop : s_.add, std::move(text)});
        }
      product = std::move(wider);
    }
    if (out.size() + product.size() > static_cast<std::size_t>(max_expanded_terms)) {
      too_many_ = true;
      return;
    }
    if (out.empty())
      out = std::move(product);
    else
      for (signed_term &term : product)
        out.push_back(std::move(term));
  }

  std::string_view t_;
  const symbols &s_;
  std::vector<std::size_t> match_; // position of the ")" that closes a "(", npos for none
  bool too_many_ = false;
};

void report_invalid(error_handler &eh, std::string_view head, std::string_view what, std::string_view why) {
  eh.eht_add({.message = std::string(head) + std::string(what) + ".", .etype = ehs_error, .terminate = true});
  eh.eht_add({.message = std::string(why), .etype = ehs_continuation});
}

// The first position at bracket depth 0 and outside quotations of one of `chars` in t, or npos.
std::size_t find_at_top(std::string_view t, char c) {
  int depth = 0;
  for (std::size_t p = 0; p < t.size();) {
    if (is_quote(t[p])) {
      p = after_quote(t, p);
      continue;
    }
    if (t[p] == '(')
      ++depth;
    else if (t[p] == ')')
      --depth;
    else if (t[p] == c && depth == 0)
      return p;
    ++p;
  }
  return std::string_view::npos;
}

// The text of "name(" ... ")" when the term is one call of `name` (its bracket closing at the end),
// else nothing.
std::optional<std::string_view> inside_call(std::string_view term, std::string_view name) {
  if (term.size() < name.size() + 2 || !term.starts_with(name) || term[name.size()] != '(' ||
      term.back() != ')')
    return std::nullopt;
  const std::string_view inside = term.substr(name.size() + 1, term.size() - name.size() - 2);
  int depth = 0;
  for (std::size_t p = 0; p < inside.size();) {
    if (is_quote(inside[p])) {
      p = after_quote(inside, p);
      continue;
    }
    if (inside[p] == '(')
      ++depth;
    else if (inside[p] == ')' && --depth < 0)
      return std::nullopt;
    ++p;
  }
  return inside;
}

// A dsum() or str() term: its two components, split at `sep`, expanded one by one.
std::string expand_two_parts(error_handler &eh, const communication &ct, std::string_view name,
                             std::string_view inside, std::size_t sep) {
  std::string out(name);
  out += '(';
  out += expand_formula_term(eh, ct, inside.substr(0, sep));
  if (eh.terminate)
    return out;
  out += inside[sep];
  out += expand_formula_term(eh, ct, inside.substr(sep + 1));
  out += ')';
  return out;
}

// One top-level term of expand_formula; nothing for a term that contributes nothing.
std::string expand_top_level_term(error_handler &eh, const communication &ct, const symbols &s,
                                  std::string_view term) {
  if (term.size() >= 7) {
    if (const auto inside = inside_call(term, "dsum")) {
      std::size_t sep = find_at_top(*inside, '|');
      if (sep == std::string_view::npos)
        sep = find_at_top(*inside, ',');
      if (sep == std::string_view::npos) {
        report_invalid(eh, "Invalid formula: ", term, "Error: missing second component indsum term.");
        return {};
      }
      return expand_two_parts(eh, ct, "dsum", *inside, sep);
    }
  }
  if (term.size() >= 6) {
    if (const auto inside = inside_call(term, "str")) {
      const std::size_t sep = find_at_top(*inside, ',');
      if (sep != std::string_view::npos && !is_blank(*inside))
        return expand_two_parts(eh, ct, "str", *inside, sep);
      if (s.add == '+') {
        report_invalid(eh, "Invalid formula: ", term, "Error: missing comma in str term.");
        return {};
      }
      return "str(" + expand_formula_term(eh, ct, *inside) + ")";
    }
  }
  return expand_formula_term(eh, ct, term);
}

} // namespace

std::optional<std::string> check_brackets(std::string_view text) {
  static constexpr std::size_t max_open = 1000;
  const auto q = [](char c) { return "\"" + std::string(1, c) + "\""; };
  std::vector<std::size_t> open;
  for (std::size_t p = 0; p < text.size(); ++p) {
    const char c = text[p];
    if (c == '(' || c == '[' || c == '{') {
      if (open.size() == max_open)
        return "Stack overflow";
      open.push_back(p);
    } else if (c == ')' || c == ']' || c == '}') {
      const std::string pos = std::to_string(p + 1);
      if (open.empty())
        return "Unexpected closing bracket " + q(c) + " at position " + pos;
      const char o = text[open.back()];
      if ((o == '(' && c != ')') || (o == '[' && c != ']') || (o == '{' && c != '}'))
        return "Mismatched brackets: " + q(o) + " at position " + std::to_string(open.back() + 1) +
               " closed by " + q(c) + " at position " + pos;
      open.pop_back();
    }
  }
  if (!open.empty())
    return "Unclosed bracket " + q(text[open.back()]) + " at position " + std::to_string(open.back() + 1);
  return std::nullopt;
}

std::vector<std::string> split_formula_terms(const communication &ct, std::string_view text) {
  const symbols s(ct);
  text = rtrim_view(text);
  std::vector<std::string> terms;
  if (text.empty())
    return terms;
  char sign = s.add;
  std::size_t p = 0;
  if (s.is_sign(text[0]))
    sign = text[p++];
  std::size_t start = p;
  const auto end_term = [&](std::size_t e) {
    std::string term = sign == s.drop ? std::string(1, s.drop) : std::string();
    term += rtrim_view(text.substr(start, e - start));
    terms.push_back(std::move(term));
  };
  int depth = 0;
  while (p < text.size()) {
    const char c = text[p];
    if (is_quote(c)) {
      p = after_quote(text, p);
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && s.is_sign(c) && p != start) {
      end_term(p);
      sign = c;
      start = p + 1;
    }
    ++p;
  }
  if (start < text.size())
    end_term(text.size());
  return terms;
}

std::string expand_formula_term(error_handler &eh, const communication &ct, std::string_view term) {
  eht_scope scope(eh, "expand_formula_term");
  const symbols s(ct);
  term = rtrim_view(term);
  if (const auto fault = check_brackets(term)) {
    report_invalid(eh, "Invalid formula term: ", term, "Error: " + *fault + ".");
    return std::string(formula_error_text);
  }
  std::string text = s.add == '+' ? replace_spaces_with_plus(term) : std::string(term);
  text = replace_all(normalize_spaces(text), "()", "");
  term_expander expander(text, s);
  const term_list terms = expander.sum(0, text.size(), false);
  if (expander.too_many()) {
    report_invalid(eh, "Invalid formula term: ", term,
                   "Error: its expansion gives more than " + std::to_string(max_expanded_terms) + " terms.");
    return std::string(formula_error_text);
  }
  return tidy_signs(join_terms(terms, s), s);
}

std::string expand_formula(error_handler &eh, const communication &ct, std::string_view text) {
  eht_scope scope(eh, "expand_formula");
  const symbols s(ct);
  std::string t(rtrim_view(text));
  if (s.add == '+')
    t = replace_all(replace_spaces_with_plus(t), "  ", " ");
  std::string joined;
  for (const std::string &term : split_formula_terms(ct, t)) {
    if (term == ",")
      continue;
    const std::string expanded = expand_top_level_term(eh, ct, s, term);
    if (eh.terminate)
      return std::string(formula_error_text);
    if (!joined.empty())
      joined += s.add;
    joined += rtrim_view(expanded);
  }
  const std::string a(1, s.add), d(1, s.drop);
  for (const auto &[from, to] : {std::pair{a + a, a}, {a + d, d}, {d + a, d}, {d + d, d}, {d, a + d}})
    joined = replace_all(joined, from, to);
  for (const auto &[from, to] : {std::pair<std::string_view, std::string_view>{"  ", " "},
                                 {", ", ","},
                                 {"( ", "("},
                                 {"+ ", "+"},
                                 {" +", "+"},
                                 {"(+", "("}})
    joined = replace_all(joined, from, to);
  if (s.add == '+')
    joined = replace_plus_minus(joined, s);
  if (!joined.empty() && (joined[0] == ' ' || joined[0] == '+'))
    joined.erase(0, 1);
  return std::string(rtrim_view(joined));
}

} // namespace ondrel
