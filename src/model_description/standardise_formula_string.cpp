#include "model_description/standardise_formula_string.hpp"

#include "api/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/blank_trim.hpp"
#include "model_description/expand_formula_module.hpp"

#include <vector>

namespace ondrel {

namespace {

std::string_view element(const string_array &a, i8b k) {
  const std::optional<std::string> &t = a.elements(k).text;
  return t ? std::string_view(*t) : std::string_view();
}

// Step 2: every dropped term that follows a term gets the add symbol in front of its drop symbol.
std::string mark_dropped_terms(const communication &ct, std::string_view formula) {
  const string_array pieces = parse_string(
      formula, {.sep_chars = ct.drop_term_symbol, .open_chars = "\"", .clean = false, .keep_seps = true});
  const bool add_is_blank = is_blank(ct.add_term_symbol);
  std::string out;
  out.reserve(formula.size() + formula.size() / 4);
  for (i8b k = 1; k <= pieces.sat_size(); ++k) {
    const std::string_view piece = element(pieces, k);
    if (k > 1 && piece == ct.drop_term_symbol) {
      std::string_view before = element(pieces, k - 1);
      if (!add_is_blank)
        before = rtrim_view(before);
      const bool attached = !before.empty() && (before.ends_with(ct.add_term_symbol) ||
                                                before.ends_with(ct.fun_arg_sep) ||
                                                before.ends_with(ct.fun_open_brace));
      if (!attached)
        out += ct.add_term_symbol;
    }
    out += piece;
  }
  return out;
}

// Step 4: the pieces between and including the delimiters, blanks around operators removed. Returns
// false, with the message, when the formula ends in an operator.
bool tidy_operators(error_handler &eh, const communication &ct, std::string_view formula, std::string &text,
                    const source_line *line) {
  const std::string delimiters = ct.interaction_symbol + ct.factorial_symbol + ct.nested_symbol +
                                 ct.add_term_symbol + "=" + ct.fun_arg_sep + "|" + ct.fun_open_brace +
                                 ct.fun_close_brace + ct.vec_open_brace + ct.vec_close_brace;
  const bool blank_is_delimiter = delimiters.find(' ') != std::string::npos;
  const string_array split =
      parse_string(text, {.sep_chars = delimiters, .open_chars = "\"", .keep_seps = true});
  const std::size_t n = static_cast<std::size_t>(split.sat_size());
  std::vector<std::string> piece(n);
  for (std::size_t k = 0; k < n; ++k)
    piece[k] = element(split, static_cast<i8b>(k + 1));
  // Removed pieces leave the list; neighbours are the nearest pieces still in it.
  std::vector<std::size_t> prev(n), next(n);
  for (std::size_t k = 0; k < n; ++k) {
    prev[k] = k == 0 ? n : k - 1;
    next[k] = k + 1;
  }
  std::size_t first = 0, last = n == 0 ? n : n - 1;
  const auto remove = [&](std::size_t k) {
    if (prev[k] == n)
      first = next[k];
    else
      next[prev[k]] = next[k];
    if (next[k] == n)
      last = prev[k];
    else
      prev[next[k]] = prev[k];
  };
  const auto is_blank_piece = [](const std::string &s) { return is_blank(s); };
  const bool decimal_repair = delimiters.find('.') != std::string::npos;
  for (std::size_t k = first; k < n; k = next[k]) {
    const std::size_t before = prev[k], after = next[k];
    if (decimal_repair && piece[k] == ".") {
      const bool num_before = before != n && is_numeric(piece[before]);
      const bool num_after = after != n && is_numeric(piece[after]);
      if (num_before != num_after)
        piece[k] = num_before ? ".0" : "0.";
    }
    if (delimiters.find(piece[k]) == std::string::npos) {
      piece[k] = std::string(trim_blanks_view(piece[k]));
      continue;
    }
    if (before != n && is_blank_piece(piece[before]))
      remove(before);
    if (after != n && is_blank_piece(piece[after]) && !(blank_is_delimiter && piece[k] == ct.fun_close_brace))
      remove(after);
  }
  if (last < n && piece[last].size() == 1 && delimiters.find(piece[last]) != std::string::npos &&
      piece[last] != ct.fun_close_brace) {
    report_interface_error(eh, {.message = "incomplete term in the model statement",
                                .line = line,
                                .text = piece[last],
                                .extra = formula});
    return false;
  }
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t k = first; k < n; k = next[k])
    joined += piece[k];
  text = std::move(joined);
  return true;
}

// Appends every combination of `size` factors from position `first` on, in increasing factor order,
// each written as its factors joined by the interaction symbol.
void expand_factorial(const communication &ct, const string_array &factors, std::string &accumulator, i8b size,
                      i8b current, i8b first, const std::string &prefix) {
  const i8b n = factors.sat_size();
  for (i8b k = first; k <= n; ++k) {
    std::string text = prefix.empty() ? std::string(element(factors, k))
                                      : prefix + ct.interaction_symbol + std::string(element(factors, k));
    if (current == size) {
      if (!accumulator.empty())
        accumulator += ct.add_term_symbol;
      accumulator += text;
    } else {
      expand_factorial(ct, factors, accumulator, size, current + 1, k + 1, text);
    }
  }
}

// Steps 7 to 9 for one term; false, with the message, for a term that cannot be written out.
bool expand_term(error_handler &eh, const communication &ct, std::string &term, const source_line *line) {
  if (term.empty() || is_numeric(term))
    return true;
  const bool factorial = term.find(ct.factorial_symbol) != std::string::npos;
  if (!factorial && term.find(ct.nested_symbol) == std::string::npos)
    return true;
  const string_array parts =
      parse_string(term, {.sep_chars = factorial ? ct.factorial_symbol : ct.nested_symbol,
                          .open_chars = "\"" + ct.fun_open_brace,
                          .close_chars = "\"" + ct.fun_close_brace});
  if (factorial) {
    if (parts.sat_size() > max_factorial_factors) {
      report_interface_error(eh, {.message = "too many factors in a factorial term in the model, at most " +
                                             std::to_string(max_factorial_factors) + " are allowed",
                                  .line = line,
                                  .text = term});
      return false;
    }
    std::string accumulator;
    for (i8b d = 1; d <= parts.sat_size(); ++d)
      expand_factorial(ct, parts, accumulator, d, 1, 1, std::string());
    term = std::move(accumulator);
    return true;
  }
  if (parts.sat_size() != 2) {
    report_interface_error(eh, {.message = "invalid nested term in the model", .line = line, .text = term});
    return false;
  }
  const std::string p1(element(parts, 1));
  term = p1 + ct.add_term_symbol + p1 + ct.interaction_symbol + std::string(element(parts, 2));
  return true;
}

} // namespace

void standardise_formula_string(error_handler &eh, const communication &ct, std::string_view formula,
                                std::string &result, const source_line *line) {
  eht_scope scope(eh, "STANDARDISE_FORMULA_STRING");
  formula = rtrim_view(formula);
  result.clear();
  if (is_blank(formula))
    return;
  result = mark_dropped_terms(ct, formula);
  compress_white_space(result);
  result = std::string(rtrim_view(result));
  if (!tidy_operators(eh, ct, formula, result, line))
    return;
  if (result.find('(') != std::string::npos) {
    result = expand_formula(eh, ct, result);
    if (eh.terminate)
      return;
  }
  const string_array split = parse_string(result, {.sep_chars = ct.add_term_symbol, .open_chars = "\""});
  std::string joined;
  joined.reserve(result.size());
  for (i8b k = 1; k <= split.sat_size(); ++k) {
    std::string term(element(split, k));
    if (!expand_term(eh, ct, term, line))
      return;
    if (term.empty())
      continue;
    if (!joined.empty())
      joined += ct.add_term_symbol;
    joined += term;
  }
  result = std::move(joined);
}

} // namespace ondrel
