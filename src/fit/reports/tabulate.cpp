/*
 * Turns one tabulate line at a time into plain text tables of weighted cell means. For a line,
 * read takes out the qualifiers, resolves the variates and factors, and numbers the cells of the
 * cross-classification; write then reads the records, adds each kept record to its cell, and
 * formats one table per variate. Both steps share the cell numbering: accumulate builds a cell
 * number from the level of each factor, and labels takes it apart again. Sums are held either for
 * every cell or for the occupied cells alone, and for_cells hides that choice from the printing
 * code. The entry point opens the output file at the first line and closes it after the last one
 * handled.
 */
#include "fit/reports/tabulate.hpp"

#include "fit/reports/level_labels.hpp"
#include "output/opentxtcsv.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/key_slots.hpp"
#include "foundation/large_pages.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "job/design/term_columns.hpp"
#include "json_access/directive_text_utilities.hpp"
#include "json_access/misc_utilities.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/directives/ox_option_full.hpp"
#include "model_description/directives/ox_pickds.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b max_factors = 6;
// Headings and row labels both give each factor this width, which is what keeps the columns lined
// up.
constexpr std::size_t label_width = 20;
// The value of INTER(1, k) that names refuses for a classifying factor.
constexpr i8b kind_polynomial = -7;
constexpr i8b kind_family = -33;

std::size_t tab_at(i8b i) {
  return static_cast<std::size_t>(i);
}

// The five accumulators of one cell and variate.
struct cell_sums {
  // The extremes start far outside the data, so the first value met replaces both. Everything is
  // additive, so one pass over the records is enough.
  wp swx = 0, sw = 0, swxx = 0, lo = 1e20, hi = -1e20;
};

// The qualifiers of a line, read and taken out in this order ("!ST" before "!S").
struct qualifiers {
  i8b filter = 0, decimals = 0, selected = 0, counts = 0, sum = 0, all = 0, sd = 0, range = 0, weight = 0,
      empty = 0;
};

// One object serves one line: write relies on the variates, factors, strides and cell count that a
// successful read leaves behind. The inputs, the error handler and the line are held by reference
// and must outlive the object.
class tabulation {
public:
  tabulation(error_handler &eh, const tabulate_inputs &in, std::string &line)
      : eh_(eh), in_(in), mt_(*in.mt), line_(line) {}

  // Checks the line; false when it is skipped or in error.
  bool read() {
    length_ = static_cast<i8b>(line_.size());
    temporarily_pad_this_line(line_);
    upcase_all_directives(line_, length_);
    i8b traits = in_.trait_count;
    const qualifier_factor_tables tables{.ct = *in_.ct, .mt = mt_, .trait_count = traits, .known = in_.known};
    // Once a qualifier has terminated the job, the remaining ones are not looked up and count as
    // 0.
    const auto option = [&](std::string_view forms, i8b L, i8b given) {
      return eh_.terminate ? 0 : ox_option_full(eh_, line_, forms, L, given, tables);
    };
    q_.filter = option("!FIL!fil", 4, 0);
    q_.decimals = option("!DEC!dec", 4, 2);
    q_.selected = option("!SEL!sel", 4, 0);
    q_.counts = option("!COU!cou", 4, 1);
    q_.sum = option("!SUM!sum", 4, 1);
    q_.all = option("!ST!st", 3, 1);
    q_.sd = option("!S!s", 2, 1);
    q_.range = option("!R!r", 2, 2);
    q_.weight = option("!WT!wt", 3, 0);
    q_.empty = option("!PR!pr", 3, 1);
    if (eh_.terminate)
      return false;
    // The qualifiers have been taken out by now, so an exclamation mark after the first blank
    // belongs to an unknown one. The message quotes from that blank up to ten characters past the
    // mark.
    const std::size_t blank = line_.find(' ');
    if (const std::size_t bang = line_.find('!', blank);
        blank != std::string::npos && bang != std::string::npos) {
      const std::string quoted = trimmed_text(std::string_view(line_).substr(blank, bang + 11 - blank));
      eh_.eht_add({.message = "TABULATE ignored because of unrecognised  qualifier: " + quoted,
                   .etype = ehs_warning});
      return false;
    }
    const std::size_t tilde = line_.find('~');
    if (blank == std::string::npos || tilde == std::string::npos || tilde < blank)
      return line_error();
    // The names helper counts characters from 1 while find counts from 0, so blank + 1 is the
    // blank itself and tilde + 2 is the first character after the tilde.
    if (!names(static_cast<i8b>(blank) + 1, static_cast<i8b>(tilde), variates_, true))
      return false;
    if (!names(static_cast<i8b>(tilde) + 2, static_cast<i8b>(line_.size()), factors_, false))
      return false;
    // The factor list can also be empty because every name after the tilde was a covariate and was
    // dropped with a warning.
    if (variates_.empty() || factors_.empty())
      return line_error();
    // This product cannot overflow, because names has already tried the same multiplication with a
    // check.
    cells_ = 1;
    for (i8b f : factors_)
      cells_ *= mt_.FLEVEL(f);
    // The last factor varies fastest. Factors of 3 and 4 levels give 12 cells and strides 4 and 1,
    // so levels 2 and 3 are cell 1 + 1 * 4 + 2 * 1 = 7.
    stride_.assign(factors_.size(), 0);
    i8b s = cells_;
    for (std::size_t i = 0; i < factors_.size(); ++i) {
      s /= mt_.FLEVEL(factors_[i]);
      stride_[i] = s;
    }
    return true;
  }

