#include "fit/aiglmm.hpp"

#include "engine/equations/row_linked_store.hpp"
#include "fit/aiwork.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/misc_utilities.hpp"
#include "model_description/not_built_yet.hpp"
#include "model_description/reader/glm_family_link.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

std::string real(wp v) {
  return to_string_real_wp(v, {}, true);
}

// The first pass's test of one value; true when the pass must start again from record 1.
bool check_value(error_handler &eh, i8b dist, i8b link, i8b record, wp &y, wp w, bool &counts, i8b &invalid) {
  if (dist == glm_dist_binomial) {
    bool restart = false;
    if (!counts && y > 1.0) {
      counts = true;
      if (w > 0.0)
        y /= w;
      eh.eht_add({.message = "assuming binomial/multinomial data expressed as counts", .etype = ehs_note});
      restart = record != 1;
    }
    // A proportion above 1 is a count above its total; it is refused whatever the total.
    if (!restart && (y > w || y < 0.0 || y > 1.0)) {
      ++invalid;
      eh.eht_add({.message = "invalid Binomial/multinomial proportion " + real(y) + "/" + real(w) +
                             " in record " + to_string_integer_i8b(record),
                  .etype = ehs_warning});
    }
    return restart;
  }
  if (is_normal_dist_with_identity_link(dist, link) || y >= 0.0)
    return false;
  ++invalid;
  const char *family = dist == glm_dist_poisson             ? "Poisson"
                       : dist == glm_dist_gamma             ? "Gamma"
                       : dist == glm_dist_negative_binomial ? "Negative Binomial"
                                                            : nullptr;
  if (family != nullptr)
    eh.eht_add({.message = "invalid " + std::string(family) + " data value" + real(y) + " in record " +
                           to_string_integer_i8b(record),
                .etype = ehs_warning});
  return false;
}

// The category of a response value (not missing) read through a group definition: its level's entry
// of the definition's list, 0 for a level the list does not hold.
i8b mapped_category(const response_reading &r, wp y) {
  return groupfac(y, std::span<const wp>(r.level_map.data(), static_cast<std::size_t>(r.level_map.size())),
                  r.level_map.size());
}

// Value j of a coded response y (not missing): 1 when the record's category is j, else 0. Coded values
// compare to within 1e-8 of the category's code. A response as it stands is y.
wp coded_response(const response_reading &r, wp y, i8b j) {
  if (r.coding == -37)
    return mapped_category(r, y) == j ? 1.0 : 0.0;
  if (r.coding != -15)
    return y;
  const wp t = y + 1.0 - r.category_code;
  return j == 1 && std::abs(t - 1.0) <= 1e-8 ? t : 0.0;
}

// Record `rec` into fields 1..nfields, with field 0 the constant 1; false when the reading terminated.
bool read_record(error_handler &eh, const aiglmm_inputs &in, fspan1<wp> fields, i8b rec) {
  in.read_row(eh, rec, fields.section(1, in.nfields));
  if (eh.terminate)
    return false;
  fields(0) = 1.0;
  return true;
}

// The end of a pass: clamp report and abort, the invalid-data end, else minus the deviance.
void finish_pass(error_handler &eh, i8b pass, const glm_clamps &clamps, i8b invalid, wp halfdev,
                 aiglmm_outputs &out) {
  if (clamps.lower + clamps.upper > 0) {
    eh.eht_add({.message = "GLM Bounds " + to_string_integer_i8b(pass) + " " +
                           to_string_integer_i8b(clamps.lower) + " " +
                           real(clamps.lower_sum / static_cast<wp>(std::max<i8b>(clamps.lower, 1))) + " " +
                           to_string_integer_i8b(clamps.upper) + " " +
                           real(clamps.upper_sum / static_cast<wp>(std::max<i8b>(clamps.upper, 1))),
                .etype = ehs_warning});
    if (pass >= 11) {
      eh.eht_add({.message = "aborting GLM fit because predicted values are out of bounds, try a different "
                             "reasonable link function",
                  .etype = ehs_error,
                  .terminate = false});
      out.abort = true;
      out.deviance = halfdev;
      return;
    }
  }
  if (invalid > 0) {
    eh.eht_add({.message = to_string_integer_i8b(invalid) + " invalid data values for GLMM",
                .etype = ehs_error,
                .terminate = true});
    eh.eht_add({.message = "NB. Express binomial data as proportions.", .etype = ehs_continuation});
    return;
  }
  out.deviance = -2.0 * halfdev;
}

