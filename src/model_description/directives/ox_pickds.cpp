/*
 * Reads one item, a number or a model term, from a line and gives back its value or its entry
 * number in the factor table. ox_pickds skips blanks and signs, cuts out the term and asks whereis
 * for it; if that finds nothing and the mode allows it, resolve_new builds an entry. Arguments of
 * calls go through resolve_argument, which can come back to resolve_new, so inner terms enter the
 * table before the term that uses them. pending prepares slot NFACT + 1 without counting it, so
 * arguments must be resolved before it is called.
 */
#include "model_description/directives/ox_pickds.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "model_description/directives/ox_nextfact.hpp"
#include "model_description/function_codes.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

namespace ondrel {

namespace {

// Longer terms are refused before any lookup, and whereis accepts a text of exactly this length on
// a prefix match alone.
constexpr std::size_t max_term = 48;

// Values for INTER row 1 of entries that are not interactions. They are negative because a
// positive row 1 is read as the left entry of an interaction, as last_component does.
constexpr i8b kind_mv = -4;
constexpr i8b kind_moving_average = -6;
constexpr i8b kind_trait = -8;
constexpr i8b kind_units = -9;
constexpr i8b kind_selection = -27;
constexpr i8b kind_out = -28;
constexpr i8b kind_zero = -39;
constexpr i8b kind_variance_model = -40;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ')
    s.remove_prefix(1);
  return rtrim_view(s);
}

// Positions (0-based) of the commas of `s` outside any parenthesis.
std::vector<std::size_t> top_level_commas(std::string_view s) {
  std::vector<std::size_t> out;
  int depth = 0;
  // For "g(a,b),2" the one position returned is 6, since the comma at 3 lies at depth 1.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(' || s[i] == '[' || s[i] == '{')
      ++depth;
    else if (s[i] == ')' || s[i] == ']' || s[i] == '}')
      --depth;
    else if (s[i] == ',' && depth == 0)
      out.push_back(i);
  }
  return out;
}

// The integer and real value of a number text; none when it is not one.
struct number_text {
  i8b integer = 0;
  wp real = 0.0;
};
std::optional<number_text> read_number_text(std::string_view s) {
  s = trim(s);
  if (s.empty())
    return std::nullopt;
  // strtod needs a terminated string, which a view does not promise.
  std::string text(s);
  char *end = nullptr;
  const wp v = std::strtod(text.c_str(), &end);
  // The whole trimmed text must be a number, so "3x" is refused. The bound keeps the truncated
  // value inside the integer's range; "-2.7" gives integer -2 and real -2.7.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || std::fabs(v) > 9.0e18)
    return std::nullopt;
  return number_text{static_cast<i8b>(std::trunc(v)), v};
}

// The state of one ox_pickds call. The line, table, trait count and failure flag are references,
// so changes made deep in a nested term reach the caller. Positions in the line are 1-based, while
// offsets within a term's text are 0-based.
struct scanner {
  error_handler &eh;
  const communication &ct;
  std::string &line;
  i8b mode;
  model_tables &mt;
  i8b &trait_count;
  const ainv_mtxs *known;
  i8b &failure;
  i8b L;

  // Positions outside 1 to L read as blank, so scans can look one past the end without a test of
  // their own.
  char at(i8b p) const { return p >= 1 && p <= L ? line[static_cast<std::size_t>(p - 1)] : ' '; }

  std::string_view name_of(i8b e) const { return rtrim_view(mt.FACTOR(e)); }
  bool is_symbol(std::string_view text, const std::string &symbol) const {
    return !symbol.empty() && text == rtrim_view(symbol);
  }

  void not_parsed(std::string_view term) {
    eh.eht_add({.message = std::string(trim(term)) + " not successfully parsed", .ecode = ehc_invalid_syntax});
  }

  // ---- Table entries ---------------------------------------------------------------------------------

  // The slot after the last counted entry, cleared and named; 0 when the table could not grow.
  i8b pending(std::string_view name) {
    // NFACT is not raised here: a second call before the slot is counted would return the same
    // slot and clear it again.
    const i8b e = mt.NFACT + 1;
    reallocate_factor_information(eh, e, mt.FLEVEL, mt.FACTOR, mt.NLEV, mt.INTER, &mt.FACONST, &mt.GMCSTR);
    if (eh.terminate)
      return 0;
    for (i8b r = 1; r <= 4; ++r)
      mt.INTER(r, e) = 0;
    mt.FLEVEL(e) = 0;
    mt.NLEV(e) = 0;
    mt.FACONST(e) = 0.0;
    mt.GMCSTR(e) = 1;
    mt.FACTOR(e) = std::string(trim(name));
    mt.mt_names_changed();
    return e;
  }
  // A complete entry: counted at once.
  i8b add_entry(std::string_view name, i8b kind, i8b levels, i8b nlev, i8b r2 = 0, i8b r3 = 0, i8b r4 = 0) {
    const i8b e = pending(name);
    if (e == 0)
      return 0;
    mt.INTER(1, e) = kind;
    mt.INTER(2, e) = r2;
    mt.INTER(3, e) = r3;
    mt.INTER(4, e) = r4;
    mt.FLEVEL(e) = levels;
    mt.NLEV(e) = nlev;
    mt.NFACT = e;
    return e;
  }
  // Row 1 is the left entry and row 2 the right one, with their level counts in rows 3 and 4.
  // Sides of 3 and 4 levels give an entry of 12.
  i8b add_interaction(std::string_view name, i8b left, i8b right) {
    return add_entry(name, left, mt.FLEVEL(left) * mt.FLEVEL(right), 0, right, mt.FLEVEL(left),
                     mt.FLEVEL(right));
  }
  i8b add_trait_entry(std::string_view name) { return add_entry(name, kind_trait, -8, 0, 0, -1, 0); }

