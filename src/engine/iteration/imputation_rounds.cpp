/*
 * Supports repeated rounds of imputation: data are adjusted before a block is solved, the block's
 * solutions and draws are gathered, and each round ends by listing and summing the variance
 * parameters. Afterwards the sums become means and standard deviations, and the listed values can
 * be read back and charted as text. State between calls lives in the caller's arrays: columns 2 to
 * 4 of X hold sums over rounds, and G holds three runs of q cells for sums, sums of squares and
 * the current round's values. Gathering a block zeroes its solutions, and the end of the round
 * relies on those zeros to avoid counting them twice.
 */
#include "engine/iteration/imputation_rounds.hpp"

#include "engine/equations/row_linked_store.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "output/output_table_type.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// Parameters at or below this size are passed over both when summing and when averaging; the two
// places must agree, or a mean would be formed from cells that were never summed.
constexpr wp listed_floor = 1e-20;

void write_text(i4b unit, std::string &text) {
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  io_write_line(unit, text);
}

} // namespace

void k7vimpy(i8b t, i8b first, i8b last, i8b n, fspan1<const wp> y, fspan1<wp> design_values,
             fspan1<const i8b> design_columns, fspan1<const i8b> starts, fspan1<wp> sol, farray2<i8b> &saved,
             fspan1<i8b> codes, i8b k) {
  // The clearing has to come before the adjustment below, because s views the same storage as sol
  // and k7vybr must see the block's solutions as zero.
  for (i8b j = std::max<i8b>(first + 1, 1); j <= std::min(last, n); ++j)
    sol(j) = 0.0;
  const fspan1<const wp> values(design_values.data(), design_values.lbound(), design_values.ubound());
  const fspan1<const wp> s(sol.data(), sol.lbound(), sol.ubound());
  for (i8b r = 1; r <= y.ubound(); ++r) {
    if (is_missing_value(y(r)))
      continue;
    // The adjusted value overwrites the cell just after starts(r); records with a missing y keep
    // what their cell held.
    const i8b h = starts(r) + 1;
    design_values(h) = y(r) - k7vybr(values, design_columns, s, n, h);
  }
  const i8b q = codes.ubound();
  // The very first call copies the codes into every block's column, so each later call, whatever
  // its block, finds a column to restore from.
  if (t == 1 && k == 1) {
    for (i8b b = 1; b <= saved.ubound(2); ++b)
      for (i8b j = 1; j <= q; ++j)
        saved(j, b) = codes(j);
  } else {
    for (i8b j = 1; j <= q; ++j)
      codes(j) = saved(j, t);
  }
}

void k7vimpaccum(i8b first, i8b last, farray2<wp> &X, fspan1<wp> sol, fspan1<const wp> draws,
                 fspan1<const wp> P, wp s2, bool sum) {
  if (last < first)
    return;
  for (i8b j = first; j <= last; ++j) {
    // Column 1 takes the solution with its draw added, while the sums below use the solution
    // alone; the draw's variance enters separately through s2 * P(j).
    X(j, 1) = sol(j) + draws(j);
    if (sum) {
      X(j, 2) += sol(j);
      X(j, 3) += sol(j) * sol(j);
      X(j, 4) += s2 * P(j);
    }
    // The zero marks this solution as already counted, since k7vimps skips zeros when it sums what
    // lies outside the blocks.
    sol(j) = 0.0;
  }
}

