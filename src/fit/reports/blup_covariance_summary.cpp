/*
 * Compares the spread of a term's predicted effects with the variances fitted for it. The
 * structure code f picks the route: a product with a time-series model goes to the variogram and
 * stops there, while other terms go on to the matrices. One work array holds the c fitted
 * variances first and the empirical lower triangle behind them. The variances have to be in place
 * before the last step, which turns them one by one into scaling factors.
 */
#include "fit/reports/blup_covariance_summary.hpp"

#include "fit/reports/sample_variogram_2d.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/unit_io.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// A code from ar_class to arma_class counts as a time series, so 2 does as well.
constexpr i8b ar_class = 1, arma_class = 3, diag_class = 8, us_class = 9;

// The parameter at position k, 0 beyond the vector.
wp parameter(fspan1<const wp> gamma, i8b k) {
  return k >= gamma.lbound() && k <= gamma.ubound() ? gamma(k) : 0.0;
}

void heading(i4b unit, std::string_view title, const std::string &name, std::string_view suffix) {
  io_write_line(unit, "");
  io_write_line(unit, std::string(title) + name + std::string(suffix));
}

} // namespace

void aiduus(error_handler &eh, fspan1<const wp> x, i8b c, i8b n, fspan2<const i8b> STRUC, i4b unit, i8b f,
            fspan1<const wp> gamma, std::string_view name, bool spatial, bool print, bool directional) {
  eht_scope scope(eh, "AIDUUS");
  if (c < 2 || f < 2)
    return;
  // f packs two numbers: 20003 gives q = 2 and s = 3, and the variogram branch then reads columns
  // 3 and 4 of STRUC.
  const i8b q = f / 10000, s = f - 10000 * q;
  // Shifts the row numbers so that struc counts rows from 1 whatever lower bound STRUC has; a
  // column or row past its end reads as 0.
  const i8b r1 = STRUC.lbound(1) - 1;
  const auto struc = [&](i8b row, i8b k) {
    return k >= STRUC.lbound(2) && k <= STRUC.ubound(2) && r1 + row <= STRUC.ubound(1) ? STRUC(r1 + row, k)
                                                                                       : 0;
  };
  std::string name48(name.substr(0, std::min<std::size_t>(name.size(), 48)));
  name48.resize(48, ' ');

  // This line does not end the routine: a term with enough levels still gets its matrices below.
  if (q == 1) {
    static const fortran_format krige("('KRIGE',10(1X,I6))");
    io_write_line(unit, format_text(krige, {struc(1, s), struc(2, s), struc(3, s), struc(4, s), struc(5, s),
                                            struc(6, s)}));
  }
  const auto time_series = [](i8b code) { return code >= ar_class && code <= arma_class; };
  // One time-series factor of the two is enough. Above 10000 effects the variogram is left out,
  // and the matrices are not written in its place.
  if (q == 2 && spatial && (time_series(struc(3, s)) || time_series(struc(3, s + 1)))) {
    if (c * n <= 10000)
      s2dsvg(eh, name48, x, struc(1, s), struc(1, s + 1), 1.0, unit, print, directional, 0.0);
    return;
  }
  // With c = 3 the second factor needs at least 14 levels.
  if (n <= c + 10)
    return;
  // The cross products below read x through its raw pointer, so the length is checked here first.
  if (x.size() < c * n) {
    eh.eht_add({.message = "the effects of term " + std::string(name) + " are fewer than its levels",
                .etype = ehs_internal});
    return;
  }

  // c variances plus c(c+1)/2 triangle elements: c = 3 gives 3 + 6 = 9. The fill of 1 is what
  // scale keeps when no branch below sets it.
  const i8b size = c * (c + 3) / 2;
  std::vector<wp> work;
  if (!alloc_guarded(eh, size, size, sizeof(wp), [&] { work.assign(static_cast<std::size_t>(size), 1.0); }))
    return;
  const auto scale = [&](i8b i) -> wp & { return work[static_cast<std::size_t>(i - 1)]; };
  // Only the lower triangle is stored, so i must not be below j. With c = 3, S(3, 2) is element 3
  // + 3 + 2 - 1 = 7 counted from 0.
  const auto S = [&](i8b i, i8b j) -> wp & {
    return work[static_cast<std::size_t>(c + i * (i - 1) / 2 + j - 1)];
  };
  const fortran_format rows8("(8(1X,G10.3))");
  const std::string_view cov_title = " Covariance \\\\ Variance \\\\ Correlation matrix from ";
  std::vector<wp> row;

  const i8b p = struc(4, s);
  if (f < 10000) {
    for (i8b i = 1; i <= c; ++i)
      scale(i) = parameter(gamma, f);
  } else if (f > 20000) {
    const i8b code = struc(3, s);
    if (code == diag_class) {
      for (i8b i = 1; i <= c; ++i)
        scale(i) = parameter(gamma, p + i - 1);
    } else if (code == us_class) {
      for (i8b i = 1; i <= c; ++i) {
        // The unstructured parameters run by rows of the lower triangle, so variance i closes row
        // i: with p = 5 and i = 3 it is parameter 10.
        const wp D = parameter(gamma, p - 1 + i * (i + 1) / 2);
        // A variance of practically zero is raised to 1e-12 because the correlations divide by it.
        scale(i) = std::abs(D) <= 1e-12 ? 1e-12 : D;
      }
      heading(unit, cov_title, name48, "[FITTED]");
      for (i8b i = 1; i <= c; ++i) {
        row.clear();
        for (i8b j = 1; j <= i; ++j)
          row.push_back(parameter(gamma, p - 1 + i * (i - 1) / 2 + j));
        // Right of the diagonal the row shows correlations, taken from the mirrored covariance (j,
        // i).
        for (i8b j = i + 1; j <= c; ++j)
          row.push_back(parameter(gamma, p - 1 + j * (j - 1) / 2 + i) /
                        std::sqrt(std::abs(scale(i) * scale(j))));
        io_write_line(unit, format_text(rows8, row));
      }
    } else {
      const i8b o = struc(5, s);
      // An offset at or past the number of parameters means the model has no variances of its own,
      // and scale stays 1.
      if (o < struc(2, s))
        for (i8b i = 1; i <= c; ++i)
          scale(i) = parameter(gamma, p + o + i - 1);
    }
  }

  // The effects are not centred: their mean is part of what the summary shows.
  for (i8b i = 1; i <= c; ++i)
    for (i8b j = 1; j <= i; ++j) {
      wp sum = 0.0;
      for (i8b r = 1; r <= n; ++r)
        sum += x.data()[(i - 1) * n + r - 1] * x.data()[(j - 1) * n + r - 1];
      S(i, j) = sum / static_cast<wp>(n - 1);
    }
  heading(unit, cov_title, name48, "[BLUPS]");
  // Raised before any row is printed, since the correlations of row i also divide by the later
  // diagonals.
  for (i8b i = 1; i <= c; ++i)
    if (S(i, i) <= 0.0)
      S(i, i) = 1e-12;
  for (i8b i = 1; i <= c; ++i) {
    row.clear();
    for (i8b j = 1; j <= i; ++j)
      row.push_back(S(i, j));
    for (i8b j = i + 1; j <= c; ++j)
      row.push_back(S(j, i) / std::sqrt(S(i, i) * S(j, j)));
    io_write_line(unit, format_text(rows8, row));
  }

  heading(unit, " Rescaled Covariance \\\\ Variance matrix from ", name48, "");
  static const fortran_format negative("(' NEGATIVE ON DIAGONAL ',I3,' [',G14.6,'] IGNORED')");
  static const fortran_format rows6("(6(1X,G13.5))");
  for (i8b i = 1; i <= c; ++i) {
    if (scale(i) < 1e-6)
      io_write_line(unit, format_text(negative, {i, scale(i)}));
    if (S(i, i) > 1e-6) {
      // From here scale(i) is a factor and no longer a variance. A fitted variance of 4 against an
      // empirical 1 gives the factor 2, and the diagonal prints as 1 * 2 * 2 = 4. Row i needs the
      // factors of the rows before it, so the rows must run upwards.
      scale(i) = std::sqrt(std::abs(scale(i)) / S(i, i));
      row.clear();
      for (i8b j = 1; j <= i; ++j)
        row.push_back(S(i, j) * scale(i) * scale(j));
      io_write_line(unit, format_text(rows6, row));
    }
  }
}

} // namespace ondrel
