// K, M, S and V statements: coefficient vectors, quadratic forms k S k' of them, square roots, and the
// expansion of a uniform-correlation (CORUH) or extended factor-analytic (XFA) structure's parameters
// into its variance matrix. Every derived quantity is appended to the working set with its
// delta-method row of the VVP matrix.
#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "model_description/directives/inintr.hpp"
#include "output/output_table_type.hpp"
#include "prediction/vpredict_evaluator.hpp"
#include "prediction/vpredict_parameters.hpp"
#include "prediction/vpredict_statements.hpp"

#include <cmath>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b kvector_rows = 49; // the count, then at most 48 coefficients
constexpr i8b kvector_columns = 20;

wp &vvp(vcfunc_statement &s, i8b i, i8b j) {
  return s.w.VVP(vvp_position(i, j));
}

// Room for parameters 1..n (values, labels) and rows 1..n of the VVP matrix, contents kept.
bool grow_to(vcfunc_statement &s, i8b n) {
  reallocate_real_wp_1d(s.eh, s.w.theta, {.upper = n, .keep = true, .exact = false, .fill = 0.0});
  if (!s.eh.terminate)
    reallocate_real_wp_1d(s.eh, s.w.VVP, {.upper = n * (n + 1) / 2, .keep = true, .exact = false, .fill = 0.0});
  return !s.eh.terminate && s.grow_labels(n);
}

void set_label(vcfunc_statement &s, i8b i) {
  s.w.vc_labels(i) = s.state.FILENAME;
  s.w.vc_labels(i).resize(vc_label_length, ' ');
}

// Appends theta(e)theta(f) as parameter q + 1 with its covariances with parameters 1..q; f may lie
// beyond q (a product kept in a scratch position). Room must be there.
void append_product(vcfunc_statement &s, i8b &q, i8b e, i8b f) {
  const wp te = s.w.theta(e), tf = s.w.theta(f);
  const i8b n = q, offset = n * (n + 1) / 2;
  for (i8b m = 1; m <= n; ++m)
    s.w.VVP(offset + m) = tf * vvp(s, e, m) + te * vvp(s, f, m);
  s.w.VVP(offset + n + 1) = tf * tf * vvp(s, e, e) + 2.0 * te * tf * vvp(s, e, f) + te * te * vvp(s, f, f);
  s.w.theta(n + 1) = te * tf;
  q = n + 1;
}

// l_vsqrt: parameter t becomes sqrt|theta(u)| with its delta-method row; positions npar+1..t-1 are
// cleared and npar becomes t.
void l_vsqrt(vcfunc_statement &s, i8b t, i8b u) {
  const i8b n = s.w.npar;
  if (!grow_to(s, t))
    return;
  for (i8b k = n * (n + 1) / 2 + 1; k <= t * (t + 1) / 2; ++k)
    s.w.VVP(k) = 0.0;
  for (i8b k = n + 1; k <= t; ++k)
    s.w.theta(k) = 0.0;
  const wp x = s.w.theta(u);
  const wp root = std::sqrt(std::abs(x));
  s.w.theta(t) = root;
  if (x <= 0.0)
    s.message("SQRT(" + to_string_real_wp(x, "f13.4") + ") is invalid,  sign is ignored", ehs_error,
              ehc_invalid_input);
  for (i8b l = 1; l <= u; ++l)
    vvp(s, t, l) = vvp(s, u, l) * 0.5 / root;
  for (i8b l = u + 1; l <= t; ++l)
    vvp(s, t, l) = vvp(s, l, u) * 0.5 / root;
  s.w.npar = t;
}

// l_vvcpy: parameter a (> u) becomes an exact copy of parameter u.
void l_vvcpy(vcfunc_statement &s, i8b a, i8b u) {
  s.w.theta(a) = s.w.theta(u);
  for (i8b l = 1; l <= u; ++l)
    vvp(s, a, l) = vvp(s, u, l);
  for (i8b l = u + 1; l <= a; ++l)
    vvp(s, a, l) = vvp(s, l, u);
}

// l_vvall: theta(i) grows by theta(j)theta(k); row b keeps the product's covariances.
void l_vvall(vcfunc_statement &s, i8b i, i8b j, i8b k, i8b b) {
  const wp xj = s.w.theta(j), xk = s.w.theta(k);
  s.w.theta(i) += xj * xk;
  vvp(s, b, b) = xk * xk * vvp(s, j, j) + xj * xj * vvp(s, k, k) + 2.0 * xk * xj * vvp(s, j, k);
  for (i8b l = 1; l < b; ++l)
    vvp(s, b, l) = xk * vvp(s, j, l) + xj * vvp(s, k, l);
  for (i8b l = 1; l < i; ++l)
    vvp(s, i, l) += vvp(s, b, l);
  vvp(s, i, i) += vvp(s, b, b) + 2.0 * vvp(s, b, i);
  for (i8b l = i + 1; l < b; ++l)
    vvp(s, l, i) += vvp(s, b, l);
}

