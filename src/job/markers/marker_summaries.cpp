// After the genotype records of a marker file: the marker means, the replacement of missing values,
// 2p(1-p), the centres, the range checks, the prior scale and the marker weights.
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "job/markers/marker_reader.hpp"
#include "job/summary/prhist.hpp"
#include "json_access/marker_data_type.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace ondrel {

namespace {

std::string fixed(wp x, std::string_view fmt) {
  return to_string_real_wp(x, fmt);
}

// The sums of the slots of one word that the words' slots fall into: for word w of a column, slot s
// is marker w V + s and slot 0 is marker w V + V.
template <int B>
void add_word_slots(std::uint64_t word, i8b base, i8b m, std::uint64_t miss, i8b *S, i8b *M) {
  constexpr int V = 32 / B;
  constexpr std::uint64_t mask = (std::uint64_t{1} << B) - 1;
  for (int s = 0; s < V; ++s) {
    const i8b k = s == 0 ? base + V : base + s;
    if (k > m)
      continue;
    const std::uint64_t code = (word >> (s * B)) & mask;
    if (code == miss)
      ++M[k];
    else
      S[k] += static_cast<i8b>(code);
  }
}

// Codes of 8 bits: the four codes of a word go to four 16-bit lanes; flags of the missing code to four
// 8-bit lanes (a byte of y = word ^ missing codes is zero exactly where the code is missing, and
// ~(((y & 7F) + 7F) | y) & 80 flags exactly those bytes, without borrows between them).
struct lanes8 {
  static constexpr i8b block = 255; // genotypes whose sums fit the lanes (255 x 255 < 2^16)
  static std::uint64_t sums(std::uint64_t w) {
    w &= 0xFFFFFFFFu;
    w = (w | (w << 16)) & 0x0000FFFF0000FFFFu;
    return (w | (w << 8)) & 0x00FF00FF00FF00FFu;
  }
  static std::uint64_t flags(std::uint64_t w, std::uint64_t misses) {
    const std::uint64_t y = (w ^ misses) & 0xFFFFFFFFu;
    return (~(((y & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | y) & 0x80808080u) >> 7;
  }
  // Lane of slot s.
  static i8b sum_lane(std::uint64_t acc, int s) { return static_cast<i8b>((acc >> (16 * s)) & 0xFFFF); }
  static i8b flag_lane(std::uint64_t acc, int s) { return static_cast<i8b>((acc >> (8 * s)) & 0xFF); }
};

// Codes of 2 bits (the missing code is 3, both bits): the sixteen codes of a word go to sixteen 8-bit
// lanes of two words, and so do their missing flags.
struct lanes2 {
  static constexpr i8b block = 85; // 85 x 3 < 2^8
  // The eight 2-bit fields of the low 16 bits of w, one to a byte.
  static std::uint64_t spread(std::uint64_t w) {
    w &= 0xFFFFu;
    w = (w | (w << 24)) & 0x000000FF000000FFu;
    w = (w | (w << 12)) & 0x000F000F000F000Fu;
    return (w | (w << 6)) & 0x0303030303030303u;
  }
};

// Per marker: the sum of its codes that are not missing and the count of missing ones. The full words
// go in runs of `run` words of a block of genotypes: narrow lanes of one word per word of the run take
// the sums side by side, without branches, and stay in the first-level cache; the blocks are as long as
// the lanes' sums fit, and the lanes go to the markers' totals after every block. The last word, which
// may hold fewer than V markers, goes slot by slot.
template <int B>
void code_sums(const marker_data &md, i8b words, std::vector<i8b> &sum, std::vector<i8b> &missing) {
  constexpr int V = 32 / B;
  constexpr i8b run = 1024;
  const i8b m = md.markers, n = md.ids;
  const auto miss = static_cast<std::uint64_t>(md.levels);
  const i8b full = std::min(words, m / V); // words whose V slots all hold markers
  i8b *S = sum.data(), *M = missing.data();
  for (i8b j = 1; j <= n; ++j) {
    const i8b *column = md.rdata.column(j);
    for (i8b w = full; w < words; ++w)
      add_word_slots<B>(static_cast<std::uint64_t>(column[w]), w * V, m, miss, S, M);
  }
  if constexpr (B == 8) {
    std::uint64_t a[run], f[run];
    std::uint64_t misses = 0;
    for (int s = 0; s < 4; ++s)
      misses |= (miss & 0xFF) << (8 * s);
    for (i8b j0 = 1; j0 <= n; j0 += lanes8::block) {
      const i8b j1 = std::min(n, j0 + lanes8::block - 1);
      for (i8b w0 = 0; w0 < full; w0 += run) {
        const i8b e = std::min(full - w0, run);
        std::fill_n(a, e, 0);
        std::fill_n(f, e, 0);
        for (i8b j = j0; j <= j1; ++j) {
          const auto *column = reinterpret_cast<const std::uint64_t *>(md.rdata.column(j)) + w0;
          for (i8b w = 0; w < e; ++w) {
            a[w] += lanes8::sums(column[w]);
            f[w] += lanes8::flags(column[w], misses);
          }
        }
        // Missing codes were summed with the rest: they come off again.
        for (i8b w = 0; w < e; ++w)
          for (int s = 0; s < V; ++s) {
            const i8b k = (w0 + w) * V + (s == 0 ? V : s);
            const i8b gone = lanes8::flag_lane(f[w], s);
            M[k] += gone;
            S[k] += lanes8::sum_lane(a[w], s) - gone * static_cast<i8b>(miss);
          }
      }
    }
  } else if (B == 2 && miss == 3) {
    // Lanes of a word: slots 0-7 and 8-15 of the codes, then of the missing flags.
    std::uint64_t a[4 * run];
    for (i8b j0 = 1; j0 <= n; j0 += lanes2::block) {
      const i8b j1 = std::min(n, j0 + lanes2::block - 1);
      for (i8b w0 = 0; w0 < full; w0 += run) {
        const i8b e = std::min(full - w0, run);
        std::fill_n(a, 4 * e, 0);
        for (i8b j = j0; j <= j1; ++j) {
          const auto *column = reinterpret_cast<const std::uint64_t *>(md.rdata.column(j)) + w0;
          for (i8b w = 0; w < e; ++w) {
            const std::uint64_t x = column[w], both = x & (x >> 1) & 0x55555555u;
            a[4 * w] += lanes2::spread(x);
            a[4 * w + 1] += lanes2::spread(x >> 16);
            a[4 * w + 2] += lanes2::spread(both);
            a[4 * w + 3] += lanes2::spread(both >> 16);
          }
        }
        for (i8b w = 0; w < e; ++w)
          for (int s = 0; s < V; ++s) {
            const i8b k = (w0 + w) * V + (s == 0 ? V : s);
            const int half = s / 8, at = 8 * (s % 8); // (B == 2 here: s < 16)
            const auto lane = [&](int i) { return static_cast<i8b>((a[4 * w + i] >> at) & 0xFF); };
            const i8b gone = lane(2 + half);
            M[k] += gone;
            S[k] += lane(half) - 3 * gone;
          }
      }
    }
  } else {
    for (i8b j = 1; j <= n; ++j) {
      const i8b *column = md.rdata.column(j);
      for (i8b w = 0; w < full; ++w)
        add_word_slots<B>(static_cast<std::uint64_t>(column[w]), w * V, m, miss, S, M);
    }
  }
}

// v in each of the V = 32 / B slots of the low half of a word.
template <int B> constexpr std::uint64_t in_every_slot(std::uint64_t v) {
  std::uint64_t r = 0;
  for (int s = 0; s < 32 / B; ++s)
    r |= v << (s * B);
  return r;
}

// Every missing code of the word of markers base + 1 .. base + V becomes fill[k]. Missing codes are rare:
// a word none of whose slots holds one is passed over on one test of all its slots at once (a slot of x
// is zero exactly where the word holds the missing code, and (x - 1s) & ~x & top bits is non-zero
// exactly when a slot is zero).
template <int B>
void impute_word(i8b &at, i8b base, i8b m, std::uint64_t miss, const std::vector<i8b> &fill) {
  constexpr int V = 32 / B;
  constexpr std::uint64_t mask = (std::uint64_t{1} << B) - 1;
  constexpr std::uint64_t ones = in_every_slot<B>(1), tops = in_every_slot<B>(std::uint64_t{1} << (B - 1)),
                          slots = in_every_slot<B>(mask);
  const std::uint64_t misses = in_every_slot<B>(miss & mask);
  auto word = static_cast<std::uint64_t>(at);
  const std::uint64_t x = (word ^ misses) & slots;
  if (((x - ones) & ~x & tops) == 0)
    return;
  for (int s = 0; s < V; ++s) {
    const i8b k = s == 0 ? base + V : base + s;
    if (k > m || ((word >> (s * B)) & mask) != miss)
      continue;
    word = (word & ~(mask << (s * B))) |
           (static_cast<std::uint64_t>(fill[static_cast<std::size_t>(k)]) << (s * B));
  }
  at = static_cast<i8b>(word);
}

// Every missing code of marker k becomes fill[k]. Eight words at a time are passed over on one test of
// all their slots when none holds a missing code (as in impute_word).
template <int B> void impute_codes(marker_data &md, i8b words, const std::vector<i8b> &fill) {
  constexpr int V = 32 / B;
  constexpr std::uint64_t mask = (std::uint64_t{1} << B) - 1;
  constexpr std::uint64_t ones = in_every_slot<B>(1), tops = in_every_slot<B>(std::uint64_t{1} << (B - 1)),
                          slots = in_every_slot<B>(mask);
  const i8b m = md.markers;
  const auto miss = static_cast<std::uint64_t>(md.levels);
  const std::uint64_t misses = in_every_slot<B>(miss & mask);
  const i8b eights = words / 8 * 8;
  for (i8b j = 1; j <= md.ids; ++j) {
    i8b *column = md.rdata.column(j);
    const auto *x = reinterpret_cast<const std::uint64_t *>(column);
    for (i8b w0 = 0; w0 < eights; w0 += 8) {
      __builtin_prefetch(x + w0 + 64);
      std::uint64_t any = 0;
      for (int q = 0; q < 8; ++q) {
        const std::uint64_t y = (x[w0 + q] ^ misses) & slots;
        any |= (y - ones) & ~y & tops;
      }
      if (any != 0)
        for (i8b w = w0; w < w0 + 8; ++w)
          impute_word<B>(column[w], w * V, m, miss, fill);
    }
    for (i8b w = eights; w < words; ++w)
      impute_word<B>(column[w], w * V, m, miss, fill);
  }
}

float word_real(i8b word) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(word)));
}