// The record's weight (a missing weight counts as 0 and is stored as 0) and, with an offset field, its
// offset into `off`.
wp weight_and_offset(const aiglmm_inputs &in, fspan1<wp> fields, wp &off) {
  wp w = 1.0;
  if (in.weights_field > 0) {
    if (fields(in.weights_field) == missing_value)
      fields(in.weights_field) = 0.0;
    w = fields(in.weights_field);
  }
  if (in.offset_field > 0)
    off = fields(in.offset_field);
  return w;
}

// How the J thresholds of a record are read.
struct threshold_reading {
  bool indicator = false;  // one field holds the category 1..J+1
  bool summed = false;     // more than J count columns, the record's total their sum
  bool list = false;       // category j from the j-th variable of a list
  i8b columns = 1;         // count columns, or variables of the list
  std::vector<i8b> fields; // of categories 1..J (1..C when summed)
};

// The reading of the thresholds' response, or a refusal (false) of a form not served.
bool read_thresholds_as(error_handler &eh, const aiglmm_inputs &in, threshold_reading &t) {
  const i8b J = in.thresholds;
  t.list = !in.positions.empty();
  t.columns = t.list ? static_cast<i8b>(in.positions.size()) : in.response_columns;
  // A variable of a list stands for one category.
  for (const aiglmm_position &p : in.positions)
    if (p.response_field < 1 || (p.reading.coding == -37 && p.reading.categories >= 2)) {
      report_not_built_yet(eh,
                           p.response_field < 1
                               ? "a response variable of several columns in the list of a threshold model"
                               : "a grouped response of several categories in the list of a threshold model");
      return false;
    }
  if (t.columns < J && (t.list || t.columns >= 2)) {
    report_not_built_yet(eh, t.list ? "a threshold model of fewer response variables than thresholds"
                                    : "a threshold response of fewer count columns than thresholds");
    return false;
  }
  t.indicator = !t.list && t.columns == 1;
  // One coded value gives every threshold the same indicator: no categories to accumulate.
  if (t.indicator && in.reading.coding == -15) {
    report_not_built_yet(eh, "a threshold model of a response coded as the indicator of one value");
    return false;
  }
  t.summed = !t.list && t.columns > J && in.weights_field <= 0;
  const i8b n = t.summed ? t.columns : t.indicator ? 1 : J;
  bool fields_ok = static_cast<i8b>(in.column_means.size()) >= (t.list || t.indicator ? 0 : n);
  for (i8b c = 1; c <= n; ++c) {
    const i8b f =
        t.list ? in.positions[static_cast<std::size_t>(c - 1)].response_field : in.response_field + c - 1;
    fields_ok = fields_ok && f >= 1 && f <= in.nfields;
    t.fields.push_back(f);
  }
  if (!fields_ok) {
    eh.eht_add({.message = "the threshold pass needs the " + to_string_integer_i8b(n) +
                           " fields of its response and their means",
                .etype = ehs_internal});
    return false;
  }
  return true;
}

// The start values of the J thresholds: for categories read as indicators, k/(J+1), the categories
// taken as equally frequent; otherwise the cumulative proportions of the categories' means (counts
// over the mean total).
bool threshold_starts(error_handler &eh, const aiglmm_inputs &in, const threshold_reading &t,
                      std::vector<wp> &eta0, aiglmm_state &st, hglm_info &hglm) {
  const i8b J = in.thresholds;
  bool coded = t.indicator;
  for (const aiglmm_position &p : in.positions)
    coded = coded || p.reading.coding != 0;
  const auto mean_of = [&](i8b c) {
    return t.list ? in.positions[static_cast<std::size_t>(c - 1)].mean
                  : in.column_means[static_cast<std::size_t>(c - 1)];
  };
  wp total = in.weights_field > 0 ? in.trials_mean : 1.0;
  if (t.summed) {
    total = 0.0;
    for (i8b c = 1; c <= t.columns; ++c)
      total += mean_of(c);
  }
  wp cumulative = 0.0;
  for (i8b k = 1; k <= J; ++k) {
    wp mean = static_cast<wp>(k) / static_cast<wp>(J + 1);
    if (!coded) {
      cumulative += total > 0.0 ? mean_of(k) / total : 0.0;
      mean = cumulative;
    }
    wp phi = in.dispersion;
    initql(eh,
           {.dist = in.dist,
            .weights_variable = in.weights_variable,
            .mean = mean,
            .trials_mean = k == 1 ? total : 1.0,
            .position = k},
           st.link, eta0[static_cast<std::size_t>(k)], phi, st.shape, st.counts, &hglm);
    if (eh.terminate)
      return false;
  }
  return true;
}