  // ---- Looking a name up -------------------------------------------------------------------------------

  // The last component of an interaction entry, followed through INTER row 2.
  i8b last_component(i8b e) const {
    // An interaction is recognised by NLEV 0 and positive rows 1 and 2. If A.B.C was built as A
    // joined with B.C, the walk goes from A.B.C to B.C and then to C. The guard ends it even if
    // the rows formed a cycle.
    i8b g = e;
    for (i8b guard = 0; guard <= mt.NFACT && mt.NLEV(g) == 0 && mt.INTER(1, g) > 0 && mt.INTER(2, g) > 0 &&
                        mt.INTER(2, g) <= mt.NFACT;
         ++guard)
      g = mt.INTER(2, g);
    return g;
  }

  // Whether `text`, which contains a ".", may abbreviate entry e in a model line.
  bool dotted_abbreviation_takes(std::string_view text, i8b e) const {
    if (text.back() == ')' || mode != pickds_model_line)
      return true;
    // In a model line "Site.Var" may stand for "Site.Variety" only if its tail leads to the same
    // last component. An earlier entry named exactly "Var" rules it out, since the text then means
    // that factor; otherwise the first earlier entry starting with "Var" must be the last
    // component of e.
    const std::string_view tail = text.substr(text.rfind('.') + 1);
    for (i8b g = 1; g < e; ++g)
      if (name_of(g) == tail)
        return false;
    for (i8b g = 1; g < e; ++g)
      if (name_of(g).starts_with(tail))
        return last_component(e) == g;
    return true;
  }

  // The entry a name denotes, 0 when none; "units" and the trait symbol are added when missing.
  // `quiet` only asks whether the name is known: no warning, no entry added (-1 for a name that would
  // be added).
  i8b whereis(std::string_view text, bool quiet = false) {
    text = rtrim_view(text);
    if (text.empty())
      return 0;
    const i8b n = std::min(mt.NFACT, mt.FACTOR.size());
    for (i8b e = 1; e <= n; ++e) {
      const std::string_view name = name_of(e);
      // Entries are tried in table order, and the first one that begins with the text and passes
      // the tests below settles the answer.
      if (!name.starts_with(text))
        continue;
      if (text.size() == max_term)
        return e;
      const std::string_view rest = name.substr(text.size());
      if (rest.empty())
        return e;
      // "Site" must not be taken for "Site.Variety" or "Site(3)", which are longer terms and not
      // fuller spellings of the same name.
      if (rest.find('.') != std::string_view::npos || rest.front() == '(')
        continue;
      if (text.find('.') != std::string_view::npos) {
        if (dotted_abbreviation_takes(text, e))
          return e;
        continue;
      }
      // The mean's symbol has to match in full: if it is "mu", a factor called "much" is not taken
      // for it.
      if (is_symbol(text, ct.variable_name_mu))
        continue;
      // "mv" may shorten only an entry of its own kind, such as the "mv_estimates" entry that
      // reserved_name adds.
      if (text == "mv") {
        if (mt.INTER(1, e) == kind_mv)
          return e;
        continue;
      }
      return abbreviation(text, e, n, quiet);
    }
    // The nonzero answer counts as known for separator_at_level_one, which must not change the
    // table while it is still deciding how to read a call.
    if (quiet)
      return text == "units" || is_symbol(text, ct.variable_name_trait) ? -1 : 0;
    if (text == "units")
      return add_entry("units", kind_units, -9, 0);
    if (is_symbol(text, ct.variable_name_trait))
      return add_trait_entry(text);
    return 0;
  }

  // `text` abbreviates entry e: a later entry named exactly by it wins, else e with a warning for
  // every later entry the text abbreviates as well.
  i8b abbreviation(std::string_view text, i8b e, i8b n, bool quiet) {
    // With "Variety" before "Var" in the table, the text "Var" meets Variety first but has to
    // resolve to Var.
    for (i8b g = e + 1; g <= n; ++g)
      if (name_of(g) == text)
        return g;
    for (i8b g = e + 1; g <= n && !quiet; ++g) {
      const std::string_view other = name_of(g);
      if (other.starts_with(text) && other.substr(text.size()).find('.') == std::string_view::npos)
        eh.eht_add({.message = "ambiguous model term \"" + std::string(text) + "\" is taken as \"" +
                               std::string(name_of(e)) + "\" and not \"" + std::string(other) + "\"",
                    .etype = ehs_warning});
    }
    return e;
  }