// One row of an appended parameter: ID, its shown label with `suffix`, the flag; value and signed
// standard error.
void parameter_row(vcfunc_statement &s, i8b p, std::string_view suffix, std::string_view flag) {
  s.row(to_string_integer_i8b(p), s.label_of(p) + std::string(suffix), flag, s.w.theta(p), signed_root(vvp(s, p, p)));
}

bool coruh_range(const vcfunc_statement &s, i8b first, i8b last) {
  return s.code_of(first).substr(0, 7) == "R    1 " && s.code_of(first + 1).substr(0, 7) == "V    1 " &&
         s.code_of(last).substr(0, 2) == "V ";
}

// l_label_120: rho and the variances at first..last expanded into the lower triangle of the CORUH
// matrix, row by row: rho sigma_k sigma_j off the diagonal, sigma_k^2 on it.
void l_label_120(vcfunc_statement &s, i8b first, i8b last) {
  const i8b t = last - first, n0 = s.w.npar;
  auto diagonal = [&](i8b k) { return n0 + k * (k + 1) / 2; };
  if (!grow_to(s, diagonal(t) + 1))
    return;
  std::vector<i8b> root_at(static_cast<std::size_t>(t) + 1);
  i8b count = n0;
  for (i8b k = 1; k <= t; ++k) {
    const i8b d = diagonal(k), variance = first + k;
    l_vsqrt(s, d, variance);
    if (s.eh.terminate)
      return;
    root_at[static_cast<std::size_t>(k)] = d;
    i8b q = d;
    append_product(s, q, first, d); // rho sigma_k, kept just past the row
    const i8b scaled = d + 1;
    for (i8b j = 1; j < k; ++j) {
      const i8b sigma_j = root_at[static_cast<std::size_t>(j)];
      append_product(s, count, sigma_j, scaled);
      // The element's covariances with sigma_k and the scaled root, which later elements of the row
      // read: both rows were formed before the element existed.
      const wp tj = s.w.theta(sigma_j), tx = s.w.theta(scaled);
      vvp(s, d, count) = tx * vvp(s, d, sigma_j) + tj * vvp(s, d, scaled);
      vvp(s, scaled, count) = tx * vvp(s, scaled, sigma_j) + tj * vvp(s, scaled, scaled);
    }
    count = d;
  }
  for (i8b k = 1; k <= t; ++k) {
    const i8b d = root_at[static_cast<std::size_t>(k)];
    vccalc5(s.eh, s.w.theta, s.w.VVP, s.w.npar, d, first + k);
    if (s.eh.terminate)
      return;
    for (i8b p = d - k + 1; p <= d; ++p) {
      set_label(s, p);
      parameter_row(s, p, "", "");
      if (s.eh.terminate)
        return;
    }
  }
}

// The trait and factor of the last loading: two whole numbers in columns 42..48 of its label.
bool xfa_shape(const vcfunc_statement &s, i8b last, i8b &factors, i8b &traits) {
  const std::string code = s.code_of(last);
  if (code[0] != 'L')
    return false;
  return read_list(std::string_view(code).substr(1), read_items({read_item(factors), read_item(traits)})) == fmt_ok;
}

