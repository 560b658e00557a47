/*
 * Counts the job's data in one pass and prints the counts term by term. The set-up gives each
 * field that a term reads a block in one flat counter vector, where the sign of the stored offset
 * tells a factor block from a variate block. The counting pass adds every record to those blocks
 * and to the pairwise sums, and the report then only reads them, so the three steps must run in
 * that order. Text gathers in one buffer that is written out after each term. A failed row read
 * ends the pass without a report.
 */
#include "job/summary/aiddis.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "job/summary/prhist.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b classes = 75;       // histogram classes of a variate field
constexpr i8b variate_block = 76; // its non-missing count, then the classes
constexpr i8b table_levels = 40;  // from here on a factor gets the distribution of its cell counts
constexpr std::size_t slot = 16;  // width of one variate label above the correlations

// Sums of one pair of variates (a, b), a <= b, over the records where both are present: x is a's value.
struct pair_sums {
  wp n = 0, sx = 0, sxx = 0, sy = 0, sxy = 0, syy = 0;
};

// The factor that maps a field's values onto histogram classes, so that its range spans 37 to 75 of
// them (a range below 1e-4 keeps the factor reached).
wp histogram_scale(wp range) {
  wp s = 1.0;
  // A range of 300 is halved twice to 75, giving 0.25; a range of 2 goes to 20 and then 40, giving
  // 20. An infinite range stays above 500 until s underflows to 0 and the product becomes NaN,
  // which fails every test and leaves the loop.
  for (int guard = 0; guard < 400; ++guard) {
    const wp v = range * s;
    if (v > 500.0)
      s *= 0.1;
    else if (v > 75.0)
      s *= 0.5;
    else if (v < 1.0e-4)
      break;
    else if (v < 5.0)
      s *= 10.0;
    else if (v < 37.0)
      s *= 2.0;
    else
      break;
  }
  return s;
}

class distribution_report {
public:
  distribution_report(error_handler &eh, const aiddis_inputs &in)
      : eh_(eh), in_(in), mt_(*in.model), F_(*in.FSTAT), Z_(*in.zero_counts) {}

  void run() {
    const std::string name = std::string(rtrim_view(in_.base_name)) + ".oxs";
    io_settings how;
    how.form = io_form::formatted;
    how.action = io_action::write;
    if (io_open_new_unit(unit_, name, how) != io_ok) {
      eh_.eht_add({.message = "unable to open file " + name, .etype = ehs_error, .terminate = true});
      return;
    }
    write_formatted("(1X,A)", {in_.title}, out_);
    flush();
    try {
      set_up();
      count();
      // After a failed row read the counters cover only part of the records, so nothing is printed
      // from them.
      if (!eh_.terminate)
        report();
    } catch (const std::bad_alloc &) {
      eh_.eht_add({.ecode = ehc_alloc_fail, .iv = block_end_});
    }
    flush();
    io_close(unit_);
  }

private:
  error_handler &eh_;
  const aiddis_inputs &in_;
  const model_tables &mt_;
  const farray2<wp> &F_;
  const farray1<i8b> &Z_;
  i4b unit_ = -1;
  std::string out_;
  // Per data field (from 1): block offset (positive factor, negative variate, 0 none), variate
  // sequence number, histogram scale, number of level counters of a factor block.
  std::vector<i8b> offset_, seq_, levels_;
  std::vector<wp> scale_;
  std::vector<std::string> label_; // per variate sequence number (from 1)
  std::vector<i8b> counter_;
  std::vector<pair_sums> pairs_;
  // Next free slot of counter_. It starts at 1 because a block at 0 could not be told from "no
  // block", nor carry the minus sign of a variate.
  i8b block_end_ = 1;
  // Variate columns numbered so far; it fixes the size of the triangle in pairs_.
  i8b K_ = 0;

  void flush() {
    if (!out_.empty()) // whole lines, each with its line end
      io_write_line(unit_, std::string_view(out_).substr(0, out_.size() - 1));
    out_.clear();
  }
  // INTER(3) counts fields from 0, while the tables here count them from 1.
  i8b field_of(i8b t) const { return mt_.INTER(3, t) + 1; }
  // All NLEV columns of the term must lie inside the record, since later loops index every one of
  // them without a further test.
  bool reads_data(i8b t) const {
    const i8b f = field_of(t);
    return mt_.NLEV(t) > 0 && mt_.INTER(1, t) >= 0 && f >= 1 && f + mt_.NLEV(t) - 1 <= in_.nfields;
  }
  std::string name_of(i8b t) const { return std::string(rtrim_view(mt_.FACTOR(t))); }
  // Packs the triangle a <= b by columns: (1,1), (1,2), (2,2), (1,3) take places 0, 1, 2, 3. The
  // smaller number must come first; (3,1) would land on the place of (2,2).
  pair_sums &pair(i8b a, i8b b) { return pairs_[static_cast<std::size_t>(b * (b - 1) / 2 + a - 1)]; }
  static std::size_t at(i8b i) { return static_cast<std::size_t>(i); }