  // ---- New terms -------------------------------------------------------------------------------------

  // A term not in the table; its entry, or 0 after a message or with the failure flag set.
  i8b resolve_new(std::string_view term) {
    term = trim(term);
    if (term.empty()) {
      failure = 1;
      return 0;
    }
    // The order of the tests matters. Brackets at the end mark a selection, a call is tried as a
    // variance model before it is tried as a function, and whatever is left is a reserved name or
    // is reported as unknown.
    if (term.back() == ']' || term.back() == '}')
      return selection(term);
    const std::size_t open = term.find('(');
    if (open != std::string_view::npos && open > 0 && term.back() == ')') {
      // An empty optional means the term is not a variance model and the next reading is tried. A
      // held 0 means it was one but failed, and that ends the attempt.
      if (const std::optional<i8b> e = variance_model(term, open))
        return *e;
      const std::string_view fname = term.substr(0, open);
      if (const std::optional<i8b> code = model_function_code(fname))
        return function_call(term, open, *code, fname);
    }
    if (const std::optional<i8b> e = reserved_name(term))
      return *e;
    return unrecognised(term);
  }

  // An argument: an entry, an interaction of two entries, or a nested term.
  i8b resolve_argument(std::string_view arg, std::string_view term) {
    arg = trim(arg);
    if (const i8b e = whereis(arg); e != 0 || eh.terminate)
      return e;
    // Plain dotted names are joined from known entries. Text with a parenthesis, comma or blank is
    // left to the code below, because a dot in it may belong to an inner call.
    if (!arg.empty() && arg.front() >= 'A' && arg.find('.') != std::string_view::npos &&
        arg.find_first_of("(, ") == std::string_view::npos)
      return argument_interaction(arg, term);
    if (const std::optional<std::size_t> dot = last_component_dot(arg)) {
      // X.B with X a call or selection: B must be known, and X must have been read before.
      const std::string_view left = arg.substr(0, *dot);
      if (const i8b right = whereis(arg.substr(*dot + 1)); right != 0 && !eh.terminate) {
        const i8b l = whereis(left);
        if (eh.terminate)
          return 0;
        if (l == 0) {
          eh.eht_add({.message = "Cannot find " + std::string(left) + " to form " + std::string(arg),
                      .etype = ehs_error,
                      .terminate = true});
          return 0;
        }
        return add_interaction(arg, l, right);
      }
      if (eh.terminate)
        return 0;
    }
    return resolve_new(arg);
  }

  // The last "." outside parentheses that joins a component (a name from "A" up) to the text before it.
  static std::optional<std::size_t> last_component_dot(std::string_view arg) {
    std::optional<std::size_t> found;
    int depth = 0;
    // In "f(a.b).C" the dot before C is found. In "f(x).2" none is, since '2' sorts below 'A' and
    // so cannot start a component.
    for (std::size_t i = 0; i + 1 < arg.size(); ++i) {
      const char c = arg[i];
      if (c == '(' || c == '[' || c == '{')
        ++depth;
      else if (c == ')' || c == ']' || c == '}')
        --depth;
      else if (c == '.' && depth == 0 && i > 0 && arg[i + 1] >= 'A')
        found = i;
    }
    return found;
  }

  // A.B inside an argument: both sides must be entries already.
  i8b argument_interaction(std::string_view arg, std::string_view term) {
    // The split is at the first dot and the right side is resolved recursively, so A.B.C with no
    // part yet joined adds B.C first and then A joined with it. A missing component gives a
    // message that the term must be defined beforehand.
    const std::size_t dot = arg.find('.');
    const i8b left = whereis(arg.substr(0, dot));
    const i8b right = left != 0 && !eh.terminate ? resolve_argument_side(arg.substr(dot + 1)) : 0;
    if (eh.terminate)
      return 0;
    if (left == 0 || right == 0) {
      not_parsed(term);
      eh.eht_add({.message = "you need to predefine " + std::string(arg), .etype = ehs_continuation});
      return 0;
    }
    return add_interaction(arg, left, right);
  }
  i8b resolve_argument_side(std::string_view side) {
    if (const i8b e = whereis(side); e != 0 || eh.terminate)
      return e;
    if (side.find('.') == std::string_view::npos)
      return 0;
    const std::size_t dot = side.find('.');
    const i8b left = whereis(side.substr(0, dot));
    const i8b right = left != 0 ? resolve_argument_side(side.substr(dot + 1)) : 0;
    if (left == 0 || right == 0 || eh.terminate)
      return 0;
    return add_interaction(side, left, right);
  }

  // x[k] or x{k}.
  i8b selection(std::string_view term) {
    const std::size_t open = term.find_first_of("[{");
    if (open == std::string_view::npos || open == 0) {
      not_parsed(term);
      return 0;
    }
    // The length leaves out both brackets: in "x[3]" open is 1, and one character from index 2 is
    // read. An index that is not a number is passed on as 0.
    const std::optional<number_text> k = read_number_text(term.substr(open + 1, term.size() - open - 2));
    const i8b f = resolve_argument(term.substr(0, open), term);
    if (f == 0 || eh.terminate)
      return 0;
    return build(term, kind_selection, f, k ? k->integer : 0, 0, 0, 0.0);
  }