void real_means(marker_reader &rd, std::array<i8b, 201> &histogram) {
  marker_data &md = rd.md;
  const i8b m = md.markers, n = md.ids;
  const float miss = static_cast<float>(missing_value);
  const wp width = rd.max_value - rd.min_value;
  for (i8b k = 1; k <= m; ++k) {
    wp sum = 0.0;
    i8b count = 0;
    for (i8b j = 1; j <= n; ++j) {
      const float x = word_real(md.rdata(k, j));
      if (x != miss) {
        sum += static_cast<wp>(x);
        ++count;
      }
    }
    wp mean = sum;
    if (count >= 2) {
      mean = sum / static_cast<wp>(count);
      // Equal values everywhere leave no width: they fall in the first class.
      const i8b c = width > 0.0 ? static_cast<i8b>((mean - rd.min_value) * 199.99 / width) : 0;
      ++histogram[static_cast<std::size_t>(std::clamp<i8b>(c, 0, 200))];
      rd.min_mean = std::min(rd.min_mean, mean);
      rd.max_mean = std::max(rd.max_mean, mean);
    }
    md.marker_work_4(k) = 1.0;
    md.marker_work_3(k) = static_cast<wp>(static_cast<rp>(md.centre) * 0.01f);
    if (count < n) {
      const i8b word =
          static_cast<i8b>(static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(static_cast<float>(mean))));
      for (i8b j = 1; j <= n; ++j)
        if (word_real(md.rdata(k, j)) == miss)
          md.rdata(k, j) = word;
    }
  }
}