void k7vimps(const imputation_lists &lists, i8b k, i8b n, fspan1<const wp> sol, fspan1<const wp> draws,
             farray2<wp> &X, fspan1<const wp> P, i8b B, i8b move_pct, i8b &N, fspan1<const wp> gamma_target,
             fspan1<wp> gamma, fspan1<wp> G, wp s2, i8b q) {
  // 1. The drawn values of the round.
  if (lists.list && lists.bui_unit >= 0 && n >= 2) {
    static const fortran_format line("(I4,I6,G14.6)");
    std::string text;
    for (i8b i = 2; i <= n; ++i)
      if (draws(i) != 0.0)
        write_formatted(line, {k, i, draws(i)}, text);
    if (!text.empty())
      write_text(lists.bui_unit, text);
  }
  // 2.-3. The values listed, and past the burn-in summed.
  const bool summed = k > B;
  i8b c = 0;
  // When the first parameter is zero its cells are free, because the loop below skips it, so s2
  // borrows them. The c values of the round are packed without gaps from G(2q + 1), so a position
  // there need not equal a parameter number.
  if (gamma(1) == 0.0 && s2 != 1.0) {
    G(2 * q + ++c) = s2;
    if (summed) {
      G(1) += s2;
      G(q + 1) += s2 * s2;
    }
  }
  for (i8b j = 1; j <= q; ++j) {
    if (std::abs(gamma(j)) <= listed_floor)
      continue;
    const wp x = s2 * gamma(j);
    G(2 * q + ++c) = x;
    if (summed) {
      G(j) += x;
      G(q + j) += x * x;
      // The move comes after x is formed, so the round is summed with the old value. With gamma
      // 0.5, target 0.7 and move_pct 50, the next round starts from 0.6.
      if (move_pct >= 1)
        gamma(j) += (gamma_target(j) - gamma(j)) * static_cast<wp>(move_pct) / 100.0;
    }
  }
  // 4. Round 1 starts the sums afresh.
  if (k == 1) {
    for (i8b j = 1; j <= 3 * q; ++j)
      G(j) = 0.0;
    // The count goes out once, ahead of all rounds; k7vimplt reads it first to learn how many
    // values follow each label.
    if (lists.list && lists.aiv_unit >= 0)
      io_write_line(lists.aiv_unit, format_text("I6", {c}));
  }
  // 5.
  if (lists.list && lists.aiv_unit >= 0) {
    static const fortran_format values("(5G14.6,:,/,(6X,5G14.6))");
    std::vector<wp> v(static_cast<std::size_t>(c));
    for (i8b j = 1; j <= c; ++j)
      v[static_cast<std::size_t>(j - 1)] = G(2 * q + j);
    // The label is zero or negative during burn-in and ends as the number of rounds summed. With B
    // = 20 and 100 rounds the last label is 80, from which the chart recovers the burn-in.
    std::string text = format_text("I6", {k - B});
    if (!v.empty())
      write_formatted(values, std::span<const double>(v), text);
    write_text(lists.aiv_unit, text);
  }
  // 6. The solutions outside every block.
  if (summed) {
    ++N;
    for (i8b i = 2; i <= n; ++i) {
      const wp w = sol(i);
      if (w == 0.0)
        continue;
      X(i, 2) += w;
      X(i, 3) += w * w;
      X(i, 4) += s2 * P(i);
    }
  }
}

void k7vimpt(error_handler &eh, output_table &table, fspan1<wp> M, fspan1<wp> V, const farray2<wp> &X, wp &s2,
             i8b n, i8b N, fspan1<wp> gamma, fspan1<wp> G, i8b q) {
  eht_scope scope(eh, "K7VIMPT");
  const std::string rounds = to_string_integer_i8b(N);
  table.ott_reset();
  table.ott_setup(eh, "TABLE_VPARSUM", {.nrows = q});
  table.ott_add_title(eh, "Variance parameter summary from " + rounds + " iterations");
  table.ott_add_column(eh, 1, "ID", {.name = ""});
  table.ott_add_column(eh, 2, "MEAN", {.name = "Mean", .fmt = "g14.6"});
  table.ott_add_column(eh, 2, "SD", {.name = "StndDevn", .fmt = "g14.6"});
  if (eh.terminate)
    return;
  const wp rn = static_cast<wp>(N);
  // A value of exactly 1 means s2 is held fixed; otherwise it is replaced here, before gamma and V
  // are divided by it.
  if (s2 != 1.0)
    s2 = G(1) / rn;
  const wp s = s2;
  for (i8b j = 1; j <= q; ++j) {
    if (std::abs(gamma(j)) <= listed_floor)
      continue;
    const wp m = G(j) / rn;
    // Needs N of at least 2. Rounds of 2 and 4 give sums 6 and 20, a mean of 3 and a deviation of
    // sqrt((20 - 18)/1) = 1.414; the absolute value keeps a rounding error below zero out of the
    // root.
    const wp d = std::sqrt(std::abs(G(q + j) - G(j) * m) / (rn - 1.0));
    G(j) = m;
    G(q + j) = d;
    gamma(j) = m / s;
    table.ott_next_row(eh);
    table.ott_set_integer_values(eh, j);
    table.ott_set_real_values(eh, m, d);
    if (eh.terminate)
      return;
  }
  for (i8b i = 2; i <= n; ++i) {
    // A zero sum of squares means no round contributed, so M and V keep their earlier contents.
    if (X(i, 3) == 0.0)
      continue;
    M(i) = X(i, 2) / rn;
    // Variance between rounds plus the average variance within them, on the scale of s. For sums
    // 6, 20 and 1 with N = 2 and s = 2 this is (2 + 0.5)/2 = 1.25.
    V(i) = ((X(i, 3) - X(i, 2) * M(i)) / (rn - 1.0) + X(i, 4) / rn) / s;
  }
  table.ott_add_footnote(eh, "reported solutions are averages of " + rounds +
                                 " rounds of imputation with SE based on sampling variance");
  if (eh.terminate)
    return;
  table.ott_resize(eh);
}

