/*
 * Turns the numeric words of one predict statement's records into a role for its factors, with the
 * notes that explain them. prediction_factor_pass runs a factor_pass, which resets the result,
 * unpacks the associate list and calls decide on the factors in the order given by word 8 of the
 * statement's records. decide reads a factor's base record and statement record together and
 * leaves the details to average, the weight helpers or the held_at methods. Factors affect later
 * ones through out_: L and the associated classify factor are set on the way and read further on,
 * so the visiting order matters.
 */
#include "prediction/prediction_factor_roles.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "prediction/prediction_level_labels.hpp"
#include "prediction/prediction_report_file.hpp"
#include "prediction/prediction_request_arrays.hpp"

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {

// Weights are checked against 1 with the single-precision 0.01 the requests were always read with.
constexpr wp weight_tolerance = static_cast<wp>(0.01f);

// Halves go away from 0, so 2.5 becomes 3 and -2.5 becomes -3.
i8b nearest(wp x) {
  return static_cast<i8b>(std::llround(x));
}

// The associate list of the job: the h + r factor numbers after the packed count 10 h + r.
struct associate_list {
  i8b position = 0; // of the packed count in the integer list; 0: no list
  i8b h = 0, r = 0;

  // The factor is a base record number, as the list stores it, not a term number. With h + r = 0
  // the loop makes no pass and the answer is false.
  bool holds(fspan1<const i8b> IVALS, i8b factor) const {
    for (i8b i = 1; i <= h + r; ++i)
      if (IVALS(position + i) == factor)
        return true;
    return false;
  }
};

class factor_pass {
public:
  factor_pass(error_handler &eh, const prediction_factor_inputs &in, fspan2<i8b> FREC,
              prediction_factor_roles &out)
      : eh_(eh), in_(in), FREC_(FREC), out_(out) {}

  void run() {
    out_ = prediction_factor_roles{};
    out_.L = in_.traits.size();
    if (in_.traits.size() == 1)
      out_.title = "Predicted values of " + name(trait_term(1));
    // decide tests each factor against assoc_, so the list has to be unpacked before the first
    // factor is visited.
    associated_factors_note();
    for (i8b j = 1; j <= in_.F && !eh_.terminate; ++j)
      decide(FREC_(8, in_.s * in_.F + j));
    if (!eh_.terminate)
      present_weights_note();
  }

private:
  error_handler &eh_;
  const prediction_factor_inputs &in_;
  fspan2<i8b> FREC_;
  prediction_factor_roles &out_;
  associate_list assoc_;

  std::string name(i8b t) const { return std::string(rtrim_view(in_.labels->FACTOR(t))); }
  i8b trait_term(i8b d) const { return in_.traits(in_.traits.lbound() + d - 1); }
  void note(const std::string &text) { out_.notes.sat_set(eh_, text, &out_.nnotes); }
  std::string mean(i8b position) const {
    return to_string_real_wp(in_.covariate_means(2, position), "f12.4");
  }

  void associated_factors_note() {
    // The position comes from the first control column and not from column s, so the list does not
    // depend on the statement.
    const i8b p = in_.NPTABL(nptabl_associate, in_.NPTABL.lbound(2));
    if (p < 1)
      return;
    const i8b a = in_.IVALS(p);
    // A packed count of 32 gives h = 3 and r = 2, so five factor numbers follow it; r is a single
    // digit and cannot pass 9.
    assoc_ = {.position = p, .h = a / 10, .r = a % 10};
    if (a < 1)
      return;
    note("Associated factors:");
    std::string line;
    for (i8b i = 1; i <= assoc_.h + assoc_.r; ++i) {
      // Word 1 of the base record turns a listed factor number into its term. With h = 2 and r = 1
      // the line reads " A B; C".
      line.append(" ").append(name(FREC_(1, in_.IVALS(p + i))));
      if (i == assoc_.h)
        line.append(";");
    }
    note(line);
  }

  // The weights in entries first..first + n - 1 of the value list, 8 to a line.
  void weight_lines(i8b first, i8b n) {
    l_set_notes_to_vector(eh_, out_.nnotes, out_.notes, first, first + n - 1, 8, in_.PVALS, "f9.3");
  }

  // With absolute set the sum is 0 only when the weights are all 0, whereas the plain sum of 1 and
  // -1 would cancel to 0 as well.
  wp weight_sum(i8b first, i8b n, bool absolute) const {
    wp sum = 0.0;
    for (i8b i = first; i < first + n; ++i)
      sum += absolute ? std::abs(in_.PVALS(i)) : in_.PVALS(i);
    return sum;
  }

  void sum_check(i8b first, i8b n, bool through_associate) {
    const wp w = weight_sum(first, n, false);
    // Three weights of 0.333 sum to 0.999 and pass without a note; three of 0.3 sum to 0.9 and do
    // not.
    if (std::abs(w - 1.0) <= weight_tolerance)
      return;
    if (!through_associate) {
      note("Notice: The weights do not sum to 1 but to " + to_string_real_wp(w, "g12.4"));
      return;
    }
    // Weights of an associated factor sum to 1 within each level of the associated classify factor.
    const std::string of = out_.associated_classify > 0 ? name(out_.associated_classify)
                                                        : std::string("the associated classify factor");
    note("These weights should sum to 1 for each level of " + of);
    // At 1 per level, a classify factor with 3 values gives a total of 3. The count keeps its
    // initial 1 unless decide has already met that classify factor.
    const wp c = out_.associated_count;
    if (std::abs(w - c) > weight_tolerance)
      note("but they sum to " + to_string_real_wp(w, "f10.3") + ", not " + to_string_real_wp(c, "f10.3"));
  }

  // Whether the statement names, in its term selection, a model term reading design-vector position p.
  bool included_by_name(i8b p) const {
    const i8b w = in_.NPTABL(nptabl_term_selection, in_.s);
    const fspan2<const i8b> &tp = in_.term_positions;
    if (w < 1 || p < 1 || tp.extent(2) == 0)
      return false;
    for (i8b k = tp.lbound(2); k <= tp.ubound(2); ++k) {
      // The term number is an offset from w: with w = 20, term 4 counts as named when IVALS(24) is
      // 1. The index is checked against the list's bounds before the read.
      const i8b i = w + tp(1, k);
      if (tp(2, k) == p && i >= in_.IVALS.lbound() && i <= in_.IVALS.ubound() && in_.IVALS(i) == 1)
        return true;
    }
    return false;
  }

  // Averaged without weights: associated, ignored when random terms are excluded (unless a term of the
  // factor is named), else SIMPLE.
  void average(i8b t, bool associated, i8b position) {
    if (associated)
      out_.associated.push_back(t);
    else if (in_.NPTABL(nptabl_random, in_.s) != 1 && !included_by_name(position))
      out_.ignored.push_back(t);
    else
      out_.simple_average.push_back(t);
  }

  void decide(i8b k) {
    // Base and statement records share one array: with F = 5, factor 3 of statement 2 has its base
    // words in column 3 and its statement words in column 13.
    const i8b srec = in_.s * in_.F + k;
    const auto S = [&](i8b w) { return FREC_(w, srec); };
    const auto B = [&](i8b w) { return FREC_(w, k); };
    const i8b t = B(1);
    const std::string X = name(t);
    const bool associated = assoc_.position >= 1 && assoc_.holds(in_.IVALS, k);
    const i8b cls = in_.class_codes(t);
    // Word 2 of the base record is the design-vector position, and position 0 is the trait factor.
    // This branch takes a trait factor that the statement does not classify by.
    if (S(1) == 0 && B(2) == 0) {
      FREC_(6, srec) = -1;
      if (S(5) >= 1) {
        note(X + " levels are weighted with weights");
        weight_lines(S(4), S(5));
        sum_check(S(4), S(5), false);
        out_.L = 1;
      } else if (S(4) < 1) {
        // A statement with one trait has L = 1 here, and the trait then gets no column.
        if (out_.L != 1)
          out_.table_factors.push_back(t);
      } else {
        average(t, associated, B(2));
        // Averaging over the traits leaves one value at each table point, so the loop set up in
        // run shrinks to one.
        out_.L = 1;
      }
      return;
    }
    if (S(1) != 0) {
      if (S(3) == 1) {
        FREC_(6, srec) = 0;
        if (B(2) != 0)
          held_at_value(t, X, in_.PVALS(S(2)));
        else
          held_at_trait(in_.PVALS(S(2)));
      } else if (S(3) >= 2) {
        // The trait is walked by the loop over L and not by the cell counters, hence -1. Other
        // classify factors start at level 0, the first value k7vprm0 takes from word 6.
        FREC_(6, srec) = B(2) == 0 ? -1 : 0;
        out_.table_factors.push_back(t);
        if (B(2) == 0) {
          out_.loop_first = S(2);
          out_.L = S(3);
        } else if (associated) {
          // Kept for sum_check, which needs the name and the number of values when a later
          // associated factor has weights.
          out_.associated_classify = t;
          out_.associated_count = static_cast<wp>(S(3));
        }
      }
      return;
    }
    FREC_(6, srec) = -1;
    // D steers the averaging: 0 means the statement asks for none and the base words E and G
    // decide, a negative value means averaging over the present combinations, and a positive one
    // is the position of the weights in the value list.
    const i8b D = S(4), E = B(4), G = B(5);
    if (D == 0) {
      if (E == 0 && G == 0) {
        note("Model terms involving " + X + " are predicted at the average: " + mean(B(2)));
      } else if (G == 0) {
        if (!associated)
          out_.simple_average.push_back(t);
      } else if (E == 0 && B(3) == 0 && B(6) == 0) {
        if (cls >= 2)
          note("Model terms involving " + X + " are ignored unless explicitly included.");
        else if (!associated)
          (included_by_name(B(2)) ? out_.simple_average : out_.ignored).push_back(t);
      } else if (E == 0) {
        note("Model terms involving " + X + " are ignored if random");
        note("and otherwise evaluated at " + mean(B(2)));
      } else {
        average(t, associated, B(2));
      }
    } else if (D < 0) {
      out_.present_average.push_back(t);
    } else if (S(5) == 0) {
      if (cls >= 2)
        note(X + " is in averaging set, evaluated at covariate means");
      else if (associated)
        out_.associated.push_back(t);
      else
        out_.simple_average.push_back(t);
    } else if (S(5) < 0 || weight_sum(D, S(5), true) == 0.0) {
      // A negative count lands here before weight_sum is called, so no weights are read for it.
      note(X + " terms have weights of ZERO");
    } else {
      note(X + " levels are weighted with weights");
      weight_lines(D, S(5));
      sum_check(D, S(5), associated);
    }
  }

  void held_at_value(i8b t, const std::string &X, wp v) {
    // The value must be whole to three decimals to be shown as a level: 2.0004 gives 2000 on both
    // sides and gets a label, while 2.001 gives 2000 against 2001 and is printed as a number.
    const bool level =
        in_.labels->FLEVEL(t) >= 2 && in_.class_codes(t) == 1 && nearest(v) * 1000 == nearest(1000.0 * v);
    note(X + " is evaluated at " +
         (level ? l_fctrlabel(t, nearest(v), *in_.labels) : to_string_real_wp(v, "f12.4")));
  }

  void held_at_trait(wp value) {
    // Values that round below 1 are taken as trait 1; only the upper end is an error.
    const i8b d = std::max<i8b>(nearest(value), 1);
    const i8b traits = in_.traits.size();
    if (d > traits) {
      eh_.eht_add({.message = "pvals value out of range, value = " + to_string_integer_i8b(d) +
                              " expected a value <= " + to_string_integer_i8b(traits),
                   .etype = ehs_internal,
                   .terminate = true});
      return;
    }
    out_.response_trait = d;
    out_.response_term = trait_term(d);
    out_.L = 1;
    if (traits > 1)
      out_.title = "Predicted values of " + name(out_.response_term);
  }

  void present_weights_note() {
    const i8b e = in_.NPTABL(nptabl_prwts, in_.s);
    if (e < 1)
      return;
    // The entry just before the weights holds their number: with e = 30 and PVALS(29) = 6 the
    // weights are entries 30 to 35.
    const i8b n = static_cast<i8b>(in_.PVALS(e - 1));
    note("User supplied PRESENT weights are:");
    if (!eh_.terminate)
      l_set_notes_to_vector(eh_, out_.nnotes, out_.notes, e, e + n - 1, 10, in_.PVALS, "f8.4");
  }
};

} // namespace

void prediction_factor_pass(error_handler &eh, const prediction_factor_inputs &in, fspan2<i8b> FREC,
                            prediction_factor_roles &out) {
  eht_scope scope(eh, "PREDICTION_FACTOR_PASS");
  factor_pass(eh, in, FREC, out).run();
}

} // namespace ondrel