void coded_means(marker_reader &rd, std::array<i8b, 201> &histogram) {
  marker_data &md = rd.md;
  const i8b m = md.markers, n = md.ids;
  std::vector<i8b> sum(static_cast<std::size_t>(m) + 1, 0), missing(static_cast<std::size_t>(m) + 1, 0);
  switch (md.smode) {
  case 2:
    code_sums<2>(md, rd.words, sum, missing);
    break;
  case 8:
    code_sums<8>(md, rd.words, sum, missing);
    break;
  default:
    code_sums<16>(md, rd.words, sum, missing);
    break;
  }
  const wp step = static_cast<wp>(md.step);
  std::vector<i8b> fill(static_cast<std::size_t>(m) + 1, 0);
  bool any_missing = false;
  wp total = 0.0, squares = 0.0;
  for (i8b k = 1; k <= m; ++k) {
    const auto u = static_cast<std::size_t>(k);
    const i8b count = n - missing[u];
    wp f = 1.0;
    if (count >= 1) {
      f = step * static_cast<wp>(sum[u]) / static_cast<wp>(count);
      ++histogram[static_cast<std::size_t>(std::clamp<i8b>(static_cast<i8b>(100.0 * f), 0, 200))];
    }
    const wp h = (2.0 - f) * f;
    md.marker_work_4(k) = h * 0.5;
    total += h;
    squares += h * h;
    rd.min_mean = std::min(rd.min_mean, f);
    rd.max_mean = std::max(rd.max_mean, f);
    md.marker_work_3(k) = static_cast<wp>(static_cast<rp>(md.centre) * 0.01f);
    if (count < n) {
      any_missing = true;
      fill[u] = std::lround(f / step);
    }
  }
  md.report_value_2 = total * 0.5;
  md.report_value_3 = squares * 0.25;
  if (!any_missing)
    return;
  switch (md.smode) {
  case 2:
    impute_codes<2>(md, rd.words, fill);
    break;
  case 8:
    impute_codes<8>(md, rd.words, fill);
    break;
  default:
    impute_codes<16>(md, rd.words, fill);
    break;
  }
}

