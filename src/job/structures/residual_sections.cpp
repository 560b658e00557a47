/*
 * Builds the residual covariance of a job section by section and checks it against the records.
 * have_rcov replaces NRSECT, STRUC and GTYPE with fresh tables, clears the factor keys and passes
 * the terms of RTERMS to setrcov, which gives a section its error variance and lets setstr add the
 * structures. have_rcov then edits those same tables in a fixed order: scale, weights,
 * multivariate check, record order or record count, and last the merging of identity products and
 * the known matrices. Later steps test what earlier ones left in NDIM and in the structure
 * classes, so the order matters.
 */
#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"
#include "job/structures/later_structure_steps.hpp"
#include "job/structures/residual_model.hpp"
#include "job/structures/structure_tables.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/directives/user_facing_names.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// A number outside the factor table gives an empty name, so messages can be built even when a key
// is 0.
std::string factor_name(const model_tables &mt, i8b f) {
  return f >= 1 && f <= mt.NFACT ? trimmed_text(mt.FACTOR(f)) : std::string();
}

// −9·k for a positive k, else 0.
i8b record_multiple(i8b v) {
  // For example -27 gives 3, while 0, -5 and positive counts give 0, which callers read as "no
  // multiple of the record count".
  return v < 0 && v % 9 == 0 ? -v / 9 : 0;
}

// Level counts that depend on the number of data records, now that it is known.
void resolve_record_counts(model_tables &mt, i8b V) {
  const auto valid = [&](i8b f) { return f >= 1 && f <= mt.NFACT; };
  // The walk runs from the last factor down. A -5 factor is filled and the walk goes on; the first
  // -9 factor it resolves ends it.
  for (i8b t = mt.NFACT; t >= 1; --t) {
    if (mt.FLEVEL(t) == -5 && mt.INTER(1, t) == -5) {
      mt.FLEVEL(t) = V;
      for (i8b u = t + 1; u <= mt.NFACT; ++u)
        if (mt.FLEVEL(u) == -5)
          mt.FLEVEL(u) = V;
      continue;
    }
    if (mt.FLEVEL(t) != -9 || (mt.INTER(1, t) != -9 && mt.INTER(1, t) != -40))
      continue;
    mt.FLEVEL(t) = V;
    if (mt.INTER(1, t) == -40 && valid(mt.INTER(2, t)))
      mt.FLEVEL(mt.INTER(2, t)) = V;
    // Only later factors can be built on t. With V = 100, a factor of FLEVEL -27 whose first
    // operand is t and whose INTER(4) is 3 gets INTER(3) = 100 and then FLEVEL 300.
    for (i8b u = t + 1; u <= mt.NFACT; ++u) {
      if (record_multiple(mt.FLEVEL(u)) == 0)
        continue;
      if (mt.INTER(1, u) == t)
        mt.INTER(3, u) = V;
      else if (mt.INTER(2, u) == t)
        mt.INTER(4, u) = V;
      else if (const i8b k = record_multiple(mt.INTER(3, u)); k > 0)
        mt.INTER(3, u) = k * V;
      else if (const i8b k4 = record_multiple(mt.INTER(4, u)); k4 > 0)
        mt.INTER(4, u) = k4 * V;
      // The level count is recomputed from both operand counts, so it has to follow the
      // replacement above; the loop below then passes it on to the factors of kind -40 that refer
      // to u.
      mt.FLEVEL(u) = mt.INTER(3, u) * mt.INTER(4, u);
      for (i8b w = u + 1; w <= mt.NFACT; ++w)
        if (mt.INTER(1, w) == -40 && mt.INTER(2, w) == u)
          mt.FLEVEL(w) = mt.FLEVEL(u);
    }
    return;
  }
}