// l_label_110: psi_1..psi_t and the loadings at first..last expanded into the lower triangle of
// Lambda Lambda' + Psi. Status 2 when the range is not such a structure.
i8b l_label_110(vcfunc_statement &s, i8b first, i8b last) {
  i8b factors = 0, traits = 0;
  const bool in_set = first >= 1 && first <= last && last <= s.w.npar;
  if (!in_set || s.code_of(first) != "V  0  1 " || !xfa_shape(s, last, factors, traits) || factors < 1 ||
      traits < 1 || last - first + 1 != traits * (factors + 1)) {
    s.message("components" + to_string_integer_i8b(first) + ":" + to_string_integer_i8b(last) + " [" + s.label_of(first) + ":" + s.label_of(last) +
                  "] are not recognised as a complete XFA structure!",
              ehs_error, ehc_invalid_input);
    return 2;
  }
  const i8b n0 = s.w.npar, elements = traits * (traits + 1) / 2, scratch = n0 + elements + 1;
  if (!grow_to(s, scratch))
    return 0;
  for (i8b r = 1; r <= traits; ++r)
    for (i8b c = 1; c <= r; ++c) {
      const i8b p = n0 + r * (r - 1) / 2 + c;
      set_label(s, p);
      if (c < r) {
        s.w.theta(p) = 0.0;
        for (i8b l = 1; l <= p; ++l)
          vvp(s, p, l) = 0.0;
      } else {
        l_vvcpy(s, p, first + r - 1);
      }
    }
  for (i8b k = 1; k <= factors; ++k)
    for (i8b r = 1; r <= traits; ++r)
      for (i8b c = 1; c <= r; ++c)
        l_vvall(s, n0 + r * (r - 1) / 2 + c, first + k * traits + r - 1, first + k * traits + c - 1, scratch);
  for (i8b p = n0 + 1; p <= n0 + elements; ++p) {
    s.w.npar = p;
    parameter_row(s, p, "", "");
    if (s.eh.terminate)
      return 0;
  }
  return 0;
}

// The forms of one M statement, in the order of their rows: block (i, j) and vectors (m, n).
struct form_index {
  i8b i, m, j, n;
  std::string suffix;
};

std::vector<form_index> form_list(i8b nb, i8b u, bool diagonal_only, std::string &variant) {
  std::vector<form_index> f;
  auto t = [](std::initializer_list<std::pair<const char *, i8b>> parts) {
    std::string out;
    for (const auto &[name, v] : parts)
      out += std::string(" ") + name + " = " + to_string_integer_i8b(v);
    return out;
  };
  if (nb == 1 && u == 1) {
    variant = "kSk";
    f.push_back({1, 1, 1, 1, ""});
  } else if (nb == 1 && diagonal_only) {
    variant = "kmSkm";
    for (i8b m = 1; m <= u; ++m)
      f.push_back({1, m, 1, m, t({{"m", m}})});
  } else if (nb == 1) {
    variant = "kmSkn";
    for (i8b m = 1; m <= u; ++m)
      for (i8b n = 1; n <= m; ++n)
        f.push_back({1, m, 1, n, t({{"m", m}, {"n", n}})});
  } else if (u == 1 && diagonal_only) {
    variant = "kSiik";
    for (i8b i = 1; i <= nb; ++i)
      f.push_back({i, 1, i, 1, t({{"i", i}})});
  } else if (u == 1) {
    variant = "kSijk";
    for (i8b i = 1; i <= nb; ++i)
      for (i8b j = 1; j <= i; ++j)
        f.push_back({i, 1, j, 1, t({{"i", i}, {"j", j}})});
  } else if (diagonal_only) {
    variant = "kmSiikm";
    for (i8b i = 1; i <= nb; ++i)
      for (i8b m = 1; m <= u; ++m)
        f.push_back({i, m, i, m, t({{"i", i}, {"m", m}})});
  } else {
    variant = "kmSijkn";
    for (i8b i = 1; i <= nb; ++i)
      for (i8b m = 1; m <= u; ++m) {
        for (i8b j = 1; j < i; ++j)
          for (i8b n = 1; n <= u; ++n)
            f.push_back({i, m, j, n, t({{"i", i}, {"m", m}, {"j", j}, {"n", n}})});
        for (i8b n = 1; n <= m; ++n)
          f.push_back({i, m, i, n, t({{"i", i}, {"m", m}, {"j", i}, {"n", n}})});
      }
  }
  return f;
}

std::vector<std::string> heading(const std::string &variant, const std::string &klab, const std::string &slab,
                                 i8b u, i8b g, i8b nb) {
  const std::string U = to_string_integer_i8b(u), G = to_string_integer_i8b(g), NU = to_string_integer_i8b(nb * u);
  if (variant == "kSk")
    return {"Calculating k S k'  where k is " + klab + " and S is " + slab};
  if (variant == "kmSkm")
    return {"Calculating k_m S k_m'  for " + U + " row vectors (k, " + klab + "...) and matrix S (" + slab + ")"};
  if (variant == "kmSkn")
    return {"Calculating k_m S k_n'  for " + U + " row vectors (k, " + klab + "...) and matrix S (" + slab + ")"};
  if (variant == "kSiik")
    return {"Calculating k S_ii k'  where k (" + klab + ") is applied to each diagonal block (ii) of S (" + slab +
            ")"};
  if (variant == "kSijk")
    return {"Calculating k S_ij k'  where k (" + klab + ") is applied to each (" + G + "x" + G +
            ") block (ij) of S (" + slab + ")"};
  if (variant == "kmSiikm")
    return {"Calculating k_m S_ii k_m'  where " + U + " row vectors (k, " + klab +
                ") are applied to each diagonal block (ii) of S (" + slab + "...)",
            "giving the diagonal of the (" + NU + "x" + NU + ") result"};
  return {"Calculating k_m S_ij k_n'  where " + U + " row vectors (k, " + klab + "...) are applied to each (" + G +
              "x" + G + ") block (ij) of S (" + slab + "...)",
          "giving lower triangle of (" + NU + "x" + NU + ") result"};
}

