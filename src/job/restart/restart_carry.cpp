/*
 * Converts the values stored for one structure into starting values for the structure that now
 * takes its place. The constructor reads the new order, parameter count, class and first parameter
 * from column c, and apply() walks a chain of tests on old and new shape in which the first match
 * wins. Stored values are read through v(), current ones through g(), and results go out through
 * set(), which leaves fixed parameters alone. Because g() reads the same array that set() writes,
 * the order of steps inside a rule matters. Rules that add factors also adjust the iteration
 * settings.
 */
#include "job/restart/restart_carry.hpp"

#include "engine/structures/xfa_rotation.hpp"
#include "foundation/error_handler_type.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ondrel {

namespace {

// The constants the rules were tuned with are single-precision values.
constexpr wp tenth = static_cast<wp>(0.1f);
constexpr wp four_fifths = static_cast<wp>(0.8f);
constexpr wp shrink = static_cast<wp>(0.99f);
constexpr wp flip_largest = static_cast<wp>(-0.01f);
constexpr wp flip_previous = static_cast<wp>(-0.1f);
constexpr wp nudge = static_cast<wp>(0.00001f);
// Lower bound put on stored variances in rules 12 to 14, so that a zero or negative one still
// gives a positive diagonal and a real square root.
constexpr wp floor_variance = 0.00001;

class carry {
public:
  carry(error_handler &eh, const restart_stored_structure &st, const restart_model &m, i8b c,
        const restart_parameters &par, restart_settings &set)
      : eh_(eh), st_(st), m_(m), par_(par), set_(set), c_(c), o(m.STRUC(1, c)), C(m.STRUC(2, c)),
        cls(m.STRUC(3, c)), P(m.STRUC(4, c)), o1(st.order), k1(st.cls), X(static_cast<i8b>(st.v.size())) {}

  bool apply();

private:
  // A slot outside 1..X reads as 0, while g() has no such check and needs s within 1..C.
  wp v(i8b s) const { return s >= 1 && s <= X ? st_.v[static_cast<std::size_t>(s - 1)] : 0.0; }
  wp g(i8b s) const { return par_.GAMMAS(P + s - 1); }
  bool fixed(i8b s) const { return par_.PCON(P + s - 1) == 4; }
  // A parameter fixed in this job keeps its value whatever the rule.
  void set(i8b s, wp x) {
    if (s >= 1 && s <= C && !fixed(s))
      par_.GAMMAS(P + s - 1) = x;
  }
  void zero_all() {
    for (i8b s = 1; s <= C; ++s)
      set(s, 0.0);
  }
  // Lower triangle by rows with the diagonal, for j <= i: (3,2) is slot 3 + 2 = 5.
  static i8b us_slot(i8b i, i8b j) { return i * (i - 1) / 2 + j; }
  void plain_copy();
  void factor_copies(i8b n);
  void xfa_one_more();
  void xfa_from_us(i8b k);

