/*
 * Steps of one iteration of a variance-parameter estimation, all working on one shared
 * k7vitr_call: they prepare weights, drop negligible terms, reorder equations, number the
 * parameters, and turn the sums of squares into a log-likelihood and a scaled AI matrix. Results
 * pass between steps through that object, so order matters. The parameter map sets NAI and AIMAP,
 * which the AI steps index by; the residual df must exist before the likelihood, which can set the
 * S2 that the AI steps divide by. Removing the placeholder comes last, because it renumbers the
 * rows the adjustments rely on. Failures are reported through the error handler, and callers must
 * look at its terminate flag.
 */
#include "engine/iteration/k7vitr_steps.hpp"

#include "engine/equations/row_linked_store.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/debug_dump.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace ondrel {

namespace {

// The symmetric index makes (j, k) and (k, j) the same stored element, so a loop over a whole row
// also covers the column and touches the diagonal once.
wp &ai(k7vitr_call &c, i8b j, i8b k) {
  return c.res.AI(packed_index_sym(j, k));
}

i8b scale_parameter(const k7vitr_call &c, i8b s) {
  return c.model.RSECT(2, s);
}

// Looks at section 1 alone. A parameter number outside 1..NG counts as not fixed, which also keeps
// PCON from being read out of bounds.
bool scale_fixed(const k7vitr_call &c) {
  const i8b p = scale_parameter(c, 1);
  return p >= 1 && p <= c.par.NG && c.par.PCON(p) == 4;
}

std::string trimmed(const std::string &s) {
  const auto b = s.find_first_not_of(' ');
  // An all-blank string has no first non-blank; without this return, substr would be given npos
  // and throw.
  if (b == std::string::npos)
    return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

} // namespace

// With ngroups below 2 the chosen store entry is read as one weight per record, and a new entry
// receives the square roots; otherwise a total is built from the entry's pairs. Without a weight
// entry the defaults stay: total 1, log sum 0, no zero weights.
void k7vitr_weights(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  c.log_weight_sum = 0.0;
  c.weight_total = 1.0;
  c.zero_weights = 0;
  if (c.AIOPT[8] >= 1) {
    ainv_mtxs &known = *c.st.known;
    if (c.AIOPT[8] > known.SIZE()) {
      eh.eht_add(
          {.message = "there was an issue with the weight storage (" + to_string_integer_i8b(m.NREC) + ", 0",
           .etype = ehs_internal});
      return;
    }
    const ainv_mtx &w = known.m(c.AIOPT[8]);
    if (w.ngroups < 2) {
      const i8b n = w.AINV.allocated() ? w.AINV.size() : 0;
      if (n < m.NREC) {
        eh.eht_add({.message = "there was an issue with the weight storage (" +
                               to_string_integer_i8b(m.NREC) + ", " + to_string_integer_i8b(n),
                    .etype = ehs_internal});
        return;
      }
      // Taking a position can grow the store, so w must not be used after this call; the weights
      // are fetched again below.
      const i8b pos = known.amtxs_get_free_pos(eh);
      if (eh.terminate)
        return;
      c.weights_pos = pos;
      ainv_mtx &e = known.m(pos);
      e.amtx_reserve(eh, {.extra_n = m.NREC, .storage_type = 8, .exact = true});
      if (eh.terminate)
        return;
      if (!e.AINV.allocated() || e.AINV.size() < m.NREC)
        e.AINV.allocate(1, m.NREC, 0.0);
      e.storage_type = 8;
      e.nrow = m.NREC;
      e.name = "square-root of the weights";
      const ainv_mtx &wv = known.m(c.AIOPT[8]); // the store may have moved on growth
      wp total = 0.0;
      // Weights 4, 1 and 0 give roots 2, 1 and 0, a log sum of log 2 = 0.693, a total of 5 and one
      // zero weight. Weights that are not positive stay out of the log sum, where they would give
      // an infinite or undefined value.
      for (i8b r = 1; r <= m.NREC; ++r) {
        const wp x = wv.AINV(wv.AINV.lbound() + r - 1);
        if (x > 0.0) {
          const wp s = std::sqrt(x);
          e.AINV(e.AINV.lbound() + r - 1) = s;
          c.log_weight_sum += std::log(s);
          total += x;
        } else {
          e.AINV(e.AINV.lbound() + r - 1) = 0.0;
          ++c.zero_weights;
        }
      }
      c.weight_total = total;
    } else {
      // Starts from ldet and adds second minus first squared for each of the nrow - 1 pairs: a
      // pair (0.5, 1.25) adds 1.25 - 0.25 = 1. The upper bound test stops the loop if the array
      // holds fewer pairs.
      wp total = w.ldet;
      const i8b lb = w.AINV.lbound();
      for (i8b k = 1; k <= w.nrow - 1 && lb + 2 * k - 1 <= w.AINV.ubound(); ++k)
        total += w.AINV(lb + 2 * k - 1) - w.AINV(lb + 2 * k - 2) * w.AINV(lb + 2 * k - 2);
      c.weight_total = total;
      // When the second structure has one level per weight group and class 9, its parameters are
      // marked fixed (PCON 4).
      if (c.st.NSTR >= 2 && c.st.STRUC(1, 2) == w.ngroups && c.st.STRUC(3, 2) == 9)
        for (i8b p = c.st.STRUC(4, 2); p >= 1 && p < c.st.STRUC(4, 2) + c.st.STRUC(2, 2) && p <= c.par.NG;
             ++p)
          c.par.PCON(p) = 4;
    }
  }
  // Stored before the zero total is replaced below, so this entry can be 0 while weight_total
  // becomes 1.
  if (c.st.trait_count < 1 && c.trait_weight_sums.allocated())
    c.trait_weight_sums(1) = c.weight_total;
  if (c.weight_total == 0.0)
    c.weight_total = 1.0;
}

// Raises residual variances that are below a tenth of the mean over sections. The sum is complete
// before any value changes, so the result does not depend on section order.
void k7vitr_small_residual_variances(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  if (c.AIOPT[69] < 1 || m.NSECT < 3)
    return;
  wp sum = 0.0;
  for (i8b s = 1; s <= m.NSECT; ++s)
    sum += c.par.GAMMAS(scale_parameter(c, s));
  // Variances 1, 2 and 0.03 sum to 3.03, so the threshold is 3.03 / 10 / 3 = 0.101 and the third
  // section is raised to it.
  const wp threshold = sum / 10.0 / static_cast<wp>(m.NSECT);
  for (i8b s = 1; s <= m.NSECT; ++s) {
    const i8b p = scale_parameter(c, s);
    if (c.par.GAMMAS(p) < threshold && c.par.PCON(p) < 4) {
      c.par.GAMMAS(p) = threshold;
      // Code 7 fails the PCON < 4 test above, so a later call leaves this section alone unless the
      // code is reset.
      c.par.PCON(p) = 7;
      eh.eht_add({.message = "small Residual variance in section " + to_string_integer_i8b(s) + " fixed at " +
                             to_string_real_wp(threshold, "F0.6"),
                  .etype = ehs_warning});
    }
  }
}

// Takes terms with negligible variance out of the model and refreshes the status code of each
// term's equations. A dropped term gets a non-zero status, so the test on status skips it next
// time and the message is not repeated.
void k7vitr_drop_terms(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  k7vitr_parameters &par = c.par;
  // Equation 1 belongs to no term. With term sizes 3 and 2, the first term covers equations 2 to 4
  // and the second 5 and 6.
  i8b e = 1;
  for (i8b t = 1; t <= m.NT; ++t) {
    i8b &status = c.terms.status(c.terms.status.lbound() + t - 1);
    const i8b p = m.term_links(m.term_links.lbound() + t - 1);
    if (m.active_status == 0 && status == 0 && p >= 1 && p <= 999 && p <= par.NG) {
      const wp g = par.GAMMAS(p);
      bool drop = false;
      // A zero variance is dropped at iteration 1; small ones wait until iteration 3 and need the
      // model's option, so nothing is dropped at iteration 2.
      if (c.ctl.ITER == 1 && g == 0.0)
        drop = true;
      else if (c.ctl.ITER >= 3 && m.drop_small_variance)
        drop = (par.PCON(p) == 1 && g < 1e-5 && g < static_cast<wp>(0.066f) * par.GAMMA0(p)) ||
               (par.PCON(p) == 7 && g > 0.0 && g < 0.001);
      if (drop) {
        std::string label;
        if (!m.label_index.empty() && !m.labels.empty()) {
          const i8b row = m.label_index(m.label_index.lbound() + t - 1);
          if (row >= m.labels.lbound() && row <= m.labels.ubound())
            label = trimmed(m.labels(row));
        }
        eh.eht_add({.message = label + " dropped from model at iteration " +
                               to_string_integer_i8b(c.ctl.ITER) + " because variance is negligible",
                    .etype = ehs_notice});
        eh.eht_add(
            {.message = "This could just be an issue of the scale of a variate.", .etype = ehs_continuation});
        // A zero value also makes k7vitr_parameter_map leave the parameter out of AI, unless it
        // becomes the placeholder.
        par.GAMMAS(p) = 0.0;
        par.PCON(p) = 7;
        status = 11;
        // Lets l_reorder_matrix order again even where it would treat the order as settled.
        c.reorder = true;
      }
    }
    const i8b code = status < 1 || status == m.active_status ? 0 : status;
    const i8b n = m.term_sizes(m.term_sizes.lbound() + t - 1);
    for (i8b j = 1; j <= n && e + j <= m.NEQ; ++j)
      c.eq_status(e + j) = code;
    e += std::max<i8b>(n, 0);
  }
}

// Returns true when the ordering stage ran without a terminating error. False covers both "no new
// order needed" and a rejected ISORT, so the caller must check the handler to tell them apart.
bool l_reorder_matrix(error_handler &eh, k7vitr_call &c, const k7vitr_stages &S) {
  const k7vitr_model &m = c.model;
  const i8b ISORT = c.AIOPT[2];
  const bool settled = c.AIOPT[27] != 0 || ISORT < 0 || m.NEQ <= c.terms.NDENSE + 2 || c.ctl.ITER >= 3;
  // A pass of an imputation round leaves the other submodels' equations out: an order made for
  // another submodel would leave its own equations unplaced.
  if (settled && !c.reorder && c.IMPUTE[1] < 1)
    return false;
  // AIOPT[30] comes in as a term number and is replaced by a group size. Link 20003 takes both
  // sizes from structures 3 and 4; for other links, a term of 120 equations with AIOPT[29] = 10
  // gives 12.
  if (c.AIOPT[28] > 0) {
    const i8b t = c.AIOPT[30];
    // A group term outside the model, or a zero group size, leaves the groups as they are.
    if (t >= 1 && t <= m.NT) {
      const i8b link = m.term_links(m.term_links.lbound() + t - 1);
      if (link >= 20000 && link <= 29999) {
        const i8b k = link % 10000;
        if (k >= 1 && k + 1 <= c.st.NSTR) {
          c.AIOPT[29] = c.st.STRUC(1, k);
          c.AIOPT[30] = c.st.STRUC(1, k + 1);
        }
      } else if (c.AIOPT[29] != 0) {
        c.AIOPT[30] = m.term_sizes(m.term_sizes.lbound() + t - 1) / c.AIOPT[29];
      }
    }
  }
  if (c.repairs > 0)
    return false;
  if (ISORT >= 7) {
    eh.eht_add({.message = "unexpected value for ISORT in K7VITR", .etype = ehs_internal, .iv = ISORT});
    eh.eht_add({.message = "ordering method not available", .etype = ehs_continuation});
    return false;
  }
  S.ordering(eh, c);
  return !eh.terminate;
}

// Numbers the parameters that get a row in AI. AIMAP(1, p) is the row of parameter p, with 0 for
// none, and AIMAP(2, n) is the parameter of row n; both directions must be kept in step.
void k7vitr_parameter_map(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  k7vitr_parameters &par = c.par;
  // The response placeholder: section 1's scale, or with several sections the first eligible zero
  // parameter among the terms' parameters.
  c.placeholder = scale_parameter(c, 1);
  if (m.NT >= 1 && m.NSECT >= 2)
    for (i8b p = 1; p <= std::min(m.NT, par.NG); ++p)
      if (par.eligible(p) == 0 && par.GAMMAS(p) == 0.0) {
        c.placeholder = p;
        par.PCON(p) = 5;
        break;
      }
  farray2<i8b> &map = c.res.AIMAP;
  map.fill(0);
  i8b n = 0;
  for (i8b p = 1; p <= par.NG; ++p) {
    const wp g = par.GAMMAS(p);
    // Zero parameters are skipped among the first NT, except the placeholder. With NT = 2,
    // placeholder 3 and values 0, 0.5, 1, 0.2, parameters 2, 3 and 4 become rows 1, 2 and 3.
    if (!is_missing_value(g) && (g != 0.0 || p > m.NT || p == c.placeholder)) {
      ++n;
      map(1, p) = n;
      map(2, n) = p;
    }
  }
  c.res.NAI = n;
  try {
    // The length is the packed triangle plus n further elements: n = 3 gives 6 + 3 = 9. The
    // minimum of 1 covers n = 0.
    c.res.AI.allocate(1, std::max<i8b>(n * (n + 3) / 2, 1), 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n * (n + 3) / 2});
    return;
  }
  // Stores B and C on first use.
  k7vitr_wv_stores &wv = c.wv;
  if (!wv.B.allocated()) {
    // A starting size, not a limit on n: 1000 equations or records and n = 6 give 3 * 1000 * 3 =
    // 9000 for B and half of that for C.
    const i8b nb =
        static_cast<i8b>(3.0 * static_cast<wp>(std::min(m.NEQ, m.NREC)) * std::sqrt(static_cast<wp>(n + 3)));
    wv.capB = 0;
    growll(eh, wv.B, 0, wv.capB, std::max<i8b>(nb, 1));
    if (eh.terminate)
      return;
    wv.capC = 0;
    wv.C.deallocate();
    growll(eh, wv.C, 0, wv.capC, std::max<i8b>(nb / 2, 1));
  }
}

