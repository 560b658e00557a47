/*
 * Turns a packed vector of specific variances and loadings into one printed line per level. aixfad
 * checks the vector's length, writes the heading, then builds each level's total, bar and value
 * row and hands them to write_line. The same pass sums the rows, so the averages follow as level
 * 0.
 */
#include "job/initial_values/xfa_display.hpp"

#include "foundation/fortran_format.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b shown_factors = 10;
constexpr std::size_t bar_width = 51;

// One level or average line: the fields of width 10 take one decimal when the total exceeds 100.
void write_line(i4b unit, i8b level, const std::string &bar, const std::vector<wp> &values) {
  // The total alone picks the decimals of the variances and loadings, so neighbouring lines can
  // differ. The percentage keeps its own F6.1, hence size - 2 fields after it.
  const char *f = values[0] > 100.0 ? "F10.1" : "F10.4";
  const std::string fmt =
      std::string("(I4,1X,A52,") + f + ",F6.1," + std::to_string(values.size() - 2) + f + ")";
  std::vector<fmt_item> items{level, bar};
  items.insert(items.end(), values.begin(), values.end());
  io_write_line(unit, format_text(fmt, items));
}

} // namespace

void aixfad(fspan1<const wp> X, i8b order, i8b k, i4b unit, std::string_view name) {
  const i8b p = order - k, kf = std::clamp<i8b>(k, 0, shown_factors);
  if (p < 1 || X.size() < p * (1 + kf))
    return;
  const auto x = [&](i8b j) { return X(X.lbound() - 1 + j); };
  // With p = 4, loading (2, 3) is element 4 + 2 * 4 + 2 = 14.
  const auto lambda = [&](i8b i, i8b j) { return x(p + (j - 1) * p + i); };
  std::string title(name.substr(0, std::min<std::size_t>(name.size(), 24)));
  title.resize(24, ' ');
  io_write_line(unit, "");
  io_write_line(unit, " DISPLAY of variance partitioning for XFA structure in " + title);
  std::string axis = " Lvl  |";
  for (int j = 0; j < 9; ++j)
    axis += "----+";
  io_write_line(unit, axis + "----|  TotalVar %expl    PsiVar  Loadings");

  std::vector<wp> ave(static_cast<std::size_t>(kf + 3), 0.0), row(static_cast<std::size_t>(kf + 3));
  for (i8b i = 1; i <= p; ++i) {
    std::string bar = "|" + std::string(bar_width - 2, ' ') + "|";
    wp T = 0.0;
    for (i8b j = 1; j <= kf; ++j)
      T += lambda(i, j) * lambda(i, j);
    T = k < 1 ? x(i) : T + x(i);
    wp e = 0.0;
    if (T > 0.0 && k >= 1) {
      wp C = 0.0;
      for (i8b j = 1; j <= kf; ++j) {
        C += lambda(i, j) * lambda(i, j);
        // The share's position on the scale, 1 (none) to 51 (all); a share past 1 ends the run.
        const wp q = 50.0 * C / T + 1.5;
        // A share of 0.5 gives q = 26.5 and marks position 26. Shares past 1 arise when the
        // specific variance is negative.
        if (!(q < 52.0))
          break;
        // A digit already in place stays, so the earlier of two factors meeting at one position is
        // shown.
        char &at = bar[static_cast<std::size_t>(q) - 1];
        if (at == '|' || at == ' ')
          at = static_cast<char>('0' + j);
      }
      e = C / T;
    }
    row[0] = T;
    row[1] = 100.0 * e;
    row[2] = x(i);
    for (i8b j = 1; j <= kf; ++j)
      row[static_cast<std::size_t>(2 + j)] = lambda(i, j);
    write_line(unit, i, bar, row);
    ave[0] += T;
    ave[1] += e;
    for (std::size_t j = 2; j < ave.size(); ++j)
      ave[j] += row[j];
  }
  for (wp &a : ave)
    a /= static_cast<wp>(p);
  // Shares were summed as fractions, unlike row[1], so the percentage is made here.
  ave[1] *= 100.0;
  write_line(unit, 0, "|----+----+----+----+----+----+----+----+-- Average", ave);
}

} // namespace ondrel