  // Hands a function entry to ox_nextfact; the pending slot must be named (and prepared) first.
  i8b build(std::string_view term, i8b code, i8b f, i8b k, i8b j, i8b m, wp r,
            const std::optional<i8b> row4 = {}, std::optional<i8b> row3 = {}, std::optional<wp> constant = {}) {
    // The argument f must already be resolved here, because an entry added after pending would
    // take the same slot. Rows 3 and 4 and the constant are set before ox_nextfact runs on the
    // prepared slot.
    const i8b e = pending(term);
    if (e == 0)
      return 0;
    if (row4)
      mt.INTER(4, e) = *row4;
    if (row3)
      mt.INTER(3, e) = *row3;
    if (constant)
      mt.FACONST(e) = *constant;
    i8b fail = 0;
    ox_nextfact(eh, ct, line, code, f, k, j, m, r, mt, trait_count, known, fail);
    if (eh.terminate)
      return 0;
    if (fail != 0) {
      // The function cannot be applied: its entry is not left in the table.
      mt.NFACT = e - 1;
      not_parsed(term);
      return 0;
    }
    // The entry number is read from NFACT after the call, so it relies on ox_nextfact having
    // counted the entry.
    return mt.NFACT;
  }

  // The end (0-based, exclusive) of the argument text that starts at `from`: the first ",", blank or ")"
  // (and, for the component after a dot, "."), after its first character, outside the parentheses
  // opened within it.
  static std::size_t argument_end(std::string_view term, std::size_t from, bool stop_at_dot) {
    int open = 0;
    // The scan starts one past `from`, so the first character of an argument cannot end it. The
    // ")" of an inner call lowers the count, and the first unmatched one ends the argument.
    for (std::size_t i = from + 1; i < term.size(); ++i) {
      const char c = term[i];
      if (c == '(') {
        ++open;
      } else if (c == ')') {
        if (open == 0)
          return i;
        --open;
      } else if (open == 0 && (c == ',' || c == ' ' || (stop_at_dot && c == '.'))) {
        return i;
      }
    }
    return term.size();
  }

  // Whether the walk over a call's punctuation meets its last separator ("," or blank) inside the
  // first argument of the outermost call: that argument is then not a known term followed only by
  // numbers, so the call is not read as a variance model. Levels open at each "(" and at each "." inside
  // parentheses; the walk skips the text of a known level and stops at once when the first argument is
  // known and only the call's end, or a "," with no "." after it, follows.
  bool separator_at_level_one(std::string_view term) {
    int depth = 0;
    i8b levels = 0, current = 0, last_separator = -1;
    for (std::size_t i = 0; i < term.size();) {
      const char c = term[i];
      if (c == '(') {
        ++depth;
        // A ")" lowers depth but does not restore `current`. In "f(g(x),2)" with x known and g(x)
        // not, x opens level 2, the comma is then counted at level 2, and the result is false.
        current = ++levels;
        const std::size_t to = argument_end(term, i + 1, false);
        if (whereis(term.substr(i + 1, to - i - 1), true) != 0) {
          // With x known, "f(x)" and "f(x,2)" stop here, while "f(x,0.5)" goes on because of the
          // dot; its comma then counts at level 1 and the result is true.
          if (current == 1 &&
              (to + 1 >= term.size() || (term[to] == ',' && term.find('.', to) == std::string_view::npos)))
            return false;
          i = to;
          continue;
        }
      } else if (c == ')') {
        --depth;
      } else if (c == ',' || c == ' ') {
        last_separator = current;
      } else if (c == '.' && depth > 0 && i + 1 < term.size() && term[i + 1] >= 'A') {
        current = ++levels;
        const std::size_t to = argument_end(term, i + 1, true);
        if (whereis(term.substr(i + 1, to - i - 1), true) != 0) {
          if (to >= term.size() || term[to] != '.')
            break;
          i = to;
          continue;
        }
      }
      ++i;
    }
    return last_separator == 1;
  }

