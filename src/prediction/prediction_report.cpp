/*
 * Turns the absorbed predicted values into one output table per predict statement, with optional
 * margin tables, footnotes and standard errors of difference. Each statement passes through a
 * fixed order: factor roles, table columns, cell and term footnotes, margin fit, rows, then the
 * overall comparison. While rows are made, the step callback fills the design vector, the label
 * methods turn it into text slots, and the cell records tell where each variance lies. One cell
 * counter runs on through all statements, so every stepped combination must use up exactly one
 * cell, whether it is printed or not. Errors travel through the shared error handler, whose
 * terminate flag is tested after the larger steps.
 */
#include "prediction/prediction_report.hpp"

#include "fit/reports/ondrel_output_table_names.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/internal_error.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "output/output_table_store_type.hpp"
#include "prediction/prediction_factor_roles.hpp"
#include "prediction/prediction_report_file.hpp"
#include "prediction/prediction_request_arrays.hpp"
#include "prediction/prediction_value_columns.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <optional>

namespace ondrel {

namespace {

constexpr i8b nptabl_last_cell = 15;
constexpr i8b nptabl_contrast = 17;

const char *const note_overall_sed = "The Overall SED statistic includes non-estimable predictions";
const char *const sed_not_available = "overall standard error of difference not available";

// Design positions hold level numbers as reals; a plain cast would cut 2.9999 down to 2, while
// this gives 3.
i8b nearest(wp x) {
  return static_cast<i8b>(std::llround(x));
}

std::string term_name(const prediction_report_inputs &in, i8b t) {
  return std::string(rtrim_view(in.labels->FACTOR(t)));
}

// The retransformation code of link code k; a negative k takes its offset from the table.
i8b retransformation_code(const prediction_report_inputs &in, i8b k, wp &o) {
  // A negative code always yields code 1, and o is replaced only if the table has entry -k.
  // Otherwise o keeps the value the caller put there, so it must be set before the call. For k =
  // -3 the offset is t(3).
  if (k < 0) {
    const fspan1<const wp> &t = in.transformation_offsets;
    if (-k >= t.lbound() && -k <= t.ubound())
      o = t(-k);
    return 1;
  }
  if ((k >= 2 && k <= 7) || k == retran_power)
    return k;
  return 1;
}

// Holds the state of one report. The handler, inputs and store are kept by reference and must
// outlive the object; the statement fields are reset at the top of statement(), while counter_,
// stop_, slots_ and design_ last for the whole run.
class report_run {
public:
  report_run(error_handler &eh, const prediction_report_inputs &in, output_table_store &store)
      : eh_(eh), in_(in), store_(store), writing_(in.comm != nullptr && in.comm->output_to_file) {}

  void run() {
    const i8b C = in_.C;
    if (C < 1)
      return;
    // FREC holds F base columns followed by F columns per statement, so 2 statements with 4
    // factors need (2 + 1) * 4 = 12 columns.
    const bool short_design = in_.S > 0 && (in_.NPTABL.ubound(2) < in_.S || in_.NPTABL.ubound(1) < 17 ||
                                            in_.FREC.ubound(2) < (in_.S + 1) * in_.F);
    // This test comes before any record is read; the null tests stand first because the label code
    // dereferences both pointers without asking again.
    if (in_.comm == nullptr || in_.labels == nullptr || in_.cells.ubound(2) < C || in_.PV.ubound() < C ||
        short_design) {
      add_internal_error(eh_, "the prediction report was given records shorter than its " +
                                  to_string_integer_i8b(C) + " cells and " + to_string_integer_i8b(in_.S) +
                                  " statements need");
      return;
    }
    // The absorb step reports its lack of room through the first cell record, so no other cell may
    // be read before this test.
    if (in_.cells(1, 1) == absorb_no_room) {
      eh_.eht_add({.message = "prediction aborted: insufficient space for absorption", .etype = ehs_warning});
      return;
    }
    if (in_.turning != nullptr && !in_.turning->allocated() && in_.turning_count != nullptr)
      *in_.turning_count = 0;
    if (writing_)
      write_pvs_explanation(in_.unit, in_.NPTABL(nptabl_associate, 1) >= 1);
    if (!allocate())
      return;
    counter_ = 0;
    for (i8b s = 1; s <= in_.S && !stop_; ++s) {
      statement(s);
      if (eh_.terminate)
        return;
    }
    // Each statement should have used up its own cells. A statement with a negative outcome
    // returns before it counts anything, so C must not include cells for it. A mismatch means that
    // labels and values may have drifted apart, but the tables already made are kept.
    if (counter_ != C) {
      eh_.eht_add(
          {.message = "the labels for predictions are erroneous because there were an unexpected number",
           .etype = ehs_warning,
           .location = 1});
      eh_.eht_add({.message = "expected number = " + to_string_integer_i8b(C) +
                              ", observed number = " + to_string_integer_i8b(counter_),
                   .etype = ehs_continuation});
    }
  }

private:
  error_handler &eh_;
  const prediction_report_inputs &in_;
  output_table_store &store_;
  const bool writing_;

