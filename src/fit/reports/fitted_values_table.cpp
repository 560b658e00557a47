#include "fit/reports/fitted_values_table.hpp"

#include "fit/reports/new_aidrpt.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "model_description/reader/glm_family_link.hpp"
#include "numerics/distributions.hpp"
#include "output/output_scalar_type.hpp"
#include "output/output_table_type.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b link_censored_normal = 8;
constexpr i8b kind_deviance = 1, kind_pearson = 2, kind_response = 3;
constexpr i8b scale_linear_predictor = 4;

struct shown {
  wp fitted, residual;
};

// Steps 5.2-5.4 for a record that is not missing: the fitted value and residual shown. `first_of_run`
// is false for the later rows of a record of K rows. `family` and `link` are those of the row's response.
shown back_transform(const fitted_value_settings &s, i8b family, i8b link, wp y, wp e, wp offset,
                     bool first_of_run) {
  const wp eta = y - e + offset;
  wp mu = eta, d = 1.0;
  const bool transformed = first_of_run && link >= glm_link_logit && link <= link_censored_normal;
  if (transformed) {
    switch (link) {
    case glm_link_logit:
      mu = eta < -15.0 ? 3e-07 : eta > 15.0 ? 0.9999997 : 1.0 / (1.0 + std::exp(-eta));
      d = mu * (1.0 - mu);
      break;
    // The mean is formed at the clamped predictor; the linear-predictor scale shows the predictor itself.
    case glm_link_cloglog: {
      const wp t = std::exp(std::clamp(eta, -11.0, 2.5));
      mu = 1.0 - std::exp(-t);
      d = t * std::exp(-t);
      break;
    }
    case glm_link_log:
      mu = std::exp(std::clamp(eta, -15.0, 15.0));
      d = mu;
      break;
    case glm_link_sqrt:
      mu = eta * eta;
      d = 2.0 * eta;
      break;
    case glm_link_inverse:
      mu = 1.0 / eta;
      d = -(1.0 / eta) * (1.0 / eta);
      break;
    case glm_link_probit:
      mu = alnorm(eta, false);
      d = 0.3989422917366028 * std::exp(-0.5 * eta * eta);
      break;
    case link_censored_normal:
      mu = alnorm(eta, false);
      break;
    default:
      break;
    }
  }
  const wp rho = d * e;
  const wp yr = rho + mu;
  const wp mus = std::max(mu, 1e-05);
  const wp phi = s.phi;
  shown out{mu, e};
  switch (s.residual_kind) {
  case kind_deviance: {
    if (family == glm_dist_normal || family == glm_dist_cumulative || !first_of_run)
      break;
    wp t = 0.0;
    if (family == glm_dist_binomial) {
      if (yr > 1e-07)
        t += yr * std::log(yr / mus);
      if (yr < 0.9999999)
        t += (1.0 - yr) * std::log((1.0 - yr) / (1.0 - mus));
    } else if (family == glm_dist_poisson) {
      t = mus - yr;
      if (yr > 1e-08)
        t += yr * std::log(yr / mus);
    } else if (family == glm_dist_gamma) {
      t = phi * (yr / mus - 1.0);
      if (yr > 1e-08)
        t -= phi * std::log(yr / mus);
    } else {
      const wp theta = phi;
      t = (yr + theta) * std::log((mus + theta) / (yr + theta));
      if (yr > 1e-08)
        t += yr * std::log(yr / mus);
    }
    if (t > 0.0) {
      const wp r = std::sqrt(2.0 * t) / s.sigma;
      out.residual = e < 0.0 ? -r : r;
    }
    out.fitted = mus;
    break;
  }
  case kind_pearson:
    if (family == glm_dist_binomial) {
      out.residual = rho / std::sqrt(mus * (1.0 - mus));
    } else if (family == glm_dist_poisson) {
      out.residual = rho / std::sqrt(mus);
    } else if (family == glm_dist_negative_binomial) {
      out.residual = rho / std::sqrt(mus * (1.0 + mus / phi));
      out.fitted = mus;
    } else if (family == glm_dist_gamma) {
      out.residual = rho * std::sqrt(phi) / mu;
    } else {
      out.residual = rho;
    }
    break;
  case kind_response:
    out.residual = rho;
    break;
  default:
    break;
  }
  if (s.fitted_scale == scale_linear_predictor)
    out.fitted = eta;
  return out;
}

} // namespace