// Derives the residual df from the record count or the weight total, then corrects it term by
// term. It also saves the parts of LOGL in STATS, which k7vitr_likelihood needs to separate them
// again.
void k7vitr_residual_df(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  const wp stat9 = c.ctl.AIOPT.ubound() >= 9 ? c.res.STATS(9) : 0.0;
  const i8b a = c.AIOPT[9];
  i8b df = 0;
  if (m.NCELL < 2 || a >= 0 || c.AIOPT[8] < 1)
    df = a + m.NREC - c.residual_count;
  else
    df = static_cast<i8b>(std::round(stat9 * static_cast<wp>(m.NCELL) + c.weight_total));
  const farray1<i8b> &rank = c.fac.f.accepted;
  for (i8b t = 1; t <= m.NT; ++t) {
    const i8b link = m.term_links(m.term_links.lbound() + t - 1);
    const i8b size = m.term_sizes(m.term_sizes.lbound() + t - 1);
    const i8b r = rank.allocated() && t <= rank.ubound() ? rank(t) : 0;
    // Terms with link 0 cost the df they were accepted with: 100 records and 5 accepted df leave
    // 95.
    if (link == 0) {
      df -= r;
    } else if (link >= 10001) {
      const i8b k = link % 10000;
      if (k < 1 || k > c.st.NSTR)
        continue;
      // A negative class names a known matrix by its store number. For links from 20000 the second
      // structure is looked at when the first has no such matrix.
      i8b cls = c.st.STRUC(3, k);
      if (cls >= 0 && link >= 20000 && k + 1 <= c.st.NSTR)
        cls = c.st.STRUC(3, k + 1);
      if (cls < 0 && -cls <= c.st.known->SIZE()) {
        const ainv_mtx &e = c.st.known->m(-cls);
        if (e.ngroups >= 1 && e.nrow >= 1)
          df += size - r - e.ngroups * (size / e.nrow);
      }
    }
  }
  c.res.NEDF = df;
  c.res.STATS(14) = c.res.LOGL;
  c.res.LOGL += c.res.logC;
  c.res.STATS(13) = c.res.logC;
  (void)eh;
}