  void set_up() {
    // One element more than there are fields, so that field numbers index directly and element 0
    // stays unused.
    const auto n = at(in_.nfields + 1);
    offset_.assign(n, 0);
    seq_.assign(n, 0);
    levels_.assign(n, 0);
    scale_.assign(n, 1.0);
    label_.assign(1, "");
    for (i8b t = 1; t <= mt_.NFACT; ++t) {
      if (!reads_data(t))
        continue;
      const i8b f = field_of(t);
      // Two terms of one field: the first one's block serves both, and the set-up ends here.
      if (offset_[at(f)] != 0)
        break;
      // A level count that differs from the column count marks a factor; when they agree, each
      // column is a variate of its own.
      if (mt_.NLEV(t) != mt_.FLEVEL(t)) {
        offset_[at(f)] = block_end_;
        levels_[at(f)] = std::max<i8b>(mt_.FLEVEL(t), 0);
        // One slot per level and one in front for code 0: a factor of 5 levels takes 6 slots.
        block_end_ += levels_[at(f)] + 1;
        continue;
      }
      for (i8b m = 0; m < mt_.NLEV(t); ++m) {
        const i8b g = f + m;
        seq_[at(g)] = ++K_;
        offset_[at(g)] = -block_end_;
        // F_(1, g) leaves zeros out, so a field that holds zeros has its range taken from 0:
        // values from 5 to 20 give 15 without zeros and 20 with them.
        const wp range = Z_(g) == 0 ? F_(3, g) - F_(1, g) : F_(3, g);
        scale_[at(g)] = histogram_scale(range);
        block_end_ += variate_block;
        // Every variate column has its own label: the term's name, later columns with their number.
        std::string label = name_of(t) + (m >= 1 ? "[" + std::to_string(m + 1) + "]" : "");
        // Sixteen characters match one F10.5,I6 pair, which puts each label above its own
        // correlation and count.
        label.resize(slot, ' ');
        label_.push_back(std::move(label));
      }
    }
    counter_.assign(at(block_end_ + 1), 0);
    pairs_.assign(at(K_ * (K_ + 1) / 2), pair_sums{});
  }

  void count() {
    std::vector<wp> row(at(in_.nfields + 1), 0.0);
    std::vector<i8b> present; // variate fields of the record with a value, in field order
    for (i8b r = 1; r <= in_.nrec; ++r) {
      // The reader fills from element 1, so that row is indexed by field number like the other
      // tables.
      in_.records->dst_read_row(eh_, *in_.level_order, std::span<wp>(row.data() + 1, at(in_.nfields)), r,
                                in_.number_of_keyed_factors, *in_.FLLKEY, in_.level_recoding_size,
                                in_.nfields);
      if (eh_.terminate)
        return;
      present.clear();
      for (i8b f = 1; f <= in_.nfields; ++f) {
        const wp v = row[at(f)];
        const i8b o = offset_[at(f)];
        // A missing value enters no counter at all, not even the non-missing count or the code 0
        // slot.
        if (o == 0 || is_missing_value(v))
          continue;
        if (o > 0) {
          // The range is tested on the real value before the conversion, so a code too large for
          // an integer is never converted. A value of 2.7 counts as level 2.
          const wp code = std::trunc(v);
          if (code >= 0.0 && code <= static_cast<wp>(levels_[at(f)]))
            ++counter_[at(o + static_cast<i8b>(code))];
          continue;
        }
        // The field joins the list before the loop below, so the loop also updates the pair of the
        // variate with itself, from which its standard deviation comes.
        present.push_back(f);
        const i8b k = seq_[at(f)];
        // The work per record grows with the square of the variates present: 10 of them cost 55
        // updates.
        for (i8b j : present) {
          pair_sums &p = pair(seq_[at(j)], k);
          const wp x = row[at(j)];
          p.n += 1.0;
          p.sx += x;
          p.sxx += x * x;
          p.sy += v;
          p.sxy += x * v;
          p.syy += v * v;
        }
        const i8b b = -o;
        ++counter_[at(b)];
        // The smallest non-zero value falls in class 1, and the extra 0.1 keeps rounding from
        // dropping a value one class. With minimum 2 and scale 20, the value 2.5 gives 11.1, class
        // 11. A zero below the minimum can give q < 1: it then counts as an observation but
        // belongs to no class.
        const wp q = std::trunc((v - F_(1, f)) * scale_[at(f)] + 1.1);
        if (q >= 1.0)
          ++counter_[at(b + static_cast<i8b>(std::min<wp>(q, classes)))];
      }
    }
  }