// The dimensions and the section, row and column factors the first section gives.
void take_factors(structure_tables &st, const std::array<i8b, 3> &src, i8b d, i8b NTRAIT) {
  std::array<i8b, 3> &f = st.rcov_factors;
  // An entry that is already set is kept, so the keys must have been cleared before the first
  // section, as have_rcov does.
  const auto take = [](i8b &into, i8b v) {
    if (into == 0)
      into = v;
  };
  if (d < 3 || (d == 3 && st.NSECT > 1)) {
    take(f[0], src[0]);
    take(f[1], src[1]);
    take(f[2], src[2]);
  } else if (d == 3 && NTRAIT > 1) {
    take(f[1], src[0]);
    take(f[2], src[1]);
  }
}

} // namespace

// Each section takes one new element of GAMMAS for its error variance, followed by whatever
// parameters setstr adds. The first section fixes the number of structures and the keys that the
// others must match. `total` sums the levels of the section terms, and have_rcov compares it with
// the records when no sort is needed.
void setrcov(error_handler &eh, const communication &ct, structure_tables &st, std::span<const i8b> terms,
             model_tables &mt, i8b &varscale, const residual_inputs &in, i8b &total) {
  eht_scope scope(eh, "SETRCOV");
  total = 0;
  // This has to come first: setstr and the totals below read FLEVEL, where a count that depends on
  // the records is still a negative code until now.
  resolve_record_counts(mt, in.NDATA);
  std::array<i8b, 3> SRC{};
  const i8b nsect = std::min<i8b>(st.NSECT, static_cast<i8b>(terms.size()));
  grow_gamma_arrays(eh, std::max<i8b>(nsect, 0), st.NGAMMA, st.GAMMAS, st.GCON);
  if (eh.terminate)
    return;
  i8b d_first = 0;
  for (i8b s = 1; s <= nsect; ++s) {
    const i8b T = terms[static_cast<std::size_t>(s - 1)];
    if (T < 1 || T > mt.NFACT) {
      eh.eht_add({.message = "a residual section names no term of the model", .etype = ehs_internal});
      return;
    }
    // Room for the section's error variance: the structures of the sections before may have taken
    // every element grown at the start.
    grow_gamma_arrays(eh, 1, st.NGAMMA, st.GAMMAS, st.GCON);
    if (eh.terminate)
      return;
    const i8b g = ++st.NGAMMA;
    st.NRSECT(1, s) = in.section_cells;
    st.NRSECT(2, s) = g;
    // For the first section the product is 0 whatever NDIM holds. From the second on, NDIM is the
    // count the first section gave: with NDIM = 2 the third section starts in column 5.
    st.NRSECT(3, s) = (s - 1) * st.NDIM + 1;
    // Error variance.
    st.GAMMAS(g) = section_variance_share * reference_value(in.r, 1);
    // The starts override one another from top to bottom. An initial value of 2.5 replaces the
    // share of the reference variance, but a single section with varscale 0 still ends at 1.0, and
    // varscale 1 puts the fixed value over all of these.
    if (in.initial_value > 0.0)
      st.GAMMAS(g) = in.initial_value;
    if (st.NSECT == 1 || in.family >= 2)
      st.GAMMAS(g) = 1.0;
    st.GCON(g) = gcon_positive;
    if (varscale == 1) {
      st.GAMMAS(g) = in.fixed_value;
      st.GCON(g) = gcon_fixed;
    }
    // Structures.
    i8b d = 0, b = 0;
    // setstr can leave a key untouched, for instance for a model function without an argument, so
    // the keys of the section before must not linger here.
    SRC = {0, 0, 0};
    const i8b first = st.NRSECT(3, s);
    // Passing &SRC is what makes setstr treat the term as a residual. It can return without
    // setting d, which then stays 0.
    setstr(eh, ct, st, first, d, in.r, T, 0, st.NSTRUC, nullptr, b, varscale, in.settings, &SRC, mt);
    if (eh.terminate)
      return;
    if (in.family == 9) {
      if (d >= 1)
        st.STRUC(struc_class, first) = -1;
      if (struc_at(st, struc_class, first + 1) != 9)
        eh.eht_add({.message = "For multinomial write \"residual units.mthr(Trait)\"",
                    .etype = ehs_error,
                    .terminate = false});
      // The record's block is the known weight block; the trait matrix stands for nothing and is held
      // at the identity (zeros would be no covariance matrix: its evaluation would inflate them).
      if (d >= 2) {
        const i8b p0 = st.STRUC(struc_first_param, first + 1), n = st.STRUC(struc_order, first + 1);
        const bool us = struc_at(st, struc_class, first + 1) == 9;
        // The parameters are the lower triangle stored row by row. For n = 3 the ones fall on k =
        // 0, 2 and 5 and the other elements are zero; the bound on k keeps the writes within the
        // structure's own parameters.
        for (i8b i = 1, k = 0; i <= n; ++i)
          for (i8b j = 1; j <= i && k < st.STRUC(struc_nparam, first + 1); ++j, ++k) {
            st.GAMMAS(p0 + k) = us && i == j ? 1.0 : 0.0;
            if (us)
              st.GCON(p0 + k) = gcon_fixed;
          }
      }
    }
    // NDIM may be set only after the first section is formed, and before the second, whose first
    // column is computed from it.
    if (s == 1) {
      st.NDIM = d;
      d_first = d;
      take_factors(st, SRC, d, in.NTRAIT);
    } else if (d != d_first) {
      eh.eht_add({.message = "R structures inconsistent: " + factor_name(mt, T),
                  .etype = ehs_error,
                  .terminate = false});
    }
    static constexpr std::array<std::string_view, 3> confusion{
        "!SECTION confusion: ", "!ROWFAC confusion: ", "!COLFAC confusion: "};
    // A key this section leaves at 0 takes the first section's key and so passes. A key that is
    // set must be equal, because one set of keys serves all the sections.
    for (std::size_t i = 0; i < 3; ++i) {
      if (SRC[i] == 0)
        SRC[i] = st.rcov_factors[i];
      if (SRC[i] != st.rcov_factors[i])
        eh.eht_add({.message = std::string(confusion[i]) + factor_name(mt, st.rcov_factors[i]) +
                               " != " + factor_name(mt, SRC[i]),
                    .etype = ehs_error,
                    .terminate = false});
    }
    // This replaces section_cells, which stood here while the structures were formed. Three
    // sections of 100, 80 and 60 levels bring the total to 240.
    st.NRSECT(1, s) = mt.FLEVEL(T);
    total += mt.FLEVEL(T);
    if (ct.output_to_file && st.NGAMMA > g)
      io_write_line(residual_file_unit, format_text("(2X, A32, ' [', I3, ':', I3, '] initialized.')",
                                                    {std::string(mt.FACTOR(T)), g, st.NGAMMA}));
  }

  // Sigma parameterization.
  if (varscale == 2) {
    // Value 2 is turned into 1 only after the sections are formed, so the loop above did not fix
    // their variances; here the first section's alone is fixed.
    varscale = 1;
    if (nsect >= 1)
      st.GCON(st.NRSECT(2, 1)) = gcon_fixed;
  }
  if (st.NDIM == 2) {
    const i8b k = 2, first = struc_at(st, struc_first_param, k), p = struc_at(st, struc_nparam, k);
    // A first value other than exactly 1.0 leaves all the starts as they are. For an unstructured
    // matrix of order NTRAIT they are replaced from the packed (co)variances, which begin at r(2)
    // because r(1) is the response variance: two traits use r(2), r(3) and r(4). Other classes
    // above 7 keep their pattern and are multiplied by the share of r(1).
    if (in.family != 9 && struc_at(st, struc_class, k) > 7 && first >= 1 && st.GAMMAS(first) == 1.0) {
      const bool trait_us = struc_at(st, struc_order, k) == in.NTRAIT && struc_at(st, struc_class, k) == 9;
      for (i8b i = 0; i < p; ++i)
        st.GAMMAS(first + i) = trait_us
                                   ? section_variance_share * reference_value(in.r, i + 1)
                                   : st.GAMMAS(first + i) * section_variance_share * reference_value(in.r, 1);
    }
  }
}

