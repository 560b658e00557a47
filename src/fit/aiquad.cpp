#include "fit/aiquad.hpp"

#include "engine/equations/row_linked_store.hpp"
#include "fit/glm_family_link.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "model_description/reader/glm_family_link.hpp"
#include "numerics/distributions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

namespace ondrel {

namespace {

std::string real(wp v) {
  return to_string_real_wp(v, {}, true);
}

// False (with its message) for a family or link the kernel does not serve.
bool family_served(error_handler &eh, i8b dist, i8b link) {
  auto refuse = [&](std::string_view text, i8b etype) {
    eh.eht_add({.message = text, .etype = etype, .terminate = true});
    return false;
  };
  auto bad_link = [&](std::string_view family, i4b id) {
    eh.eht_add({.message = "unexpected link for " + std::string(family) +
                           " distribution, link = " + to_string_integer_i8b(link),
                .etype = ehs_internal,
                .terminate = true,
                .id = id});
    return false;
  };
  switch (dist) {
  case glm_dist_normal:
    return refuse("LogNormal Quadrature not enabled", ehs_internal);
  case glm_dist_cumulative:
    return refuse("Threshold Quadrature not enabled", ehs_internal);
  case glm_dist_gamma:
    return refuse("Gamma Quadrature not enabled", ehs_error);
  case glm_dist_negative_binomial:
    return refuse("Negative Quadrature not enabled", ehs_error);
  case glm_dist_binomial:
    return link >= glm_link_identity && link <= glm_link_cloglog ? true : bad_link("binomial", 1);
  case glm_dist_poisson:
    return link == glm_link_identity || link == glm_link_log || link == glm_link_sqrt
               ? true
               : bad_link("poisson", 3);
  default:
    eh.eht_add({.message = "unexpected distribution, distbn = " + to_string_integer_i8b(dist),
                .etype = ehs_internal,
                .terminate = true});
    return false;
  }
}

// The record's mean at one point: the linear predictor as its link clamps it, the mean, its
// derivative and the response to use there (a probit clamp replaces it).
struct point_mean {
  wp eta = 0.0, mu = 0.0, dmu = 1.0, y = 0.0;
};

// In likelihood mode the log of its likelihood factor (what does not vary with the point left out),
// in working mode the residual, weight and working variate.
struct point_values {
  wp e = 0.0, w = 0.0, z = 0.0;
};

constexpr wp clamp_to(wp x, wp lo, wp hi) {
  return std::max(std::min(x, hi), lo);
}

point_mean mean_at(i8b dist, i8b link, wp y, wp eta) {
  wp mu = 0.0, dmu = 1.0;
  if (dist == glm_dist_binomial) {
    switch (link) {
    case glm_link_identity:
      mu = eta;
      break;
    case glm_link_logit:
      eta = clamp_to(eta, -10.0, 10.0);
      mu = clamp_to(1.0 / (1.0 + std::exp(-eta)), 0.0001, 0.9999);
      dmu = mu * (1.0 - mu);
      break;
    case glm_link_probit:
      // Beyond 5 the mean and the response both take the bound for this point.
      if (eta < -5.0) {
        eta = -5.0;
        mu = y = 0.0001;
      } else if (eta > 5.0) {
        eta = 5.0;
        mu = y = 0.9999;
      } else {
        mu = clamp_to(alnorm(eta, false), 0.0001, 0.9999);
      }
      dmu = std::exp(-eta * eta / 2.0) * 0.3989422917366028;
      break;
    default: { // complementary log-log
      eta = clamp_to(eta, -10.0, 10.0);
      const wp t = std::exp(eta);
      mu = 1.0 - std::exp(-t);
      dmu = (1.0 - mu) * t;
    }
    }
    return {eta, clamp_to(mu, 0.000001, 0.999999), dmu, y};
  }
  // Poisson.
  if (link <= glm_link_identity) {
    mu = eta;
  } else if (link < glm_link_sqrt) {
    eta = clamp_to(eta, -15.0, 15.0);
    mu = dmu = std::exp(eta);
  } else {
    mu = eta * eta;
    dmu = 2.0 * eta;
  }
  return {eta, mu, dmu, y};
}

wp log_factor(i8b dist, i8b link, bool counts, wp nt, const point_mean &pm) {
  if (dist == glm_dist_binomial) {
    const wp successes = counts ? pm.y : nt * pm.y;
    const wp log_mu = std::log(pm.mu);
    // An unclamped logit mean has log(1 - mu) = log(mu) - eta: one logarithm less per pair.
    const bool inside = link == glm_link_logit && pm.mu > 0.0001 && pm.mu < 0.9999;
    return successes * log_mu + (nt - successes) * (inside ? log_mu - pm.eta : std::log(1.0 - pm.mu));
  }
  // (mu / m0)^y exp(-mu): m0 is the same at every point, so it leaves the posterior as it is.
  if (pm.y == 0.0)
    return -pm.mu;
  return pm.mu > 0.0 ? pm.y * std::log(pm.mu) - pm.mu : -std::numeric_limits<wp>::infinity();
}

point_values working_values(i8b dist, bool counts, wp nt, const point_mean &pm) {
  point_values p;
  if (dist == glm_dist_binomial) {
    // A record without trials carries no information: weight 0, working variate eta.
    if (nt == 0.0) {
      p.z = pm.eta;
      return p;
    }
    p.e = counts ? pm.y - nt * pm.mu : (pm.y - pm.mu) * nt;
    const wp d = nt * pm.dmu;
    p.z = pm.eta + p.e / d;
    p.w = d * d / ((1.0 - pm.mu) * nt * pm.mu);
    return p;
  }
  p.e = pm.y - pm.mu;
  p.z = pm.eta + p.e / pm.dmu;
  p.w = pm.dmu * pm.dmu / pm.mu;
  return p;
}

// The means of a group's (record, point) pairs are kept from the likelihood step for the working
// step while the group holds at most this many pairs; larger groups compute them again.
constexpr i8b kept_pairs = i8b{1} << 20;

void quadrature_fault(error_handler &eh, const std::string &text) {
  eh.eht_add({.message = text, .etype = ehs_internal, .terminate = true});
}

} // namespace

void aiquad(error_handler &eh, const aiquad_inputs &in, fspan1<const i8b> design_columns,
            fspan1<const i8b> record_starts, aiquad_state &st, aiquad_outputs &out) {
  eht_scope scope(eh, "AIQUAD");
  out.deviance = 0.0;
  out.block.deallocate();
  const i8b q = in.q, m = q * (q + 1) / 2, npts = in.npts, K = in.K, N = in.N;
  const fspan1<wp> dv = out.design_values;
  // The tables must match the design: q rows of D for each data row, npts points, m + 1 leading
  // columns in the solution, and the extra rows of every allowed group.
  const i8b rows_needed = N + std::max<i8b>(in.levels, 0) * (npts + 1);
  if (q < 1 || q > 3 || npts < 1 || K < m + 1 || in.D.size() < q * N || in.Z.size() < q * npts ||
      in.v.size() < npts || out.b.size() < K || record_starts.size() < rows_needed ||
      out.WTS.size() < rows_needed || N < 0 || in.nrecords < 0 ||
      (rows_needed > N && record_starts(record_starts.lbound() + rows_needed - 1) + K > dv.ubound()) ||
      design_columns.ubound() < dv.ubound()) {
    quadrature_fault(eh, "the quadrature tables do not match the design");
    return;
  }
  const bool first = in.pass == 1;
  if (first) {
    wp phi = in.phi, shape = in.shape;
    initql(eh,
           {.dist = in.dist,
            .weights_variable = 0,
            .mean = in.response_mean,
            .trials_mean = in.totals_field > 0 ? in.trials_mean : 1.0,
            .position = 1,
            .quadrature_points = in.points_per_dimension},
           st.link, st.eta0, phi, shape, st.counts);
    if (eh.terminate)
      return;
  }
  const i8b link = st.link;
  std::vector<wp> buffer, loglik, P, block;
  try {
    buffer.assign(static_cast<std::size_t>(std::max<i8b>(in.nfields, 0) + 1), 0.0);
    loglik.assign(static_cast<std::size_t>(npts), 0.0);
    P.assign(static_cast<std::size_t>(npts), 0.0);
    out.block.allocate(1, std::max<i8b>(28, (m + 1) * (m + 2) / 2), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = npts + in.nfields + 28});
    return;
  }
  const fspan1<wp> fields(buffer.data(), 0, in.nfields);
  auto field = [&](i8b k) { return k >= 0 && k <= in.nfields ? fields(k) : 1.0; };
  auto D = [&](i8b a, i8b row) { return in.D(in.D.lbound() + (row - 1) * q + a - 1); };
  auto Zc = [&](i8b d, i8b k) { return in.Z(in.Z.lbound() + (k - 1) * q + d - 1); };
  auto start = [&](i8b row) { return record_starts(record_starts.lbound() + row - 1); };
  farray1<wp> &C = out.block;
  auto packed = [](i8b s, i8b t) { return s * (s - 1) / 2 + t; };