// The J thresholds of a cumulative multinomial: value j of a record has y_j, the proportion of its
// trials in category j (1 or 0 for a category read as an indicator), which the kernel turns into the
// cumulative proportion; at the record's last threshold the kernel leaves the record's tridiagonal
// weight block in rows 1 and 2 of its J columns.
void threshold_pass(error_handler &eh, const aiglmm_inputs &in, fspan1<const i8b> design_columns,
                    fspan1<const i8b> record_starts, fspan1<const wp> x, aiglmm_state &st, hglm_info &hglm,
                    aiglmm_outputs &out) {
  const i8b J = in.thresholds;
  if (J < 1 || in.NDATA % J != 0 || out.WTS.size() < 2 * in.NDATA) {
    eh.eht_add({.message = "the threshold pass needs J values and two weight rows per record (J = " +
                           to_string_integer_i8b(J) + ", " + to_string_integer_i8b(in.NDATA) + " values)",
                .etype = ehs_internal});
    return;
  }
  threshold_reading t;
  if (!read_thresholds_as(eh, in, t))
    return;
  const bool first = in.pass == 1;
  std::vector<wp> buffer, eta0, y(static_cast<std::size_t>(J + 1), 0.0);
  try {
    buffer.assign(static_cast<std::size_t>(in.nfields + 1), 0.0);
    eta0.assign(static_cast<std::size_t>(J + 1), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = in.nfields + J + 2});
    return;
  }
  if (first) {
    // Counts and proportions are read over the record's trials; a category read as an indicator is one.
    st.counts = !t.indicator;
    if (!threshold_starts(eh, in, t, eta0, st, hglm))
      return;
    eh.eht_add({.message = "the LogL value is unsuitable for comparing GLM models", .etype = ehs_warning});
  }
  const fspan1<wp> fields(buffer.data(), 0, in.nfields);
  const aiglms_family family{.dist = in.dist,
                             .link = st.link,
                             .J = J,
                             .phi = st.phi,
                             .shape = st.shape,
                             .factor = st.factor,
                             .lower_bound = 0.0};
  if (in.offset_field > 0)
    std::fill(out.offset_store.data(), out.offset_store.data() + out.offset_store.size(), 0.0);
  wp halfdev = 0.0, off = 0.0, prev = 0.0;
  i8b invalid = 0;
  glm_clamps clamps;
  const i8b records = in.NDATA / J;
  for (i8b rec = 1; rec <= records; ++rec) {
    if (!read_record(eh, in, fields, rec))
      return;
    wp w = weight_and_offset(in, fields, off);
    const i8b r = (rec - 1) * J + 1; // the record's first value
    const fspan2<wp> wts(&out.WTS(2 * r - 1), 1, 2, 1, J);
    bool missing = false;
    for (const i8b f : t.fields)
      missing = missing || fields(f) == missing_value;
    if (t.summed) {
      w = 0.0;
      for (const i8b f : t.fields)
        w += fields(f);
    }
    for (i8b j = 1; j <= J && in.offset_field > 0; ++j)
      out.offset_store(r + j - 1) = off;
    // A missing category (or count: the record's proportions are then unknown) leaves every threshold
    // of the record out: its values stay missing for the iteration (a record read with a count present
    // in the response field is not dropped by the data step, so a 0 here would be fitted as a value),
    // weight 1 and no coupling, so that no block of an earlier pass stays behind.
    if (missing) {
      for (i8b j = 1; j <= J; ++j) {
        out.design_values(record_starts(r + j - 1) + 1) = missing_value;
        wts(1, j) = 1.0;
        wts(2, j) = 0.0;
      }
      continue;
    }
    if (t.indicator) {
      // A group definition gives the record's category from its level; a category outside 1..J+1 (a
      // level its group definition leaves out, too) would silently count as the last one.
      const wp value = fields(t.fields.front());
      const wp category =
          in.reading.coding == -37 ? static_cast<wp>(mapped_category(in.reading, value)) : value;
      if (first &&
          (category != std::floor(category) || category < 1.0 || category > static_cast<wp>(J + 1))) {
        ++invalid;
        eh.eht_add({.message = "invalid Binomial/multinomial proportion " + real(value) + "/" + real(w) +
                               " in record " + to_string_integer_i8b(rec),
                    .etype = ehs_warning});
      }
      for (i8b j = 1; j <= J; ++j)
        y[static_cast<std::size_t>(j)] = category == static_cast<wp>(j) ? 1.0 : 0.0;
    } else {
      wp sum = 0.0;
      for (i8b j = 1; j <= J; ++j) {
        const wp raw = fields(t.fields[static_cast<std::size_t>(j - 1)]);
        wp &yj = y[static_cast<std::size_t>(j)];
        yj = t.list ? coded_response(in.positions[static_cast<std::size_t>(j - 1)].reading, raw, 1) : raw;
        sum += yj;
        if (w > 0.0)
          yj /= w;
      }
      // Counts of categories 1..J beyond the record's trials leave category J+1 a negative share.
      if (first && sum > w * (1.0 + 1e-12)) {
        ++invalid;
        eh.eht_add({.message = "invalid Binomial/multinomial proportion " + real(sum) + "/" + real(w) +
                               " in record " + to_string_integer_i8b(rec),
                    .etype = ehs_warning});
      }
    }
    for (i8b j = 1; j <= J; ++j) {
      const i8b head = record_starts(r + j - 1) + 1;
      wp yj = y[static_cast<std::size_t>(j)];
      if (first)
        check_value(eh, glm_dist_binomial, st.link, rec, yj, w, st.counts, invalid);
      wp eta = first ? eta0[static_cast<std::size_t>(j)]
                     : k7vybr(out.design_values, design_columns, x, in.NEQ, head) + off;
      wp mu = 0.0, dmu = 0.0;
      aiglms(eh, family, eta, wts, j, halfdev, 1.0, dmu, mu, w, clamps, prev, yj);
      if (eh.terminate)
        return;
      out.design_values(head) = eta - off + (yj - mu) / dmu;
    }
    // A linear predictor far in a tail makes two cumulative probabilities equal in double precision
    // (the complementary log-log reaches 1 near 3.6): that category has no probability left and the
    // record's weights and working variates are not numbers.
    for (i8b j = 1; j <= J; ++j)
      if (!std::isfinite(wts(1, j)) || !std::isfinite(wts(2, j)) ||
          !std::isfinite(out.design_values(record_starts(r + j - 1) + 1))) {
        eh.eht_add({.message = "the threshold probabilities of record " + to_string_integer_i8b(rec) +
                               " leave a category without probability, try a different link function",
                    .etype = ehs_error,
                    .terminate = true});
        return;
      }
  }
  finish_pass(eh, in.pass, clamps, invalid, halfdev, out);
}