  // Reads the records and appends the tables of the line.
  void write(std::string_view separator, std::string &out) {
    accumulate();
    if (eh_.terminate)
      return;
    const std::size_t v = variates_.size();
    const bool dense = dense_;
    i8b decimals = q_.decimals;
    const bool counts = q_.all == 1 || q_.counts >= 1;
    const bool sd = q_.all == 1 || q_.sd >= 1;
    const bool range = q_.all == 1 || q_.range >= 1;
    // Visits the cells in ascending number in both forms, passing the cell number and the index in
    // sums_ of the cell's first variate; variate j is then at base + j.
    const auto for_cells = [&](auto &&visit) {
      if (dense) {
        for (i8b c = 1; c <= cells_; ++c)
          visit(c, tab_at(c - 1) * v);
      } else {
        // The slots are in order of first appearance, so the cells' sums are read at random: fetched
        // a few cells ahead.
        constexpr std::size_t ahead = 16;
        const std::size_t count = occupied_.size();
        for (std::size_t i = 0; i < count; ++i) {
          if (i + ahead < count)
            __builtin_prefetch(sums_.data() + occupied_[i + ahead].second * v);
          visit(occupied_[i].first, occupied_[i].second * v);
        }
      }
    };
    for (std::size_t j = 0; j < v; ++j) {
      // The range of the cell means, not of the data, decides the number format, so this pass over
      // the cells has to come before any row is written.
      wp lo = 1e10, hi = -1e10;
      for_cells([&](i8b, std::size_t base) {
        const cell_sums &a = sums_[base + j];
        if (a.sw > 0.0) {
          lo = std::min(lo, a.swx / a.sw);
          hi = std::max(hi, a.swx / a.sw);
        }
      });
      const std::string format = cell_format(lo, hi, decimals, sd, range, counts, in_.nrec > 99999);
      write_formatted("(/,20X,'Simple tabulation of ',A,/)", {rtrim_view(mt_.FACTOR(variates_[j]))}, out);
      std::string heading;
      for (i8b f : factors_) {
        // Names are cut to 18 characters, leaving at least two blanks before the next column.
        std::string name(rtrim_view(mt_.FACTOR(f)).substr(0, 18));
        name.resize(label_width, ' ');
        heading += name;
      }
      // Dropping one blank aligns the heading with the F11 numbers: for one factor, 19 characters
      // plus the 12 of the mean's heading end at column 31, as do the 20 of the label plus 11
      // digits' width.
      heading.pop_back();
      heading += sd ? "        Mean  StandDevn" : "        Mean";
      if (range)
        heading += "    Minimum    Maximum";
      if (counts)
        heading += " Count";
      put(heading, separator, out);
      // Room for a line a cell at once: a large text is advised to large pages before it is written.
      const std::size_t cells = dense ? tab_at(cells_) : occupied_.size();
      // The two extra characters are the leading blank and the line end that put adds to each
      // line.
      const std::size_t more = cells * (heading.size() + 2);
      if (out.capacity() < out.size() + more) {
        const std::size_t had = out.size();
        out.reserve(had + more);
        advise_large_pages(out.data() + had, out.capacity() - had);
      }
      std::string row;             // reused from cell to cell
      std::vector<fmt_item> items; // likewise
      for_cells([&](i8b c, std::size_t base) {
        const cell_sums &a = sums_[base + j];
        // The limit on the summed weight is 1 normally and 0 when the qualifier sets empty to 1; a
        // cell whose weight is 0 then gets a line with its labels alone.
        if (a.sw < static_cast<wp>(1 - q_.empty))
          return;
        row.clear();
        labels(c, row);
        if (a.sw != 0.0) {
          const wp mean = a.swx / a.sw;
          // The weighted sum of squares about the mean. Values 2 and 4 of weight 1 give sums 6, 2
          // and 20, so the mean is 3, ss is 20 - 9 * 2 = 2 and the deviation is the root of 2 / 1,
          // about 1.414.
          const wp ss = a.swxx - mean * mean * a.sw;
          // Rounding can leave ss slightly below zero, and a single record of weight 1 makes the
          // divisor zero; small remainders therefore bypass the root and the division.
          const wp dev = ss > 1.0e-9 ? std::sqrt(ss / (a.sw - 1.0)) : ss;
          items.assign(1, mean);
          if (sd)
            items.emplace_back(dev);
          if (range) {
            items.emplace_back(a.lo);
            items.emplace_back(a.hi);
          }
          // The count is the summed weight rounded to a whole number, so it equals the number of
          // records only when the weights are 1.
          if (counts)
            items.emplace_back(static_cast<i8b>(std::llround(a.sw)));
          row += format_text(format, items);
        }
        put(row, separator, out);
      });
    }
  }

private:
  error_handler &eh_;
  const tabulate_inputs &in_;
  // The names of a line are looked up in a copy: a lookup may add entries (traits, interactions of a
  // qualifier's chain) that the job's factor table must not gain.
  model_tables mt_;
  std::string &line_;
  i8b length_ = 0;
  qualifiers q_;
  std::vector<i8b> variates_, factors_, stride_;
  i8b cells_ = 1;
  bool dense_ = true;
  std::vector<cell_sums> sums_;
  // The sparse form: occupied cells to their slots + 1 while the records are read, then the cells in
  // ascending order with their slots, the order the dense form writes them in.
  key_slots slots_;
  std::vector<std::pair<i8b, std::size_t>> occupied_;