namespace {

// Several one-way sections: every section after the first refers to a known matrix of its own.
void one_way_sections(error_handler &eh, structure_tables &st, const rcov_completion &more) {
  // The caller must have checked that `known` and `known_count` are not null, since both are
  // dereferenced here without a test.
  const auto first_of = [&](i8b s) { return st.NRSECT(3, s); };
  const auto default_start = [&](i8b s) {
    // Only a structure with exactly one parameter that is not fixed gets the default start;
    // correlations or several parameters would not be described by one variance.
    const i8b k = first_of(s), p = struc_at(st, struc_first_param, k);
    if (struc_at(st, struc_nparam, k) == 1 && p >= 1 && st.GCON(p) < gcon_fixed)
      st.GAMMAS(p) = more.default_variance;
  };
  default_start(1);
  ainv_mtxs &known = *more.known;
  i8b &count = *more.known_count;
  // The first section registers no matrix. If the store already has one in use, its row count is
  // brought into line with the order of that section.
  if (known.NAINV >= 1 && known.nainv_ids.allocated() && known.nainv_ids.ubound() >= 1) {
    const i8b pos = known.nainv_ids(1);
    if (pos >= 1 && pos <= known.SIZE())
      known.m(pos).nrow = struc_at(st, struc_order, first_of(1));
  }
  for (i8b s = 2; s <= st.NSECT; ++s) {
    const i8b k = first_of(s);
    default_start(s);
    const i8b pos = known.amtxs_register_to_ainv(eh);
    if (eh.terminate)
      return;
    if (pos < 1 || pos > known.SIZE()) {
      eh.eht_add(
          {.message = "no known matrix could be registered for residual section " + to_string_integer_i8b(s),
           .etype = ehs_internal});
      return;
    }
    // The count goes up before it is used, as both the name and the class depend on it. With one
    // matrix counted on entry, sections 2 and 3 get the classes -2 and -3.
    ++count;
    ainv_mtx &m = known.m(pos);
    m.storage_type = storage_diagonal;
    m.nrow = struc_at(st, struc_order, k);
    m.LC4 = 1;
    if (count >= 1 && count <= static_cast<i8b>(more.known_names.size()))
      m.name = more.known_names[static_cast<std::size_t>(count - 1)];
    st.STRUC(struc_class, k) = -count;
  }
}

// Sections that are products of identity structures without parameters (id(Row):id(Column)) are
// one identity structure of the product's order: the same R, fitted on the one-dimensional path. The
// records are already in the layout's order.
void collapse_identity_products(structure_tables &st) {
  const i8b d = st.NDIM;
  if (d < 2 || st.NSECT < 1)
    return;
  // One structure with a class or a parameter leaves all the sections as they are, because NDIM is
  // shared and must hold for each of them.
  for (i8b k = 1; k <= d * st.NSECT; ++k)
    if (struc_at(st, struc_class, k) != 0 || struc_at(st, struc_nparam, k) != 0)
      return;
  for (i8b s = 1; s <= st.NSECT; ++s) {
    const i8b first = (s - 1) * d + 1;
    i8b order = 1;
    // The order is multiplied out before the columns are moved: a section of 10 rows and 12
    // columns gives 120.
    for (i8b k = first; k < first + d; ++k)
      order *= st.STRUC(struc_order, k);
    // Copying in place works because the sections go upwards and the target never lies to the
    // right of its source: with d = 2, section 2 reads columns 3 and 4 and writes column 2.
    for (i8b r = 1; r <= struc_rows; ++r)
      st.STRUC(r, s) = st.STRUC(r, first);
    st.STRUC(struc_order, s) = order;
    st.NRSECT(3, s) = s;
  }
  // The columns that are now free are cleared, so nothing of the old second structures remains
  // beyond next_structure.
  for (i8b k = st.NSECT + 1; k <= d * st.NSECT; ++k)
    for (i8b r = 1; r <= struc_rows; ++r)
      st.STRUC(r, k) = 0;
  st.NDIM = 1;
  st.next_structure = 1 + st.NSECT;
}

// A single structure with parameters over all the records runs over the levels of its factor, in their
// order: the records are put into that order (a stable sort on the factor's field), as a layout of two
// structures is; records already in order stay where they are.
void order_by_structure_factor(error_handler &eh, const structure_tables &st, record_layout &in) {
  // The row key is preferred and the column key stands in for it. The number is used below as a
  // field of the record.
  const i8b f = st.rcov_factors[1] != 0 ? st.rcov_factors[1] : st.rcov_factors[2];
  const i8b n = std::max<i8b>(in.records, 0), len = std::max<i8b>(in.fields, 0);
  if (f < 1 || f > len || n < 2 || !in.read || !in.reorder)
    return;
  // Element 0 holds the constant 1.0, so field f is found at index f and the buffer needs one
  // place more than there are fields.
  std::vector<wp> buffer(static_cast<std::size_t>(len + 1), 0.0), key(static_cast<std::size_t>(n));
  for (i8b i = 1; i <= n; ++i) {
    buffer[0] = 1.0;
    in.read(eh, i, buffer);
    if (eh.terminate)
      return;
    key[static_cast<std::size_t>(i - 1)] = buffer[static_cast<std::size_t>(f)];
  }
  std::vector<i8b> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), i8b{1});
  // order[k-1] is the old number of the record that comes k-th. Keys 3, 1, 2, 1 give 2, 4, 3, 1:
  // the two equal keys keep their sequence.
  std::stable_sort(order.begin(), order.end(), [&](i8b a, i8b b) {
    return key[static_cast<std::size_t>(a - 1)] < key[static_cast<std::size_t>(b - 1)];
  });
  // `key` is still in the old sequence, as only `order` was sorted. When it is already ascending,
  // neither the records nor in.order are touched.
  if (std::is_sorted(key.begin(), key.end()))
    return;
  in.reorder(eh, order);
  if (eh.terminate)
    return;
  if (in.order != nullptr && in.order->allocated() && in.order->size() >= n)
    for (i8b k = 1; k <= n; ++k)
      (*in.order)(in.order->lbound() + k - 1) = order[static_cast<std::size_t>(k - 1)];
}

