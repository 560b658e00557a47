/*
 * Ranks sub-models of a linear fit using sums of squares rebuilt from the fit's own inverse,
 * without going back to the data. aiscrn keeps the rows with a non-zero diagonal, inverts their
 * block, borders it with right-hand sides and a total sum of squares, and passes the result on as
 * a screen_problem. aiscreen inverts the part belonging to the starting model, writes a row, and
 * lets scrgen name the next term to drop or add. The working inverse W, its order m, the residual
 * degrees of freedom dfR and the per-term dfin describe the same model and have to change together
 * at each move.
 */
#include "fit/reports/regression_screen.hpp"

#include "engine/structures/k7vsmi.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "fit/reports/new_aidrpt.hpp"
#include "fit/reports/ondrel_output_table_names.hpp"
#include "fit/reports/screen_kernels.hpp"
#include "foundation/error_handler_type.hpp"
#include "output/output_scalar_type.hpp"
#include "output/output_table_type.hpp"
#include "output/title_footnote_type.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// More screen terms than this are refused: the enumeration would reach 2^n - 1 models.
constexpr i8b most_screen_terms = 20;
// Rows after which the table stops (the row that passes it is still written).
constexpr i8b last_counted_row = 900;

const std::string marker_line = std::string(67, ' ') + "*****       *****";

// The screen matrix S (response first, then the kept equations of the screen terms by term) and what
// the enumeration reads of it.
struct screen_problem {
  // The lower triangle is stored row by row, so the leading block of order m is simply the first
  // packed_length(m) values; aiscreen relies on this when it copies its starting model.
  std::vector<wp> S; // packed, order h
  i8b h = 0;
  wp N = 0.0;
  i8b n = 0;
  // An entry can be 0: a term whose equations are all aliased keeps its place here if a later term
  // still has estimable ones.
  std::vector<i8b> df; // per screen term, [t - 1]
  // The smallest and largest number of terms in a model, then the total degrees of freedom: the
  // kept equations plus the residual degrees of freedom.
  i8b nmin = 0, nmax = 0, dfT = 0;
};

void alloc_failure(error_handler &eh, i8b size) {
  eh.eht_add({.ecode = ehc_alloc_fail, .iv = size});
}

// The error is posted with terminate false, so a test of eh.terminate will not stop the work and
// the caller has to return by itself.
void screen_error(error_handler &eh, std::string_view what) {
  eh.eht_add({.message = what, .etype = ehs_error, .terminate = false});
}

// aiscreen hands over integers and reals in separate calls, each in the order in which the columns
// of that type are added here. A new column therefore needs its value at the matching place there.
void setup_table(error_handler &eh, output_table &table, fspan1<const i8b> id, i8b n) {
  table.ott_setup(eh, "TABLE_AISCREEN", {.nrows = last_counted_row});
  table.ott_add_spanning_label(eh, "LINE", 1, 1);
  table.ott_add_column(eh, ot_col_type_integer, "LINENO", {.name = "NO", .fmt = "i5"});
  table.ott_add_spanning_label(eh, "REGRESSION", 2, 2);
  table.ott_add_column(eh, ot_col_type_integer, "REG_DF", {.name = "DF", .fmt = "i5"});
  table.ott_add_spanning_label(eh, "RESIDUAL", 3, 3);
  table.ott_add_column(eh, ot_col_type_real, "REG_SS", {.name = "SUM OF SQUARES", .fmt = "d15.7"});
  table.ott_add_spanning_label(eh, "ADJUSTED", 4, 6);
  table.ott_add_column(eh, ot_col_type_integer, "ADJ_DF", {.name = "DF", .fmt = "i7"});
  table.ott_add_column(eh, ot_col_type_real, "ADJ_MS", {.name = "MEAN SQUARE", .fmt = "d15.7"});
  table.ott_add_column(eh, ot_col_type_real, "ADJ_RS", {.name = "R-SQUARED", .fmt = "f10.5"});
  table.ott_add_spanning_label(eh, "FACTORS", 7, 7);
  table.ott_add_column(eh, ot_col_type_real, "FAC_RS", {.name = "R-SQUARED", .fmt = "f10.5"});
  table.ott_add_spanning_label(eh, "INCLUDED", 8);
  std::string tag;
  for (i8b t = 1; t <= n; ++t) {
    index_ctag(tag, "INCLUDED", t);
    const std::string header = std::to_string(id(t));
    table.ott_add_column(eh, ot_col_type_integer, tag, {.name = header, .fmt = "i3"});
  }
}

