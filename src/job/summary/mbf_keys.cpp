/*
 * Matches each data value to a row of an ascending key table by a halving search with a small
 * tolerance. A search that fails records on which side of the last row tried the value lies, and
 * that outcome drives both the choice of a nearest row and the listing of the neighbouring keys.
 */
#include "job/summary/mbf_keys.hpp"

#include "foundation/fortran_format.hpp"
#include "foundation/is_missing_value.hpp"

namespace ondrel {

namespace {

enum class miss { none, below, above, before, after };

std::string line_of(std::string_view fmt, fmt_items items) {
  std::string out;
  write_formatted(fmt, items, out, false);
  return out;
}

} // namespace

void mbf_sbf_zed(std::span<const wp> values, std::span<const wp> keys, bool nearest, bool print,
                 std::vector<i8b> &rows, i8b &unmatched, std::vector<std::string> &listing) {
  const i8b n = static_cast<i8b>(values.size()), nk = static_cast<i8b>(keys.size());
  rows.assign(values.size(), 0);
  unmatched = 0;
  if (nk < 1)
    return;
  const auto key = [&](i8b l) { return keys[static_cast<std::size_t>(l - 1)]; };
  for (i8b i = 1; i <= n; ++i) {
    const wp x = values[static_cast<std::size_t>(i - 1)];
    if (is_missing_value(x))
      continue;
    const wp lo = x + (-1e-7), hi = x + 1e-7;
    // h is the reach still left around row l. With 7 keys the search tries row 4, then 2 or 6,
    // then a row next to that.
    i8b h = nk / 2, l = h + 1, row = 0;
    miss m = miss::none;
    while (true) {
      const wp k = key(l);
      if (lo <= k && k <= hi) {
        row = l;
        break;
      }
      if (k > hi) {
        // The end rows are tested before h, so a before result has a row l - 1 and an after result
        // a row l + 1 to read.
        if (l == 1) {
          m = miss::below;
          break;
        }
        if (h == 0) {
          m = miss::before;
          break;
        }
        l -= (h + 1) / 2;
      } else {
        if (l == nk) {
          m = miss::above;
          break;
        }
        if (h == 0) {
          m = miss::after;
          break;
        }
        l += (h + 1) / 2;
      }
      h /= 2;
    }
    if (m != miss::none) {
      if (nearest) {
        switch (m) {
        case miss::below:
          row = 1;
          break;
        case miss::above:
          row = nk;
          break;
        case miss::before:
          // Compares the midpoint of the two keys with the value. The tolerance settles ties away
          // from row l: for keys 1 and 2 and value 1.5, before at l = 2 gives row 1 and after at l
          // = 1 gives row 2.
          row = key(l - 1) + key(l) > 2.0 * lo ? l - 1 : l;
          break;
        case miss::after:
          row = 2.0 * hi > key(l) + key(l + 1) ? l + 1 : l;
          break;
        case miss::none:
          break;
        }
      }
      if (unmatched <= 48 && (m == miss::below || print)) {
        listing.push_back(
            line_of("(A,G12.5,A,I7)", {" Unmatched MBF data value", x, " in data record", n + 1 - i}));
        switch (m) {
        case miss::below:
          listing.push_back(line_of("(10X,I4,G12.5)", {i8b{1}, key(1)}));
          break;
        case miss::above:
          listing.push_back(line_of("(10X,I4,G12.5)", {nk, key(nk)}));
          break;
        case miss::before:
          listing.push_back(line_of("(10X,I4,2G12.5)", {l, key(l), key(l - 1)}));
          break;
        case miss::after:
          listing.push_back(line_of("(10X,I4,2G12.5)", {l, key(l), key(l + 1)}));
          break;
        case miss::none:
          break;
        }
      }
      // Counted even when a nearest row was assigned or nothing was listed.
      ++unmatched;
    }
    rows[static_cast<std::size_t>(i - 1)] = row;
  }
}

} // namespace ondrel