  // Working storage of the run.
  std::vector<std::string> slots_;
  // The step callback writes it and the label code reads it. Position 0 carries the value of the
  // inner loop over roles_.L.
  farray1<wp> design_;
  // Number of the last cell taken, over all statements; it is never reset between them.
  i8b counter_ = 0;
  bool stop_ = false; // the statement loop ends (stepping overflow or cells exhausted)

  // State of one statement.
  prediction_factor_roles roles_;
  // Rows actually written, and how many of the cells reported had a negative variance.
  i8b rows_ = 0, negative_ = 0;
  wp vsum_ = 0.0;
  // n_flag_ asks for the footnote on code N, fit_margin_ turns a non-estimable cell's letter from
  // * into N, and omit_ drops the * cells from the table.
  bool n_flag_ = false, fit_margin_ = false, omit_ = false;
  // The start values 1 and 0 mean that no two-way layout has been found; comparisons() then treats
  // the table as one-way.
  i8b q1_ = 1, q2_ = 0;
  i8b margin1_ = 0, margin2_ = 0, predict_ = 0;
  i8b code_ = 1;
  wp o_ = 0.0;
  // The level handed to the label code. It starts as the response term, if there is one, and is
  // replaced by the last level decoded in associated_labels().
  std::optional<i8b> level_id_;
  flname_transform transform_;

  // VPV(k), the variance of cell x; a position outside VPV is a fault of the cell records.
  wp variance(i8b k, i8b x) {
    if (k >= in_.VPV.lbound() && k <= in_.VPV.ubound())
      return in_.VPV(k);
    if (!eh_.terminate)
      add_internal_error(eh_, "the variance of prediction cell " + to_string_integer_i8b(x) +
                                  " lies outside VPV, position " + to_string_integer_i8b(k));
    return 0.0;
  }

  // The size test guarantees the three leading entries, which allocate() and associated_labels()
  // read without a further check.
  bool association_in_use() const {
    return in_.association_first > in_.association_second && in_.association.size() >= 3;
  }

  bool allocate() {
    // A factor makes at most one label of its own, and association can add labels for the group
    // members, hence the sum of both counts.
    const i8b groups = association_in_use() ? in_.association(2) + in_.association(3) : 0;
    const i8b nslots = groups + in_.F;
    try {
      slots_.assign(static_cast<std::size_t>(std::max<i8b>(nslots, 0)), std::string());
      design_.allocate(0, std::max<i8b>(in_.N, 0), 0.0);
    } catch (const std::bad_alloc &) {
      eh_.eht_add({.ecode = ehc_alloc_fail, .iv = nslots});
      return false;
    }
    return true;
  }

  // Column of factor j in the block of statement s: with F = 4, s = 2 and j = 3 it is 11. Block 0
  // holds the base records.
  i8b record(i8b s, i8b j) const { return s * in_.F + j; }
  i8b factor_at(i8b s, i8b i) const { return in_.FREC(8, record(s, i)); }

