// Hand-built inputs of the prediction report: terms and level labels, prediction factors with their
// base and statement records, control columns, cells with a full variance matrix (packed into VPV as
// the absorb step leaves it), and a table stepping that walks the statement's stepped factors as an
// odometer whose last factor in factor order runs fastest.
#pragma once

#include "fit/reports/level_labels.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "output/output_table_store_type.hpp"
#include "prediction/prediction_report.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace ondrel::prediction_testing {

// Terms: 1 Trait (the trait factor), 2 Variety (field 0, labels Low Mid High), 3 Block (field 1,
// numbers), 4 Rep (field 2, numbers), 5 yield and 6 height (the responses).
inline const std::vector<std::string> report_names = {"Trait", "Variety", "Block", "Rep", "yield", "height"};
inline constexpr i8b Trait = 1, Variety = 2, Block = 3, Rep = 4;

// One statement: per prediction factor its statement words 1..5 (S1 classify, S2 first value, S3
// values, S4 averaging position, S5 weights), and the control words the report reads.
struct report_statement {
  std::vector<std::array<i8b, 5>> words;
  i8b estimability = 0; // word 2
  i8b fit_margin = 0;   // word 5
  i8b print = 0;        // word 6
  i8b link = 0;         // word 11
  i8b selection = 0;    // word 14
  i8b last_cell = 0;    // word 15
  bool skipped = false; // word 16 < 0
  i8b turning = 0;      // word 3
};

// One cell: status and predicted value; its variances come from the matrix V.
struct report_cell {
  i8b status = 1;
  wp pv = 0.0;
};

struct report_fixture {
  // Terms and labels.
  farray1<std::string> FCTRLL{1, 3};
  farray2<i8b> FLLKEY{1, 5, 1, 1};
  level_label_tables lt;
  farray1<i2b> FCLASS{0, 2};
  farray2<i8b> INTER{1, 4, 1, 6};
  std::vector<i8b> FLEVEL = {2, 3, 4, 4, 1, 1};
  std::vector<i8b> classes = {0, 1, 1, 1, 0, 0};
  prediction_label_context labels;
  farray2<wp> means{1, 2, 1, 3};
  std::vector<i8b> traits = {5};

  // Factors (terms of the base records), statements, values and integers.
  std::vector<i8b> factors;
  std::vector<report_statement> statements;
  std::vector<wp> PVALS;
  std::vector<i8b> IVALS = {0};
  farray2<i8b> NPTABL, FREC;

  // Cells.
  std::vector<report_cell> cells;
  std::vector<double> V; // C x C column-major
  std::vector<i8b> rec;
  std::vector<wp> PV, VPV;

  communication comm;
  error_handler eh;
  output_table_store store;
  prediction_report_inputs in;
  i8b turning_count = -5;
  farray2<wp> turning;

  report_fixture() {
    FCTRLL(1) = "Low", FCTRLL(2) = "Mid", FCTRLL(3) = "High";
    FLLKEY.fill(0);
    FLLKEY(2, 1) = 3, FLLKEY(3, 1) = -1, FLLKEY(5, 1) = 1;
    lt.FCTRLL = FCTRLL;
    lt.FLLKEY = FLLKEY;
    FCLASS(0) = 1, FCLASS(1) = 0, FCLASS(2) = 0;
    INTER.fill(0);
    INTER(1, Trait) = -8;
    INTER(3, Variety) = 0, INTER(3, Block) = 1, INTER(3, Rep) = 2;
    labels.INTER = INTER;
    labels.FCLASS = FCLASS;
    labels.FACTOR = fspan1<const std::string>(report_names.data(), 1, 6);
    labels.FLEVEL = fspan1<const i8b>(FLEVEL.data(), 1, 6);
    labels.labels = &lt;
    means.fill(0.0);
  }

  i8b C() const { return static_cast<i8b>(cells.size()); }
  double &v(i8b r, i8b c) { return V[static_cast<std::size_t>((r - 1) + (c - 1) * C())]; }