  bool line_error() {
    const std::string head(rtrim_view(std::string_view(line_).substr(0, 70)));
    eh_.eht_add({.message = head + " has an invalid variable, wrong syntax, too many factors or is too large",
                 .etype = ehs_error,
                 .ecode = ehc_invalid_syntax,
                 .terminate = true});
    return false;
  }

  // Adding 1 turns the stored field number, which starts at 0, into an index of the row buffer,
  // whose element 0 is reserved for the constant 1.
  i8b field_of(i8b k) const { return mt_.INTER(3, k) + 1; }
  bool in_record(i8b k) const { return mt_.NLEV(k) >= 1 && field_of(k) >= 1 && field_of(k) <= in_.nfields; }

  // The terms named in positions from..to-1 of the line.
  bool names(i8b from, i8b to, std::vector<i8b> &list, bool variates) {
    i8b position = from;
    while (position < to) {
      if (rtrim_view(std::string_view(line_).substr(tab_at(position - 1), tab_at(to - position))).empty())
        return true;
      // Lookup errors go to a private handler, so the user sees the one line error instead of
      // whatever the lookup reports.
      error_handler quiet;
      i8b k = 0, failure = 0, traits = in_.trait_count;
      wp real = 0.0;
      ox_pickds(quiet, *in_.ct, line_, k, position, pickds_lookup, mt_, real, traits, false, in_.known,
                failure, to - 1);
      if (quiet.terminate || failure != 0 || k < 1 || k > mt_.NFACT)
        return line_error();
      ++position;
      if (variates) {
        if (mt_.NLEV(k) != 1 || !in_record(k))
          return line_error();
        list.push_back(k);
        continue;
      }
      const std::string name(rtrim_view(mt_.FACTOR(k)));
      // A covariate has no levels to classify by; it is left out with a warning and the rest of
      // the line still counts.
      if (mt_.NLEV(k) == 1 && mt_.FLEVEL(k) == 1) {
        eh_.eht_add({.message = "Covariate " + name + " is excluded from " +
                                std::string(rtrim_view(std::string_view(line_).substr(0, 40))),
                     .etype = ehs_warning});
        continue;
      }
      if (mt_.NLEV(k) != 1 && mt_.FLEVEL(k) < 2) {
        eh_.eht_add({.message = name + " is not in TABULATE factor", .etype = ehs_error, .terminate = true});
        return false;
      }
      // Only terms read from one data field classify records.
      if (mt_.INTER(1, k) == kind_polynomial || !in_record(k) || mt_.FLEVEL(k) < 1 ||
          list.size() >= tab_at(max_factors))
        return line_error();
      // Multiplies the new factor's levels with those already listed, so the cell count is known
      // to fit before it is used. Six factors of 3000 levels would need 7.29e20 cells, beyond a
      // 64-bit integer, and end in the line error.
      i8b product = mt_.FLEVEL(k);
      for (i8b f : list)
        if (__builtin_mul_overflow(product, mt_.FLEVEL(f), &product))
          return line_error();
      list.push_back(k);
    }
    return true;
  }