namespace {

// The parameter file read back: R rounds of c values, the labels apart.
struct round_values {
  std::vector<wp> v; // c x R, round r's values at (r - 1) c
  // L is the label of the round read last, which the charts take as the number of rounds after
  // burn-in.
  i8b c = 0, L = 0;
  wp at(i8b p, i8b r) const { return v[static_cast<std::size_t>((r - 1) * c + (p - 1))]; }
};

void failure_line(i4b listing, i8b label, i8b R, i8b round, i8b c) {
  io_write_line(listing,
                format_text("(A,4I6)", {std::string("Failed reading variances back:"), label, R, round, c}));
}

// Reads R rounds of c values after the count line; the round that met the end of the file, or 0.
i8b read_rounds(i4b unit, round_values &rv, i8b R) {
  line_source_fn lines([unit](std::string &line) { return io_read_line(unit, line); });
  // One extra place in front holds the round's label.
  std::vector<wp> item(static_cast<std::size_t>(rv.c + 1));
  for (i8b r = 1; r <= R; ++r) {
    std::fill(item.begin(), item.end(), 0.0);
    iwb done = 0;
    const int st = read_list(lines, std::span<wp>(item), &done);
    if (st < 0) {
      // The label is replaced only if it was read before the end of the file.
      if (done >= 1)
        rv.L = static_cast<i8b>(item[0]);
      return r;
    }
    // A bad value leaves the round as read so far; reading goes on.
    rv.L = static_cast<i8b>(item[0]);
    std::copy(item.begin() + 1, item.end(), rv.v.begin() + (r - 1) * rv.c);
  }
  return 0;
}

void chart(i4b listing, const round_values &rv, i8b p, i8b R, i8b g, i8b cB) {
  const i8b L = rv.L;
  wp lo = 0.0, hi = 0.0, sum = 0.0;
  // The range and mean cover the last L rounds only: with R = 100 and L = 80 they start at round
  // 21.
  const i8b from = std::max<i8b>(R - L + 1, 1);
  for (i8b r = from; r <= R; ++r) {
    const wp x = rv.at(p, r);
    lo = r == from ? x : std::min(lo, x);
    hi = r == from ? x : std::max(hi, x);
    sum += x;
  }
  const wp mean = sum / static_cast<wp>(R - from + 1);
  // A parameter that hardly moved gets no chart, which also keeps hi - lo from being zero in
  // row_of.
  if (lo + 1e-5 > hi)
    return;
  io_write_line(listing,
                "Parameter " + to_string_integer_i8b(p) + " [" + format_text("3G14.6", {lo, mean, hi}) + "]");
  constexpr i8b rows = 24, width = 80;
  std::vector<std::string> page(rows + 1, std::string(width, ' '));
  // lo falls on row 4 and hi on row 20; burn-in rounds can lie outside that range, hence the clamp
  // in mark_row.
  const auto row_of = [&](wp v) { return static_cast<i8b>(std::trunc(16.0 * (v - lo) / (hi - lo) + 4.0)); };
  const auto mark_row = [&](wp v) { return std::clamp<i8b>(row_of(v), 1, rows); };
  page[static_cast<std::size_t>(mark_row(mean))].assign(width, '-');
  const i8b bar = cB + 1;
  if (bar >= 1 && bar <= width)
    for (i8b k = 1; k <= rows; ++k)
      page[static_cast<std::size_t>(k)][static_cast<std::size_t>(bar - 1)] = '|';
  // Groups are aligned so that the last one ends at round R, and round 1 is left out. With R = 100
  // and g = 5 there are 20 columns and r0 = 4: the first covers rounds 2 to 5, the next 6 to 10,
  // the last 96 to 100.
  const i8b ncol = (R - 1) / g + 1, r0 = (R - 1) % g;
  for (i8b k = 0; k < ncol && k < width; ++k) {
    const i8b a = std::max<i8b>(2, r0 + 2 + (k - 1) * g), b = r0 + 1 + k * g;
    if (b < a)
      continue;
    wp cl = rv.at(p, a), ch = cl, cs = 0.0;
    for (i8b r = a; r <= b; ++r) {
      const wp x = rv.at(p, r);
      cl = std::min(cl, x);
      ch = std::max(ch, x);
      cs += x;
    }
    const std::size_t col = static_cast<std::size_t>(k);
    // Marks are written after the mean line and the bar and replace them; where marks share a row,
    // the maximum wins over the mean and the mean over the minimum.
    page[static_cast<std::size_t>(mark_row(cl))][col] = '_';
    page[static_cast<std::size_t>(mark_row(cs / static_cast<wp>(b - a + 1)))][col] = '+';
    page[static_cast<std::size_t>(mark_row(ch))][col] = '^';
  }
  const std::size_t shown = static_cast<std::size_t>(std::min(ncol, width));
  const std::string &top = page[rows];
  bool top_used = false;
  for (i8b k = bar; k <= static_cast<i8b>(shown); ++k)
    if (k >= 1 && top[static_cast<std::size_t>(k - 1)] != ' ' && top[static_cast<std::size_t>(k - 1)] != '|')
      top_used = true;
  // Rows print from the top down so large values stand highest; row 24 appears only if it holds a
  // mark or the mean line from the bar onwards.
  for (i8b k = top_used ? rows : rows - 1; k >= 1; --k)
    io_write_line(listing, " " + page[static_cast<std::size_t>(k)].substr(0, shown));
}

} // namespace