// Several responses: the N values of a record (trait fastest) each take the response field, weights
// field, reading, family and link of their position. A missing response leaves its value missing for the
// iteration (weight 1) and the record goes on with its next position; a normal position with the
// identity link keeps its response and takes the weight of its weights field.
void positions_pass(error_handler &eh, const aiglmm_inputs &in, fspan1<const i8b> design_columns,
                    fspan1<const i8b> record_starts, fspan1<const wp> x, aiglmm_state &st, hglm_info &hglm,
                    aiglmm_outputs &out) {
  const i8b N = static_cast<i8b>(in.positions.size());
  bool fields_ok = true;
  for (const aiglmm_position &p : in.positions)
    fields_ok = fields_ok && p.response_field >= 1 && p.response_field <= in.nfields &&
                p.weights_field >= 0 && p.weights_field <= in.nfields;
  if (N < 1 || in.NDATA % N != 0 || out.WTS.size() < in.NDATA || !fields_ok) {
    eh.eht_add({.message = "the working-variate pass of " + to_string_integer_i8b(N) + " responses needs " +
                           "their fields and one weight per value (" + to_string_integer_i8b(in.NDATA) +
                           " values)",
                .etype = ehs_internal});
    return;
  }
  const auto normal = [&](i8b j) {
    return is_normal_dist_with_identity_link(in.positions[static_cast<std::size_t>(j - 1)].dist,
                                             st.links[static_cast<std::size_t>(j - 1)]);
  };
  const bool first = in.pass == 1;
  if (first) {
    st.counts = false;
    st.links.assign(static_cast<std::size_t>(N), 1);
    st.eta0s.assign(static_cast<std::size_t>(N), 0.0);
    st.shapes.assign(static_cast<std::size_t>(N), st.shape);
    for (i8b k = 1; k <= N; ++k) {
      const aiglmm_position &p = in.positions[static_cast<std::size_t>(k - 1)];
      const std::size_t i = static_cast<std::size_t>(k - 1);
      st.links[i] = p.link;
      if (is_normal_dist_with_identity_link(p.dist, p.link))
        continue;
      const wp trials = p.weights_field > 0 ? p.trials_mean : 1.0;
      // A later binomial position with a mean near 1 holds counts: its start is the mean proportion. A
      // coded position starts as if its two values were equally frequent.
      wp mean = k >= 2 && p.dist == glm_dist_binomial && p.mean > static_cast<wp>(0.99f) && trials > 0.0
                    ? p.mean / trials
                    : p.mean;
      if (p.reading.coding != 0)
        mean = 0.5;
      wp phi = in.dispersion;
      initql(eh,
             {.dist = p.dist,
              .weights_variable = p.weights_variable,
              .mean = mean,
              .trials_mean = k == 1 ? trials : 1.0,
              .position = k},
             st.links[i], st.eta0s[i], phi, st.shapes[i], st.counts, &hglm);
      if (eh.terminate)
        return;
    }
    const aiglmm_position &p1 = in.positions.front();
    if (p1.dist == glm_dist_poisson)
      st.poisson_bound = p1.mean / static_cast<wp>(std::max<i8b>(in.NDATA, 1));
    eh.eht_add({.message = "the LogL value is unsuitable for comparing GLM models", .etype = ehs_warning});
  }
  std::vector<wp> buffer;
  try {
    buffer.assign(static_cast<std::size_t>(in.nfields + 1), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = in.nfields + 1});
    return;
  }
  const fspan1<wp> fields(buffer.data(), 0, in.nfields);
  auto field = [&](i8b k) { return k >= 0 && k <= in.nfields ? fields(k) : 1.0; };
  if (in.offset_field > 0)
    std::fill(out.offset_store.data(), out.offset_store.data() + out.offset_store.size(), 0.0);
  wp halfdev = 0.0, off = 0.0, prev = 0.0;
  i8b invalid = 0;
  glm_clamps clamps;
  const i8b records = in.NDATA / N;
  for (i8b rec = 1; rec <= records; ++rec) {
    if (!read_record(eh, in, fields, rec))
      return;
    if (in.offset_field > 0) {
      off = fields(in.offset_field);
      for (i8b j = 1; j <= N; ++j)
        out.offset_store((rec - 1) * N + j) = off;
    }
    bool restart = false;
    for (i8b j = 1; j <= N && !restart; ++j) {
      const aiglmm_position &p = in.positions[static_cast<std::size_t>(j - 1)];
      const std::size_t i = static_cast<std::size_t>(j - 1);
      const i8b v = (rec - 1) * N + j;
      const i8b head = record_starts(v) + 1;
      wp w = 1.0;
      if (p.weights_field > 0) {
        if (fields(p.weights_field) == missing_value)
          fields(p.weights_field) = 0.0;
        w = fields(p.weights_field);
      }
      wp y = fields(p.response_field);
      if (normal(j)) {
        out.WTS(v) = w;
        continue;
      }
      if (y == missing_value) {
        out.design_values(head) = missing_value;
        out.WTS(v) = 1.0;
        continue;
      }
      // Each position is read through its own variable's coding, once it is known to be present.
      y = coded_response(p.reading, y, 1);
      // The counts reading belongs to the binomial positions: a Poisson count is never a proportion.
      const bool binomial = p.dist == glm_dist_binomial;
      if (binomial && st.counts && w > 0.0)
        y /= w;
      wp eta = 0.0;
      if (first) {
        eta = st.eta0s[i];
        restart = check_value(eh, p.dist, st.links[i], rec, y, w, st.counts, invalid);
        if (restart)
          break;
      } else {
        eta = k7vybr(out.design_values, design_columns, x, in.NEQ, head) + off;
      }
      const aiglms_family family{.dist = p.dist,
                                 .link = st.links[i],
                                 .phi = st.phi,
                                 .shape = st.shapes[i],
                                 .factor = st.factor,
                                 .lower_bound = st.poisson_bound};
      wp mu = 0.0, dmu = 0.0;
      // The kernel writes the weight of position j into column j of the record's weights.
      aiglms(eh, family, eta, fspan2<wp>(&out.WTS(v - j + 1), 1, 1, 1, N), j, halfdev, field(in.censor_field),
             dmu, mu, w, clamps, prev, y);
      if (eh.terminate)
        return;
      out.design_values(head) = eta - off + (y - mu) / dmu;
    }
    if (restart) {
      clamps = glm_clamps{};
      rec = 0;
    }
  }
  finish_pass(eh, in.pass, clamps, invalid, halfdev, out);
}

} // namespace