  void report() {
    for (i8b t = 1; t <= mt_.NFACT; ++t) {
      if (!reads_data(t))
        continue;
      const i8b f = field_of(t);
      // Equal smallest non-zero and largest values mean one constant, apart from possible zeros.
      // Only the term's first column is tested.
      if (F_(1, f) == F_(3, f)) {
        if (Z_(f) > 0)
          write_formatted("(/,' ------> ',A,' has constant value',G12.5,/,30X,'except for',I7,"
                          "' zeros giving a mean of',G12.5)",
                          {name_of(t), F_(1, f), Z_(f), F_(2, f)}, out_);
        else
          write_formatted("(/,' ------> ',A,' has constant value',G12.5)", {name_of(t), F_(2, f)}, out_);
      } else if (mt_.NLEV(t) == mt_.FLEVEL(t)) {
        variate_term(t, f);
      } else if (offset_[at(f)] > 0) {
        factor_term(t, f);
      }
      flush();
    }
  }

  void variate_term(i8b t, i8b f) {
    // The colon ends the format when the items run out, so one heading serves the bare name as
    // well as the name with a column number.
    static const fortran_format heading("(/,1X,'------> ',A,:,' [',I3,']')");
    write_formatted(heading, {name_of(t)}, out_);
    if (offset_[at(f)] >= 0)
      return;
    const i8b columns = mt_.NLEV(t);
    for (i8b m = 1; m <= columns; ++m) {
      const i8b g = f + m - 1;
      if (offset_[at(g)] >= 0)
        continue;
      if (m >= 2)
        write_formatted(heading, {name_of(t), m}, out_);
      // Only a single-column term is set against the earlier variates here; the columns of a wider
      // term are correlated with each other below.
      column_report(name_of(t), g, columns == 1);
    }
    if (columns == 1)
      return;
    write_formatted("(/,' Correlations and counts among columns of ',A)", {name_of(t)}, out_);
    // The set-up numbers the columns of a term one after another, so k1 to k2 spans just this
    // term.
    const i8b k1 = seq_[at(f)];
    const i8b k2 = seq_[at(f + columns - 1)];
    // Three columns give two rows, holding one and two correlations; each row closes with 1.0 and
    // r - k1.
    for (i8b r = k1 + 1; k1 >= 1 && r <= k2; ++r) {
      std::vector<fmt_item> items;
      for (i8b j = k1; j < r; ++j) {
        const auto [c, n] = correlation(j, r);
        items.emplace_back(c);
        items.emplace_back(n);
      }
      items.emplace_back(1.0);
      items.emplace_back(r - k1);
      write_formatted("(5(F10.5,I6))", items, out_);
    }
  }

  // The correlation of variates j < k over the records holding both, and that count.
  std::pair<wp, i8b> correlation(i8b j, i8b k) {
    const pair_sums &p = pair(j, k);
    const i8b n = std::llround(p.n);
    // A single record has no spread to correlate.
    if (p.n <= 1.0)
      return {0.0, n};
    // Sums of squares and products about the means. For x = 1, 2, 3 and y = 2, 4, 6 they are 2, 8
    // and 4, and 4 / sqrt(16) gives a correlation of 1.
    const wp ssx = p.sxx - p.sx * p.sx / p.n;
    const wp ssy = p.syy - p.sy * p.sy / p.n;
    const wp sp = p.sxy - p.sx * p.sy / p.n;
    // A column that is constant over the shared records leaves about 0 here, possibly negative by
    // rounding; the bounds keep it out of the root and the division.
    return {ssx > 1.0e-12 && ssy > 1.0e-12 ? sp / std::sqrt(ssx * ssy) : 0.0, n};
  }

