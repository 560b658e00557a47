// C, H, R and X statements: copies, ratios, correlations and products of individual parameters.
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "prediction/vpredict_evaluator.hpp"
#include "prediction/vpredict_parameters.hpp"
#include "prediction/vpredict_statements.hpp"

#include <algorithm>
#include <array>

namespace ondrel {

namespace {

std::string index_text(i8b v) {
  return to_string_integer_i8b(v);
}

const char *flag_of(wp se) {
  return se > 0.0 ? "" : "not estimable";
}

// The warning for a statement without its separator: the form expected and the statement's first
// ten characters.
void expected_form(vcfunc_statement &s, std::string_view form) {
  const std::string_view head = std::string_view(s.line).substr(0, std::min<std::size_t>(10, s.line.size()));
  const std::size_t a = head.find_first_not_of(' ');
  s.message("expected \"" + std::string(form) + "\" but found: " +
                (a == std::string_view::npos ? std::string() : std::string(rtrim_view(head.substr(a)))),
            ehs_warning);
}

bool in_set(const vcfunc_statement &s, i8b i) {
  return i >= 1 && i <= s.w.npar;
}

} // namespace

// C label I[:II]=J[:JJ]: parameters J, J+1, ... copied into I..II; a target one past the last
// parameter appends the copy.
void vcfunc_copy(vcfunc_statement &s) {
  i8b next = s.p, first = 0, last = 0, source = 0, source_last = 0;
  s.read_range(next, first, last);
  const std::size_t equals = s.line.find('=');
  if (equals == std::string::npos) {
    expected_form(s, "C label I[:II]=J[:JJ]");
    return;
  }
  next = static_cast<i8b>(equals) + 2;
  s.read_range(next, source, source_last); // the end of the source range plays no part
  // Every copy checked before any is made: a typo is the user's, not an internal failure.
  for (i8b n = s.w.npar, t = first; t <= last; ++t) {
    const i8b from = source + (t - first);
    if (t < 1 || from < 1 || t > n + 1 || from > n) {
      s.parse_failure();
      return;
    }
    if (t == n + 1)
      n = t;
  }
  for (i8b t = first; t <= last; ++t) {
    const i8b from = source + (t - first);
    vccalc5(s.eh, s.w.theta, s.w.VVP, s.w.npar, t, from);
    if (s.eh.terminate || !s.grow_labels(t))
      return;
    s.w.vc_labels(t) = std::string(s.w.vc_labels(from));
    s.row(index_text(t), s.label_of(t), "", s.w.theta(t), signed_root(s.w.VVP(t * (t + 1) / 2)));
    if (s.eh.terminate)
      return;
  }
}

// H label i j: the ratio theta(i)/theta(j), reported only.
void vcfunc_ratio(vcfunc_statement &s) {
  std::array<i8b, 2> v{};
  if (!s.read_list(s.p, v) || !in_set(s, v[0]) || !in_set(s, v[1]) || v[0] == v[1]) {
    s.parse_failure();
    return;
  }
  const i8b i = v[0], j = v[1];
  wp value = 0.0, se = 0.0;
  vccalc2(value, se, s.w.theta, s.w.VVP, s.w.npar, i, j);
  s.row("",
        s.label() + " = " + s.label_of(i) + " " + index_text(i) + "/" + s.label_of(j) + " " + index_text(j) +
            "= ",
        flag_of(se), value, se);
}

// R label i j k: the correlation of covariance j between variances i and k; R label a:b: every
// correlation of the unstructured matrix whose lower triangle, row by row, is parameters a..b.
void vcfunc_correlation(vcfunc_statement &s) {
  const std::size_t colon = s.line.find(':', static_cast<std::size_t>(s.p - 1));
  wp value = 0.0, se = 0.0;
  if (colon == std::string::npos) {
    std::array<i8b, 3> v{};
    if (!s.read_list(s.p, v) || !in_set(s, v[0]) || !in_set(s, v[1]) || !in_set(s, v[2]) || v[0] == v[1] ||
        v[0] == v[2] || v[1] == v[2]) {
      s.parse_failure();
      return;
    }
    const i8b i = v[0], j = v[1], k = v[2];
    vccalc3(value, se, s.w.theta, s.w.VVP, s.w.npar, i, j, k);
    s.row("", s.label() + " = " + s.label_of(j) + "SQR[" + s.label_of(i) + "*" + s.label_of(k) + "]=",
          flag_of(se), value, se);
    return;
  }
  s.line[colon] = ' ';
  std::array<i8b, 2> v{};
  if (!s.read_list(s.p, v) || v[0] < 1 || v[0] >= v[1] || v[1] > s.w.npar) {
    s.parse_failure();
    return;
  }
  const i8b a = v[0], b = v[1];
  // Row r of the triangle holds r elements, the last its variance: variances at a, a+2, a+5, ...
  i8b r = 1, d = a, c = 1, i = a;
  for (i8b e = a; e <= b && !s.eh.terminate; ++e) {
    if (e == d) {
      ++r;
      d = e + r;
      c = 1;
      i = a;
      continue;
    }
    vccalc3(value, se, s.w.theta, s.w.VVP, s.w.npar, i, e, d);
    s.row("",
          s.label() + " " + index_text(r) + " " + index_text(c) + " = " + s.label_of(e) + " " +
              index_text(e) + "/SQR[" + s.label_of(i) + " " + index_text(i) + "*" + s.label_of(d) + " " +
              index_text(d) + "]=",
          flag_of(se), value, se);
    ++c;
    i += c;
  }
}

// X label I[:II]*J[:JJ]: products theta(I)theta(J) appended, I and J advancing together (J only
// while below JJ).
void vcfunc_product(vcfunc_statement &s) {
  i8b next = s.p, first = 0, last = 0, j = 0, j_last = 0;
  s.read_range(next, first, last);
  if (s.blank_from(next, 21)) { // without a multiplier: the expansion of a factor-analytic structure
    vcfunc_xfa_expansion(s, first, last);
    return;
  }
  const std::size_t star = s.line.find('*');
  if (star == std::string::npos) {
    expected_form(s, "X label I[:II]*J[:JJ]");
  } else {
    next = static_cast<i8b>(star) + 2;
    s.read_range(next, j, j_last);
  }
  const i8b npar = s.w.npar;
  if (last > npar)
    s.message("invalid range " + index_text(first) + " : " + index_text(last) + " extends beyond " +
                  index_text(npar),
              ehs_error, ehc_invalid_input);
  if (j_last > npar)
    s.message("invalid range " + index_text(j) + " : " + index_text(j_last) + " extends beyond " +
                  index_text(npar),
              ehs_error, ehc_invalid_input);
  if (!in_set(s, first) || !in_set(s, j)) {
    s.parse_failure();
    return;
  }
  const std::string label = s.label();
  // Each product is appended, so I and J never pass the parameters there are; a range written
  // backwards gives its first product only.
  for (i8b i = first;; ++i) {
    wp se = 0.0;
    vccalc4(s.eh, se, s.w.theta, s.w.VVP, s.w.npar, i, j);
    const i8b n = s.w.npar;
    if (s.eh.terminate || !s.grow_labels(n))
      return;
    s.w.vc_labels(n) = s.state.FILENAME;
    s.w.vc_labels(n).resize(vc_label_length, ' ');
    s.row(index_text(n),
          label + " = " + s.label_of(i) + " " + index_text(i) + " x " + s.label_of(j) + " " + index_text(j) +
              "= ",
          "", s.w.theta(n), se);
    if (s.eh.terminate || i >= last)
      return;
    if (j < j_last)
      ++j;
  }
}

} // namespace ondrel