// l_ksigmak: the forms k_m S_ij k_n' of vectors first_vector.. (u of them) with the symmetric matrix
// whose lower triangle, row by row, is parameters first..last.
void l_ksigmak(vcfunc_statement &s, i8b first_vector, i8b u, i8b first, i8b last) {
  const i8b count = last - first + 1;
  const i8b f = static_cast<i8b>(std::sqrt(static_cast<float>(2 * count)));
  if (count != f * (f + 1) / 2) {
    s.message("VPREDICT M = k S k' error: matrix not of valid size/shape: US with " + to_string_integer_i8b(f) + " rows", ehs_error,
              ehc_invalid_input);
    return;
  }
  const farray2<wp> &kcoef = s.kv.kcoef;
  const i8b g = static_cast<i8b>(kcoef(1, first_vector));
  if (g < 1 || f % g != 0)
    s.message("VPREDICT M = k S k' error: " + to_string_integer_i8b(f) + " rows in Sigma not a multple of " + to_string_integer_i8b(g < 1 ? 0 : g) +
                  " elements in K",
              ehs_error, ehc_invalid_input);
  if (g < 1 || f / g < 1) // no coefficient, or blocks larger than the matrix: nothing to form
    return;
  const i8b nb = f / g;
  std::string variant;
  const std::vector<form_index> forms = form_list(nb, u, s.diagonal >= 1, variant);
  const std::string klab(rtrim_view(s.kv.klabels(first_vector))), slab = s.label_of(first);
  for (const std::string &line : heading(variant, klab, slab, u, g, nb)) {
    s.pvc.ott_insert_text(s.eh, line);
    if (s.eh.terminate)
      return;
  }
  auto k = [&](i8b m, i8b a) { return kcoef(a + 1, first_vector + m - 1); };
  std::vector<wp> c;
  for (const form_index &x : forms) {
    const i8b n = s.w.npar;
    c.assign(static_cast<std::size_t>(n) + 1, 0.0);
    const i8b L = (x.i - 1) * g;
    for (i8b a = 1; a <= g; ++a) {
      const i8b r = L + a, before_row = first - 1 + r * (r - 1) / 2;
      for (i8b b = 1; b <= g; ++b) {
        if (x.j < x.i)
          c[static_cast<std::size_t>(before_row + (x.j - 1) * g + b - 1)] += k(x.m, a) * k(x.n, b);
        else if (b < a)
          c[static_cast<std::size_t>(before_row + L + b - 1)] += k(x.n, a) * k(x.m, b) + k(x.m, a) * k(x.n, b);
        else if (b == a)
          c[static_cast<std::size_t>(before_row + L + b - 1)] += k(x.n, a) * k(x.m, a);
      }
    }
    if (!s.grow_labels(n + 1))
      return;
    i8b offset = 0;
    vccalc1(s.eh, s.w.theta, s.w.VVP, c, s.w.npar, offset);
    if (s.eh.terminate)
      return;
    set_label(s, s.w.npar);
    const wp v = vvp(s, s.w.npar, s.w.npar);
    parameter_row(s, s.w.npar, x.suffix, v < 0.0 ? "Negative!" : "");
    if (s.eh.terminate)
      return;
  }
}

} // namespace