  // A variance-model call; none when the name is not one.
  std::optional<i8b> variance_model(std::string_view term, std::size_t open) {
    const std::string_view head = term.substr(0, std::min<std::size_t>(4, term.size()));
    // Each name in the list takes four characters, so a match at a multiple of 4 is a whole name
    // and not a piece spanning two. When nothing is found, npos leaves remainder 3 and the test
    // fails. One-letter function names are excluded by open == 1.
    if (open == 1 || (head.size() == 4 && std::string_view("and(dev(fac(giv(grm(ide(lin(ref(xfa(").find(head) % 4 == 0) ||
        term.starts_with("hs("))
      return std::nullopt;
    if (term.starts_with("ma1("))
      eh.eht_add({.message = "Design function ma1(.) is now treated as a Variance Function", .etype = ehs_notice});
    if (separator_at_level_one(term))
      return std::nullopt;
    for (const variance_model_name &vm : variance_model_names) {
      if (!term.starts_with(vm.name))
        continue;
      i8b order = 0, letters = 0;
      std::size_t p = vm.name.size();
      bool bad = false;
      for (; p < term.size() && term[p] != '('; ++p) {
        // Digits after the name form a decimal number, so "12" gives 1 * 10 + 2 = 12, and each
        // accepted letter adds its own value to a separate sum. Their total becomes the variant.
        if (is_digit(term[p])) {
          order = order * 10 + (term[p] - '0');
        } else if (const i8b add = variance_model_letter(term[p]); add > 0) {
          letters += add;
        } else {
          bad = true;
          break;
        }
      }
      // The suffix must run exactly to the first "("; if it does not, a later name in the list may
      // still fit.
      if (bad || p != open)
        continue;
      return variance_model_entry(term, open, vm.structure_code, order + letters);
    }
    return std::nullopt;
  }

  i8b variance_model_entry(std::string_view term, std::size_t open, i8b code, i8b variant) {
    std::string_view args = term.substr(open + 1, term.size() - open - 2);
    const std::string_view first = trim(args);
    // An argument that does not start with a letter is a size instead of a factor. Size 5 gives 5
    // levels, or 7 when the code is 31 and the variant is 2.
    if (first.empty() || first.front() < 'A') {
      const std::optional<number_text> v = read_number_text(first);
      if (!v) {
        not_parsed(term);
        return 0;
      }
      return add_entry(term, kind_variance_model, v->integer + (code == 31 ? variant : 0), 0, code, 0, variant);
    }
    const std::vector<std::size_t> commas = top_level_commas(args);
    bool comma_after_factor = false;
    if (!commas.empty()) {
      comma_after_factor = true;
      // With no variant in the name, a number after the last comma supplies it: "(Site,2)" gives
      // variant 2 and factor Site. If the name already carries one, or the last argument ends in
      // ")", everything after the first comma is dropped.
      if (variant == 0 && term[term.size() - 2] != ')') {
        if (const std::optional<number_text> v = read_number_text(args.substr(commas.back() + 1)))
          variant = v->integer;
        args = args.substr(0, commas.back());
      } else {
        args = args.substr(0, commas.front());
      }
    }
    const std::string_view factor_text = trim(args);
    i8b f = whereis(factor_text);
    // Only text holding "(" or "." is tried as a term to be built; a plain unknown name is not.
    if (f == 0 && !eh.terminate && factor_text.find_first_of("(.") != std::string_view::npos)
      f = resolve_argument(factor_text, term);
    if (eh.terminate)
      return 0;
    if (f == 0) {
      // The failure flag already tells the caller, so the terminating error is not added on top of
      // it.
      if (failure != 0)
        return 0;
      eh.eht_add({.message = "Unrecognised argument in " + std::string(term), .etype = ehs_error, .terminate = true});
      return 0;
    }
    if (code == 20) {
      // The entry is built either way, as the user wrote it, before the error is reported.
      const i8b e =
          add_entry(term, mt.INTER(1, f), mt.FLEVEL(f), 1, mt.INTER(2, f), mt.INTER(3, f), mt.INTER(4, f));
      if (e != 0 && mt.INTER(1, f) != -1)
        eh.eht_add({.message = "nrm() may only be used on a factor defined with  !P; not " +
                               std::string(name_of(f)),
                    .etype = ehs_error,
                    .terminate = true});
      return e;
    }
    if (code == 21)
      return build(term, -2, f, 0, 0, 0, 0.0, variant);
    // A comma without a variant selects a different build: the entry goes through ox_nextfact with
    // code -11, and its row 2 is then overwritten with 31.
    if (code == 31 && variant == 0 && comma_after_factor) {
      const i8b e = build(term, -11, f, 0, 0, 0, 0.0);
      if (e != 0)
        mt.INTER(2, e) = 31;
      return e;
    }
    return add_entry(term, kind_variance_model, mt.FLEVEL(f) + (code == 31 ? variant : 0), mt.NLEV(f), code, f,
                     variant);
  }