  // The order of the steps matters: the footnotes scan from counter_ before rows() moves it, the
  // margin fit may change values that rows() prints, and the closing footnotes need the counts
  // that rows() collects.
  void statement(i8b s) {
    roles_ = prediction_factor_roles{};
    rows_ = 0;
    negative_ = 0;
    vsum_ = 0.0;
    n_flag_ = false;
    fit_margin_ = false;
    q1_ = 1;
    q2_ = 0;
    margin1_ = margin2_ = predict_ = 0;
    transform_ = {};
    const fspan2<const i8b> &P = in_.NPTABL;
    if (P(nptabl_outcome, s) < 0)
      return;
    // The general offset comes first because the next call replaces it only when the table has an
    // entry for the link code.
    o_ = in_.offset;
    code_ = retransformation_code(in_, P(nptabl_link, s), o_);
    omit_ = P(nptabl_estimability, s) >= 0;

    prediction_factor_pass(eh_,
                           {.s = s,
                            .F = in_.F,
                            .NPTABL = in_.NPTABL,
                            .PVALS = in_.PVALS,
                            .IVALS = in_.IVALS,
                            .class_codes = in_.class_codes,
                            .covariate_means = in_.covariate_means,
                            .traits = in_.traits,
                            .term_positions = in_.term_positions,
                            .labels = in_.labels},
                           in_.FREC, roles_);
    if (eh_.terminate)
      return;
    level_id_ = roles_.response_term > 0 ? std::optional<i8b>(roles_.response_term) : std::nullopt;

    output_table *t = new_statement_table(eh_, store_, "TABLE_PREDICT", s, in_.C);
    if (t == nullptr)
      return;
    // The comparisons and the file dump find the table by its position in the store, so that is
    // kept as well as the pointer.
    predict_ = store_.otst_find_table(*t->name);
    std::string tag;
    // The label columns come before the tail columns, and rows() writes its values in the same
    // order: labels, code letter, value, standard error.
    for (std::size_t k = 0; k < roles_.table_factors.size(); ++k) {
      index_ctag(tag, "LABEL", static_cast<i8b>(k + 1));
      const std::string name = term_name(in_, roles_.table_factors[k]);
      t->ott_add_column(eh_, 3, tag, {.name = name, .justify = 1});
    }
    l_define_tail_columns(eh_, *t, code_, in_.power, o_, s, in_.NPTABL);
    if (eh_.terminate)
      return;

    cell_footnotes(*t, s);
    term_footnotes(*t, s);
    if (eh_.terminate)
      return;
    // This must run before rows(): it settles fit_margin_, which picks the code letter, and hands
    // PV and VPV to the fit, which may fill in the non-estimable cells.
    if (P(nptabl_fit_margin, s) >= 1 && in_.F >= 1) {
      margins(s);
      if (eh_.terminate)
        return;
    }
    turning_points(s);
    if (eh_.terminate)
      return;

    // Number of cells used by earlier statements; this statement's cells start at m + 1.
    const i8b m = counter_;
    rows(*t, s);
    if (eh_.terminate)
      return;
    // A stepping overflow or running out of cells leaves the statement unfinished: straight to the check.
    if (stop_)
      return;
    overall_sed(*t, s, m);
    if (eh_.terminate)
      return;
    if (n_flag_)
      t->ott_add_footnote(eh_,
                          "an Ecode value of N means that the prediction is obtained by assuming missing "
                          "interaction effects are zero",
                          tft_info);
    if (negative_ >= 1)
      t->ott_add_footnote(eh_,
                          to_string_integer_i8b(negative_) +
                              " of the predicted variances were negative, the sign has been preserved in the "
                              "standard error",
                          tft_warning);
    t->ott_resize(eh_);
    if (eh_.terminate || !writing_)
      return;
    l_dump_predict_tables(eh_, in_.unit,
                          {.s = s,
                           .heading_count = in_.heading_count,
                           .heading = in_.heading,
                           .title = roles_.title,
                           .notes = &roles_.notes,
                           .nnotes = roles_.nnotes,
                           .associated = &roles_.associated,
                           .simple_average = &roles_.simple_average,
                           .present_average = &roles_.present_average,
                           .ignored = &roles_.ignored,
                           .names = in_.labels->FACTOR,
                           .margin1 = margin1_,
                           .margin2 = margin2_,
                           .predict = predict_},
                          store_);
  }