  // The level of factor k for value x; 0 when it has none.
  i8b level(i8b k, wp x) const {
    const i8b kind = mt_.INTER(1, k);
    const ainv_mtx *m = kind == inter_group || kind == inter_subset
                            ? (in_.known != nullptr ? known_matrix(*in_.known, mt_.INTER(2, k)) : nullptr)
                            : nullptr;
    if (kind == inter_group)
      return m != nullptr ? groupfac(x, m->AINV, std::min(mt_.INTER(4, k), m->AINV.size())) : 0;
    if (kind == inter_subset)
      return m != nullptr ? subsetfac(x, m->AINV, mt_.INTER(4, k)) : 0;
    // Keeps the conversion to an integer within range.
    if (std::abs(x) > 9.0e18)
      return 0;
    i8b L = static_cast<i8b>(std::trunc(x));
    // For a family factor the whole number is a position in a list that gives the real level. When
    // the entry or its list does not cover the position, the number itself stays the level.
    if (kind == kind_family && in_.SPREG != nullptr && in_.known != nullptr) {
      const farray2<i8b> &S = *in_.SPREG;
      const i8b e = mt_.INTER(2, k);
      if (S.allocated() && e >= 1 && e <= S.extent(2) && L >= 1 && L <= S(3, e))
        if (const ainv_mtx *f = known_matrix(*in_.known, S(1, e)); f != nullptr && L <= f->LAINV.size())
          L = f->LAINV(L);
    }
    return L;
  }