  // The factor elements: 0.13 on the first pass, else the solutions of the quadrature columns, which
  // then hold 0 so that the fixed part leaves them out.
  std::array<wp, 6> theta{};
  for (i8b i = 1; i <= m; ++i) {
    theta[static_cast<std::size_t>(i - 1)] = first ? static_cast<wp>(0.13f) : out.b(out.b.lbound() + i);
    out.b(out.b.lbound() + i) = 0.0;
  }
  auto eta_at = [&](wp f, i8b row, i8b k) {
    wp eta = f;
    for (i8b i = 1; i <= m; ++i) {
      const std::size_t x = static_cast<std::size_t>(i - 1);
      eta += theta[x] * D(quadrature_KZ[x], row) * Zc(quadrature_KB[x], k);
    }
    return eta;
  };
  auto totals = [&] {
    if (in.totals_field <= 0)
      return 1.0;
    if (fields(in.totals_field) == missing_value)
      fields(in.totals_field) = 0.0;
    return fields(in.totals_field);
  };
  const fspan1<const wp> b_view(out.b.data(), out.b.lbound(), out.b.ubound());
  const fspan1<const wp> dv_view(dv.data(), dv.lbound(), dv.ubound());
  const i8b total_rows = record_starts.size();

  std::unordered_set<wp> seen;   // the levels whose run has begun
  std::vector<point_mean> means; // the open group's means by (row, point), while it has few enough
  bool keep = true;
  i8b invalid = 0, rows = 0, groups = 0, first_row = 0;
  bool served = false;