  void cell_footnotes(output_table &t, i8b s) {
    i8b empty = 0, aliased = 0;
    // With 10 cells used so far and a last cell of 22, cells 11 to 22 are counted. The bound C
    // keeps the scan inside the range checked in run().
    const i8b last = std::min(in_.NPTABL(nptabl_last_cell, s), in_.C);
    for (i8b x = counter_ + 1; x <= last; ++x) {
      const i8b st = in_.cells(2, x);
      empty += st == 0 ? 1 : 0;
      aliased += st < 0 ? 1 : 0;
    }
    if (empty > 0)
      t.ott_add_footnote(
          eh_, to_string_integer_i8b(empty) + " non-estimable [empty] cell(s) may be omitted from the table",
          tft_warning);
    // Only aliased cells bring the note on the overall SED, because overall_sed() sums them but
    // leaves out the empty ones.
    if (aliased > 0) {
      t.ott_add_footnote(eh_,
                         to_string_integer_i8b(aliased) +
                             " non-estimable [aliased] cell(s) may be omitted from the table",
                         tft_warning);
      roles_.notes.sat_set(eh_, note_overall_sed, &roles_.nnotes);
    }
  }

  // Which model terms the statement's term selection ignores or includes.
  void term_footnotes(output_table &t, i8b s) {
    // The position just before the statement's T term codes in IVALS, so term q has its code at w
    // + q; below 1 there is no selection to report.
    const i8b w = in_.NPTABL(nptabl_term_selection, s);
    if (w < 1)
      return;
    const i8b T = in_.T;
    i8b ignored = 0;
    for (i8b q = 1; q <= T; ++q)
      ignored += in_.IVALS(w + q) == -1 ? 1 : 0;
    for (i8b q = 1; q <= T; ++q) {
      const i8b g = in_.term_group(q);
      if (g > 0 && g != in_.designated_group)
        continue;
      const i8b code = in_.IVALS(w + q);
      const i8b name_term = in_.term_name(q);
      const std::string name = term_name(in_, name_term);
      if (code == -1) {
        // Ignored terms are named only while they are fewer than half of all terms: with T = 10,
        // four are listed and five are not.
        if (T > 2 * ignored)
          t.ott_add_footnote(eh_, "model term " + name + " is ignored in this prediction", tft_info);
      } else if (code == 1 || (in_.term_excluded(q) == 0 && in_.labels->INTER(1, name_term) != -4)) {
        t.ott_add_footnote(eh_, "model term " + name + " is included in this prediction", tft_info);
      }
    }
  }