// Weights of a previous run: effects and weights from "<base>.mef", fields of 16 columns after 10.
void previous_weights(marker_reader &rd) {
  marker_data &md = rd.md;
  const std::string base = trimmed_text(rd.in.base_name);
  const std::string name = base + ".mef";
  i4b unit = -1;
  if (io_open_existing(unit, name) != io_ok)
    return;
  bool ok = true;
  std::string record;
  for (i8b k = 1; k <= md.markers && ok; ++k) {
    double values[3] = {0.0, 0.0, 0.0};
    ok = io_read_line(unit, record) == io_ok &&
         read_formatted("(10X,3F16.7)", record, std::span<double>(values, 3)) == 0;
    if (ok) {
      md.marker_work_1(k) = values[0];
      md.marker_work_2(k) = values[2];
    }
  }
  io_close(unit);
  if (ok)
    note(rd.eh, "FBA Weights initialized from previous .mef file");
  else
    note(rd.eh,
         "Issue readingFBA Weights from previous .mef file: " + name +
             ", weights may have been partially initialized",
         ehs_warning);
}

} // namespace

void l_missmkrv(marker_reader &rd, std::array<i8b, 201> &histogram) {
  marker_data &md = rd.md;
  const i8b m = md.markers;
  md.marker_work_3.allocate(1, m);
  md.marker_work_4.allocate(1, m);
  histogram.fill(0);
  md.report_value_2 = 0.0;
  md.report_value_3 = 0.0;
  rd.min_mean = 200.0;
  rd.max_mean = 0.0;
  if (md.smode == 32)
    real_means(rd, histogram);
  else
    coded_means(rd, histogram);
}