  // Prints one variate column: its histogram, its summary figures and the class counts, then on
  // request its correlations with the variates numbered before it.
  void column_report(const std::string &name, i8b g, bool with_correlations) {
    const i8b b = -offset_[at(g)];
    const auto K = [&](i8b q) { return counter_[at(b + q)]; };
    i8b L = 1;
    // L becomes the last class in use, or stays 1 when classes 2 and up are empty.
    for (i8b q = classes; q >= 2; --q)
      if (K(q) != 0) {
        L = q;
        break;
      }
    i8b z = 0;
    for (i8b q = 1; q <= L; ++q)
      z += K(q) == 0 ? 1 : 0;
    // Below 250 observations at least half of the L classes are treated as empty, which widens the
    // runs: L = 41 with 5 empty classes gives 20, so d = 20 and w = 2.
    const i8b g_empty = K(0) >= 250 ? z : std::max(L / 2, z);
    i8b d = L - 1 - g_empty;
    // Keeps the division below defined when hardly any class is in use.
    if (d < 2)
      d = 1;
    const i8b w = (L - 1) / d;
    std::vector<i8b> hist;
    // Values 1, 2 and 3 have scale 20 and fall in classes 1, 21 and 41. Then L = 41, 38 classes
    // are empty, d = 2 and w = 20, and the runs 1-20, 21-40 and 41 give one bar to each value.
    if (w >= 2 && K(2) == 0) {
      // Widely separated classes (few distinct values) merge into runs of w.
      for (i8b first = 1; first <= L; first += w) {
        i8b sum = 0;
        for (i8b q = first; q <= std::min(first + w - 1, L); ++q)
          sum += K(q);
        hist.push_back(sum);
      }
    } else {
      for (i8b q = 1; q <= L; ++q)
        hist.push_back(K(q));
    }
    prhist(name, hist, F_(1, g), F_(3, g), out_);

    const i8b k = seq_[at(g)];
    const pair_sums &p = pair(k, k);
    const wp ss = p.n > 0.0 ? p.sxx - p.sx * p.sx / p.n : 0.0;
    // With one observation ss is 0, so the division by n - 1 = 0 is not reached.
    const wp sd = ss > 1.0e-12 ? std::sqrt(ss / (p.n - 1.0)) : ss;
    std::vector<fmt_item> items{F_(1, g), Z_(g), F_(2, g), sd, F_(3, g), static_cast<i8b>(p.n)};
    std::size_t last = hist.size();
    // Empty classes at the top end are not listed; empty ones between used classes stay, so that
    // positions keep their meaning.
    while (last > 0 && hist[last - 1] == 0)
      --last;
    for (std::size_t i = 0; i < last; ++i)
      items.emplace_back(hist[i]);
    write_formatted("(' Minimum ',G12.5,' (ignoring',I5,' zeros)',/,' Mean    ',G12.5,' Standard Deviation',"
                    "G12.5,/,' Maximum ',G12.5,I10,' observations distributed',/,15I5,/,15I5,/,15I5,/,"
                    "15I5,/,15I5,/,15I5,/,15I5)",
                    items, out_);
    if (!with_correlations || k < 2)
      return;
    // Five variates to a block: the eighth variate is set against 1 to 5 and then 6 to 7.
    for (i8b j1 = 1; j1 < k; j1 += 5) {
      const i8b j2 = std::min(j1 + 4, k - 1);
      std::string names;
      for (i8b j = j1; j <= j2; ++j)
        names += label_[at(j)];
      write_formatted("(/,' Correlations and counts of ',A,' with',/,2X,A)", {name, names}, out_);
      std::vector<fmt_item> values;
      for (i8b j = j1; j <= j2; ++j) {
        const auto [c, n] = correlation(j, k);
        values.emplace_back(c);
        values.emplace_back(n);
      }
      write_formatted("(5(F10.5,I6))", values, out_);
    }
  }

  void factor_term(i8b t, i8b f) {
    const i8b o = offset_[at(f)];
    const i8b levels = mt_.FLEVEL(t);
    write_formatted("(/,' ------> ',A,' has',I8,' levels')", {name_of(t), levels}, out_);
    if (counter_[at(o)] > 0)
      write_formatted("(I8,' records coded ZERO')", {counter_[at(o)]}, out_);
    // A view of the counters past the slot for code 0, so C[0] belongs to level 1.
    const std::span<const i8b> C(counter_.data() + o + 1, at(std::max<i8b>(levels, 0)));
    if (levels >= 1 && levels < table_levels) {
      for (i8b first = 1; first <= levels; first += 10) {
        const i8b last = std::min(first + 9, levels);
        std::vector<fmt_item> numbers{"Level"}, counts{"Count"};
        for (i8b j = first; j <= last; ++j) {
          numbers.emplace_back(j);
          counts.emplace_back(C[at(j - 1)]);
        }
        write_formatted("(1X,A5,':',10I7)", numbers, out_);
        write_formatted("(1X,A5,':',10I7)", counts, out_);
      }
    } else if (levels >= table_levels) {
      cell_counts(C);
    }
  }