  // Finds the two factors that span the table, has their margins fitted and saves one table for
  // each. If the fit is not available or fails, fit_margin_ is cleared and the main table is still
  // written without margins.
  void margins(i8b s) {
    fit_margin_ = true;
    i8b b = 0, first = 0, second = 0, first_base = 0, second_base = 0;
    for (i8b i = 0; i < in_.F; ++i) {
      const i8b j = factor_at(s, i + 1);
      const i8b r = record(s, j);
      // Factors with fewer than two values are passed over by moving b on. Value counts 1, 3, 4
      // give q2_ = 1 with b = 1, then q2_ = 3 for the first factor and q1_ = 4 for the second.
      if (i == b) {
        q2_ = in_.FREC(3, r);
        if (q2_ < 2)
          b = i + 1;
        first = j;
        // One less than the start of the factor's values in PVALS, so that value i lies at base +
        // i when each value is a single number.
        first_base = in_.FREC(2, r) - 1;
      } else if (i == b + 1) {
        q1_ = in_.FREC(3, r);
        if (q1_ < 2)
          b = b + 1;
        second = j;
        second_base = in_.FREC(2, r) - 1;
      } else if (in_.FREC(1, r) >= 1) {
        eh_.eht_add({.message =
                         "the fit margin qualifer is not available for 3-way interactions and has been "
                         "ignored",
                     .etype = ehs_warning,
                     .location = 1});
        fit_margin_ = false;
      }
    }
    if (q1_ < 2 || !fit_margin_)
      return;
    farray1<i8b> L;
    farray1<wp> W;
    i8b status = 0;
    if (!in_.fit_margins) {
      eh_.eht_add({.message = "the fit of prediction margins is not implemented yet",
                   .etype = ehs_warning,
                   .ecode = ehc_not_implemented});
      fit_margin_ = false;
      return;
    }
    // The later factor varies fastest among the cells, so its count q1_ is passed first. counter_
    // still stands before the statement's first cell and serves as the offset.
    in_.fit_margins(eh_, in_.PV, in_.VPV, q1_, q2_, counter_, in_.cells, L, W, status);
    if (eh_.terminate)
      return;
    if (status != 0) {
      eh_.eht_add({.message = "attempt to fit margins failed, no margins will be fit (" +
                              to_string_integer_i8b(status) + ")",
                   .etype = ehs_warning,
                   .location = 1});
      fit_margin_ = false;
      return;
    }
    const i8b nfac = static_cast<i8b>(roles_.table_factors.size());
    // Both table_factors[0] and table_factors[1] are used below.
    if (nfac < 2) {
      eh_.eht_add({.message = "expected NFAC_PTAB >= 2, NFAC_PTAB = " + to_string_integer_i8b(nfac),
                   .etype = ehs_internal});
      return;
    }
    // With q1_ = 4 and q2_ = 3, W holds the second factor's margins at 1 to 4, the first factor's
    // at 5 to 7, and the variances in the same order at 8 to 14.
    const i8b p = q1_ + q2_;
    const margin_table_args common{
        .s = s, .variance_at = p, .code = code_, .negative_link = negative_link(s)};
    margin_table_args one = common;
    one.m = 1;
    one.r = 0;
    one.first = 1;
    one.last = q1_;
    one.base = second_base;
    one.factor = second;
    one.term = roles_.table_factors[1];
    margin_table_args two = common;
    two.m = 2;
    two.r = q1_;
    two.first = q1_ + 1;
    two.last = p;
    two.base = first_base;
    two.factor = first;
    two.term = roles_.table_factors[0];
    const fspan1<const wp> w(W);
    const fspan1<const i8b> l(L);
    for (const margin_table_args *a : {&one, &two}) {
      std::string name;
      index_ctag(name, "TABLE_PREDICT_MARGIN", s, a->m);
      const i8b pos = store_.otst_register_table(eh_, name);
      if (eh_.terminate || pos == 0)
        return;
      (a->m == 1 ? margin1_ : margin2_) = pos;
      // Each margin table has a transform of its own, so the one used for the statement's row
      // labels is not touched.
      flname_transform margin_transform;
      l_save_margin_table(eh_, in_, store_.table(pos), *a, w, l, design_, margin_transform, n_flag_);
      if (eh_.terminate)
        return;
    }
  }

  bool negative_link(i8b s) const { return in_.NPTABL(nptabl_link, s) < 0; }

  void turning_points(i8b s) {
    const i8b n = in_.NPTABL(nptabl_turning_points, s);
    if (n < 1 || in_.turning == nullptr)
      return;
    // With n = 3 the count becomes 2, although the table gets 3 columns.
    if (in_.turning_count != nullptr)
      *in_.turning_count = n - 1;
    farray2<wp> &tp = *in_.turning;
    try {
      // The new table is built apart and moved in at the end, so the old one survives a failed
      // allocation. Entries that fit are carried over and the others start as missing.
      farray2<wp> grown(1, 2, 1, n);
      for (i8b c = 1; c <= n; ++c)
        for (i8b r = 1; r <= 2; ++r)
          grown(r, c) = tp.allocated() && c <= tp.ubound(2) && r <= tp.ubound(1) ? tp(r, c) : missing_value;
      tp = std::move(grown);
    } catch (const std::bad_alloc &) {
      eh_.eht_add({.ecode = ehc_alloc_fail, .iv = 2 * n});
    }
  }

  // True when a non-data factor outside the table is averaged: position 0 then keeps the stepped value.
  bool nondata_averaged(i8b s) const {
    for (i8b j = 1; j <= in_.F; ++j) {
      const i8b r = record(s, j);
      if (in_.FREC(2, j) == 0 && in_.FREC(1, r) == 0 && in_.FREC(4, r) >= 1)
        return true;
    }
    return false;
  }