  // A model-function call f(x), f(x, a) or f(x, a, b).
  i8b function_call(std::string_view term, std::size_t open, i8b code, std::string_view fname) {
    const std::string_view args = term.substr(open + 1, term.size() - open - 2);
    const std::vector<std::size_t> commas = top_level_commas(args);
    if (code == kind_out) {
      // Here both arguments are numbers: "(12,3)" puts 12 in row 4 and 3 in row 2, and "(12)"
      // leaves row 2 at 1. A second argument that is present but unreadable is refused.
      const std::optional<number_text> k = read_number_text(commas.empty() ? args : args.substr(0, commas[0]));
      std::optional<number_text> j;
      if (!commas.empty())
        j = read_number_text(args.substr(commas[0] + 1));
      if (!k || (!commas.empty() && !j)) {
        not_parsed(term);
        return 0;
      }
      return add_entry(term, kind_out, 1, 0, j ? j->integer : 1, 0, k->integer);
    }
    std::size_t x_end = args.size();
    std::string_view a, b;
    if (commas.size() == 1) {
      x_end = commas[0];
      a = args.substr(commas[0] + 1);
    } else if (commas.size() >= 2) {
      // The last two arguments are a and b, and everything before them is kept together as x.
      const std::size_t c1 = commas[commas.size() - 2], c2 = commas.back();
      x_end = c1;
      a = args.substr(c1 + 1, c2 - c1 - 1);
      b = args.substr(c2 + 1);
    }
    a = trim(a);
    b = trim(b);
    i8b k = 0, j = 0, m = 0;
    wp r = 0.0;
    std::optional<i8b> row4, row3;
    std::optional<wp> constant;
    if (fname == "giv" || fname == "grm" || fname == "g")
      row4 = 1;
    // These defaults stand for a multiplier of 1, kept as the integer 1 with scale 0, when no
    // second argument is given.
    if (code == -12) {
      row3 = 1;
      row4 = 0;
    }
    if (!a.empty()) {
      // Letters sort above '@', so this separates numbers, signs and points from names.
      if (a.front() <= '@') {
        const std::optional<number_text> v = read_number_text(a);
        if (!v) {
          not_parsed(term);
          return 0;
        }
        constant = v->real;
        row4 = v->integer;
        if (code == -12 && !scaled_constant(v->real, row3, row4)) {
          not_parsed(term);
          return 0;
        }
        k = v->integer;
        r = v->real;
      } else if (code == 1) {
        // For this code a name as the second argument is not looked up; its presence alone sets k
        // to 1.
        k = 1;
      } else if ((k = whereis(a)) == 0) {
        failure = eh.terminate ? 0 : 1;
        return 0;
      }
    }
    if (!b.empty()) {
      m = 1;
      if (b.front() <= '@') {
        const std::optional<number_text> v = read_number_text(b);
        if (!v) {
          not_parsed(term);
          return 0;
        }
        // The third argument takes over k, and r when it is a number. For f(x,2,5), unless the
        // code is -12, build receives k = j = 5, r = 5.0 and m = 1, while the 2 survives in row 4
        // and the constant.
        k = j = v->integer;
        r = v->real;
      } else if ((j = whereis(b)) == 0) {
        failure = eh.terminate ? 0 : 1;
        return 0;
      } else {
        k = j;
      }
    }
    // x is resolved last, so an unreadable a or b is refused before x can add entries to the
    // table.
    const i8b f = resolve_argument(args.substr(0, x_end), term);
    if (f == 0 || eh.terminate)
      return 0;
    return build(term, code, f, k, j, m, r, row4, row3, constant);
  }

  // and(x, v): v kept as a scaled integer of about eight digits (row 3) and its scale (row 4).
  static bool scaled_constant(wp v, std::optional<i8b> &row3, std::optional<i8b> &row4) {
    // For 0.25 the logarithm is about -0.6, so the scale is trunc(8.6) = 8 and row 3 becomes
    // 25000000. For 2 the scale is 7 and row 3 is 20000000. Zero has no finite logarithm and is
    // refused, as are values whose scale falls outside 0 to 18.
    const wp scale = std::trunc(8.0 - std::log10(std::fabs(v)));
    if (v == 0.0 || !std::isfinite(scale) || scale < 0.0 || scale > 18.0)
      return false;
    row4 = static_cast<i8b>(scale);
    row3 = static_cast<i8b>(std::trunc(v * std::pow(10.0, scale)));
    return true;
  }

  // The reserved names; none when the text is not one.
  std::optional<i8b> reserved_name(std::string_view term) {
    if (term == "mv")
      return add_entry("mv_estimates", kind_mv, 0, 0);
    const bool mean = is_symbol(term, ct.variable_name_mu);
    if (mean || is_symbol(term, ct.variable_name_trait))
      return mean_or_trait(term, mean);
    if (term == "units")
      return add_entry("units", kind_units, -9, 0);
    if (term == "Zero" || term == "zero" || term.starts_with("Zero(") || term.starts_with("Zero_") ||
        term.starts_with("zero(") || term.starts_with("zero_")) {
      i8b levels = 1;
      if (term.size() != 4) {
        // Five characters are the name and its "(" or "_": "Zero(5)" leaves "5)" and then 5
        // levels, and "zero_3" gives 3. The bare name has 1 level.
        std::string_view digits = term.substr(5);
        if (!digits.empty() && digits.back() == ')')
          digits.remove_suffix(1);
        const std::optional<number_text> v = read_number_text(digits);
        if (!v) {
          not_parsed(term);
          return 0;
        }
        levels = v->integer;
      }
      return add_entry(term, kind_zero, levels, 0);
    }
    if (term == "ma1")
      return add_entry("Moving Average", kind_moving_average, -6, 0);
    return std::nullopt;
  }