void k7vitr_likelihood(error_handler &eh, k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  k7vitr_results &r = c.res;
  farray1<wp> &st = r.STATS;
  // Whatever was added to LOGL since k7vitr_residual_df. It must be taken here, before LOGL is
  // overwritten with the final value.
  st(15) = r.LOGL - st(13) - st(14);
  const wp yPy = r.dense(1);
  if (yPy < 1e-10)
    eh.eht_add(
        {.message = "There is no Residual variance: Job may fail.", .etype = ehs_notice, .unique = true});
  // σ² and L have no meaning without residual df.
  if (r.NEDF <= 0) {
    eh.eht_add(
        {.message = "no residual degrees of freedom", .etype = ehs_error, .terminate = true, .iv = r.NEDF});
    return;
  }
  const wp df = static_cast<wp>(r.NEDF);
  if (m.NSECT + m.NCELL < 3) {
    if (!scale_fixed(c)) {
      // With S2 = yPy / df, the term yPy / S2 equals df, hence the last addend below. For yPy =
      // 50, df = 25 and a sum of 10, S2 is 2 and LOGL is -0.5 * (10 + 17.33 + 25) = -26.16.
      r.S2 = yPy / df;
      r.LOGL = -0.5 * (r.LOGL + df * std::log(std::abs(r.S2)) + df);
    } else {
      r.LOGL = -0.5 * (r.LOGL + yPy);
    }
  } else {
    r.LOGL = -0.5 * (r.LOGL + yPy);
    if (c.ctl.ITER == 1 && (debug_dump(eh.debug_level, "EINFO") || m.comm->sa_like)) {
      const wp ratio = yPy / df;
      const char *hint = ratio > 3.0   ? "some initial variance parameters may be too small"
                         : ratio < 0.2 ? "some initial variance parameters may be too large"
                                       : nullptr;
      if (hint) {
        eh.eht_add({.message = hint, .etype = ehs_notice});
        eh.eht_add({.message = "if the job fails, scale up the data or improve the initial values",
                    .etype = ehs_continuation});
      }
    }
  }
  st(16) = yPy;
  // Read before STATS(12) is replaced, as both the change and the step test need the old value.
  const wp previous = st(12);
  st(18) = r.LOGL - previous;
  st(12) = r.LOGL;
  // Repeated jumps above 100 cut a factor of 1 to 0.333 and then 0.111, where the 0.25 limit stops
  // further cuts.
  if (c.AIOPT[12] >= 1 && c.par.step_factor > 0.25 && std::abs(r.LOGL - previous) > 100.0)
    c.par.step_factor /= 3.0;
}