// aiscreen: TABLE_AISCREEN over the models of the range, W (the inverse of the current model's block
// of S, response row first, then its terms in order) updated by one sweep per move.
void aiscreen(error_handler &eh, output_table &table, const screen_problem &p, fspan1<const i8b> id) {
  eht_scope scope(eh, "AISCREEN");
  const i8b n = p.n;
  std::vector<i8b> dfin, pivots;
  std::vector<wp> W;
  try {
    dfin.assign(static_cast<std::size_t>(n), 0);
  } catch (const std::bad_alloc &) {
    return alloc_failure(eh, n);
  }
  setup_table(eh, table, id, n);
  if (eh.terminate)
    return;
  auto df = [&](i8b t) { return p.df[static_cast<std::size_t>(t - 1)]; };
  auto S = [&](i8b i, i8b j) { return p.S[static_cast<std::size_t>(packed_index_sym(i, j) - 1)]; };

  // The start is the model of the first nmin terms. With terms of 1, 2 and 3 degrees of freedom
  // and nmin 2, m becomes 1 + 1 + 2 = 4, counting the response row, and dfR becomes dfT - 3.
  i8b m = 1, dfR = p.dfT;
  for (i8b t = 1; t <= p.nmin; ++t) {
    dfin[static_cast<std::size_t>(t - 1)] = df(t);
    m += df(t);
    dfR -= df(t);
  }
  try {
    // Room for the full order h is taken at once, because W grows and shrinks in place as terms
    // come and go.
    W.assign(static_cast<std::size_t>(packed_length(p.h)), 0.0);
  } catch (const std::bad_alloc &) {
    return alloc_failure(eh, packed_length(p.h));
  }
  try {
    pivots.assign(static_cast<std::size_t>(2 * p.h), 0);
  } catch (const std::bad_alloc &) {
    return alloc_failure(eh, m);
  }
  // The starting terms are the leading rows of S, so their block is a plain prefix of the packed
  // storage.
  std::copy_n(p.S.begin(), packed_length(m), W.begin());
  const fspan1<wp> w(W.data(), 1, static_cast<i8b>(W.size()));
  {
    wp ldet = 0.0;
    i8b mode = 0, order = m, nneg = 0;
    k7vsmi(eh, fspan1<wp>(W.data(), 1, packed_length(m)), ldet, fspan1<i8b>(pivots.data(), 1, m),
           fspan1<i8b>(pivots.data() + m, 1, m), mode, order, nneg);
    if (eh.terminate)
      return;
    if (mode > 0)
      return screen_error(eh, "singularity in initial matrix inversion");
  }

  // The marks start from the same nmin terms as W. A drop or add of 0 means that the move has no
  // such half, and a negative status after a call ends the enumeration.
  screen_generator g{.n = n, .nmin = p.nmin, .nmax = p.nmax};
  i8b status = -1, add = p.nmin, drop = 0;
  // The first row of term t in S, less one.
  auto offset = [&](i8b t) {
    // With terms of 1, 2 and 3 degrees of freedom, offset(3) is 1 + 1 + 2 = 4, so term 3 owns rows
    // 5 to 7 of S.
    i8b o = 1;
    for (i8b s = 1; s < t; ++s)
      o += df(s);
    return o;
  };
  auto in_model = [&](i8b t) { return g.marks[static_cast<std::size_t>(t - 1)] != 0; };
  const wp N = p.N, dfT = static_cast<wp>(p.dfT);
  wp best = -1.0;
  for (i8b line = 1;; ++line) {
    // The first diagonal element of the inverse of a bordered normal matrix is the reciprocal of
    // the residual sum of squares, so no solution has to be computed per model.
    const wp rss = 1.0 / W[0];
    table.ott_next_row(eh);
    if (eh.terminate)
      return;
    const wp dfr = static_cast<wp>(dfR);
    // R-squared adjusted for degrees of freedom. With rss/N = 0.4, dfT = 20 and dfR = 16 it is 1 -
    // 0.4 * 20 / 16 = 0.5, against 0.6 unadjusted.
    const wp fac = 1.0 - (rss / N) * dfT * (1.0 / dfr);
    table.ott_set_integer_values(eh, line, static_cast<i8b>(dfT - dfr), dfR);
    table.ott_set_real_values(eh, (1.0 - rss / N) * N, rss * (1.0 / dfr), 1.0 - rss / N, fac);
    for (i8b t = 1; t <= n; ++t)
      table.ott_set_integer_values(eh, dfin[static_cast<std::size_t>(t - 1)]);
    // The marker follows a row that equals or beats the best adjusted value so far, so it shows a
    // running best: the last marked row is the best of the table, and ties are marked too.
    if (fac >= best) {
      table.ott_insert_text(eh, marker_line);
      best = fac;
    }
    if (eh.terminate || line > last_counted_row)
      return;

    scrgen(g, drop, add, status);
    if (status < 0)
      return;
    wp logdet = 0.0;
    i8b nsing = 0;
    // In an exchange the term leaves before the new one enters. The marks already include the new
    // term at this point while W does not, hence the test against add when rows are counted.
    if (drop > 0) {
      const i8b d = df(drop);
      dfin[static_cast<std::size_t>(drop - 1)] = 0;
      i8b r0 = 1;
      for (i8b t = 1; t < drop; ++t)
        if (t != add && in_model(t))
          r0 += df(t);
      // The blocks are the rows before the dropped term, the term itself and the rows after it.
      // Exchanging the first two puts the term in front, where the sweep takes it out.
      const i8b sizes[3] = {r0, d, m - r0 - d};
      i8b st = 0;
      smspvp(w, 1, 2, fspan1<const i8b>(sizes, 1, 3), m, st);
      dfR += d;
      i8b dd = d;
      smirev(eh, w, logdet, nsing, dd, m);
      if (eh.terminate)
        return;
      if (nsing > 0)
        return screen_error(eh, "singularity in dropping the next factor");
      // Closes the gap left by the d leading rows, which brings the response back to row 1. Going
      // upwards is needed: each source lies further on than its target, so nothing is overwritten
      // before it is read.
      for (i8b i = 1; i <= m - d; ++i)
        for (i8b j = 1; j <= i; ++j)
          w(packed_index(i, j)) = w(packed_index(i + d, j + d));
      m -= d;
    }
    if (add > 0) {
      const i8b d = df(add), first = offset(add);
      dfin[static_cast<std::size_t>(add - 1)] = d;
      dfR -= d;
      // r1 counts the response and the model's rows that precede the new term, which is where its
      // block must end up to keep W in term order.
      i8b r1 = 1;
      for (i8b t = 1; t < add; ++t)
        if (in_model(t))
          r1 += df(t);
      // The rows of the term after row m, in W's column order: the response, the model's terms, itself.
      for (i8b r = 1; r <= d; ++r) {
        const i8b row = first + r;
        // One packed row is contiguous, so c just runs on from column 1 to the diagonal.
        i8b c = packed_index(m + r, 1);
        w(c++) = S(row, 1);
        for (i8b t = 1; t <= n; ++t) {
          if (t == add || !in_model(t))
            continue;
          const i8b o = offset(t);
          for (i8b q = 1; q <= df(t); ++q)
            w(c++) = S(row, o + q);
        }
        for (i8b q = 1; q <= r; ++q)
          w(c++) = S(row, first + q);
      }
      // The new block is moved to the front, swept in, and then put behind the r1 rows that
      // precede it. Adding a term of 2 rows to a W of order 5 with r1 = 2 uses blocks {5, 2}, then
      // {2, 2, 3} at order 7.
      const i8b grow[2] = {m, d};
      i8b st = 0;
      smspvp(w, 1, 2, fspan1<const i8b>(grow, 1, 2), m + d, st);
      m += d;
      i8b dd = d;
      smifwd(eh, w, logdet, nsing, dd, m);
      if (eh.terminate)
        return;
      if (nsing > 0)
        return screen_error(eh, "singularity in introducing the next factor");
      const i8b back[3] = {d, r1, m - d - r1};
      smspvp(w, 1, 2, fspan1<const i8b>(back, 1, 3), m, st);
    }
  }
}

} // namespace