// K label value value ...: a coefficient vector kept for later M statements.
void vcfunc_kvector(vcfunc_statement &s) {
  vpredict_kvectors &kv = s.kv;
  if (!kv.kcoef.allocated()) {
    reallocate_real_wp_2d(s.eh, kv.kcoef, {.upper_1 = kvector_rows, .upper_2 = kvector_columns, .fill = 0.0});
    if (s.eh.terminate)
      return;
  }
  if (kv.nk == 0) {
    for (i8b c = kv.kcoef.lbound(2); c <= kv.kcoef.ubound(2); ++c)
      for (i8b r = kv.kcoef.lbound(1); r <= kv.kcoef.ubound(1); ++r)
        kv.kcoef(r, c) = 0.0;
  } else if (kv.nk >= kv.kcoef.ubound(2)) {
    reallocate_real_wp_2d(s.eh, kv.kcoef, {.upper_2 = kv.nk + 1, .keep = true, .exact = true, .fill = 0.0});
    if (s.eh.terminate)
      return;
  }
  const i8b k = kv.nk + 1;
  if (!kv.klabels.allocated() || kv.klabels.ubound() < k) {
    if (!alloc_guarded(s.eh, k, k, sizeof(std::string), [&] {
          if (kv.klabels.allocated())
            kv.klabels.resize_upper(k);
          else
            kv.klabels.allocate(1, k);
        }))
      return;
  }
  kv.nk = k;
  kv.klabels(k) = s.state.FILENAME;
  kv.klabels(k).resize(vc_label_length, ' ');
  farray1<wp> values;
  values.allocate(1, kvector_rows - 1, 0.0);
  i8b position = s.p, read = 0;
  getdpvec(s.eh, false, s.line, position, values, read, kvector_rows - 1);
  for (i8b r = 1; r <= kvector_rows - 1; ++r)
    kv.kcoef(r + 1, k) = values(r);
  kv.kcoef(1, k) = static_cast<wp>(read);
}

// M label m1[:m2] s1[:s2]: quadratic forms of coefficient vectors m1..m2 with the matrix in s1..s2.
void vcfunc_ksigmak(vcfunc_statement &s) {
  i8b next = s.p, m1 = 0, m2 = 0, s1 = 0, s2 = 0;
  l_icolonj(s.eh, s.line, next, m1, m2);
  l_icolonj(s.eh, s.line, next, s1, s2);
  if (s.eh.terminate)
    return;
  if (m2 > s.kv.nk || m1 < 1) {
    s.message("VPREDICT Kcoeff error: Only " + to_string_integer_i8b(s.kv.nk) + " coefficient vectors available", ehs_error,
              ehc_invalid_input);
    return;
  }
  if (s1 < 1 || s2 > s.w.npar) {
    s.message("VPREDICT Kcoeff error: Only " + to_string_integer_i8b(s.w.npar) + " variance components defined", ehs_error,
              ehc_invalid_input);
    return;
  }
  if (m2 < m1 || s2 < s1) { // a range written backwards names nothing
    s.parse_failure();
    return;
  }
  l_ksigmak(s, m1, m2 - m1 + 1, s1, s2);
}

// S label I[:II]: square roots of parameters I..II, or a CORUH structure expanded.
void vcfunc_sqrt(vcfunc_statement &s) {
  i8b next = s.p, first = 0, last = 0;
  s.read_range(next, first, last);
  // Roots of parameters that do not exist would read values and rows past the set.
  if (first < 1 || last < first || last > s.w.npar) {
    if (!s.eh.terminate)
      s.parse_failure();
    return;
  }
  if (s.code_of(first).substr(0, 7) == "R    1 ") {
    if (last >= first + 2 && coruh_range(s, first, last))
      l_label_120(s, first, last);
    else
      s.message("components " + to_string_integer_i8b(first) + " : " + to_string_integer_i8b(last) + " [" + s.label_of(first) + " : " +
                    s.label_of(last) + "] are not recognised as a complete CORUH structure",
                ehs_error, ehc_invalid_input);
    return;
  }
  const std::string label = s.label();
  for (i8b i = first; i <= last; ++i) {
    l_vsqrt(s, s.w.npar + 1, i);
    if (s.eh.terminate)
      return;
    const i8b n = s.w.npar;
    set_label(s, n);
    s.row(to_string_integer_i8b(n), label + " = SQRT(" + s.label_of(i) + " " + to_string_integer_i8b(i) + ") =", "", s.w.theta(n),
          signed_root(vvp(s, n, n)));
    if (s.eh.terminate)
      return;
  }
}

// V label I[:II]: a CORUH or XFA structure's variance matrix; with text after the range, nothing.
void vcfunc_variance(vcfunc_statement &s) {
  i8b next = s.p, first = 0, last = 0;
  s.read_range(next, first, last);
  if (s.eh.terminate)
    return;
  if (first >= 1 && last > first && last <= s.w.npar && coruh_range(s, first, last)) {
    l_label_120(s, first, last);
    return;
  }
  if (s.blank_from(next, 21))
    vcfunc_xfa_expansion(s, first, last);
}

void vcfunc_xfa_expansion(vcfunc_statement &s, i8b first, i8b last) {
  if (l_label_110(s, first, last) == 2 && !s.eh.terminate)
    s.parse_failure();
}

} // namespace ondrel