  // Each step call gives one combination of the table factors, and each combination covers
  // roles_.L cells. Cells are numbered by counter_ in the order they are stepped, not by the
  // number the callback returns.
  void rows(output_table &t, i8b s) {
    // Clears what the previous statement left behind. Position 0 is left out because the inner
    // loop sets it, or keeps the stepped value.
    for (i8b pos = 1; pos <= in_.N; ++pos)
      design_(pos) = missing_value;
    if (!in_.step) {
      eh_.eht_add({.message = "the stepping of prediction tables is not implemented yet",
                   .etype = ehs_warning,
                   .ecode = ehc_not_implemented});
      stop_ = true;
      return;
    }
    const bool keep0 = roles_.loop_first == 0 && nondata_averaged(s);
    const i8b nfac = static_cast<i8b>(roles_.table_factors.size());
    for (;;) {
      bool all_wrapped = true;
      i8b cell = 1, empty = 0;
      in_.step(s, all_wrapped, cell, in_.PVALS, in_.FREC, in_.NPTABL(nptabl_parallel, s), in_.N,
               fspan1<wp>(design_), in_.F, empty);
      if (empty != 0) {
        stop_ = true;
        return;
      }
      for (i8b g = 1; g <= roles_.L; ++g) {
        // Position 0 takes a listed value if there is a list; without one it is the running number
        // g, unless an averaged factor needs the stepped value.
        if (roles_.loop_first > 0)
          design_(0) = in_.PVALS(roles_.loop_first + g - 1);
        else if (!keep0)
          design_(0) = static_cast<wp>(g);
        const i8b nslots = labels(s);
        if (eh_.terminate)
          return;
        if (counter_ >= in_.C) {
          stop_ = true;
          return;
        }
        // The cell is counted before it can be omitted below; otherwise the following rows would
        // get the values of the wrong cells.
        const i8b x = ++counter_;
        const i8b st = in_.cells(2, x);
        const i8b start = in_.cells(1, x);
        char letter = 'E';
        wp v = 0.0;
        if (st > 0) {
          v = variance(start + x, x);
        } else {
          if (fit_margin_) {
            letter = 'N';
            n_flag_ = true;
          } else {
            letter = '*';
            if (omit_)
              continue;
          }
          // An empty cell has its variance at the start position itself, the others at start plus
          // cell number: with start 100, cell 7 is read at 107, or at 100 if empty.
          v = variance(st == 0 ? start : start + x, x);
        }
        if (eh_.terminate)
          return;
        const wp e = in_.PV(x);
        // The root is taken of the absolute value and the sign is put back when the row is
        // written: a variance of -4 is shown as -2. The retransformation below gets the positive
        // root.
        const wp se = std::sqrt(std::abs(v));
        if (v < 0.0)
          ++negative_;
        t.ott_next_row(eh_);
        if (eh_.terminate)
          return;
        // Every row gets nfac label values; blanks stand in for labels that were not made, so the
        // values after them stay in their columns.
        for (i8b k = 0; k < nfac; ++k)
          t.ott_set_string_values(eh_, k < nslots ? std::string_view(slots_[static_cast<std::size_t>(k)])
                                                  : std::string_view());
        const std::string ecode = std::string(" ") + letter + "  ";
        t.ott_set_string_values(eh_, ecode);
        t.ott_set_real_values(eh_, e, v < 0.0 ? -se : se);
        ++rows_;
        vsum_ += v;
        // The tail columns were defined from the same code_, so this pair must depend on it too.
        if (code_ != 1) {
          const retran_value r = l_retran(code_, e, se, in_.power, o_);
          t.ott_set_real_values(eh_, r.m, std::abs(r.a));
        }
        if (eh_.terminate)
          return;
      }
      // Tested only after the cells are written, because the step that wraps the counters still
      // delivers the last combination.
      if (all_wrapped)
        return;
    }
  }

  // The labels of the current table point into the slots; answers how many were made.
  i8b labels(i8b s) {
    i8b n = 0;
    const bool assoc = association_in_use();
    for (i8b i = 1; i <= in_.F; ++i) {
      const i8b j = factor_at(s, i);
      const i8b r = record(s, j);
      const bool outside_nondata = in_.FREC(1, r) == 0 && in_.FREC(2, j) == 0;
      // A factor outside the table and without a data position gets a label only when the inner
      // loop has more than one turn; a table factor needs at least two values, since a single one
      // would not tell rows apart.
      const bool make = outside_nondata ? roles_.L != 1 : (in_.FREC(3, r) >= 2 && in_.FREC(1, r) >= 1);
      if (!make)
        continue;
      i8b position = 0;
      if (!label(j, r, s, position, n, level_id_))
        return n;
      if (assoc)
        associated_labels(j, s, position, n);
      if (eh_.terminate)
        return n;
    }
    return n;
  }