void aiscrn(error_handler &eh, output_table &table, const screen_inputs &in) {
  eht_scope scope(eh, "AISCRN");
  table.ott_reset();
  const i8b nd = in.ndense;
  // Shifts the one-based packed index to whatever lower bound the span has.
  const i8b lb = in.dense_cinv.lbound() - 1;
  auto cinv = [&](i8b i, i8b j) { return in.dense_cinv(lb + packed_index(i, j)); };
  const i8b nterms = in.term_id.size();

  // The dense terms, and how many of them are interactions.
  i8b total = 1, dense_terms = 0, interactions = 0;
  // The count starts at 1 for the response row. If the term sizes do not add up to exactly nd, the
  // walk overshoots or falls short and the test on total below refuses the screen.
  for (i8b k = 1; k <= nterms && total < nd; ++k) {
    total += in.term_sizes(in.term_sizes.lbound() + k - 1);
    const i8b id = in.term_id(in.term_id.lbound() + k - 1);
    const bool known = id >= in.MAINEFF.lbound() && id <= in.MAINEFF.ubound();
    if (known && in.MAINEFF(id) == 0)
      ++interactions;
    dense_terms = k;
  }
  auto footnotes = [&] {
    // The warning needs a mixture: one interaction among three dense terms gives it, three
    // interactions among three do not.
    if (interactions >= 1 && interactions < dense_terms) {
      table.ott_add_footnote(eh,
                             "the regression screen ignores marginality which should be considered in "
                             "comparing models involving interactions",
                             tft_warning);
      table.ott_add_footnote(
          eh, "it is generally not valid to drop a main effect unless all interactions involving it have also been dropped",
          tft_continuation);
    }
  };
  if (nd <= 1 || total != nd || in.dense_cinv.size() < packed_length(nd))
    return footnotes(); // nothing estimable to screen, or a dense block that does not hold whole terms

  // Kept rows: the response and every equation that is not aliased (zero diagonal); each dense term
  // owns as many of them as it has estimable equations.
  screen_problem p;
  std::vector<i8b> kept, kept_of_term;
  std::vector<wp> u;
  try {
    kept.reserve(static_cast<std::size_t>(nd));
    kept_of_term.assign(static_cast<std::size_t>(dense_terms), 0);
    kept.push_back(1);
    // row runs on across the terms and is not reset. With term sizes 1 and 3 and a zero diagonal
    // at row 3, kept becomes 1, 2, 4, 5 and kept_of_term becomes 1, 2.
    for (i8b k = 1, row = 1; k <= dense_terms; ++k)
      for (i8b q = 1; q <= in.term_sizes(in.term_sizes.lbound() + k - 1); ++q)
        if (++row; cinv(row, row) != 0.0) {
          kept.push_back(row);
          ++kept_of_term[static_cast<std::size_t>(k - 1)];
        }
    p.h = static_cast<i8b>(kept.size());
    p.S.assign(static_cast<std::size_t>(packed_length(p.h)), 0.0);
    u.assign(static_cast<std::size_t>(p.h), 0.0);
  } catch (const std::bad_alloc &) {
    return alloc_failure(eh, nd);
  }
  const i8b h = p.h;
  if (h == 1)
    return footnotes();
  auto s_at = [&](i8b i, i8b j) -> wp & { return p.S[static_cast<std::size_t>(packed_index(i, j) - 1)]; };
  u[0] = cinv(1, 1);
  // The solutions go to u and not into S, whose first column stays zero during the inversion and
  // receives the right-hand sides afterwards.
  for (i8b r = 2; r <= h; ++r) {
    const i8b i = kept[static_cast<std::size_t>(r - 1)];
    u[static_cast<std::size_t>(r - 1)] = cinv(i, 1);
    for (i8b c = 2; c <= r; ++c)
      s_at(r, c) = cinv(i, kept[static_cast<std::size_t>(c - 1)]);
  }
  {
    std::vector<i8b> pivots;
    try {
      pivots.assign(static_cast<std::size_t>(2 * h), 0);
    } catch (const std::bad_alloc &) {
      return alloc_failure(eh, h);
    }
    wp ldet = 0.0;
    i8b mode = -100, order = h, nneg = 0;
    k7vsmi(eh, fspan1<wp>(p.S.data(), 1, packed_length(h)), ldet, fspan1<i8b>(pivots.data(), 1, h),
           fspan1<i8b>(pivots.data() + h, 1, h), mode, order, nneg);
    if (eh.terminate)
      return;
  }
  // g = G u (row 1 of G is zero), and N the total sum of squares: the fit's residual sum of squares
  // and the regression sum of squares of the dense effects.
  std::vector<wp> gvec(static_cast<std::size_t>(h), 0.0);
  // The solutions are the inverse times the right-hand sides, so multiplying them by the
  // re-inverted block gives the right-hand sides back.
  for (i8b i = 2; i <= h; ++i)
    for (i8b k = 2; k <= h; ++k)
      gvec[static_cast<std::size_t>(i - 1)] +=
          p.S[static_cast<std::size_t>(packed_index_sym(i, k) - 1)] * u[static_cast<std::size_t>(k - 1)];
  // With sigma2 = 2, 10 residual degrees of freedom and one equation with G = 4 and solution 3, g
  // is 12 and N is 20 + 12 * 3 = 56.
  wp N = static_cast<wp>(in.resid_df) * u[0];
  for (i8b i = 2; i <= h; ++i) {
    N += gvec[static_cast<std::size_t>(i - 1)] * u[static_cast<std::size_t>(i - 1)];
    // From here S is the bordered matrix aiscreen expects: total sum of squares in the corner,
    // right-hand sides in column 1, coefficients in the rest.
    s_at(i, 1) = gvec[static_cast<std::size_t>(i - 1)];
  }
  s_at(1, 1) = N;
  p.N = N;

  // Screen terms: the dense terms up to the one at which their estimable equations are all counted.
  std::vector<i8b> ids;
  // Aliased terms at the end are left off, but one in the middle stays with 0 degrees of freedom
  // and id 0. Kept counts of 2, 0, 1, 0 give three screen terms.
  for (i8b k = 1, sum = 0; k <= dense_terms && sum < h - 1; ++k) {
    const i8b d = kept_of_term[static_cast<std::size_t>(k - 1)];
    p.df.push_back(d);
    ids.push_back(d > 0 ? in.term_id(in.term_id.lbound() + k - 1) : 0);
    sum += d;
  }
  p.n = static_cast<i8b>(p.df.size());
  if (p.n > most_screen_terms) {
    eh.eht_add({.message = "regression Screen was requested for " + std::to_string(p.n) +
                           " terms in DENSE equations but is not performed for more than 20 are specified",
                .etype = ehs_notice});
    eh.eht_add({.message = "use the !DENSE qualifier to move some into the sparse equations",
                .etype = ehs_continuation});
    return;
  }
  if (p.n < 2)
    return footnotes();
  // The cap at n - 1 leaves room for at least one smaller model beside the full one.
  p.nmin = std::min(in.screen_terms, p.n - 1);
  const i8b upto = std::min(p.n, in.screen_terms + 5);
  const i8b asked = std::min(in.screen_max, upto);
  // The largest size is at most five above the smallest asked for. With 8 terms and screen_terms
  // 2, a screen_max of 4 gives 4, while 0 or 10 gives 7.
  p.nmax = asked >= in.screen_terms ? asked : upto;
  p.dfT = (h - 1) + in.resid_df;
  aiscreen(eh, table, p, fspan1<const i8b>(ids));
  if (eh.terminate)
    return;
  // Also reached after a singularity, since that error does not set terminate.
  footnotes();
}

// The builder captures nothing: the inputs are gathered from the driver's state at each call.
void plug_regression_screen(aidrpt_builders &b) {
  b.aiscrn = [](error_handler &eh, const aidrpt_state &s, output_table &slot) {
    aiscrn(eh, slot,
           {.dense_cinv = s.dense_cinv,
            .ndense = s.terms.ndense,
            .resid_df = s.resid_df,
            .term_id = s.terms.term_id,
            .term_sizes = s.terms.term_sizes,
            .MAINEFF = s.MAINEFF,
            .screen_terms = s.screen_terms,
            .screen_max = s.screen_max});
  };
}

} // namespace ondrel
