#include "model_description/directives/readmd.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/trimmed_text.hpp"
#include "model_description/directives/aimstrip.hpp"
#include "model_description/directives/dtslsh.hpp"
#include "model_description/directives/ox_option.hpp"
#include "model_description/directives/ox_pickds.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

namespace ondrel {

namespace {

// The most entries of a factor table and the most terms a line may name.
constexpr i8b term_limit = 7500;
// The most factors of one "*" product.
constexpr std::size_t product_limit = 4;
// What a residual line starts with.
constexpr std::string_view residual_marker = "RESIDUAL ";

bool is_letter_code(char c) {
  return static_cast<unsigned char>(c) >= 'A';
}

std::size_t word_start(const std::string &s, std::size_t p) {
  const std::size_t b = p == 0 ? std::string::npos : s.rfind(' ', p - 1);
  return b == std::string::npos ? 0 : b + 1;
}

// The interactions of a product of two to four factors, in the order written out: every main
// effect, then the pairs, the triples and the whole product.
std::string product_terms(const std::vector<std::string> &f) {
  const std::size_t n = f.size();
  std::string out;
  // Subsets of each size in lexicographic order of their members.
  std::vector<std::vector<std::size_t>> sets;
  for (std::size_t size = 1; size <= n; ++size) {
    std::vector<std::size_t> pick(size);
    for (std::size_t i = 0; i < size; ++i)
      pick[i] = i;
    for (;;) {
      sets.push_back(pick);
      std::size_t i = size;
      while (i > 0 && pick[i - 1] == n - size + i - 1)
        --i;
      if (i == 0)
        break;
      ++pick[i - 1];
      for (std::size_t j = i; j < size; ++j)
        pick[j] = pick[j - 1] + 1;
    }
  }
  for (const std::vector<std::size_t> &s : sets) {
    if (!out.empty())
      out += ' ';
    for (std::size_t i = 0; i < s.size(); ++i)
      out += (i > 0 ? "." : "") + f[s[i]];
  }
  return out;
}

struct reader {
  error_handler &eh;
  const communication &ct;
  std::string &text;
  model_tables &mt;
  i8b &trait_count;
  const ainv_mtxs *known;
  readmd_result out{};
  bool stop_scan = false;  // read no more terms; keep those read
  nested_term_list list{}; // the terms read, as the dot combinations take them
  nesting_marks marks{};   // dots pending since the last term
  bool just_read = false;  // the last item was a term
  std::size_t start = 0;   // where the terms start (0-based); text before it is never read

  // The pending dot or nesting combination of the terms read last: the interaction of a dot chain, or
  // the per-level factors of a nesting; the new entries take the group of the first term they replace.
  void resolve_pending(std::size_t end) {
    if (marks.chain_count == 0 && !marks.nesting)
      return;
    if (list.count <= 1) {
      marks = {}; // nothing to combine the one term with
      return;
    }
    const i8b chain = marks.nesting ? 1 : std::max<i8b>(std::min(marks.chain_count, list.count - 1), 1);
    const i8b first = list.count - 1 - chain; // 0-based place of the outer term
    const i8b group = out.groups[static_cast<std::size_t>(first)];
    dtslsh(eh, text, list, marks, static_cast<i8b>(end), false, mt);
    if (eh.terminate)
      return;
    out.groups.resize(static_cast<std::size_t>(std::min(first, list.count)));
    out.groups.resize(static_cast<std::size_t>(list.count), group);
    out.terms.assign(list.terms.data(), list.terms.data() + list.count);
  }

  // The constraint code of a "!G" qualifier's letter: "P" 1, "U" 3, "F" 4, any other 0.
  static i8b constraint_code(char c) {
    switch (std::toupper(static_cast<unsigned char>(c))) {
    case 'P':
      return 1;
    case 'U':
      return 3;
    case 'F':
      return 4;
    default:
      return 0;
    }
  }

  // GMCSTR(term) = code, the constraint codes grown to the factor table first.
  void set_constraint(i8b term, i8b code) {
    if (mt.GMCSTR.size() < mt.NFACT)
      reallocate_factor_information(eh, mt.NFACT, mt);
    if (eh.terminate || term < 1 || term > mt.GMCSTR.size())
      return;
    mt.GMCSTR(term) = code;
  }