  i8b mean_or_trait(std::string_view term, bool mean) {
    i8b e = mt.NFACT + 1;
    // The entry added below clears slot NFACT + 1, so if the trait count points there its contents
    // must move first. With NFACT 4 and a trait count of 5, slot 5 is copied to slot 6, the count
    // becomes 6 and the new entry takes slot 5.
    if (trait_count == e) {
      // The slot as it stands moves to the entry numbered by the new trait count.
      ++trait_count;
      reallocate_factor_information(eh, trait_count, mt.FLEVEL, mt.FACTOR, mt.NLEV, mt.INTER, &mt.FACONST,
                                    &mt.GMCSTR);
      if (eh.terminate)
        return 0;
      mt.FACTOR(trait_count) = mt.FACTOR(e);
      mt.INTER(1, trait_count) = mt.INTER(1, e);
      mt.FLEVEL(trait_count) = mt.FLEVEL(e);
      mt.NLEV(trait_count) = 0;
      mt.mt_names_changed();
    }
    i8b levels = trait_count;
    // The mean has one level and raises a trait count of 0 to 1; the trait entry takes the trait
    // count as its levels.
    if (mean) {
      levels = 1;
      if (trait_count == 0)
        trait_count = 1;
    }
    e = add_entry(term, kind_trait, levels, 0, 0, -1, 0);
    return e;
  }

  i8b unrecognised(std::string_view term) {
    const std::size_t open = term.find('(');
    if (open == std::string_view::npos || open == 0) {
      if (!term.starts_with("HS"))
        eh.eht_add({.message = "Variable " + std::string(term) + " not yet defined", .etype = ehs_warning});
    } else {
      eh.eht_add({.message = "unrecognised function in model term " + std::string(term), .etype = ehs_warning});
      if (term.front() < 'a')
        eh.eht_add({.message = "model functions are all lower case!", .etype = ehs_continuation});
    }
    // The messages above are warnings, so it is this flag that tells the caller the term could not
    // be read. Callers such as ox_option_full then treat the word as text.
    failure = 1;
    return 0;
  }

  // ---- The item --------------------------------------------------------------------------------------

  // A number at `position`; result and real value as ox_pickds gives them.
  void number(i8b &position, i8b sign, bool real_mode, i8b &result, wp &real_value) {
    wp value = 0.0;
    i8b decimals = 0, consumed = 0;
    bool point = false;
    i8b p = position;
    // Digits are gathered as if there were no point, and the decimals are taken off at the end. In
    // real mode "12.5e2" gives 125 with one decimal, the exponent makes it 12500, and the result
    // is 1250.
    for (; p <= L; ++p) {
      const char c = at(p);
      if (is_digit(c)) {
        value = value * 10.0 + (c - '0');
        if (point)
          ++decimals;
      } else if (c == '.' && real_mode) {
        point = true;
      } else {
        break;
      }
      ++consumed;
    }
    if (consumed == 0) {
      failure = 1;
      return;
    }
    const char next = at(p);
    const bool exponent = next == 'e' || next == 'E' || next == 'd' || next == 'D';
    if (!real_mode) {
      // In integer mode a point or exponent means a real value was written. The message quotes up
      // to four characters on each side, and the result stays 0 with position unmoved.
      if (next == '.' || exponent) {
        const i8b from = p < 5 ? 1 : p - 4;
        const i8b to = std::min(L, p + 4);
        eh.eht_add({.message = "unexpected value [" +
                               line.substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(to - from + 1)) +
                               "], maybe !r is missing from the model line",
                    .ecode = ehc_invalid_syntax});
        return;
      }
      position = p - 1;
      // The cap comes before the cast because converting a real beyond the integer's range is
      // undefined.
      result = static_cast<i8b>(std::trunc(std::min(value + 1e-8, 9.0e18))) * sign;
      return;
    }
    if (exponent) {
      i8b power = 0;
      bool negative = false;
      for (++p; p <= L && (is_digit(at(p)) || at(p) == '+' || at(p) == '-'); ++p) {
        if (at(p) == '-')
          negative = true;
        else if (at(p) != '+')
          power = std::min<i8b>(power * 10 + (at(p) - '0'), 100000);
      }
      value *= std::pow(10.0, static_cast<wp>(negative ? -power : power));
    }
    position = p - 1;
    real_value = value * static_cast<wp>(sign) * std::pow(10.0, static_cast<wp>(-decimals));
    result = 0;
  }

  // The end (1-based, inclusive) of the term at `start`; 0 after a message.
  i8b term_end(i8b start) {
    i8b end = start;
    while (end <= L && at(end) != ' ' && at(end) != '~')
      ++end;
    --end;
    const std::string_view token(line.data() + start - 1, static_cast<std::size_t>(end - start + 1));
    // A term may hold blanks inside its parentheses, so the end is sought again with depth
    // counted: the first token of "f(a b)" is "f(a", but the term runs to the ")".
    if (token.find_first_of("()") != std::string_view::npos) {
      int depth = 0;
      i8b p = start;
      for (; p <= L; ++p) {
        const char c = at(p);
        if (c == '(')
          ++depth;
        else if (c == ')')
          --depth;
        else if (depth <= 0 && (c == ' ' || c == '~'))
          break;
      }
      if (depth != 0) {
        // In a model line an unbalanced token is still accepted when it names or abbreviates a
        // known entry.
        if (mode == pickds_model_line && whereis(token) != 0)
          return end;
        eh.eht_add({.message = "\"" + std::string(trim(token)) + "\" is not a valid/complete model term",
                    .ecode = ehc_invalid_syntax});
        return 0;
      }
      end = p - 1;
    }
    // A trailing comma separates items and is not part of the name; a comma standing alone is kept
    // so that the term is not empty.
    if (end > start && at(end) == ',')
      --end;
    return end;
  }

  // A blank inside the parentheses of a new term becomes a comma when no comma precedes it.
  void blank_to_comma(i8b start, i8b end) {
    for (i8b p = start; p <= end; ++p) {
      // Only the first separator matters: "f(a b)" becomes "f(a,b)", while a term whose comma
      // comes first is left alone. The replacement keeps the length, so positions found earlier
      // still hold.
      if (at(p) == ',')
        return;
      if (at(p) == ' ') {
        line[static_cast<std::size_t>(p - 1)] = ',';
        return;
      }
    }
  }

  // Where a "." or "/" at depth zero splits a term (0-based), none when it does not.
  static std::optional<std::size_t> operator_split(std::string_view term) {
    int depth = 0;
    for (std::size_t i = 0; i < term.size(); ++i) {
      const char c = term[i];
      if (c == '(' || c == '[' || c == '{')
        ++depth;
      else if (c == ')' || c == ']' || c == '}')
        --depth;
      else if ((c == '.' || c == '/') && depth == 0 && i > 0)
        return i;
    }
    return std::nullopt;
  }
};

} // namespace