void k7vitr_ai_scaling(k7vitr_call &c) {
  // Without a fixed scale, S2 must already be set and non-zero.
  const wp f = scale_fixed(c) ? 0.5 : 0.5 / c.res.S2;
  for (i8b k = 1; k <= packed_length(c.res.NAI); ++k)
    c.res.AI(k) *= f;
}

void k7vitr_ai_adjustments(k7vitr_call &c) {
  const k7vitr_model &m = c.model;
  k7vitr_results &r = c.res;
  const i8b n = r.NAI;
  const i8b q = c.AIOPT[58];
  if (q >= 1 && n >= q && r.STATS(19) > 0.0) {
    const wp f = r.STATS(19);
    for (i8b k = 1; k <= n; ++k)
      ai(c, q, k) *= f;
    // The loop has scaled the diagonal once; this second time gives it f squared, as for a
    // parameter rescaled by f.
    ai(c, q, q) *= f;
  }
  if (c.AIOPT[20] >= 1 && !scale_fixed(c) && c.opt.predictions) {
    farray1<wp> &p = *c.opt.predictions;
    for (i8b k = p.lbound(); k <= std::min(p.ubound(), p.lbound() + c.AIOPT[24] - 1); ++k)
      p(k) *= r.S2;
  }
  const i8b a = c.placeholder_pos;
  if (a >= 1 && a <= n) {
    // The diagonal is divided here and again in the loop, so by S2 squared in total. Scores take
    // each element before its division, and the placeholder's own score is cleared afterwards.
    ai(c, a, a) /= r.S2;
    for (i8b k = 1; k <= n; ++k) {
      r.scores(k) += ai(c, a, k);
      ai(c, a, k) /= r.S2;
    }
    r.scores(a) = 0.0;
  }
  if (m.NSECT + m.NCELL >= 3 && a >= 1)
    c.par.PCON(r.AIMAP(2, a)) = 4;
  const i8b p1 = scale_parameter(c, 1);
  // Must follow the PCON change above: a section 1 scale that was just fixed is then not reported
  // as profiled.
  c.profiled = m.NSECT == 1 && a >= 1 && p1 >= 1 && c.par.PCON(p1) < 4 ? r.AIMAP(2, a) : 0;
}