  // The older nesting syntax: how the same is written now, once per fit.
  void nesting_usage_note() {
    static constexpr std::array<std::string_view, 6> lines = {
        "    Use at(site,3)      instead of  site|3",
        "        at(site,3).col              site|3.col",
        "        at(site,3).A.B              site|3.A.B (invalid)",
        "        at(site).row    instead of  site/row",
        "        at(site,1,3).row ==> at(site,1).row at(site,3).row)",
        "        at(site).row     ==> at(site,1).row at(site,2).row) ..."};
    for (std::size_t i = 0; i < lines.size(); ++i)
      eh.eht_add(
          {.message = std::string(lines[i]), .etype = i == 0 ? ehs_note : ehs_continuation, .unique = true});
  }

  void input_error(const std::string &message) {
    eh.eht_add({.message = message, .ecode = ehc_invalid_syntax, .terminate = true});
    out.failed = true;
  }
  // The word at 0-based p: not a term.
  void invalid_term(std::size_t p) {
    const std::size_t end = std::min(text.find(' ', p), text.size());
    eh.eht_add({.message = " Model term \"" + text.substr(p, end - p) + "\" is not valid/recognised.",
                .etype = ehs_error,
                .terminate = false});
    out.failed = true;
  }

  std::size_t start_position();
  bool rewrite();
  bool expand_products();
  bool equals_forms();
  bool distribute_prefixes();
  bool grouping_calls();
  bool conditional_levels();
  bool spread_constraints();
  void scan(std::size_t p);
  void finish(bool keep_repeats);
};

std::size_t reader::start_position() {
  const std::size_t f = text.find("!FOWN");
  if (f != std::string::npos) {
    const std::size_t p = f + 5;
    if (p < text.size())
      text[p] = ' ';
    return p;
  }
  const std::size_t b = text.find(' ');
  return b == std::string::npos ? text.size() : b;
}

// The stars of the first product become blanks and its terms follow it; false when the read failed.
bool reader::expand_products() {
  for (;;) {
    const std::size_t star = text.find('*');
    if (star == std::string::npos || star + 1 >= text.size() ||
        static_cast<unsigned char>(text[star + 1]) < '@')
      return true;
    std::size_t end = text.find(' ', star);
    if (end == std::string::npos)
      end = text.size();
    std::size_t begin = 0;
    int depth = 0;
    for (std::size_t i = star; i-- > 0;) {
      const char c = text[i];
      if (c == ' ') {
        begin = i + 1;
        break;
      }
      if (c == ')')
        ++depth;
      else if (c == '(' && depth-- == 0) {
        begin = i + 1;
        break;
      }
    }
    std::string product = text.substr(begin, end - begin);
    // A closing parenthesis of an enclosing group goes behind the expansion.
    std::string tail;
    if (!product.empty() && product.back() == ')') {
      const std::string_view last = std::string_view(product).substr(product.rfind('*'));
      if (std::count(last.begin(), last.end(), ')') > std::count(last.begin(), last.end(), '(')) {
        product.pop_back();
        tail = " )";
      }
    }
    std::vector<std::string> factors;
    for (std::size_t from = 0;;) {
      const std::size_t s = product.find('*', from);
      factors.push_back(product.substr(from, s == std::string::npos ? std::string::npos : s - from));
      if (s == std::string::npos)
        break;
      from = s + 1;
    }
    if (factors.size() > product_limit) {
      eh.eht_add({.message = " A*B*C*D*E interaction cannot be expanded: simplify",
                  .etype = ehs_error,
                  .terminate = false});
      eh.eht_add({.message = product, .etype = ehs_continuation, .terminate = false});
      out.failed = true;
      return false;
    }
    text.replace(begin, end - begin, product_terms(factors) + tail);
  }
}

// The part markers of a full model line written with "=" become qualifiers (or blanks); "rcov=~"
// makes the line a residual line. False when an "=" is left: then no term is read.
bool reader::equals_forms() {
  std::size_t eq = text.find('=');
  if (eq == std::string::npos || (eq > 0 && text[eq - 1] == '!'))
    return true;
  while (eq + 1 < text.size() && text[eq + 1] == ' ')
    text.erase(eq + 1, 1);
  while (eq > 0 && text[eq - 1] == ' ')
    text.erase(--eq, 1);
  const auto replace_first = [this](std::string_view form, std::string_view by) {
    const std::size_t at = text.find(form);
    if (at != std::string::npos)
      text.replace(at, form.size(), by);
  };
  replace_first("hglm=~", " !H   ");
  replace_first("random=~", " !R     ");
  replace_first("sparse=~", " !F     ");
  if (const std::size_t at = text.find("fixed="); at != std::string::npos)
    text.replace(at, std::min<std::size_t>(7, text.size() - at), std::string(7, ' '));
  // A residual part makes the whole line a residual line: the terms after "rcov=~" follow the marker
  // "RESIDUAL", which stands before the scan's start and so is never read as a term.
  if (const std::size_t at = text.find("rcov=~"); at != std::string::npos) {
    const std::size_t first = text.find('=');
    const std::string before =
        trimmed_text(std::string_view(text).substr(std::min(start, at), at - std::min(start, at)));
    if (!before.empty())
      eh.eht_add({.message = "the terms before rcov=~ are not read: " + before, .etype = ehs_warning});
    text = std::string(residual_marker) + text.substr(std::min(first + 2, text.size()));
    start = residual_marker.size();
  }
  if (text.find('=') != std::string::npos) {
    eh.eht_add({.message = "Unexpected \"=\" in the model line", .etype = ehs_error, .terminate = false});
    stop_scan = true;
    return false;
  }
  return true;
}

// P.(a b -c) is P.a P.b -P.c: the prefix runs back to the previous blank, a parenthesised part of it
// kept whole and its other commas read as blanks; the items are separated by blanks or commas outside
// nested parentheses. An empty list or a stray ")" in the prefix is an invalid term.
bool reader::distribute_prefixes() {
  for (std::size_t dot = text.find(".("); dot != std::string::npos; dot = text.find(".(")) {
    const std::size_t begin = word_start(text, dot);
    std::string prefix;
    int depth = 0;
    for (std::size_t i = begin; i < dot; ++i) {
      const char c = text[i];
      if (c == '(')
        ++depth;
      else if (c == ')' && --depth < 0) {
        invalid_term(begin);
        return false;
      }
      prefix += c == ',' && depth == 0 ? ' ' : c;
    }
    std::vector<std::string> items;
    std::string item;
    depth = 0;
    std::size_t close = std::string::npos;
    for (std::size_t i = dot + 2; i < text.size(); ++i) {
      const char c = text[i];
      if (depth == 0 && c == ')') {
        close = i;
        break;
      }
      if (depth == 0 && (c == ' ' || c == ',')) {
        if (!item.empty())
          items.push_back(item);
        item.clear();
        continue;
      }
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      item += c;
    }
    if (!item.empty())
      items.push_back(item);
    if (close == std::string::npos || items.empty()) {
      invalid_term(begin);
      return false;
    }
    std::string expanded;
    for (const std::string &t : items) {
      if (!expanded.empty())
        expanded += ' ';
      expanded += t.front() == '-' ? "-" + prefix + "." + t.substr(1) : prefix + "." + t;
    }
    text.replace(begin, close + 1 - begin, expanded);
  }
  return true;
}

// link(...) and str(...) become the group marks "![" ... "!]"; their closing parenthesis has to be set
// off by a blank (after it, or ", " after it, or a blank before it).
bool reader::grouping_calls() {
  for (;;) {
    const std::size_t l = text.find("link("), s = text.find("str(");
    if (l == std::string::npos && s == std::string::npos)
      return true;
    const bool link = l != std::string::npos && (s == std::string::npos || l < s);
    const std::size_t at = link ? l : s;
    const std::size_t open = at + (link ? 4 : 3);
    int depth = 0;
    std::size_t close = std::string::npos;
    for (std::size_t i = open; i < text.size(); ++i) {
      if (text[i] == '~')
        text[i] = ' ';
      depth += text[i] == '(' ? 1 : text[i] == ')' ? -1 : 0;
      if (depth == 0) {
        close = i;
        break;
      }
    }
    if (close == std::string::npos) {
      invalid_term(at);
      return false;
    }
    const bool set_off = close + 1 >= text.size() || text[close + 1] == ' ' ||
                         text.compare(close + 1, 2, ", ") == 0 || text[close - 1] == ' ';
    if (!set_off) {
      const std::string where =
          "(" + std::string(4 - std::min<std::size_t>(4, std::to_string(at + 1).size()), ' ') +
          std::to_string(at + 1) +
          std::string(4 - std::min<std::size_t>(4, std::to_string(close + 1).size()), ' ') +
          std::to_string(close + 1) + ")";
      eh.eht_add({.message = " Failed to parse   str(..) at character" + where,
                  .etype = ehs_error,
                  .terminate = false});
      eh.eht_add({.message = "    A space is required after the closing parenthesis.",
                  .etype = ehs_continuation,
                  .terminate = false});
      out.failed = true;
      return false;
    }
    text.replace(close, 1, " !] ");
    text.replace(at, open + 1 - at, link ? " ![  " : " ![ ");
  }
}

// Conditional terms: a bare at(X) stands for one term per level of X, written out as the level list
// at(X,1,...,n); a level range has to run upwards (3:1 names no level). False when the read failed.
bool reader::conditional_levels() {
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (p > 0 && (std::isalnum(static_cast<unsigned char>(text[p - 1])) || text[p - 1] == '_'))
      continue;
    std::string_view call;
    for (const std::string_view c : {"at(", "sat(", "satv(", "@("})
      if (text.compare(p, c.size(), c) == 0)
        call = c;
    if (call.empty())
      continue;
    const std::size_t close = text.find(')', p);
    if (close == std::string::npos)
      continue;
    const std::string args = text.substr(p + call.size(), close - p - call.size());
    if (args.find_first_of(",( ") == std::string::npos) {
      const i8b x = mt.mt_factor_id(args);
      if (x < 1) {
        invalid_term(p);
        return false;
      }
      i8b n = mt.FLEVEL(x);
      if (n < 3) {
        n = 2;
        eh.eht_add({.message = "in expanding at(" + args + "), " + args + " is assumed to have 2 levels",
                    .etype = ehs_notice});
        eh.eht_add({.message = "if more, specify the number in the variable definition for " + args,
                    .etype = ehs_continuation});
      }
      std::string levels;
      for (i8b l = 1; l <= n; ++l)
        levels += "," + std::to_string(l);
      text.insert(close, levels);
      continue;
    }
    for (std::size_t colon = args.find(':'); colon != std::string::npos; colon = args.find(':', colon + 1)) {
      std::size_t from = colon, to = colon + 1;
      while (from > 0 && std::isdigit(static_cast<unsigned char>(args[from - 1])))
        --from;
      while (to < args.size() && std::isdigit(static_cast<unsigned char>(args[to])))
        ++to;
      if (from < colon && to > colon + 1 && colon - from < 18 && to - colon < 19 &&
          std::stoll(args.substr(from, colon - from)) > std::stoll(args.substr(colon + 1, to - colon - 1))) {
        invalid_term(p);
        return false;
      }
    }
  }
  return true;
}

// A "!G" code of 2 or more after a conditional term of several levels goes to every term of its
// expansion: the term is written out here, the qualifier after each of its terms.
bool reader::spread_constraints() {
  for (std::size_t q = text.find('!', start); q != std::string::npos; q = text.find('!', q + 1)) {
    if (q + 2 >= text.size() || std::toupper(static_cast<unsigned char>(text[q + 1])) != 'G' ||
        constraint_code(text[q + 2]) < 2)
      continue;
    std::size_t end = q;
    while (end > start && text[end - 1] == ' ')
      --end;
    const std::size_t begin = std::max(word_start(text, end), start);
    std::string expansion = text.substr(begin, end - begin);
    if (expansion.find("at(") == std::string::npos && expansion.find("@(") == std::string::npos)
      continue;
    aimstrip(eh, expansion);
    if (eh.terminate)
      return false;
    std::vector<std::string> terms;
    for (std::size_t b = expansion.find_first_not_of(' '); b != std::string::npos;
         b = expansion.find_first_not_of(' ', b)) {
      const std::size_t e = std::min(expansion.find(' ', b), expansion.size());
      terms.push_back(expansion.substr(b, e - b));
      b = e;
    }
    if (terms.size() < 2)
      continue;
    const std::string qualifier = text.substr(q, 3);
    std::string written;
    for (std::size_t t = 0; t + 1 < terms.size(); ++t)
      written += terms[t] + " " + qualifier + " ";
    written += terms.back();
    text.replace(begin, end - begin, written);
    q = begin + written.size() + (q - end);
  }
  return true;
}

bool reader::rewrite() {
  // A "+" at the end reads as a continuation comma; the others separate terms.
  const std::size_t L = rtrim_view(text).size();
  if (L > 0 && text[L - 1] == '+')
    text[L - 1] = ',';
  std::replace(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(L), '+', ' ');
  // A:B is the interaction A.B; a level range such as 1:3 keeps its colon.
  for (std::size_t i = text.size(); i-- > 0;)
    if (text[i] == ':' && i + 1 < text.size() && is_letter_code(text[i + 1]))
      text[i] = '.';
  // A level vector ,c(1,2) is the list ,1,2.
  for (std::size_t v = text.find(",c("); v != std::string::npos; v = text.find(",c(", v)) {
    text.erase(v + 1, 2);
    const std::size_t close = text.find(')', v);
    if (close != std::string::npos)
      text.erase(close, 1);
  }
  // The first comma that separates two words becomes a blank.
  for (std::size_t c = text.find(','); c != std::string::npos; c = text.find(',', c + 1)) {
    if (c + 1 >= text.size() || text[c + 1] == ' ')
      continue;
    const std::size_t stop = text.find_first_of(" ()", c + 1);
    if (stop != std::string::npos && text[stop] != ')') {
      text[c] = ' ';
      break;
    }
  }
  // Nesting: W/B is W W.B.
  for (std::size_t s = text.find('/'); s != std::string::npos; s = text.find('/')) {
    const std::size_t w = word_start(text, s);
    const std::string word = text.substr(w, s - w);
    text.replace(s, 1, " " + word + ".");
  }
  if (!expand_products())
    return false;
  if (!equals_forms())
    return !out.failed;
  std::replace(text.begin(), text.end(), '~', ' ');
  // Separators and group brackets stand apart, so that no term is read with one attached ("B]").
  for (std::size_t q = text.find_first_of("|;[]"); q != std::string::npos;
       q = text.find_first_of("|;[]", q + 2)) {
    if (q > 0 && text[q - 1] == '!') {
      --q; // "![" and "!]" stay whole
      text.insert(q + 2, " ");
      text.insert(q, " ");
      ++q;
      continue;
    }
    text.insert(q + 1, " ");
    text.insert(q, " ");
  }
  if (!distribute_prefixes() || !grouping_calls() || !conditional_levels() || !spread_constraints())
    return false;
  aimstrip(eh, text);
  return !eh.terminate;
}

void reader::scan(std::size_t p) {
  i8b group = 0;
  bool in_group = false;
  while (p < text.size() && !stop_scan && !out.failed && !eh.terminate) {
    const std::string_view rest = rtrim_view(std::string_view(text).substr(p));
    if (rest.empty())
      return;
    if (rest == ",") {
      input_error("was not expecting to have to read a new line in READMD");
      return;
    }
    const char c = text[p];
    if (c == ' ' || c == ',' || c == ')') {
      if (just_read) {
        resolve_pending(p);
        just_read = false;
        if (eh.terminate)
          return;
      }
    }
    if (c == ' ' || c == ',') {
      ++p;
      continue;
    }
    if (c == ')') {
      const std::size_t from = p + 1 > 13 ? p + 1 - 13 : 0;
      eh.eht_add({.message = "Unmatched \")\" in model: ..." + text.substr(from, p + 1 - from),
                  .etype = ehs_error,
                  .terminate = false});
      return;
    }
    if (c == '!') {
      const char q = p + 1 < text.size() ? text[p + 1] : ' ';
      if ((q == 'H' || q == 'h') && p + 2 < text.size() &&
          (text.compare(p, 3, "!HD") == 0 || text.compare(p, 3, "!HL") == 0)) {
        input_error("not handling HGLM models anymore");
        return;
      }
      // A constraint code for the variance parameters of the last term read.
      if (q == 'g' || q == 'G') {
        const char letter = p + 2 < text.size() ? text[p + 2] : ' ';
        if (const i8b code = constraint_code(letter); code != 0 && !out.terms.empty())
          set_constraint(std::abs(out.terms.back()), code);
        if (eh.terminate)
          return;
        p += letter == ' ' ? 2 : 3;
        continue;
      }
      if (text.compare(p, 3, "!SM") == 0 || text.compare(p, 3, "!sm") == 0) {
        ox_option(eh, text, "!SM!sm", 3, 0);
        if (eh.terminate)
          return;
        continue;
      }
      if (q == '[' || q == '{') {
        ++group;
        in_group = true;
      } else if (q == ']' || q == '}') {
        in_group = false;
      }
      p += 2;
      continue;
    }
    if (c == '[' || c == ']') {
      if (c == '[')
        ++group;
      in_group = c == '[';
      ++p;
      continue;
    }
    if (c == '|' || c == ';') {
      group = 1;
      in_group = true;
      ++p;
      continue;
    }
    if (c == '.' && just_read && !marks.nesting) {
      ++marks.chain_count;
      ++p;
      continue;
    }
    if (c == '.') {
      invalid_term(p);
      return;
    }
    // The older nesting syntax "A _ B": the terms on either side become B within each level of A.
    if (c == '/' || c == '_') {
      nesting_usage_note();
      if (marks.nesting || marks.chain_count > 0) {
        invalid_term(p);
        return;
      }
      marks.nesting = true;
      ++p;
      continue;
    }
    i8b position = static_cast<i8b>(p) + 1, term = 0, failure = 0;
    wp real = 0.0;
    ox_pickds(eh, ct, text, term, position, pickds_add, mt, real, trait_count, false, known, failure);
    if (eh.terminate)
      return;
    if (failure != 0) {
      invalid_term(p);
      return;
    }
    just_read = false;
    if (term != 0) {
      ++list.count;
      if (!list.terms.allocated() || list.terms.ubound() < list.count) {
        list.terms.resize_upper(2 * list.count + 8);
        list.first_values.resize_upper(2 * list.count + 8);
        list.second_values.resize_upper(2 * list.count + 8);
      }
      list.terms(list.count) = term;
      list.first_values(list.count) = 0.0;
      list.second_values(list.count) = 0.0;
      out.terms.push_back(term);
      out.groups.push_back(in_group ? group : 0);
      just_read = true;
    } else if (marks.chain_count > 0 || marks.nesting) {
      invalid_term(p);
      return;
    }
    p = static_cast<std::size_t>(std::max<i8b>(position, static_cast<i8b>(p) + 1));
    if (p < text.size() && text[p] != '.' && just_read && marks.chain_count > 0 && text[p] != ' ' &&
        text[p] != ',' && text[p] != ')') {
      invalid_term(p);
      return;
    }
    if (mt.NFACT >= term_limit) {
      invalid_term(p < text.size() ? p : text.size());
      return;
    }
  }
}

void reader::finish(bool keep_repeats) {
  std::vector<i8b> terms, groups;
  for (std::size_t i = 0; i < out.terms.size(); ++i) {
    const i8b t = out.terms[i];
    if (t <= 0 || (!keep_repeats && std::find(terms.begin(), terms.end(), t) != terms.end()))
      continue;
    terms.push_back(t);
    groups.push_back(out.groups[i]);
  }
  out.terms.swap(terms);
  out.groups.swap(groups);
  if (static_cast<i8b>(out.terms.size()) >= term_limit) {
    eh.eht_add({.message = " Model term list is too long", .etype = ehs_error, .terminate = false});
    out.failed = true;
    return;
  }
  text.clear();
}

} // namespace

readmd_result readmd(error_handler &eh, const communication &ct, std::string &text, model_tables &mt,
                     i8b &trait_count, const ainv_mtxs *known) {
  eht_scope scope(eh, "READMD");
  reader r{.eh = eh, .ct = ct, .text = text, .mt = mt, .trait_count = trait_count, .known = known};
  const bool keep_repeats = text.starts_with("Re");
  r.start = r.start_position();
  if (!r.rewrite() || eh.terminate)
    return r.out;
  // The rewrites do not move text before the start.
  if (!r.stop_scan)
    r.scan(std::min(r.start, text.size()));
  if (r.out.failed || eh.terminate)
    return r.out;
  r.resolve_pending(rtrim_view(text).size());
  if (eh.terminate)
    return r.out;
  r.finish(keep_repeats);
  return r.out;
}

} // namespace ondrel