void aiglmm(error_handler &eh, const aiglmm_inputs &in, fspan1<const i8b> design_columns,
            fspan1<const i8b> record_starts, fspan1<const wp> x, aiglmm_state &st, hglm_info &hglm,
            aiglmm_outputs &out) {
  eht_scope scope(eh, "AIGLMM");
  out.abort = false;
  // A group definition of several categories makes a value per category of a record, all but the first
  // of another family: fitted as one value, it would be another model.
  bool several_categories = in.reading.coding == -37 && in.reading.categories >= 2 && in.positions.empty();
  for (const aiglmm_position &p : in.positions)
    several_categories = several_categories || (p.reading.coding == -37 && p.reading.categories >= 2);
  if (several_categories && in.dist != glm_dist_cumulative) {
    report_not_built_yet(
        eh, "a generalised model of a grouped response of several categories other than a threshold model");
    return;
  }
  st.factor = {1.0, hglm.NHSECT > 0 ? 0.5 : 1.0};
  if (in.dist == glm_dist_cumulative) {
    threshold_pass(eh, in, design_columns, record_starts, x, st, hglm, out);
    return;
  }
  if (!in.positions.empty()) {
    positions_pass(eh, in, design_columns, record_starts, x, st, hglm, out);
    return;
  }
  const bool first = in.pass == 1;
  if (first) {
    st.counts = false;
    wp phi = in.dispersion;
    initql(eh,
           {.dist = in.dist,
            .weights_variable = in.weights_variable,
            // A coded response starts as if its two values were equally frequent.
            .mean = in.reading.coding != 0 ? 0.5 : in.response_mean,
            .trials_mean = in.weights_field > 0 ? in.trials_mean : 1.0,
            .position = 1},
           st.link, st.eta0, phi, st.shape, st.counts, &hglm);
    if (eh.terminate)
      return;
    if (in.dist == glm_dist_poisson)
      st.poisson_bound = in.response_mean / static_cast<wp>(std::max<i8b>(in.NDATA, 1));
    eh.eht_add({.message = "the LogL value is unsuitable for comparing GLM models", .etype = ehs_warning});
  }
  std::vector<wp> buffer;
  try {
    buffer.assign(static_cast<std::size_t>(std::max<i8b>(in.nfields, 0) + 1), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = in.nfields + 1});
    return;
  }
  const fspan1<wp> fields(buffer.data(), 0, in.nfields);
  auto field = [&](i8b k) { return k >= 0 && k <= in.nfields ? fields(k) : 1.0; };
  const aiglms_family family{.dist = in.dist,
                             .link = st.link,
                             .phi = st.phi,
                             .shape = st.shape,
                             .factor = st.factor,
                             .lower_bound = st.poisson_bound};
  if (in.offset_field > 0)
    std::fill(out.offset_store.data(), out.offset_store.data() + out.offset_store.size(), 0.0);
  wp halfdev = 0.0, off = 0.0, prev = 0.0;
  i8b invalid = 0;
  glm_clamps clamps;
  for (i8b r = 1; r <= in.NDATA; ++r) {
    if (!read_record(eh, in, fields, r))
      return;
    wp y = field(in.response_field);
    const wp w = weight_and_offset(in, fields, off);
    if (in.offset_field > 0)
      out.offset_store(r) = off;
    const i8b head = record_starts(r) + 1;
    if (y == missing_value) {
      out.design_values(head) = 0.0;
      out.WTS(r) = 1.0;
      continue;
    }
    // A coded response is recoded once it is known to be present: a missing value would otherwise
    // become a category.
    y = coded_response(in.reading, y, 1);
    if (st.counts && w > 0.0)
      y /= w;
    wp eta = 0.0;
    if (first) {
      eta = st.eta0;
      if (check_value(eh, in.dist, st.link, r, y, w, st.counts, invalid)) {
        clamps = glm_clamps{};
        r = 0;
        continue;
      }
    } else {
      eta = k7vybr(out.design_values, design_columns, x, in.NEQ, head) + off;
    }
    wp mu = 0.0, dmu = 0.0;
    aiglms(eh, family, eta, fspan2<wp>(&out.WTS(r), 1, 1, 1, 1), 1, halfdev, field(in.censor_field), dmu, mu,
           w, clamps, prev, y);
    if (eh.terminate)
      return;
    out.design_values(head) = eta - off + (y - mu) / dmu;
  }
  finish_pass(eh, in.pass, clamps, invalid, halfdev, out);
}

} // namespace ondrel