  bool label(i8b j, i8b r, i8b s, i8b &position, i8b &n, std::optional<i8b> level) {
    std::string text;
    l_new_flname(eh_, *in_.comm, j, position, transform_, text, fspan1<wp>(design_), in_.traits, *in_.labels,
                 r, negative_link(s), fspan2<const i8b>(in_.FREC), o_, in_.PVALS, level);
    if (eh_.terminate)
      return false;
    if (n < static_cast<i8b>(slots_.size()))
      slots_[static_cast<std::size_t>(n)] = std::move(text);
    ++n;
    return true;
  }

  // The factors listed before factor j in its associate group, decoded from the combination number
  // of j's value. The first factor of a group has nothing before it and makes no step.
  void associated_labels(i8b j, i8b s, i8b position, i8b &n) {
    const fspan1<const i8b> &A = in_.association;
    const i8b m = A(1), p1 = A(2), p2 = A(3);
    i8b found = 0;
    for (i8b i = 1; i <= p1 + p2; ++i)
      if (A(3 + i) == j)
        found = i;
    if (found == 0)
      return;
    const i8b i = found;
    const i8b o = i <= p1 ? 0 : p1;
    const i8b b = i <= p1 ? 3 : p1 + 3;
    const i8b steps = i - 1 - o;
    if (steps < 1)
      return;
    // The positions are computed from entries of the table itself, so each one is checked before
    // use; a missing entry ends the decoding.
    auto at = [&](i8b k) -> std::optional<i8b> {
      if (k < A.lbound() || k > A.ubound()) {
        add_internal_error(eh_, "the association table has no entry " + to_string_integer_i8b(k));
        return std::nullopt;
      }
      return A(k);
    };
    const i8b x = nearest(design_(position));
    const auto base = at(m + b + 2);
    if (!base)
      return;
    const auto first = at(x + *base + 3 * m + 3);
    if (!first)
      return;
    i8b combination = *first;
    i8b kept = 0;
    for (i8b t = 1; t <= steps; ++t) {
      const auto size = at(b + i - o - t + 2 * m);
      const auto record_number = at(b + i - o - t);
      if (!size || !record_number)
        return;
      if (*size < 1) {
        add_internal_error(eh_, "the association table gives a factor no levels");
        return;
      }
      // Combination numbers start at 1: in the first step, combination 5 with size 3 gives (5 - 1)
      // % 3 = 1, which is passed on as level 2.
      kept = (combination - 1) % *size;
      combination = (combination - 1) / *size;
      i8b unused = 0;
      if (!label(*record_number, record(s, *record_number), s, unused, n, kept + 1))
        return;
    }
    level_id_ = kept + 1;
  }

