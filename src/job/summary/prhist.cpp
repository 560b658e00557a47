/*
 * Scales class counts to a fixed text size and appends them as a histogram, as horizontal bars for
 * up to ten classes and as vertical columns for more.
 */
#include "job/summary/prhist.hpp"

#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"

#include <algorithm>

namespace ondrel {

void prhist(std::string_view title, std::span<const i8b> counts, wp lo, wp hi, std::string &out) {
  const i8b n = static_cast<i8b>(counts.size());
  const i8b max_freq = n > 0 ? *std::max_element(counts.begin(), counts.end()) : 0;
  if (max_freq < 1)
    return;
  const auto count = [&](i8b i) { return counts[static_cast<std::size_t>(i - 1)]; };
  write_formatted("(/,' Histogram of ',A,': MaxFreq ',I0,', Range ',2G12.5)",
                  {rtrim_view(title), max_freq, lo, hi}, out);
  bool list_counts = false;
  if (n <= 10) {
    // Rounds up so that the longest bar has about 70 asterisks at most; half rounds to the
    // nearest. A maximum of 200 gives scale 3 and half 1, so 200 draws 67 and 1 draws none.
    const i8b scale = (max_freq + 69) / 70;
    const i8b half = (max_freq + 69) / 140;
    for (i8b i = n; i >= 1; --i) {
      const i8b stars = std::clamp<i8b>((count(i) + half) / scale, 0, 80);
      write_formatted("(I3,I6,1X,'|',A)", {i, count(i), std::string(static_cast<std::size_t>(stars), '*')},
                      out);
    }
    list_counts = half > 1000;
  } else {
    // From 100 classes on, neighbours share a column, which is as high as its tallest class: 250
    // classes give w = 3 and 84 columns.
    const i8b w = n / 100 + 1;
    const i8b h = (max_freq + 15) / 16;
    const i8b rows = max_freq / h;
    const i8b length = n / w + 1;
    // A column once marked stays marked in the rows below it.
    std::string line(static_cast<std::size_t>(length), ' ');
    for (i8b r = 0; r <= rows; ++r) {
      // A maximum of 100 gives h = 7 and thresholds from 98 down to 0, so a positive count marks
      // at least the last line.
      const i8b threshold = (rows - r) * h;
      for (i8b j = 1; j <= n; ++j)
        if (count(j) > threshold)
          line[static_cast<std::size_t>(j / w)] = '*';
      out.append(line).push_back('\n');
    }
    list_counts = max_freq > 1000;
  }
  write_list({"  "}, out);
  if (list_counts)
    write_formatted("(' Counts: ',10I7)", fmt_items(counts), out);
}

} // namespace ondrel