  // Cells with independent variances `var`.
  void independent(const std::vector<report_cell> &cs, const std::vector<wp> &var) {
    cells = cs;
    V.assign(static_cast<std::size_t>(C() * C()), 0.0);
    for (i8b i = 1; i <= C(); ++i)
      v(i, i) = var[static_cast<std::size_t>(i - 1)];
  }
  // A summary cell after the table cells first..last: the sum of the rows of those with status not 0.
  void add_summary(i8b first, i8b last, i8b status = 0) {
    const i8b n = C();
    std::vector<double> old = V;
    cells.push_back({status == 0 ? n + 1 : status, 0.0});
    V.assign(static_cast<std::size_t>((n + 1) * (n + 1)), 0.0);
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= n; ++j)
        v(i, j) = old[static_cast<std::size_t>((i - 1) + (j - 1) * n)];
    for (i8b i = 1; i <= n; ++i) {
      double s = 0.0;
      for (i8b j = first; j <= last; ++j)
        if (cells[static_cast<std::size_t>(j - 1)].status != 0)
          s += v(i, j);
      v(n + 1, i) = v(i, n + 1) = s;
    }
    double s = 0.0;
    for (i8b j = first; j <= last; ++j)
      if (cells[static_cast<std::size_t>(j - 1)].status != 0)
        s += v(n + 1, j);
    v(n + 1, n + 1) = s;
  }

  // The inputs; the stepping is the test's own.
  prediction_report_inputs &build() {
    const i8b F = static_cast<i8b>(factors.size());
    const i8b S = static_cast<i8b>(statements.size());
    NPTABL.allocate(1, 18, 1, std::max<i8b>(S, 1));
    NPTABL.fill(0);
    FREC.allocate(1, 8, 1, (S + 1) * std::max<i8b>(F, 1));
    FREC.fill(0);
    for (i8b j = 1; j <= F; ++j) {
      const i8b t = factors[static_cast<std::size_t>(j - 1)];
      FREC(1, j) = t;
      FREC(2, j) = t == Trait ? 0 : INTER(3, t) + 1;
    }
    for (i8b s = 1; s <= S; ++s) {
      const report_statement &st = statements[static_cast<std::size_t>(s - 1)];
      NPTABL(1, s) = -1;
      NPTABL(2, s) = st.estimability;
      NPTABL(3, s) = st.turning;
      NPTABL(4, s) = -1;
      NPTABL(5, s) = st.fit_margin;
      NPTABL(6, s) = st.print;
      NPTABL(11, s) = st.link;
      NPTABL(13, s) = 1;
      NPTABL(14, s) = st.selection;
      NPTABL(15, s) = st.last_cell;
      NPTABL(16, s) = st.skipped ? -1 : 0;
      for (i8b j = 1; j <= F && !st.words.empty(); ++j) {
        for (i8b w = 1; w <= 5; ++w)
          FREC(w, s * F + j) = st.words[static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(w - 1)];
        FREC(8, s * F + j) = j;
      }
    }
    rec.assign(static_cast<std::size_t>(2 * C()), 0);
    PV.clear();
    VPV.clear();
    for (i8b x = 1; x <= C(); ++x) {
      const report_cell &c = cells[static_cast<std::size_t>(x - 1)];
      PV.push_back(c.pv);
      rec[static_cast<std::size_t>(2 * (x - 1) + 1)] = c.status;
      if (c.status == 0) {
        VPV.push_back(v(x, x));
        rec[static_cast<std::size_t>(2 * (x - 1))] = static_cast<i8b>(VPV.size());
      } else {
        rec[static_cast<std::size_t>(2 * (x - 1))] = static_cast<i8b>(VPV.size());
        for (i8b c2 = 1; c2 <= x; ++c2)
          VPV.push_back(v(x, c2));
      }
    }
    if (PVALS.empty())
      PVALS.push_back(0.0);
    in = prediction_report_inputs{};
    in.comm = &comm;
    in.C = C();
    in.cells = fspan2<const i8b>(rec.data(), 1, 2, 1, C());
    in.PV = fspan1<wp>(PV.data(), 1, C());
    in.VPV = fspan1<wp>(VPV.data(), 1, static_cast<i8b>(VPV.size()));
    in.S = S;
    in.F = F;
    in.N = 3;
    in.NPTABL = NPTABL;
    in.FREC = FREC;
    in.PVALS = fspan1<const wp>(PVALS.data(), 1, static_cast<i8b>(PVALS.size()));
    in.IVALS = fspan1<const i8b>(IVALS.data(), 1, static_cast<i8b>(IVALS.size()));
    in.class_codes = fspan1<const i8b>(classes.data(), 1, 6);
    in.covariate_means = means;
    in.traits = fspan1<const i8b>(traits.data(), 1, static_cast<i8b>(traits.size()));
    in.labels = &labels;
    in.step = odometer;
    in.turning_count = &turning_count;
    in.turning = &turning;
    return in;
  }

  // The stepped factors of statement s (word 6 not negative) as an odometer, the last in factor order
  // fastest; a factor's values of level c start at word 2 + c.
  static void odometer(i8b s, bool &all_wrapped, i8b &cell, fspan1<const wp> PVALS, fspan2<i8b> FREC, i8b,
                       i8b m, fspan1<wp> design, i8b n, i8b &empty) {
    for (i8b p = 0; p <= m; ++p)
      design(p) = 0.0;
    all_wrapped = true;
    cell = 1;
    empty = 0;
    bool carry = true;
    for (i8b i = n; i >= 1; --i) {
      const i8b j = FREC(8, s * n + i);
      const i8b r = s * n + j;
      const i8b c = FREC(6, r);
      if (c < 0)
        continue;
      if (FREC(3, r) < 1) {
        empty = 1;
        return;
      }
      design(FREC(2, j)) = PVALS(FREC(2, r) + c);
      if (!carry)
        continue;
      if (c + 1 == FREC(3, r)) {
        FREC(6, r) = 0;
      } else {
        FREC(6, r) = c + 1;
        carry = false;
        all_wrapped = false;
      }
    }
  }

  void run() {
    build();
    new_k7vprr(eh, in, store);
  }

  const output_table *table(const std::string &name) const {
    const i8b pos = store.otst_find_table(name);
    return pos == 0 ? nullptr : &store.table(pos);
  }
};

inline std::vector<std::string> footnotes(const output_table &t) {
  std::vector<std::string> out;
  for (i8b i = 1; i <= t.nfootnotes; ++i)
    out.push_back(t.footnotes(i).txt.value_or(""));
  return out;
}

// String column k of every row.
inline std::vector<std::string> strings(const output_table &t, i8b k) {
  std::vector<std::string> out;
  for (i8b i = 1; i <= t.nrows; ++i)
    out.push_back(t.string_col(k).elements(i).text.value_or(""));
  return out;
}

inline std::vector<wp> reals(const output_table &t, i8b k) {
  std::vector<wp> out;
  for (i8b i = 1; i <= t.nrows; ++i)
    out.push_back(t.real_col(k, i));
  return out;
}

inline std::vector<std::string> messages(const error_handler &eh) {
  std::vector<std::string> out;
  for (i8b i = 1; i <= eh.message_count; ++i)
    out.push_back(eh.msg(i).message);
  return out;
}

} // namespace ondrel::prediction_testing
