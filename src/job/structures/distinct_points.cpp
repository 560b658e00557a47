/*
 * Checks that coordinate records hold the expected points in a regular layout and gathers the
 * distinct ones in the leading rows of xy. A single pass looks each record up in a hash table of
 * the points met so far: a known point raises its count, a new one takes the next free row. The
 * counts are compared once the pass is over.
 */
#include "job/structures/distinct_points.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace ondrel {

namespace {

// With one coordinate per record, first and last are the same value.
struct point {
  wp first = 0.0, last = 0.0;
  bool operator==(const point &o) const { return first == o.first && last == o.last; }
};

// Equal coordinates hash alike (0 and -0 compare equal, so both hash as 0).
struct point_hash {
  std::size_t operator()(const point &p) const {
    const auto bits = [](wp x) { return x == 0.0 ? std::uint64_t{0} : std::bit_cast<std::uint64_t>(x); };
    // The two coordinates are mixed differently, so (1, 2) and (2, 1) do not cancel to one hash.
    // The shift brings high bits down, since small whole numbers differ only in the high bits of a
    // double.
    const std::uint64_t h = bits(p.first) * 0x9E3779B97F4A7C15ULL ^ (bits(p.last) + 0x632BE59BD9B4E019ULL);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

} // namespace

void aidpow(error_handler &eh, std::span<wp> xy, i8b nc, i8b np, i8b nr) {
  const auto n = [](i8b v) { return to_string_integer_i8b(v); };
  const auto found_message = [&](i8b g) {
    eh.eht_add({.message = "issue sorting X[,Y] values for Spatial structure, found " + n(g) +
                           " unique points but expected to find " + n(np) + " in the " + n(nr) +
                           " records assigned to this section",
                .etype = ehs_error});
  };
  if (np < 1 || nr < 1 || nc < 1 || static_cast<i8b>(xy.size()) < nc * nr) {
    found_message(nr >= 1 ? 1 : 0);
    return;
  }
  const i8b R = nr / np;
  const auto repeats_message = [&] {
    eh.eht_add({.message = "issue sorting X[,Y] values for Spatial structure, expected to find " + n(R) +
                           " repeats of " + n(np) + " coordinates",
                .etype = ehs_error});
  };
  const auto at = [&](i8b row) {
    const std::size_t k = static_cast<std::size_t>((row - 1) * nc);
    return point{xy[k], xy[k + static_cast<std::size_t>(nc) - 1]};
  };
  std::vector<i8b> count;
  std::unordered_map<point, i8b, point_hash> rows; // a distinct point's row
  try {
    count.assign(static_cast<std::size_t>(np), 1);
    rows.reserve(static_cast<std::size_t>(np));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = np});
    return;
  }
  i8b G = 1;
  rows.emplace(at(1), 1);
  for (i8b m = 2; m <= nr; ++m) {
    const point p = at(m);
    // The first row that holds the point: later equal rows cannot arise, each new point is unseen.
    if (const auto it = rows.find(p); it != rows.end()) {
      ++count[static_cast<std::size_t>(it->second - 1)];
      continue;
    }
    if (G == np) {
      repeats_message();
      return;
    }
    // For np = 3 and R = 2 the rows A B C A B C need no move. In A A B B C C, B appears at m = 3
    // with G = 1; 2 == 1 * 2 marks a full block, and B is copied to row 2, which has already been
    // read.
    if (m != G + 1) {
      if (m - 1 != G * R) {
        repeats_message();
        return;
      }
      std::copy_n(xy.begin() + (m - 1) * nc, nc, xy.begin() + G * nc);
    }
    count[static_cast<std::size_t>(G)] = 1;
    ++G;
    rows.emplace(p, G);
  }
  // Multiplying back also catches a remainder lost in R: no count times 3 gives 7 records.
  for (i8b k = 1; k <= np; ++k)
    if (count[static_cast<std::size_t>(k - 1)] * np != nr) {
      repeats_message();
      return;
    }
  if (G != np)
    found_message(G);
}

} // namespace ondrel