  error_handler &eh_;
  const restart_stored_structure &st_;
  const restart_model &m_;
  const restart_parameters &par_;
  restart_settings &set_;
  const i8b c_;
  const i8b o, C, cls, P, o1, k1, X;
};

// Relies on X == C from rule 1. A fixed parameter that differs from its stored value keeps its own
// and adds a warning that does not end the job.
void carry::plain_copy() {
  for (i8b s = 1; s <= X; ++s) {
    if (fixed(s)) {
      if (v(s) != g(s))
        eh_.eht_add({.message = "Fixed variance parameters NOT updated from .rsv file",
                     .etype = ehs_warning,
                     .terminate = false});
      continue;
    }
    set(s, v(s));
  }
  if (k1 >= 11 && m_.STRUC.extent(1) >= 8)
    m_.STRUC(8, c_) = 1;
}

// Rules 4 and 5: the old loadings and the specific variances, where the current value is not 0.
void carry::factor_copies(i8b n) {
  for (i8b s = 1; s <= X - n; ++s)
    if (g(s) != 0.0)
      set(s, v(s));
  for (i8b s = X + 1; s <= C; ++s)
    if (g(s) != 0.0)
      set(s, v(s - n));
}

void carry::xfa_one_more() {
  // One more factor adds one loading per level, so the growth in count is the number of levels: C
  // = 12 and X = 8 give d = 4 and one old factor.
  const i8b d = C - X;
  if (d < 1)
    return;
  const i8b old_factors = (X - d) / d;
  set_.aipenalty = std::max<i8b>(set_.aipenalty, 20);
  // The old loadings must be set before the next loop, which reads the last old factor back
  // through g().
  for (i8b s = d + 1; s <= X; ++s)
    set(s, shrink * v(s));
  i8b zeros = 0;
  for (i8b q = 1; q <= d; ++q) {
    // A nonzero specific variance gives up a fifth to make room for the new factor, whose loading
    // is then taken from the updated value: v = 1 gives 0.8 and about 0.0895. A zero one stays
    // zero, and the new loading is a tenth of the last old one.
    if (g(q) != 0.0) {
      set(q, v(q) != 0.0 ? four_fifths * v(q) : tenth * g(q));
      set(X + q, tenth * std::sqrt(std::abs(g(q))) + nudge);
    } else {
      set(X + q, tenth * g(X - d + q));
      ++zeros;
    }
  }
  if (zeros == d) {
    i8b largest = X + 1, previous = 0;
    for (i8b s = X + 2; s <= X + d; ++s)
      if (std::abs(g(s)) > std::abs(g(largest))) {
        previous = largest;
        largest = s;
      }
    set(largest, flip_largest * g(largest));
    const i8b other = largest == X + 1 ? X : previous;
    set(other, flip_previous * g(other));
  } else {
    // Finds the level whose new specific variance is the largest share of its stored total,
    // specific variance plus squared loadings. With stored variance 0.5 and loading 0.5 the share
    // is 0.4 / 0.75 = 0.53. That level's new loading is multiplied by -4, so the new loadings do
    // not all share one sign pattern.
    i8b best = 1;
    wp best_ratio = 0.0;
    for (i8b i = 1; i <= d; ++i) {
      wp total = v(i);
      for (i8b f = 1; f <= old_factors; ++f)
        total += v(d + (f - 1) * d + i) * v(d + (f - 1) * d + i);
      const wp r = g(i) / total;
      if (i == 1 || r > best_ratio) {
        best = i;
        best_ratio = r;
      }
    }
    set(X + best, -4.0 * g(X + best));
  }
  if (set_.aiopt38 == 0) {
    // Four per column of the table: C = 12 and d = 4 give 12, cut to 11 when maxiterations is 20.
    // The value -999 skips the cut.
    set_.aiopt38 = 4 * C / d;
    if (set_.maxiterations != -999)
      set_.aiopt38 = std::min(set_.aiopt38, set_.maxiterations / 2 + 1);
  }
}

// Rules 7 and 8 from a stored US of order t = o': the specific variances and k factors' loadings of its
// leading principal components. Slots us2xfa leaves unwritten (t > 20, k > t) keep their values.
void carry::xfa_from_us(i8b k) {
  const i8b t = o1;
  // A stored triangle that is not complete leaves everything unchanged.
  if (t < 1 || X < t * (t + 1) / 2)
    return;
  std::vector<wp> out(static_cast<std::size_t>((k + 1) * t));
  // Starting from the current values makes slots that us2xfa does not write come back unchanged.
  for (i8b s = 1; s <= static_cast<i8b>(out.size()); ++s)
    out[static_cast<std::size_t>(s - 1)] = s <= C ? g(s) : 0.0;
  us2xfa(eh_, fspan1<const wp>(st_.v.data(), 1, t * (t + 1) / 2), t, fspan1<wp>(out.data(), 1, (k + 1) * t), k);
  if (eh_.terminate)
    return;
  for (i8b s = 1; s <= std::min<i8b>(C, (k + 1) * t); ++s)
    set(s, out[static_cast<std::size_t>(s - 1)]);
}

bool carry::apply() {
  // The order of the tests counts: a stored class 15 one order lower is taken by rule 6, so rule 7
  // meets other classes only.
  if (k1 == cls && X == C && (o1 == o || (o1 < o && cls == 6))) { // 1
    plain_copy();
  } else if (cls == 10 && o1 == o && k1 == 8 && C == 2 * X) { // 2
    for (i8b i = 1; i <= X; ++i) {
      set(X + i, v(i));
      if (g(i) == 0.0)
        set(i, tenth);
    }
  } else if (cls == 10 && o1 == o && k1 == 5 && C == 2 * X - 2) { // 3
    const i8b n = X - 1;
    // Equal loadings whose product gives back the shared correlation: 0.49 becomes 0.7 for each
    // level.
    for (i8b i = 1; i <= n; ++i) {
      set(i, std::sqrt(std::abs(v(1))));
      set(n + i, v(i + 1));
    }
  } else if (cls == 10 && o1 == o && k1 == 10 && C == X + o) { // 4
    if (set_.aiopt38 == 0)
      set_.aiopt38 = 4;
    factor_copies(o);
  } else if (cls == 13 && k1 == 13 && o1 == o && o > 0 && C / o == X / o + 1) { // 5
    factor_copies(o1);
    if (set_.aiopt38 == 0)
      set_.aiopt38 = 4;
  } else if (cls == 15 && k1 == 15 && o == o1 + 1) { // 6
    xfa_one_more();
  } else if (cls == 15 && o1 == o - 1) { // 7
    // Raised even when the stored class is neither 8 nor 9 and no values are carried.
    set_.aipenalty = std::max<i8b>(set_.aipenalty, 30);
    if (k1 == 8 && C >= 2 * X) {
      // Half the variance stays specific and the squared loading adds a tenth: v = 2 gives 1.0 and
      // 0.447, a total of 1.2.
      for (i8b i = 1; i <= X; ++i) {
        set(i, 0.5 * v(i));
        set(X + i, std::sqrt(std::abs(tenth * v(i))));
      }
    } else if (k1 == 9) {
      xfa_from_us(1);
    }
  } else if (cls == 15 && k1 == 9 && o >= o1 + 3) { // 8
    xfa_from_us(o - o1);
  } else if (cls == 5 && o1 == o && k1 == 8 && (C == X + 1 || C == 2 * X - 1 || C == X * (X + 1) / 2)) { // 9
    // The correlations come first (1, X - 1 or X(X - 1)/2 of them) and the variances last. Only
    // zero correlations get a start value.
    for (i8b s = 1; s <= C - X; ++s)
      if (g(s) == 0.0)
        set(s, tenth);
    for (i8b s = 1; s <= X; ++s)
      set(C - X + s, v(s));
  } else if (cls == 5 && o1 == o && k1 == 10 && C == o * (o + 1) / 2) { // 10
    const i8b n = o, k = X / n - 1;
    zero_all();
    for (i8b i = 1; i <= n; ++i)
      set(n * (n - 1) / 2 + i, v(X - n + i));
    // Correlations are sums of loading products, packed by rows without the diagonal: (3,2) is
    // slot 1 + 2 = 3.
    for (i8b i = 2; i <= n; ++i)
      for (i8b j = 1; j < i; ++j) {
        wp sum = 0.0;
        for (i8b f = 1; f <= k; ++f)
          sum += v((f - 1) * n + i) * v((f - 1) * n + j);
        set((i - 1) * (i - 2) / 2 + j, sum);
      }
  } else if (cls == 9 && k1 == 15 && o > 0 && X == (o1 - o + 1) * o) { // 11
    // In class 15 the specific variances come before the loadings, the reverse of class 10.
    // Loadings 0.5 and 0.8 with specific variances 0.3 and 0.2 give variances 0.55 and 0.84 and
    // covariance 0.40.
    const i8b n = o, k = o1 - o;
    zero_all();
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= i; ++j) {
        wp sum = i == j ? v(i) : 0.0;
        for (i8b f = 1; f <= k; ++f)
          sum += v(n + (f - 1) * n + i) * v(n + (f - 1) * n + j);
        set(us_slot(i, j), sum);
      }
  } else if (cls == 9 && o1 == o && k1 == 8 && C == X * (X + 1) / 2) { // 12
    const i8b n = X;
    std::vector<wp> d(static_cast<std::size_t>(n + 1));
    // The assumed correlation falls by 1/n for each step off the diagonal: n = 4, i = 3, j = 1
    // gives 0.5.
    for (i8b i = 1; i <= n; ++i) {
      d[static_cast<std::size_t>(i)] = std::max(v(i), floor_variance);
      for (i8b j = 1; j <= i; ++j)
        set(us_slot(i, j), (static_cast<wp>(n - i + j) / static_cast<wp>(n)) *
                               std::sqrt(d[static_cast<std::size_t>(i)] * d[static_cast<std::size_t>(j)]));
    }
  } else if (cls == 9 && o1 == o && k1 == 5 && (X == o + 1 || X == 2 * o - 1 || X == o * (o + 1) / 2)) { // 13
    const i8b n = o;
    const auto w = [&](i8b i) { return std::max(v(X - n + i), floor_variance); };
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= i; ++j) {
        if (i == j) {
          set(us_slot(i, i), w(i));
          continue;
        }
        // One shared correlation, one per lag, or one per pair, told apart by the count alone. For
        // n = 2 the three layouts coincide and each picks v(1).
        const wp rho = X == n + 1 ? v(1) : X == 2 * n - 1 ? v(i - j) : v((i - 1) * (i - 2) / 2 + j);
        set(us_slot(i, j), rho * std::sqrt(w(i) * w(j)));
      }
  } else if (cls == 9 && o1 == o && k1 == 10 && o > 0) { // 14
    const i8b n = o, k = X / n - 1;
    // Fewer than n stored values give k = -1; leaving before zero_all() keeps the current values.
    if (k < 0 || (k + 1) * n > X)
      return true;
    const auto s = [&](i8b i) { return std::sqrt(std::max(v(k * n + i), floor_variance)); };
    zero_all();
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= i; ++j) {
        if (i == j) {
          set(us_slot(i, i), s(i) * s(i));
          continue;
        }
        // Loadings here are on the correlation scale, so their products are multiplied by both
        // standard deviations.
        wp sum = 0.0;
        for (i8b f = 1; f <= k; ++f)
          sum += v((f - 1) * n + i) * v((f - 1) * n + j);
        set(us_slot(i, j), sum * s(i) * s(j));
      }
  }
  return !eh_.terminate;
}

} // namespace

bool restart_carry(error_handler &eh, const restart_stored_structure &stored, const restart_model &m, i8b c,
                   const restart_parameters &par, restart_settings &settings) {
  // Must precede the constructor, which reads column c. Having nothing to carry counts as success,
  // so the reading goes on.
  if (c < 1 || c > m.NSTRUC || stored.v.empty() || m.STRUC(2, c) < 1)
    return true;
  return carry(eh, stored, m, c, par, settings).apply();
}

} // namespace ondrel