// Removes a placeholder borrowed from a term parameter, then calls the rotation stage for
// qualifying structures. A placeholder numbered above NT keeps its row.
void k7vitr_after_update(error_handler &eh, k7vitr_call &c, const k7vitr_stages &S) {
  const k7vitr_model &m = c.model;
  k7vitr_results &r = c.res;
  c.AIOPT[48] = 0;
  const i8b a = c.placeholder_pos;
  if (a >= 1 && a <= r.NAI && r.AIMAP(2, a) <= m.NT) {
    const i8b n = r.NAI;
    c.AIOPT[48] = a;
    const i8b p = r.AIMAP(2, a);
    c.par.GAMMAS(p) = 0.0;
    r.AIMAP(1, p) = 0;
    // Closes the gap in both directions of the map: with n = 4 and a = 2, rows 3 and 4 become 2
    // and 3.
    for (i8b k = a; k <= n - 1; ++k) {
      r.AIMAP(2, k) = r.AIMAP(2, k + 1);
      r.AIMAP(1, r.AIMAP(2, k)) = k;
    }
    r.AIMAP(2, n) = 0;
    // Row and column a leave the packed triangle; the rest moves up in place.
    i8b to = 0;
    // Reads run ahead of writes, so nothing is overwritten before it is moved. For n = 3 and a =
    // 2, elements 1, 4 and 6 end up in 1, 2 and 3.
    for (i8b j = 1; j <= n; ++j)
      for (i8b k = 1; k <= j; ++k) {
        const i8b from = packed_index(j, k);
        if (j != a && k != a)
          r.AI(++to) = r.AI(from);
      }
    r.NAI = n - 1;
  }
  c.AIOPT[17] = 0;
  c.AIOPT[23] = c.max_change;
  c.AIOPT[25] = c.adjustments;
  for (i8b k = 1; k <= c.st.NSTR; ++k) {
    const i8b o = c.st.STRUC(1, k), nf = c.st.STRUC(6, k), p0 = c.st.STRUC(4, k);
    if (c.st.STRUC(3, k) != 15 || nf < 2)
      continue;
    // For example, p0 = 10, o = 5 and nf = 2 give parameter 13; code 11 there skips the rotation.
    const i8b first = p0 + o - nf;
    if (first >= 1 && first <= c.par.NG && c.par.PCON(first) != 11) {
      // The stage receives just the handler and the call object, so the structure number has to be
      // set before it runs.
      c.section = k;
      S.xfa_rotation(eh, c);
      if (eh.terminate)
        return;
    }
  }
}

} // namespace ondrel