  // One group: its extra rows, posterior weights, the working step of its rows and the summary row.
  auto finish_group = [&]() -> bool {
    if (groups >= in.levels) {
      eh.eht_add({.message = "Quadrature grouping factor invalid", .etype = ehs_error, .terminate = true});
      return false;
    }
    const i8b summary = N + groups * (npts + 1) + 1;
    for (i8b r = summary; r <= summary + npts; ++r)
      for (i8b c = 1; c <= K; ++c)
        dv(start(r) + c) = 0.0;
    // Posterior weights from logarithms less their largest: the products would underflow in a large group.
    const wp top = *std::max_element(loglik.begin(), loglik.end());
    if (!std::isfinite(top)) {
      eh.eht_add({.message = "the quadrature likelihood of group " + to_string_integer_i8b(groups + 1) +
                             " is zero at every point",
                  .etype = ehs_error,
                  .terminate = true});
      return false;
    }
    wp S = 0.0;
    for (i8b k = 0; k < npts; ++k)
      S += P[static_cast<std::size_t>(k)] = std::exp(loglik[static_cast<std::size_t>(k)] - top);
    for (wp &p : P)
      p /= S;
    const bool extra = in.pass >= 556;
    if (extra) {
      out.WTS(summary) = 1.0;
      for (i8b k = 1; k <= npts; ++k)
        out.WTS(summary + k) = -P[static_cast<std::size_t>(k - 1)];
    }
    for (i8b row = first_row; row <= rows; ++row) {
      in.read_row(eh, row, fields.section(1, in.nfields));
      if (eh.terminate)
        return false;
      fields(0) = 1.0;
      const wp y = field(in.response_field);
      if (y == missing_value)
        continue;
      const wp nt = totals();
      const wp f = out.WTS(row);
      // The working variate leaves the offset out, as the fixed part the solutions give adds it back.
      const wp o = in.offset_field > 0 ? field(in.offset_field) : 0.0;
      std::array<wp, 3> WVA{}, WYA{};
      std::array<wp, 6> T{};
      wp W = 0.0, Szw = 0.0, Szzw = 0.0;
      const i8b head = start(row) + 1;
      const i8b row_end = row < total_rows ? start(row + 1) : dv.ubound();
      const point_mean *kept = keep ? &means[static_cast<std::size_t>((row - first_row) * npts)] : nullptr;
      for (i8b k = 1; k <= npts; ++k) {
        const point_mean pm = kept ? kept[k - 1] : mean_at(in.dist, link, y, eta_at(f, row, k));
        const point_values pv = working_values(in.dist, st.counts, nt, pm);
        const wp p = P[static_cast<std::size_t>(k - 1)];
        const wp pw = p * pv.w;
        W += pw;
        Szw += pw * pv.z;
        Szzw += pv.z * (pw * pv.z);
        for (i8b d = 1; d <= q; ++d) {
          const wp zd = Zc(d, k);
          WVA[static_cast<std::size_t>(d - 1)] += pw * zd;
          WYA[static_cast<std::size_t>(d - 1)] += pw * pv.z * zd;
          for (i8b d2 = 1; d2 <= d; ++d2)
            T[static_cast<std::size_t>(packed(d, d2) - 1)] += pw * zd * Zc(d2, k);
        }
        const i8b base = start(summary + k);
        for (i8b i = 1; i <= m; ++i) {
          const std::size_t x = static_cast<std::size_t>(i - 1);
          dv(base + i + 1) += Zc(quadrature_KB[x], k) * pv.e * D(quadrature_KZ[x], row);
        }
        for (i8b at = head + m + 1; at <= row_end; ++at) {
          const i8b c = design_columns(at);
          if (c < 2 || c > K)
            break;
          dv(base + c) += dv(at) * pv.e;
        }
        if (extra)
          dv(base + 1) += pm.eta * pv.e;
      }
      out.WTS(row) = W;
      if (W == 0.0) {
        // No trials: the row stays at its fixed part with no weight.
        dv(head) = f - o;
        for (i8b i = 1; i <= m; ++i)
          dv(head + i) = 0.0;
        continue;
      }
      // The block below is formed from z-bar with the offset in: it does not change with a shift of z.
      const wp zbar = Szw / W;
      dv(head) = zbar - o;
      std::array<wp, 6> xbar{};
      for (i8b i = 1; i <= m; ++i) {
        const std::size_t x = static_cast<std::size_t>(i - 1);
        xbar[x] = D(quadrature_KZ[x], row) * WVA[static_cast<std::size_t>(quadrature_KB[x] - 1)] / W;
        dv(head + i) = xbar[x];
      }
      C(1) += Szzw - Szw * Szw / W;
      for (i8b i = 1; i <= m; ++i) {
        const std::size_t x = static_cast<std::size_t>(i - 1);
        const wp Di = D(quadrature_KZ[x], row);
        C(packed(i + 1, 1)) += Di * WYA[static_cast<std::size_t>(quadrature_KB[x] - 1)] - xbar[x] * W * zbar;
        for (i8b i2 = 1; i2 <= i; ++i2) {
          const std::size_t x2 = static_cast<std::size_t>(i2 - 1);
          C(packed(i + 1, i2 + 1)) +=
              Di * D(quadrature_KZ[x2], row) *
                  T[static_cast<std::size_t>(quadrature_KVAA[static_cast<std::size_t>(packed(i, i2) - 1)] -
                                             1)] -
              xbar[x] * W * xbar[x2];
        }
      }
    }
    const i8b sbase = start(summary);
    for (i8b s = 1; s <= K; ++s) {
      wp sum = 0.0;
      for (i8b k = 1; k <= npts; ++k)
        sum += P[static_cast<std::size_t>(k - 1)] * dv(start(summary + k) + s);
      dv(sbase + s) += sum;
    }
    wp second = 0.0;
    for (i8b k = 1; k <= npts; ++k) {
      const wp e1 = dv(start(summary + k) + 1);
      second += P[static_cast<std::size_t>(k - 1)] * e1 * e1;
    }
    C(1) += second - dv(sbase + 1) * dv(sbase + 1);
    ++groups;
    return true;
  };

