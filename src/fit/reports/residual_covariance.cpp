/*
 * Sums products of residuals into a covariance matrix of the traits and prints it with
 * correlations above the diagonal, then prints the fitted matrix of the same section. varres
 * checks the array, has varres_covariance fill the packed triangle H, and takes the standard
 * deviations from its diagonal. The fitted values come from the store, located through rows 7 and
 * 9 of the section. An early return leaves the lines already written on the unit.
 */
#include "fit/reports/residual_covariance.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/unit_io.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace ondrel {

namespace {

const fortran_format &row_format() {
  static const fortran_format f("(2X,8F9.3)");
  return f;
}

} // namespace

bool varres_covariance(error_handler &eh, fspan2<const wp> residuals, i8b a, i8b b, i8b d, farray1<wp> &H) {
  const i8b w = std::min(a, b), units = std::max(a, b);
  if (!alloc_guarded(eh, w, w * (w + 1) / 2, sizeof(wp), [&] { H = farray1<wp>(1, w * (w + 1) / 2); }))
    return false;
  H.fill(0.0);
  // Offsets let e count units and traits from 1, whatever lower bounds the caller's view has.
  const i8b r1 = residuals.lbound(1) - 1, c1 = residuals.lbound(2) - 1;
  // e(u, i): the residual of trait i on unit u.
  const auto e = [&](i8b u, i8b i) { return a > b ? residuals(r1 + i, c1 + u) : residuals(r1 + u, c1 + i); };
  for (i8b i = 1; i <= w; ++i)
    for (i8b j = 1; j <= i; ++j) {
      wp s = 0.0;
      for (i8b u = 1; u <= units; ++u)
        s += e(u, i) * e(u, j);
      H(i * (i - 1) / 2 + j) = s;
    }
  // With w = 2, d = 10 and a sum of 30 the element becomes 30 * 2 / 10 = 6, so d / w acts as one
  // trait's degrees of freedom.
  const wp divisor = d < 2 ? 1.0 : static_cast<wp>(d);
  for (i8b k = 1; k <= H.ubound(); ++k)
    H(k) = H(k) * static_cast<wp>(w) / divisor;
  return true;
}

void varres(error_handler &eh, const communication &ct, i8b l, fspan2<const wp> residuals,
            fspan2<const i8b> sizes, fspan1<const i8b> section, i4b unit, i8b d, std::string_view name,
            fspan1<const std::string> labels, const ainv_mtxs &store) {
  eht_scope scope(eh, "VARRES");
  if (!ct.output_to_file)
    return;
  const i8b s1 = sizes.lbound(1), s2 = sizes.lbound(2);
  const i8b a = sizes(s1, s2), b = sizes(s1, s2 + 1), w = std::min(a, b);
  // varres_covariance tests no extents itself, so the array has to be checked before that call.
  if (w < 1 || residuals.extent(1) < b || residuals.extent(2) < a) {
    eh.eht_add({.message = "the residual array of section " + std::to_string(l) + " is smaller than " +
                           std::to_string(a) + " by " + std::to_string(b),
                .etype = ehs_internal});
    return;
  }
  io_write_line(unit, format_text("(/,A,I3)", {"  Covariance/Variance/Correlation matrix of " +
                                                   std::string(name) + " Section",
                                               l}));
  farray1<wp> H;
  if (!varres_covariance(eh, residuals, a, b, d, H))
    return;
  std::vector<wp> sd;
  if (!alloc_guarded(eh, w, w, sizeof(wp), [&] { sd.resize(static_cast<std::size_t>(w)); }))
    return;
  for (i8b i = 1; i <= w; ++i)
    sd[static_cast<std::size_t>(i - 1)] = std::sqrt(H(i * (i + 1) / 2));
  std::vector<wp> row;
  for (i8b i = 1; i <= w; ++i) {
    row.clear();
    for (i8b j = 1; j <= i; ++j)
      row.push_back(H(i * (i - 1) / 2 + j));
    for (i8b j = i + 1; j <= w; ++j) {
      // Right of the diagonal, (i, j) is read from its mirror (j, i). H = 4, 3, 9 gives deviations
      // 2 and 3 and prints the rows 4, 0.5 and 3, 9.
      const wp q = sd[static_cast<std::size_t>(i - 1)] * sd[static_cast<std::size_t>(j - 1)];
      // A trait without residual variance has no correlation.
      row.push_back(q > 0.0 ? H(j * (j - 1) / 2 + i) / q : std::numeric_limits<wp>::quiet_NaN());
    }
    io_write_line(unit, format_text(row_format(), row));
  }

  const i8b r7 = section.lbound() + 6, r9 = section.lbound() + 8;
  if (section.ubound() < r9 || section(r9) < 1)
    return;
  // Without a model code the index is set one below the labels, so the range test below yields an
  // empty label.
  const i8b label_index = sizes.ubound(1) >= s1 + 2 ? sizes(s1 + 2, s2 + 1) : labels.lbound() - 1;
  const std::string label =
      label_index >= labels.lbound() && label_index <= labels.ubound() ? labels(label_index) : std::string();
  io_write_line(unit, format_text("(/,A)", {"  Fitted Covariance/Variance matrix of " + std::string(name) +
                                            label + " is "}));
  const i8b code = section(r7);
  if (code != 2 && code != 8 && code != 9)
    return;
  i8b pos = 0, offset = 0;
  store.amtxs_pos_integer_i8b(section(r9), pos, &offset, nullptr, &eh);
  const i8b need = code == 9 ? w * (w + 1) / 2 : w;
  // The position is tested before m(pos) is touched. Both ends of offset + 1 .. offset + need must
  // lie inside the stored array: for w = 3, six values with code 9 and three with 2 or 8.
  if (pos < 1 || pos > store.SIZE() || !store.m(pos).AINV.allocated() ||
      store.m(pos).AINV.ubound() < offset + need || store.m(pos).AINV.lbound() > offset + 1) {
    // A lookup that already raised a terminating error is not reported a second time.
    if (!eh.terminate)
      eh.eht_add({.message = "the fitted residual matrix of section " + std::to_string(l) +
                             " is not held by its entry " + std::to_string(section(r9)),
                  .etype = ehs_internal});
    return;
  }
  const farray1<wp> &v = store.m(pos).AINV;
  if (code != 9) {
    row.assign(v.data() + (offset + 1 - v.lbound()), v.data() + (offset + 1 - v.lbound()) + w);
    io_write_line(unit, format_text(row_format(), row));
    return;
  }
  // o counts the elements in the rows before i (0, 1, 3, 6), so row i starts at offset + o + 1.
  for (i8b i = 1, o = 0; i <= w; o += i, ++i) {
    row.clear();
    for (i8b k = 1; k <= i; ++k)
      row.push_back(v(offset + o + k));
    io_write_line(unit, format_text(row_format(), row));
  }
}

} // namespace ondrel
