/*
 * Carries predictions from the scale they were formed on to the data scale, and lays out the
 * columns that close a prediction table. The same retransformation code drives both halves: it
 * picks the column label and decides whether the two retransformed columns exist, and it selects
 * the back-transformation applied to one value and its standard error. The layout reports through
 * the handler and stops adding columns once that is terminating, while the arithmetic keeps no
 * state and can be called in any order.
 */
#include "prediction/prediction_value_columns.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "numerics/distributions.hpp"
#include "output/output_scalar_type.hpp"
#include "output/output_table_type.hpp"
#include "output/title_footnote_type.hpp"
#include "prediction/prediction_request_arrays.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ondrel {

namespace {

constexpr wp not_a_number = std::numeric_limits<wp>::quiet_NaN();

// The absolute value lets decreasing transformations, such as the inverse, pass their interval
// ends in either order.
wp half_width(wp hi, wp lo) {
  return std::abs(hi - lo) / 2.0;
}

// exp(e) - o with the interval exp(e -/+ s): a value whose exp overflows is reported missing rather
// than as infinity, so that a large but finite prediction still shows its true size.
retran_value exponential(wp e, wp s, wp o) {
  // Value and width are tested separately: with e = 709 and s = 2 the value is finite, but
  // exp(711) overflows and only the width is missing. The offset shifts the value alone, since it
  // cancels in the width.
  const wp m = std::exp(e);
  const wp a = half_width(std::exp(e + s), std::exp(e - s));
  return {std::isfinite(m) ? m - o : missing_value, std::isfinite(a) ? a : missing_value};
}

} // namespace

std::string_view retran_scale_name(i8b code) {
  switch (code) {
  case glm_link_logit:
    return "Logit";
  case glm_link_probit:
    return "Probit";
  case glm_link_cloglog:
    return "CompLogLog";
  case glm_link_log:
    return "Logarithm";
  case glm_link_sqrt:
    return "SquareRoot";
  case glm_link_inverse:
    return "Inverse";
  case retran_power:
    return "Power";
  default:
    return "Predicted";
  }
}

std::string value_column_format(i8b dec) {
  if (dec < 0)
    return "F15.4";
  if (dec <= 9)
    return "F15." + to_string_integer_i8b(dec);
  return "G15.8";
}

void l_define_tail_columns(error_handler &eh, output_table &table, i8b code, wp p, wp o, i8b s,
                           fspan2<const i8b> NPTABL) {
  eht_scope scope(eh, "L_DEFINE_TAIL_COLUMNS");
  const std::string_view scale = retran_scale_name(code);
  if (code == retran_power) {
    table.ott_add_footnote(eh,
                           "assuming power transformation was (Y+ " + to_string_real_wp(o, "f22.3") + ")^" +
                               to_string_real_wp(p, "f22.3"),
                           tft_info);
    if (eh.terminate)
      return;
  }
  // A statement outside the control table, or a table without the decimal row, falls back to -1
  // and so to F15.4.
  const bool known = s >= NPTABL.lbound(2) && s <= NPTABL.ubound(2) && NPTABL.extent(1) >= nptabl_dec;
  const std::string fmt = value_column_format(known ? NPTABL(nptabl_dec, s) : -1);
  const std::string value_label = std::string(scale) + "_Value";
  table.ott_add_column(eh, ot_col_type_real, "VALUE", {.name = value_label, .fmt = fmt});
  if (!eh.terminate)
    table.ott_add_column(eh, ot_col_type_real, "SE", {.name = "Standard_Error", .fmt = fmt});
  if (!eh.terminate)
    table.ott_add_column(eh, ot_col_type_string, "ECODE", {.name = "Ecode", .fmt = "A1"});
  if (code == glm_link_identity || eh.terminate)
    return;
  table.ott_add_column(eh, ot_col_type_real, "RETRANS_VALUE", {.name = "Retransformed_value", .fmt = fmt});
  if (!eh.terminate)
    table.ott_add_column(eh, ot_col_type_real, "APPROX_SE", {.name = "approx_SE", .fmt = fmt});
}

retran_value l_retran(i8b code, wp e, wp s, wp p, wp o) {
  switch (code) {
  case glm_link_logit: {
    // The limits join the curve closely, as 1 / (1 + exp(15)) is about 3.06e-7. Beyond them s is
    // ignored and the width is zero.
    if (e < -15.0)
      return {0.0000003, 0.0};
    if (e > 15.0)
      return {0.9999997, 0.0};
    const auto g = [](wp x) { return 1.0 / (1.0 + std::exp(-x)); };
    return {g(e), half_width(g(e + s), g(e - s))};
  }
  case glm_link_probit:
    return {alnorm(e, false), half_width(alnorm(e + s, false), alnorm(e - s, false))};
  case glm_link_cloglog: {
    // The clamp keeps exp(exp(t)) finite; s widens the interval around the clamped value.
    const wp t = std::max(std::min(e, 2.5), -11.0);
    return {1.0 - std::exp(-std::exp(t)), half_width(std::exp(-std::exp(t - s)), std::exp(-std::exp(t + s)))};
  }
  case glm_link_log:
    return e <= -38.0 ? retran_value{} : exponential(e, s, 0.0);
  case glm_link_sqrt:
    // For e > 0 the width reduces to 2 e s: e = 3 and s = 0.5 give 9 and 3. At or below zero the
    // value is held at 0 and the width is s squared.
    if (e > 0.0)
      return {e * e, half_width((e + s) * (e + s), (e - s) * (e - s))};
    return {0.0, s * s};
  case glm_link_inverse:
    return {e == 0.0 ? not_a_number : 1.0 / e,
            e + s == 0.0 || e - s == 0.0 ? not_a_number : half_width(1.0 / (e + s), 1.0 / (e - s))};
  case retran_power: {
    if (p == 0.0)
      return e < -38.0 ? retran_value{} : exponential(e, s, o);
    const wp q = 1.0 / p;
    // Requiring e > s keeps the lower end e - s positive, so a fractional power of it is real.
    // With p = 0.5, e = 3 and s = 1, q is 2 and the width is (16 - 4) / 2 = 6.
    if (e > s)
      return {std::pow(e, q) - o, half_width(std::pow(e + s, q), std::pow(e - s, q))};
    if (e > 0.0)
      return {std::pow(e, q) - o, 0.0};
    // Here e is not positive, so the width comes from s alone; zero to a negative power would be
    // infinite and is given as NaN instead.
    return {0.0, s == 0.0 && p < 0.0 ? not_a_number : std::pow(s, q)};
  }
  default:
    return {e, s};
  }
}

} // namespace ondrel