void ox_pickds(error_handler &eh, const communication &ct, std::string &line, i8b &result, i8b &position,
               i8b mode, model_tables &mt, wp &real_value, i8b &trait_count, bool real_mode,
               const ainv_mtxs *known, i8b &failure, i8b line_length) {
  eht_scope scope(eh, "OX_PICKDS");
  result = 0;
  // A result of 0 without the failure flag has several causes, among them an empty rest of the
  // line, a "~", a real-mode number or a term refused with a message.
  failure = 0;
  const i8b size = static_cast<i8b>(line.size());
  const i8b L = line_length > 0 ? std::min(line_length, size) : size;
  scanner s{eh, ct, line, mode, mt, trait_count, known, failure, L};
  i8b sign = 1;
  for (;; ++position) {
    if (position < 1)
      position = 1;
    if (position > L)
      return;
    const char c = s.at(position);
    if (c == ' ') {
      if (rtrim_view(std::string_view(line).substr(static_cast<std::size_t>(position - 1),
                                                   static_cast<std::size_t>(L - position + 1)))
              .empty())
        return;
      continue;
    }
    // A plus is erased from the line, while a minus stays there and is remembered over following
    // blanks, so "- A" gives the negative entry number of A.
    if (c == '+') {
      line[static_cast<std::size_t>(position - 1)] = ' ';
      continue;
    }
    if (c == '-') {
      sign = -1;
      continue;
    }
    if (c == '~')
      return;
    break;
  }
  // Characters up to '?' cannot start a term. One that is not part of a number, such as "!", makes
  // number set the failure flag.
  if (static_cast<unsigned char>(s.at(position)) <= '?') {
    s.number(position, sign, real_mode, result, real_value);
    return;
  }

  const i8b start = position;
  const i8b end = s.term_end(start);
  if (end == 0 || eh.terminate)
    return;
  std::string term = line.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(end - start + 1));
  if (term.size() > max_term) {
    eh.eht_add({.message = "model term name \"" + std::string(trim(term)) + "\" is too long", .etype = ehs_info});
    return;
  }
  // The full text is looked up before any split, so an interaction already in the table is
  // returned whole, with position on its last character.
  if (const i8b e = s.whereis(term); e != 0 || eh.terminate) {
    if (eh.terminate)
      return;
    result = e * sign;
    position = end;
    return;
  }
  if (mode == pickds_lookup) {
    s.not_parsed(term);
    return;
  }
  // A term joined to the next by an operator at depth zero: its first part is the item.
  i8b last = end;
  // For a new "A.B" only A is read and position stops on its last character, leaving the dot for
  // the caller to act on, as the chain loop in ox_option_full does.
  if (const std::optional<std::size_t> split = scanner::operator_split(term)) {
    term.resize(*split);
    last = start + static_cast<i8b>(*split) - 1;
    if (const i8b e = s.whereis(term); e != 0 || eh.terminate) {
      if (!eh.terminate) {
        result = e * sign;
        position = last;
      }
      return;
    }
  }
  s.blank_to_comma(start, last);
  // The term is copied again because the line may have just changed. The copy also keeps the views
  // used below independent of later changes to the line.
  term = line.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(last - start + 1));
  const i8b e = s.resolve_new(term);
  // position still stands at the start of the term here, so a failed term is not skipped.
  if (e == 0 || eh.terminate)
    return;
  result = e * sign;
  position = last;
}

} // namespace ondrel