void k7vimplt(error_handler &eh, i8b P, i8b R, std::string_view stem, i4b listing) {
  eht_scope scope(eh, "K7VIMPLT");
  const std::string name = std::string(stem) + ".aiv";
  i4b unit = -1;
  io_settings settings;
  settings.status = io_file_status::old;
  settings.action = io_action::read;
  if (io_open_new_unit(unit, name, settings) != io_ok) {
    eh.eht_add({.message = "unable to open file " + name, .etype = ehs_error, .terminate = true});
    return;
  }
  // Closes the unit on every return below, including the failures.
  struct closer {
    i4b u;
    ~closer() { io_close(u); }
  } close_on_return{unit};
  round_values rv;
  {
    line_source_fn lines([unit](std::string &line) { return io_read_line(unit, line); });
    if (read_list(lines, {rv.c}) != fmt_ok || rv.c < 0) {
      failure_line(listing, 0, R, 0, rv.c);
      return;
    }
  }
  if (R < 1)
    return;
  // The count as read sizes the values, also when it exceeds P + 1.
  const i8b rows = std::max(P + 1, rv.c);
  try {
    rv.v.assign(static_cast<std::size_t>(std::max<i8b>(rows, 1) * R), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = (P + 1) * R});
    return;
  }
  for (;;) {
    const i8b failed = read_rounds(unit, rv, R);
    if (failed == 0)
      break;
    failure_line(listing, rv.L, R, failed, rv.c);
    // A short file is re-read with one value less per round; never below one, so the tries end.
    if (failed <= R / 2 || rv.c - 1 < 1)
      return;
    --rv.c;
    std::fill(rv.v.begin(), rv.v.end(), 0.0);
    rv.L = 0;
    io_rewind(unit);
    // The count line is passed over because rv.c now holds the reduced count.
    io_skip_line(unit);
  }
  const i8b g = std::max<i8b>(5, R / 80);
  const i8b L = rv.L;
  io_write_line(listing, "Monitoring convergence of parameters under RUZEDOZ");
  io_write_line(listing, "with BURNIN of " + to_string_integer_i8b(R - L) +
                             ". Each column shows Min, Mean, Max of " + to_string_integer_i8b(g) +
                             " rounds.");
  if (L <= 0)
    return;
  // Burn-in length in columns, rounded to nearest: 20 rounds with g = 5 give (20 + 2)/5 = 4, so
  // the bar stands in the fifth column, which covers rounds 21 to 25 when R = 100.
  const i8b cB = ((R - L) + g / 2) / g;
  for (i8b p = 1; p <= rv.c; ++p)
    chart(listing, rv, p, R, g, cB);
}

} // namespace ondrel