// Looks only at messages after number `from`, so errors from earlier steps do not count, and
// continuation lines are passed over.
bool added_an_error(const error_handler &eh, i8b from) {
  for (i8b i = from + 1; i <= eh.message_count; ++i)
    if (eh.msg(i).etype >= ehs_error && eh.msg(i).etype != ehs_continuation)
      return true;
  return false;
}

} // namespace

void have_rcov(error_handler &eh, const communication &ct, structure_tables &st, model_tables &mt,
               i8b &varscale, const residual_inputs &in, rcov_completion &more, i8b &failure) {
  eht_scope scope(eh, "HAVE_RCOV");
  // The message count is taken before anything can be reported, and the early returns below call
  // report_failure so that `failure` does not stay 0 after an error.
  const i8b first_message = eh.message_count;
  failure = 0;
  const auto report_failure = [&] { failure = added_an_error(eh, first_message) ? 1 : 0; };
  const i8b nsect = std::max<i8b>(st.NSECT, 0), capacity = std::max<i8b>(more.structure_capacity, 1);
  if (!alloc_guarded(eh, nsect, sat_mul(3, nsect) + sat_mul(struc_rows, capacity) + st.NGAMMA + 1,
                     sizeof(i8b), [&] {
                       // The new tables are made as locals and swapped in once all three exist;
                       // the old ones are released with the locals.
                       farray2<i8b> sections(1, 3, 1, nsect), struc(1, struc_rows, 1, capacity);
                       farray1<i8b> types(0, st.NGAMMA);
                       st.NRSECT.swap(sections);
                       st.STRUC.swap(struc);
                       st.GTYPE.swap(types);
                     })) {
    report_failure();
    return;
  }
  // take_factors fills only keys that are 0, so keys from an earlier residual would otherwise
  // survive.
  st.next_structure = 1;
  st.rcov_factors = {0, 0, 0};

  // The section terms are the residual terms in section order.
  std::vector<i8b> terms;
  // The first two places of RTERMS are not terms, so two terms sit in RTERMS(3) and RTERMS(4).
  for (i8b k = 1; k <= st.NRTERM && k + 2 <= st.RTERMS.ubound(); ++k)
    terms.push_back(st.RTERMS(k + 2));
  i8b total = 0;
  setrcov(eh, ct, st, terms, mt, varscale, in, total);
  if (eh.terminate) {
    report_failure();
    return;
  }
  // Reads the table at the time of the call, so the tests below see classes changed by the steps
  // before them.
  const auto cls = [&](i8b s) { return struc_at(st, struc_class, s); };

  // Sigma parameterization of a single section: a free scale in the first structure.
  if (st.NSECT == 1 && st.NDIM == 1 && varscale > 0 && st.NRSECT(2, 1) == st.NGAMMA &&
      st.GCON(st.NGAMMA) == gcon_fixed && st.GAMMAS(st.NGAMMA) == 1.0 && struc_at(st, struc_nparam, 1) == 0 &&
      more.sigma_completion) {
    // The conditions mean that setstr added no parameter and the only variance is fixed at 1, so
    // nothing in the residual could be estimated. The new parameter belongs to the first
    // structure, and the error variance stays fixed.
    grow_gamma_arrays(eh, 1, st.NGAMMA, st.GAMMAS, st.GCON, &st.GTYPE);
    if (eh.terminate) {
      report_failure();
      return;
    }
    const i8b g = ++st.NGAMMA;
    st.STRUC(struc_nparam, 1) = 1;
    st.STRUC(struc_first_param, 1) = g;
    st.GCON(g) = gcon_positive;
    st.GAMMAS(g) = section_variance_share * reference_value(in.r, 1);
  }

  // Weighted or generalised model: the first structure of each section weighs the records.
  const bool plain = in.weight_fields[0] <= 0 && in.weight_fields[1] <= 0 &&
                     std::all_of(in.weight_codes.begin(), in.weight_codes.end(), [](i8b c) { return c < 2; });
  // Only class 0 becomes -1; a structure with a class of its own is left alone.
  if (!plain && st.NDIM == 1)
    for (i8b s = 1; s <= st.NSECT; ++s)
      if (cls(st.NRSECT(3, s)) == 0)
        st.STRUC(struc_class, st.NRSECT(3, s)) = -1;

  // The multivariate residual must be the unstructured trait form.
  if (more.mv_switch >= 2 && !(st.NDIM == 2 && cls(2) == 9)) {
    std::string asmv, us, asuv, us_trait;
    alt_directive_text(asmv, ct, "ASMV", "qualifier");
    alt_model_term_text(us, ct, "units.us()");
    alt_directive_text(asuv, ct, "ASUV");
    alt_model_term_text(us_trait, ct, "units.us(Trait)");
    if (more.asmv > 1)
      eh.eht_add(
          {.message = "the " + asmv + " may only be used with a " + us + " residual", .etype = ehs_notice});
    // Both switches fall back to 1 whatever ASUVFLAG says. The flag decides only whether the run
    // goes on with a notice or ends with an error.
    more.asmv = 1;
    more.mv_switch = 1;
    const bool asked = more.ASUVFLAG > 0;
    eh.eht_add({.message = asuv + " must be set since the multivariate residual is not " + us_trait,
                .etype = asked ? ehs_notice : ehs_error,
                .terminate = !asked});
    eh.eht_add({.message = "include mv in the model if there are any missing values in the data",
                .etype = ehs_continuation});
    if (cls(1) == 9 && cls(2) == 0)
      eh.eht_add(
          {.message = "note when specifying the residual the interaction operator is not commutative if "
                      "one or more of the terms includes the " +
                      ct.variable_name_trait + " keyword",
           .etype = ehs_continuation});
    if (eh.terminate) {
      report_failure();
      return;
    }
  }
  // With three sections of two structures the next free column is 7.
  st.next_structure = 1 + st.NDIM * st.NSECT;

  // Labelled grid factors.
  const i8b row = st.rcov_factors[1], col = st.rcov_factors[2];
  if (row != 0 || col != 0)
    for (i8b f : {col, row})
      if (f >= 1 && f <= static_cast<i8b>(more.label_flags.size()) &&
          more.label_flags[static_cast<std::size_t>(f - 1)] > 0)
        eh.eht_add({.message = factor_name(mt, f) + " is defined as a labelled factor, " +
                               "it may not sort the data correctly as labels are not sorted",
                    .etype = ehs_note});

  // Record order: sorted into the layout of a sectioned or row x column residual, otherwise the residual
  // must cover every record (a multivariate one once per trait).
  if (st.rcov_factors[0] != 0 || (in.NTRAIT == 1 && st.NDIM == 2 && row != 0 && col != 0)) {
    if (more.layout == nullptr) {
      eh.eht_add({.message = "sorting the data records into the layout of the residual model without the "
                             "records is not implemented yet",
                  .ecode = ehc_not_implemented,
                  .terminate = true});
      report_failure();
      return;
    }
    // The section, row and column keys are fields of the records.
    more.layout->key_fields = st.rcov_factors;
    // The keys must be in the layout before this call, and NDIM must still describe the product,
    // which is why identity products are merged only afterwards.
    sortrcov(eh, ct, st, *more.layout);
    if (eh.terminate) {
      report_failure();
      return;
    }
  } else {
    // 240 records with 2 traits need a total of 480. Any other total ends the run.
    const i8b cells = in.NDATA * std::max<i8b>(in.NTRAIT, 1);
    if (cells != total) {
      eh.eht_add({.message = "there are " + to_string_integer_i8b(cells) +
                             " data records but the residual model implies " + to_string_integer_i8b(total) +
                             " data records",
                  .etype = ehs_error,
                  .terminate = true});
      report_failure();
      return;
    }
    if (st.NSECT == 1 && cls(1) == 0 && (in.weight_fields[0] > 0 || in.weight_fields[1] > 0) && st.NDIM == 1)
      st.STRUC(struc_class, 1) = -1;
    if (st.NSECT == 1 && st.NDIM == 1 && cls(1) > 0 && struc_at(st, struc_nparam, 1) > 0 &&
        more.layout != nullptr) {
      order_by_structure_factor(eh, st, *more.layout);
      if (eh.terminate) {
        report_failure();
        return;
      }
    }
  }

  // Merging sets NDIM to 1, so sections such as id(Row):id(Column) can still meet the condition of
  // the next step.
  collapse_identity_products(st);

  // Several one-way sections.
  if (st.NSECT >= 2 && st.NDIM == 1 && (cls(1) == 0 || cls(1) == -1) && more.section_completion &&
      more.known != nullptr && more.known_count != nullptr) {
    // A single later section of positive class rules out known matrices for all the sections.
    bool later_positive = false;
    for (i8b s = 2; s <= st.NSECT; ++s)
      later_positive = later_positive || cls(st.NRSECT(3, s)) > 0;
    if (!later_positive)
      one_way_sections(eh, st, more);
  }
  // Errors that did not terminate, such as inconsistent sections, still make `failure` 1 here.
  report_failure();
}

} // namespace ondrel