  // Turns records per level into levels per count. F[c + 1] is the number of levels with c
  // records, so counts 0, 2, 2, 5 give F[1] = 1, F[3] = 2 and F[6] = 1. C must not be empty; the
  // caller comes here from 40 levels.
  void cell_counts(std::span<const i8b> C) {
    const i8b cmax = std::max<i8b>(1, *std::max_element(C.begin(), C.end()));
    std::vector<i8b> F(at(cmax + 2), 0);
    // Three level numbers per count suffice, as levels are listed only where at most three share
    // the count.
    std::vector<std::array<i8b, 3>> first_levels(at(cmax + 2), {0, 0, 0});
    for (std::size_t j = 0; j < C.size(); ++j) {
      const i8b c = std::max<i8b>(C[j], 0);
      if (F[at(c + 1)] < 3)
        first_levels[at(c + 1)][at(F[at(c + 1)])] = static_cast<i8b>(j + 1);
      ++F[at(c + 1)];
    }
    // Number of distinct counts from i upwards; the extra last element is the 0 that the backward
    // sum starts from.
    std::vector<i8b> distinct_from(at(cmax + 3), 0);
    for (i8b i = cmax + 1; i >= 1; --i)
      distinct_from[at(i)] = distinct_from[at(i + 1)] + (F[at(i)] > 0 ? 1 : 0);
    out_ += " Distribution of frequencies of cell counts\n";
    std::array<i8b, 4> tally{0, 0, 0, 0};
    i8b above_three = 0, largest = 0;
    for (i8b i = 1; i <= cmax + 1; ++i) {
      const i8b Fi = F[at(i)];
      if (Fi == 0)
        continue;
      bool print = true, with_levels = Fi <= 3;
      // The five largest distinct counts are always printed. Below them, a count shared by at most
      // three levels prints while fewer than six of its kind have gone before, and one shared by
      // more stops after ten such counts unless it reaches the largest sharing so far.
      if (distinct_from[at(i)] >= 6)
        print = Fi > 3 ? !(above_three >= 10 && Fi < largest) : tally[at(Fi)] < 6;
      if (print) {
        std::vector<fmt_item> items{Fi, i - 1};
        for (i8b k = 0; with_levels && k < Fi; ++k)
          items.emplace_back(first_levels[at(i)][at(k)]);
        write_formatted("(I8,' level(s) with',I8,' observations',4I5)", items, out_);
      }
      if (Fi > 3) {
        ++above_three;
        largest = std::max(largest, Fi);
      } else {
        ++tally[at(Fi)];
      }
    }
    // The tallies include the lines left out above, so these totals make up for the shortened
    // list.
    for (i8b k = 1; k <= 3; ++k)
      if (tally[at(k)] >= 5)
        write_formatted("(I6,' counts occurred',I6,' times')", {tally[at(k)], k}, out_);
    if (above_three >= 5)
      write_formatted("(' Counts greater than 3 occurred',I6,' times')", {above_three}, out_);
  }
};

} // namespace

void aiddis(error_handler &eh, const aiddis_inputs &in) {
  eht_scope scope(eh, "AIDDIS");
  if (in.records == nullptr || in.level_order == nullptr || in.FLLKEY == nullptr ||
      in.zero_counts == nullptr || in.FSTAT == nullptr || in.model == nullptr) {
    eh.eht_add({.message = "the distribution report was asked for without its records or summaries",
                .etype = ehs_internal});
    return;
  }
  // The report indexes both summaries by field number without testing, so they must cover every
  // field before it starts.
  if (in.nfields > 0 && (!in.zero_counts->allocated() || in.zero_counts->size() < in.nfields ||
                         !in.FSTAT->allocated() || in.FSTAT->extent(2) < in.nfields)) {
    eh.eht_add(
        {.message = "the distribution report needs the summary of every data field", .etype = ehs_internal});
    return;
  }
  distribution_report(eh, in).run();
}

} // namespace ondrel