  for (;;) {
    invalid = rows = groups = 0;
    C.fill(0.0);
    seen.clear();
    bool open = false, restart = false;
    wp group_value = 0.0;
    for (i8b i = 1; i <= in.nrecords; ++i) {
      in.read_row(eh, i, fields.section(1, in.nfields));
      if (eh.terminate)
        return;
      fields(0) = 1.0;
      const wp g = field(in.group_field);
      if (open && g != group_value) {
        if (!finish_group())
          return;
        open = false;
        // The record was read over by the working step.
        in.read_row(eh, i, fields.section(1, in.nfields));
        if (eh.terminate)
          return;
        fields(0) = 1.0;
      }
      if (!open) {
        // A level met again after its run closed would be integrated as a second, independent effect.
        if (!seen.insert(g).second) {
          eh.eht_add(
              {.message = "Quadrature grouping factor invalid", .etype = ehs_error, .terminate = true});
          eh.eht_add({.message = "the records of level " + real(g) + " are not stored together",
                      .etype = ehs_continuation});
          return;
        }
        open = true;
        keep = true;
        group_value = g;
        first_row = rows + 1;
        for (i8b k = 1; k <= npts; ++k)
          loglik[static_cast<std::size_t>(k - 1)] = std::log(in.v(in.v.lbound() + k - 1));
      }
      const i8b row = ++rows;
      if (row > N) {
        eh.eht_add(
            {.message = "more records than the " + to_string_integer_i8b(N) + " data rows of the design",
             .etype = ehs_error,
             .terminate = true});
        return;
      }
      const wp nt = totals();
      const wp y = field(in.response_field);
      const wp o = in.offset_field > 0 ? field(in.offset_field) : 0.0;
      if (in.offset_field > 0 && row <= out.offset_store.size())
        out.offset_store(row) = o;
      const i8b head = start(row) + 1;
      // Every data row leads with the working variate and the m quadrature columns.
      for (i8b c = 1; c <= m + 1; ++c)
        if (head + c - 1 > design_columns.ubound() || design_columns(head + c - 1) != c) {
          quadrature_fault(eh, "data row " + to_string_integer_i8b(row) + " lacks the quadrature columns");
          return;
        }
      if (y == missing_value) {
        dv(head) = 0.0;
        out.WTS(row) = 1.0;
        continue;
      }
      const wp f = first ? st.eta0 : k7vybr(dv_view, design_columns, b_view, K, head) + o;
      if (first) {
        std::string bad;
        if (in.dist == glm_dist_binomial || in.dist == glm_dist_cumulative) {
          if (!st.counts && y > 1.0) {
            st.counts = true;
            eh.eht_add({.message = "assuming binomial data expressed as counts", .etype = ehs_note});
            restart = true;
            break;
          }
          if (y > nt || y < 0.0)
            bad = "invalid Binomial/Threshold proportion " + real(y) + "/" + real(nt);
        } else if (y < 0.0) {
          bad = in.dist == glm_dist_poisson             ? "invalid Poisson count " + real(y)
                : in.dist == glm_dist_gamma             ? "invalid Gamma data " + real(y)
                : in.dist == glm_dist_negative_binomial ? "invalid Negative Binomial count " + real(y)
                                                        : std::string();
        }
        if (!bad.empty()) {
          ++invalid;
          eh.eht_add({.message = bad + " in record " + to_string_integer_i8b(i),
                      .etype = ehs_error,
                      .terminate = false});
        }
      }
      if (!served) {
        if (!family_served(eh, in.dist, link))
          return;
        served = true;
      }
      // The row weight holds the fixed part until the group's working step.
      out.WTS(row) = f;
      const i8b pairs = (row - first_row + 1) * npts;
      keep = keep && pairs <= kept_pairs;
      if (keep && static_cast<i8b>(means.size()) < pairs) {
        try {
          means.resize(static_cast<std::size_t>(std::max(pairs, std::min(2 * pairs, kept_pairs))));
        } catch (const std::bad_alloc &) {
          keep = false;
        }
      }
      point_mean *to = keep ? &means[static_cast<std::size_t>((row - first_row) * npts)] : nullptr;
      for (i8b k = 1; k <= npts; ++k) {
        const point_mean pm = mean_at(in.dist, link, y, eta_at(f, row, k));
        loglik[static_cast<std::size_t>(k - 1)] += log_factor(in.dist, link, st.counts, nt, pm);
        if (to)
          to[k - 1] = pm;
      }
    }
    if (restart)
      continue;
    if (open && !finish_group())
      return;
    break;
  }
  if (rows != N) {
    eh.eht_add({.message = to_string_integer_i8b(rows) + " records transformed; " + to_string_integer_i8b(N) +
                           " expected",
                .etype = ehs_error,
                .terminate = true});
    return;
  }
  if (invalid > 0) {
    eh.eht_add({.message = to_string_integer_i8b(invalid) + " invalid data values for GLMM ",
                .etype = ehs_error,
                .terminate = true});
    eh.eht_add({.message = "(NB: Express binomial data as proportions)", .etype = ehs_continuation});
  }
}

} // namespace ondrel