  void overall_sed(output_table &t, i8b s, i8b m) {
    const fspan2<const i8b> &P = in_.NPTABL;
    // A summary cell follows the statement's own cells in this case. It has no row in the table,
    // yet it must be counted, even when there are too few rows for a comparison, or the next
    // statement would start one cell early.
    const bool summary = P(nptabl_fit_margin, s) == -P(nptabl_print_selection, s);
    if (rows_ < 2) {
      if (summary)
        ++counter_;
      t.ott_add_footnote(eh_, sed_not_available, tft_sed);
      return;
    }
    if (summary) {
      const i8b x = counter_ + 1;
      // The record of a summary cell carries its own cell number, with either sign. Any other
      // content means that the counter and the records no longer agree.
      if (x > in_.C || std::abs(in_.cells(2, x)) != x) {
        const i8b st = x <= in_.C ? in_.cells(2, x) : 0;
        add_internal_error(eh_, "predict is out of kilter - aborting (" + to_string_integer_i8b(st) + ", " +
                                    to_string_integer_i8b(x) + ")");
        return;
      }
      counter_ = x;
      // Every cell with coefficients is in the summary cell, written to the table or not.
      i8b R = 0;
      wp sum = 0.0;
      for (i8b c = m + 1; c < x; ++c)
        if (in_.cells(2, c) != 0) {
          ++R;
          sum += variance(in_.cells(1, c) + c, c);
        }
      const wp vx = variance(in_.cells(1, x) + x, x);
      if (eh_.terminate)
        return;
      // The variances of all pairwise differences add up to R * sum less the variance of the
      // cells' total, which the summary cell supplies; dividing by the number of pairs gives the
      // mean. Three independent cells of variance 2 give (3 * 6 - 6) / 3 = 4, so the SED is 2.
      const wp q = R >= 2
                       ? (static_cast<wp>(R) * sum - vx) / (static_cast<wp>(R) * static_cast<wp>(R - 1) / 2.0)
                       : 0.0;
      // A zero or negative mean has no usable root, and fewer than two cells have no difference,
      // so both end in the footnote.
      if (q > 0.0) {
        const wp osed = std::sqrt(q);
        t.ott_add_footnote(eh_, "overall standard error of difference " + to_string_real_wp(osed, "g12.4"),
                           tft_sed);
        store_.otst_save_scalar_real_wp(eh_, "SCALAR_PREDICT_OSED", osed);
      } else {
        t.ott_add_footnote(eh_, sed_not_available, tft_sed);
      }
      return;
    }
    comparisons(t, s, m);
  }

  // The last row of the term list whose term is t (0: none).
  wp aov_row(i8b t) const {
    const tdiff_aov_summary &a = in_.aov;
    wp row = 0.0;
    for (i8b k = 1; k <= a.T && k <= a.aov_terms.ubound(); ++k)
      if (a.aov_terms(k) == t)
        row = static_cast<wp>(k);
    return row;
  }

  void comparisons(output_table &t, i8b s, i8b m) {
    const i8b cells = in_.NPTABL(nptabl_last_cell, s) - m;
    const i8b j1 = factor_at(s, 1);
    const std::string outer = term_name(in_, in_.FREC(1, j1));
    std::string inner = outer;
    i8b j2 = j1;
    // If margins() found a second factor, 12 cells with q2_ = 3 give q1_ = 4. Otherwise q1_ stays
    // 1 and all cells form a single row of comparisons.
    if (q1_ != 1) {
      if (q2_ == 0) {
        // No outer factor to divide the cells by: nothing to compare.
        t.ott_add_footnote(eh_, sed_not_available, tft_sed);
        return;
      }
      q1_ = cells / q2_;
      j2 = factor_at(s, 2);
      inner = term_name(in_, in_.FREC(1, j2));
    } else {
      q2_ = cells;
    }
    std::array<wp, 2> DENDF{0.0, 0.0};
    // A one-way table has one contrast term: naming it twice would list its critical values twice
    // and combine its stratum with itself.
    if (roles_.L == 1 && in_.aov.T >= 1 && in_.aov.aov_terms.size() > 0) {
      // The entries passed on are row numbers in the aov term list, not degrees of freedom; 0
      // means that the term was not found or that there is no second factor.
      DENDF[0] = aov_row(in_.FREC(1, j1));
      DENDF[1] = j2 != j1 ? aov_row(in_.FREC(1, j2)) : 0.0;
    }
    std::array<wp, 18> summary{};
    new_k7vsed(
        eh_, store_, predict_,
        {.PV = in_.PV, .VPV = in_.VPV, .cells = in_.cells, .m = m, .n1 = q1_, .n2 = q2_, .omit = omit_},
        in_.S2,
        {.print_selection = in_.NPTABL(nptabl_print_selection, s),
         .dec = in_.NPTABL(nptabl_dec, s),
         .contrast_pos = in_.NPTABL(nptabl_contrast, s),
         .outer_name = outer,
         .inner_name = inner},
        summary, DENDF, s, in_.aov);
  }
};

} // namespace

// A report_run is built for this call alone, so nothing carries over from one report to the next.
void new_k7vprr(error_handler &eh, const prediction_report_inputs &in, output_table_store &store) {
  eht_scope scope(eh, "NEW_K7VPRR");
  report_run(eh, in, store).run();
}

} // namespace ondrel
