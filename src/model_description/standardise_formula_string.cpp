#include "model_description/standardise_formula_string.hpp"

#include "foundation/communication_type.hpp"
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

// Hands the pieces of `text` (up to its last non-blank) between the separator characters to `fn`,
// never splitting inside double quotes; with `keep_seps` every separator is a piece of its own. Empty
// pieces are skipped. The tokenizer of the string arrays does the same, but a formula of ten thousand
// terms would make it build arrays of tens of thousands of texts: this keeps to views of the text.
template <class F> void for_each_piece(std::string_view text, std::string_view seps, bool keep_seps, F &&fn) {
  text = rtrim_view(text);
  std::size_t start = 0, p = 0;
  while (p < text.size()) {
    const char c = text[p];
    if (c == '"') {
      const std::size_t close = text.find('"', p + 1);
      p = close == std::string_view::npos ? text.size() : close + 1;
      continue;
    }
    if (seps.find(c) == std::string_view::npos) {
      ++p;
      continue;
    }
    if (start < p)
      fn(text.substr(start, p - start), false);
    if (keep_seps)
      fn(text.substr(p, 1), true);
    start = ++p;
  }
  if (start < text.size())
    fn(text.substr(start), false);
}

// Every dropped term that follows a term gets the add symbol in front of its drop symbol.
std::string mark_dropped_terms(const communication &ct, std::string_view formula) {
  const bool add_is_blank = is_blank(ct.add_term_symbol);
  std::string out;
  out.reserve(formula.size() + formula.size() / 4);
  std::optional<std::string_view> before;
  for_each_piece(formula, ct.drop_term_symbol, true, [&](std::string_view piece, bool) {
    if (before && piece == ct.drop_term_symbol) {
      const std::string_view b = add_is_blank ? *before : rtrim_view(*before);
      const bool attached = !b.empty() && (b.ends_with(ct.add_term_symbol) || b.ends_with(ct.fun_arg_sep) ||
                                           b.ends_with(ct.fun_open_brace));
      if (!attached)
        out += ct.add_term_symbol;
    }
    out += piece;
    before = piece;
  });
  return out;
}

// Blanks around operators removed. Pieces are visited in order, each with the next one in
// view; a piece removed as the blank neighbour of a delimiter is the one kept just before it, or the
// one that comes next. Returns false, with the message, when the formula ends in an operator.
bool tidy_operators(error_handler &eh, const communication &ct, std::string_view formula, std::string &text,
                    const source_line *line) {
  const std::string delimiters = ct.interaction_symbol + ct.factorial_symbol + ct.nested_symbol +
                                 ct.add_term_symbol + "=" + ct.fun_arg_sep + "|" + ct.fun_open_brace +
                                 ct.fun_close_brace + ct.vec_open_brace + ct.vec_close_brace;
  const bool blank_is_delimiter = delimiters.find(' ') != std::string::npos;
  const bool decimal_repair = delimiters.find('.') != std::string::npos;
  std::string joined;
  joined.reserve(text.size());
  std::optional<std::string_view> last; // the piece kept last (its text ends `joined`)
  bool drop_next_blank = false;
  const auto visit = [&](std::string_view piece, std::optional<std::string_view> after) {
    if (drop_next_blank && is_blank(piece)) {
      drop_next_blank = false;
      return;
    }
    drop_next_blank = false;
    if (decimal_repair && piece == ".") {
      const bool num_before = last && is_numeric(*last);
      const bool num_after = after && is_numeric(*after);
      if (num_before != num_after)
        piece = num_before ? ".0" : "0.";
    }
    if (delimiters.find(piece) != std::string::npos) {
      if (last && is_blank(*last))
        joined.resize(joined.size() - last->size());
      drop_next_blank = !(blank_is_delimiter && piece == ct.fun_close_brace);
    }
    joined += piece;
    last = piece;
  };
  std::optional<std::string_view> pending;
  for_each_piece(text, delimiters, true, [&](std::string_view piece, bool) {
    piece = trim_blanks_view(piece);
    if (piece.empty() && blank_is_delimiter)
      piece = " ";
    if (pending)
      visit(*pending, piece);
    pending = piece;
  });
  if (pending)
    visit(*pending, std::nullopt);
  if (last && last->size() == 1 && delimiters.find(*last) != std::string::npos &&
      *last != ct.fun_close_brace) {
    report_interface_error(
        eh,
        {.message = "incomplete term in the model statement", .line = line, .text = *last, .extra = formula});
    return false;
  }
  text = std::move(joined);
  return true;
}

// Appends every combination of `size` factors from position `first` on, in increasing factor order,
// each written as its factors joined by the interaction symbol.
void expand_factorial(const communication &ct, const string_array &factors, std::string &accumulator,
                      i8b size, i8b current, i8b first, const std::string &prefix) {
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

// The number of terms that writing out `term` gives: 2^n - 1 for a factorial of n factors.
std::int64_t written_out_terms(const communication &ct, std::string_view term) {
  if (term.empty() || term.find(ct.factorial_symbol) == std::string_view::npos)
    return 1;
  std::int64_t factors = 1;
  for (std::size_t p = term.find(ct.factorial_symbol); p != std::string_view::npos;
       p = term.find(ct.factorial_symbol, p + 1))
    ++factors;
  // Above the factor limit expand_term refuses the term with its own message.
  return factors > max_factorial_factors ? 1 : (std::int64_t{1} << factors) - 1;
}

// One term with its factorial or nested operator written out; false, with the message, for a term that cannot
// be written out.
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
  // Nested within the intercept, the term would be an interaction with a one-level constant that
  // the equations and the Wald tests count differently: refused, with what to write instead.
  if (equal_trimmed(p1, ct.variable_name_mu)) {
    report_interface_error(eh, {.message = "a term cannot be nested within the intercept " + p1 + ": write " +
                                           p1 + ct.add_term_symbol + std::string(element(parts, 2)),
                                .line = line,
                                .text = term});
    return false;
  }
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
  std::string joined;
  joined.reserve(result.size());
  bool failed = false;
  std::string term;
  std::int64_t terms = 0;
  for_each_piece(result, ct.add_term_symbol, false, [&](std::string_view piece, bool) {
    if (failed)
      return;
    term = trim_blanks_view(piece);
    terms += written_out_terms(ct, term);
    if (terms > max_formula_terms) {
      report_interface_error(eh, {.message = "the model formula expands to more than " +
                                             std::to_string(max_formula_terms) + " terms",
                                  .line = line,
                                  .text = std::string(formula)});
      failed = true;
    } else if (!expand_term(eh, ct, term, line)) {
      failed = true;
    } else if (!term.empty()) {
      if (!joined.empty())
        joined += ct.add_term_symbol;
      joined += term;
    }
  });
  if (!failed)
    result = std::move(joined);
}

} // namespace ondrel