void marker_summaries(marker_reader &rd) {
  marker_data &md = rd.md;
  error_handler &eh = rd.eh;
  const i8b m = md.markers;
  if (rd.extra > 0)
    note(eh, itext(rd.extra) + " records had extra fields", ehs_notice);
  if (rd.missing > 0) {
    const wp share = 100.0 * static_cast<wp>(rd.missing) / static_cast<wp>(md.ids) / static_cast<wp>(m);
    note(eh, itext(rd.missing) + " missing Regressor values (" + fixed(share, "f5.1") +
                 "%) replaced by column average");
  }
  if (md.centre == 0)
    md.centre = static_cast<i8b>(50.0 * (rd.range1 + rd.range2));

  std::array<i8b, 201> histogram{};
  l_missmkrv(rd, histogram);
  std::string text;
  prhist("Marker Means", std::span<const i8b>(histogram.data(), 200), std::min(rd.min_mean, 0.0), rd.max_mean,
         text);
  if (!text.empty())
    io_write(rd.in.res_unit, text);

  wp low = rd.min_value, high = rd.max_value;
  bool bad = false;
  if (md.smode == 32) {
    md.report_value_2 = 1.0;
    bad = !(rd.min_mean < rd.max_mean);
  } else {
    low = static_cast<wp>(static_cast<rp>(rd.min_code) * md.step);
    high = static_cast<wp>(static_cast<rp>(rd.max_code) * md.step);
    // Codes beyond the last valid one: the products in single precision overshoot 2 for a 16-bit code
    // of 2 itself, so the codes are compared.
    bad = rd.max_code >= rd.min_code && (rd.min_code < 0 || rd.max_code > md.levels - 1);
  }
  note(eh, "regressor values ranged " + fixed(low, "f5.2") + " to " + fixed(high, "f5.2") +
               ", regressor Means ranged " + fixed(rd.min_mean, "f5.2") + " to " +
               fixed(rd.max_mean, "f5.2"));
  if (bad) {
    eh.eht_add({.message = "error processing " + rd.file, .etype = ehs_error, .terminate = true});
    return;
  }

  const wp c = static_cast<wp>(static_cast<rp>(md.centre) * 0.01f);
  note(eh, "regressors centered at " + to_string_real_wp(c));
  if ((rd.max_mean - c) * (c - rd.min_mean) < 0.0)
    note(eh, "not centered near the regressor means", ehs_notice);

  wp df = static_cast<wp>(md.method);
  if (md.method >= 22)
    do
      df /= 10.0;
    while (df > 21.0);
  md.report_value_1 = df;

  if (md.method == 0) {
    if (md.report_value_2 != 1.0)
      note(eh, "Sigma (2p(1-p)) is " + fixed(md.report_value_2, "f12.5"));
  } else if (md.method > 0) {
    note(eh, "Sigma (2p(1-p)) is " + fixed(md.report_value_2, "f12.5") + " !FBA " + itext(md.method) +
                 " ChiDF " + fixed(df, "f6.2"));
  }
  if (md.gscale > 0.001)
    note(eh, "GRM matrix scaling factor is " + fixed(md.gscale, "f12.5"));

  wp prior = md.method < 3 ? 0.25 : (df - static_cast<wp>(md.mdfoffset)) / (df + 1.0);
  if (md.rtmethod != 2 && md.rtmethod != 3)
    prior /= md.gscale > 0.001 ? md.gscale : md.report_value_2;
  md.work_single = static_cast<rp>(prior);
  md.work_real = static_cast<wp>(md.work_single) * (1.0 + 0.0000001);

  md.marker_work_1.allocate(1, m, 0.0);
  md.marker_work_2.allocate(1, m, 4.0 * static_cast<wp>(md.work_single));
  if (rd.in.echo)
    io_write_line(rd.in.res_unit, format_text("(ES22.14,1X,I10,1X,ES22.14,1X,ES22.14)",
                                              {df, md.mdfoffset, static_cast<wp>(md.work_single),
                                               m > 0 ? md.marker_work_2(1) : 0.0}));
  if (md.method > 3)
    previous_weights(rd);
}

} // namespace ondrel