wp new_aidrst(error_handler &eh, fspan1<const i8b> POS, i8b NREC, fspan2<wp> residuals, fspan1<const wp> hat,
              fspan1<wp> working, const fitted_value_settings &s, output_table &table) {
  eht_scope scope(eh, "NEW_AIDRST");
  wp trace = 0.0;
  table.ott_reset();

  // 1-2. The records in the stable order of their positions.
  std::vector<i8b> order;
  try {
    order.resize(static_cast<std::size_t>(std::max<i8b>(NREC, 0)));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = NREC});
    return trace;
  }
  std::iota(order.begin(), order.end(), i8b{1});
  if (POS.lbound() > 1 || POS.ubound() < NREC || hat.lbound() > 1 || hat.ubound() < NREC ||
      residuals.extent(2) < 1 || residuals.lbound(1) > 1 ||
      residuals.lbound(1) + residuals.extent(1) - 1 < NREC ||
      (s.offset_switch > 0 && (s.offset.lbound() > 1 || s.offset.ubound() < NREC))) {
    eh.eht_add({.message = "the record arrays hold fewer than " + std::to_string(NREC) + " records",
                .etype = ehs_internal});
    return trace;
  }
  for (i8b r = 1; r <= NREC; ++r) {
    const i8b p = POS(r) + 1;
    if (p < working.lbound() || p > working.ubound()) {
      eh.eht_add(
          {.message = "record " + std::to_string(r) + " has no working variate at " + std::to_string(p),
           .etype = ehs_internal});
      return trace;
    }
  }
  // Records mostly come in the order of their positions already: the sort would leave them as they are.
  const auto by_position = [&](i8b a, i8b b) { return POS(a) < POS(b); };
  if (!std::is_sorted(order.begin(), order.end(), by_position))
    std::stable_sort(order.begin(), order.end(), by_position);

  // 3. The outlier statistics need their residual columns.
  const i8b n = s.stats_switch;
  const bool stats = n >= 3;
  if (stats && residuals.extent(2) < n) {
    eh.eht_add({.message = "expected the second dimension of RESID array to be at least " +
                           std::to_string(n) + ", size = " + std::to_string(residuals.extent(2)),
                .etype = ehs_internal});
    return trace;
  }

  // 4. The table.
  table.ott_setup(eh, "TABLE_YHT", {.nrows = NREC});
  table.ott_add_column(eh, ot_col_type_integer, "ID", {.name = "Record"});
  table.ott_add_column(eh, ot_col_type_real, "YHAT", {.name = "Yhat", .fmt = "G12.5"});
  table.ott_add_column(eh, ot_col_type_real, "RESID", {.name = "Residual", .fmt = "G11.4"});
  table.ott_add_column(eh, ot_col_type_real, "HAT", {.name = "Hat", .fmt = "G11.4"});
  if (stats) {
    table.ott_add_column(eh, ot_col_type_real, "RINV", {.name = "RinvRes", .fmt = "G11.4"});
    table.ott_add_column(eh, ot_col_type_real, "AOM", {.name = "AOMstat", .fmt = "G11.4"});
  }
  if (eh.terminate)
    return trace;

  // 5. One row per record: the values gathered row by row in the stores' own layout (the real values
  // of a row side by side), which the table takes over whole; setting them cell by cell cost more than
  // the back-transformation.
  const i8b r1 = residuals.lbound(1), c1 = residuals.lbound(2);
  const i8b nreal = stats ? 5 : 3;
  large_vector<i8b> ids;
  large_vector<wp> reals;
  try {
    ids.resize(static_cast<std::size_t>(std::max<i8b>(NREC, 0)));
    reals.resize(ids.size() * static_cast<std::size_t>(nreal));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = NREC});
    return trace;
  }
  for (i8b k = 1; k <= NREC; ++k) {
    const i8b r = order[static_cast<std::size_t>(k - 1)];
    wp &y = working(POS(r) + 1);
    wp &e = residuals(r1 + r - 1, c1);
    shown v{missing_value, missing_value};
    wp h = missing_value;
    if (!is_missing_value(y)) {
      h = hat(r);
      if (!is_missing_value(h))
        trace += h;
      const bool first_of_run = s.K < 2 || r % s.K == 1;
      // Several responses: the rows after a record's first take the second family and link.
      const bool later = s.responses >= 2 && (r - 1) % s.responses != 0;
      v = back_transform(s, later ? s.family2 : s.family, later ? s.link2 : s.link, y, e,
                         s.offset_switch > 0 ? s.offset(r) : 0.0, first_of_run);
    }
    ids[static_cast<std::size_t>(k - 1)] = k;
    wp *row = reals.data() + (k - 1) * nreal;
    row[0] = v.fitted;
    row[1] = v.residual;
    row[2] = h;
    if (stats) {
      const wp rinv = residuals(r1 + r - 1, c1 + 1), var = residuals(r1 + r - 1, c1 + 2);
      row[3] = rinv;
      row[4] = var > 0.0 ? rinv / std::sqrt(var) : 0.0;
    }
    e = v.residual;
    y = v.fitted;
  }
  // Taken only when both stores can be: one taken without the other would leave the row setters a
  // store they cannot fill.
  if (NREC >= 1 && table.alloc_nrows == NREC && !table.integer_col.allocated() &&
      !table.real_col.allocated() && table.cinfo.nc_integer == 1 && table.cinfo.nc_real == nreal &&
      table.ott_take_integer_values(ids) && table.ott_take_real_values(reals)) {
    // As after filling row by row: the last row current, its cells set.
    table.ott_flag_as_populated(eh);
    table.row_pos_integer = 1;
    table.row_pos_real = nreal;
    return trace;
  }
  for (i8b k = 1; k <= NREC && !eh.terminate; ++k) {
    const wp *row = reals.data() + (k - 1) * nreal;
    table.ott_next_row(eh);
    table.ott_set_integer_values(eh, k);
    table.ott_set_real_values(eh, row[0], row[1], row[2]);
    if (stats)
      table.ott_set_real_values(eh, row[3], row[4]);
  }
  return trace;
}

void set_new_aidrst_builder(aidrpt_builders &b, const fitted_value_settings &s, fspan2<wp> residual_array) {
  b.new_aidrst = [s, residual_array](error_handler &eh, const communication &, aidrpt_state &st,
                                     output_table &slot) {
    fitted_value_settings here = s;
    here.family = st.family;
    here.link = st.link;
    here.phi = st.sigma2;
    here.sigma = st.sigma;
    fspan2<wp> res = residual_array;
    if (res.extent(2) == 0)
      res = fspan2<wp>(st.residuals.data(), st.residuals.lbound(), st.residuals.ubound(), 1, 1);
    return new_aidrst(eh, st.POS, st.NREC, res, st.hats, st.working, here, slot);
  };
}

} // namespace ondrel
