// F and P statements: linear functions of the parameters, each appended as a parameter of its own.
#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "prediction/vpredict_evaluator.hpp"
#include "prediction/vpredict_parameters.hpp"
#include "prediction/vpredict_statements.hpp"

#include <cstdlib>
#include <vector>

namespace ondrel {

namespace {

constexpr std::size_t max_terms = 200;

struct linear_term {
  i8b index = 0; // current index: negative until the signs are settled
  i8b last = 0;
  wp coefficient = 1.0;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The expression after the label into terms; false (with its message) when it cannot be read.
bool read_terms(vcfunc_statement &s, std::vector<linear_term> &terms, bool &braces) {
  const i8b npar = s.w.npar;
  i8b next = s.p;
  braces = false;
  for (;;) {
    // A new term starts here.
    if (terms.size() == max_terms) {
      s.parse_failure(); // more terms than the statement can hold must not pass as a success
      return false;
    }
    while (s.at(next) == ' ' && !s.rest_blank(next))
      ++next;
    if (s.at(next) == '{') {
      braces = true;
      ++next;
    }
    linear_term t;
    wp real = 0.0;
    if (!s.read_number(next, t.index, real)) {
      if (!s.eh.terminate)
        s.parse_failure();
      return false;
    }
    if (t.index > npar)
      t.index = npar + 1; // the additive constant
    t.last = std::abs(t.index);
    terms.push_back(t);
    linear_term &term = terms.back();
    for (bool another = false; !another;) {
      const char c = s.at(next);
      if (c == ' ') {
        if (s.rest_blank(next))
          return true;
        ++next;
      } else if (c == '*' || c == ':') {
        ++next;
        i8b whole = 0;
        if (!s.read_number(next, whole, real)) {
          if (!s.eh.terminate)
            s.parse_failure();
          return false;
        }
        if (c == '*')
          term.coefficient = real;
        else
          term.last = whole;
      } else if (c == '+') {
        if (s.rest_blank(next + 1))
          return true;
        ++next;
        another = true;
      } else if (c == '-') {
        // "- 3" reads as "-3": the sign moves up to the number.
        i8b to = next;
        while (s.at(to + 1) == ' ' && !s.rest_blank(to + 1))
          ++to;
        if (to != next) {
          s.line[static_cast<std::size_t>(next - 1)] = ' ';
          s.line[static_cast<std::size_t>(to - 1)] = '-';
          next = to;
        }
        another = true;
      } else if (is_digit(c)) {
        another = true;
      } else if (c == '{') {
        braces = true;
        ++next;
      } else if (c == '}') {
        return true;
      } else {
        s.message("issue at line: " + std::string(rtrim_view(std::string_view(s.line).substr(
                                          0, static_cast<std::size_t>(next)))),
                  ehs_error, ehc_invalid_input);
        return false;
      }
    }
  }
}

// Stores the coefficients of one pass into k (position m at k[m - 1]); false when a term reaches
// beyond the constant position. `advanced` tells whether a range moved on for another pass.
bool fill_pass(vcfunc_statement &s, std::vector<linear_term> &terms, bool braces, std::vector<wp> &k,
               bool &advanced) {
  const i8b top = s.w.npar + 1;
  advanced = false;
  for (linear_term &t : terms) {
    const i8b to = braces ? t.last : t.index;
    for (i8b m = t.index; m <= to; ++m) {
      if (m > top) {
        s.parse_failure();
        return false;
      }
      k[static_cast<std::size_t>(m - 1)] = t.coefficient;
    }
    if (!braces && t.index < t.last) {
      ++t.index;
      advanced = true;
    }
  }
  return true;
}

} // namespace

void vcfunc_linear(vcfunc_statement &s) {
  std::vector<linear_term> terms;
  bool braces = false;
  if (!read_terms(s, terms, braces))
    return;
  for (linear_term &t : terms) {
    if (t.index < 0) {
      t.index = -t.index;
      t.coefficient = -t.coefficient;
    }
    if (t.index == 0) { // there is no parameter 0
      s.parse_failure();
      return;
    }
  }
  const std::string label = s.label();
  std::vector<wp> k;
  for (bool more = true; more && !s.eh.terminate;) {
    const i8b top = s.w.npar + 1;
    if (!alloc_guarded(s.eh, top, top, sizeof(wp), [&] { k.assign(static_cast<std::size_t>(top), 0.0); }) ||
        !s.grow_labels(top))
      return;
    s.w.vc_labels(top) = s.state.FILENAME;
    s.w.vc_labels(top).resize(vc_label_length, ' ');
    if (label.find('.') != std::string::npos)
      s.message("the use of a dot (.) in this name (" + label + ") may cause problems", ehs_warning);
    if (!fill_pass(s, terms, braces, k, more))
      return;
    more = more && !braces;
    i8b offset = 0;
    vccalc1(s.eh, s.w.theta, s.w.VVP, k, s.w.npar, offset);
    if (s.eh.terminate)
      return;
    const i8b n = s.w.npar;
    const wp v = s.w.VVP(offset + n);
    s.row(to_string_integer_i8b(n), s.label_of(n), v > 0.0 ? "" : "not estimable", s.w.theta(n),
          signed_root(v));
  }
}

} // namespace ondrel