  // Fills sums_ in a single pass over the records. The dense form is used when there are at least
  // as many records as cells, for example 1000 records in 12 cells; otherwise storage grows with
  // the cells met, which can never outnumber the records.
  void accumulate() {
    const std::size_t v = variates_.size();
    const bool dense = dense_ = in_.nrec >= cells_;
    try {
      if (dense) {
        assign_large(sums_, tab_at(cells_) * v, cell_sums{});
      } else {
        // No more cells than records: room for them at once, so nothing is moved as cells are met.
        const std::size_t most = tab_at(std::min(cells_, in_.nrec));
        reserve_large(occupied_, most);
        reserve_large(sums_, most * v);
        slots_.reserve(most);
      }
      std::vector<wp> row(tab_at(in_.nfields + 1), 0.0);
      // Without a usable weight the weight field is 0, so this element gives every record weight 1
      // with no separate case in the loop.
      row[0] = 1.0;
      const i8b filter =
          q_.filter >= 1 && q_.filter <= mt_.NFACT && in_record(q_.filter) ? field_of(q_.filter) : 0;
      const i8b weight =
          q_.weight >= 1 && q_.weight <= mt_.NFACT && in_record(q_.weight) ? field_of(q_.weight) : 0;
      for (i8b r = 1; r <= in_.nrec; ++r) {
        in_.records->dst_read_row(eh_, *in_.level_order, std::span<wp>(row.data() + 1, tab_at(in_.nfields)), r,
                                  in_.number_of_keyed_factors, *in_.FLLKEY, in_.level_recoding_size,
                                  in_.nfields);
        if (eh_.terminate)
          return;
        // The filter compares whole parts, and a record whose filter value is missing is dropped.
        if (filter > 0 && (is_missing_value(row[tab_at(filter)]) ||
                           static_cast<i8b>(std::trunc(row[tab_at(filter)])) != q_.selected))
          continue;
        const wp w = row[tab_at(weight)];
        // A record of zero or missing weight is dropped entirely, so it does not touch the minimum
        // and maximum either.
        if (w == 0.0 || is_missing_value(w))
          continue;
        i8b cell = 1;
        bool kept = true;
        for (std::size_t i = 0; i < factors_.size() && kept; ++i) {
          const i8b k = factors_[i];
          const wp x = row[tab_at(field_of(k))];
          const i8b L = is_missing_value(x) ? 0 : level(k, x);
          // One missing or out-of-range level ends the loop and drops the record, so the cell
          // number from such a level is never used.
          kept = L >= 1 && L <= mt_.FLEVEL(k);
          cell += (L - 1) * stride_[i];
        }
        if (!kept)
          continue;
        std::size_t slot = tab_at(cell - 1);
        if (!dense) {
          const auto key = static_cast<std::uint64_t>(cell);
          // The table stores slot + 1, leaving 0 to mean that the cell has not been met.
          if (const i8b found = slots_.find(key); found > 0) {
            slot = tab_at(found - 1);
          } else {
            slot = occupied_.size();
            occupied_.emplace_back(cell, slot);
            slots_.insert(key, static_cast<i8b>(slot) + 1);
            // Adds zeroed sums for all variates of the new cell, keeping sums_ at v entries for
            // each slot.
            sums_.resize(sums_.size() + v);
          }
        }
        for (std::size_t j = 0; j < v; ++j) {
          const wp x = row[tab_at(field_of(variates_[j]))];
          // Only this variate skips the record, so the counts of one cell can differ between the
          // tables of a line.
          if (is_missing_value(x))
            continue;
          cell_sums &a = sums_[slot * v + j];
          a.swx += w * x;
          a.sw += w;
          a.swxx += w * x * x;
          a.lo = std::min(a.lo, x);
          a.hi = std::max(a.hi, x);
        }
      }
      // Pairs sort by cell number and carry their slots along, so the sums need not move. In the
      // dense form the list is empty.
      std::sort(occupied_.begin(), occupied_.end());
    } catch (const std::bad_alloc &) {
      eh_.eht_add({.ecode = ehc_alloc_fail, .iv = dense ? cells_ : static_cast<i8b>(occupied_.size())});
    }
  }

  // The numbers' format of one variate: decimals from the spread of its cell means.
  static std::string cell_format(wp lo, wp hi, i8b &decimals, bool sd, bool range, bool counts, bool wide) {
    const wp step = (hi - lo) * 0.1;
    wp d = step != 0.0 ? step : std::abs(hi) * 0.01;
    // A spread that is tiny beside the means is ignored: 99999 to 100000 gives a step of 0.1, a
    // ratio of a million, so the step becomes 1000.
    if (std::abs(hi) / d > 10000.0)
      d = std::abs(hi) * 0.01;
    i8b places = 0;
    if (d < 0.01 || decimals > 6) {
      places = 7;
      decimals = 0; // a request beyond 6 decimals holds for this variate only
    } else if (decimals >= 1) {
      places = decimals;
    } else {
      places = d < 1.01 ? 4 : d < 121.0 ? 2 : 0;
    }
    const i8b repeat = 1 + (sd ? 1 : 0) + (range ? 2 : 0);
    std::string f = "(" + std::to_string(repeat) + "F11." + std::to_string(places);
    return f + (counts ? std::string(",I") + (wide ? "9" : "6") : "") + ")";
  }

  // Appends the labels of the cell's levels to `text`.
  void labels(i8b cell, std::string &text) const {
    i8b n = cell - 1;
    for (std::size_t i = 0; i < factors_.size(); ++i) {
      const i8b L = n / stride_[i] + 1;
      n %= stride_[i];
      std::string buffer(label_width, ' ');
      if (in_.labels != nullptr) {
        // A level that cannot be named must not end the job, so its error stays in a private
        // handler.
        error_handler quiet;
        classname(quiet, buffer, factors_[i], L, *in_.labels, fspan2<const i8b>(mt_.INTER),
                  fspan1<const std::string>(mt_.FACTOR), in_.FCLASS);
      } else {
        buffer.replace(0, std::to_string(L).size(), std::to_string(L));
      }
      text += buffer;
    }
  }

  // Both forms end the line with exactly one line end, which handle_tabulate relies on when it
  // cuts the last character before writing.
  void put(std::string_view text, std::string_view separator, std::string &out) const {
    if (in_.tabform > 0 && !separator.empty()) {
      std::string packed(text);
      packed += ' ';
      gpack(packed, static_cast<i8b>(packed.size()), separator);
      out.append(" ").append(rtrim_view(packed)).push_back('\n');
      return;
    }
    out.append(" ").append(rtrim_view(text)).push_back('\n');
  }
};

} // namespace

// The line is taken by value because reading it pads it, changes its case and removes the
// qualifiers.
void ox_aitabl(error_handler &eh, const tabulate_inputs &in, std::string line, bool write,
               std::string_view separator, std::string &out) {
  eht_scope scope(eh, "OX_AITABL");
  tabulation t(eh, in, line);
  if (t.read() && write && !eh.terminate)
    t.write(separator, out);
}

void handle_tabulate(error_handler &eh, const tabulate_inputs &in, std::span<const std::string> lines) {
  eht_scope scope(eh, "HANDLE_TABULATE");
  // The label tables, value lists and family table may be absent: level numbers then replace
  // names, and levels are found as described at level.
  if (in.ct == nullptr || in.mt == nullptr || in.records == nullptr || in.level_order == nullptr ||
      in.FLLKEY == nullptr) {
    eh.eht_add({.message = "the tabulation was asked for without its records or factor table",
                .etype = ehs_internal});
    return;
  }
  std::optional<i4b> unit;
  std::string separator;
  for (const std::string &line : lines) {
    if (in.output_to_file && !unit) {
      i4b u = -1;
      opentxtcsv(eh, in.base_name, "tab", in.tabform, separator, in.position, std::nullopt, &u);
      if (eh.terminate)
        return;
      unit = u;
      io_write_line(u, " " + std::string(in.title));
    }
    std::string out;
    ox_aitabl(eh, in, line, unit.has_value(), separator, out);
    if (unit && !out.empty()) // the lines end with their own line ends
      io_write_line(*unit, std::string_view(out).substr(0, out.size() - 1));
    // Leaves the loop rather than the function, so the file is still closed after a terminating
    // line.
    if (eh.terminate)
      break;
  }
  if (unit)
    io_close(*unit);
}

} // namespace ondrel
