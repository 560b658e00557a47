/*
 * Turns one model term into columns of STRUC with their parameters in GAMMAS and GCON. The term is
 * first expanded into atomic factors; for a residual the sort keys are then derived from them.
 * setstr walks the factors from left to right, gathers the levels of adjacent plain factors in U,
 * and forms a structure, mostly through newstr, when it meets a factor that needs one. At the end
 * a random term of several plain identity structures receives one variance. The column s, the
 * levels U and the count b are shared by the local functions, so the sequence of calls matters.
 */
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/trimmed_text.hpp"
#include "job/structures/structure_formation.hpp"
#include "job/structures/structure_tables.hpp"
#include "model_description/reader/model_tables.hpp"
#include "model_description/term_node_predicates.hpp"

#include <string>
#include <vector>

namespace ondrel {

namespace {

// The term as its atomic factors: an interaction (no data column, a positive first operand) is replaced
// by its two operands until none is left. A factor number outside the table, or a chain that keeps
// growing (a table whose interactions refer back to themselves), is refused.
bool expand_term(error_handler &eh, const model_tables &mt, i8b t, std::vector<i8b> &lst) {
  lst.assign(1, t);
  const std::size_t most = static_cast<std::size_t>(mt.NFACT) + 1;
  for (std::size_t i = 0; i < lst.size();) {
    const i8b f = lst[i];
    // A list longer than NFACT + 1 is taken as a sign of interactions that refer back to
    // themselves; without this limit the loop would not end.
    if (f < 1 || f > mt.NFACT || lst.size() > most) {
      eh.eht_add({.message = "the term " + trimmed_text(t >= 1 && t <= mt.NFACT ? mt.FACTOR(t) : "") +
                             " does not resolve into factors of the model",
                  .etype = ehs_internal});
      return false;
    }
    if (mt.NLEV(f) == 0 && mt.INTER(1, f) >= 1) {
      // i does not move on, so the first operand is expanded in turn and the order of the factors
      // is kept. If 7 is 6 by 3 and 6 is 1 by 2, the list goes from 7 to 6, 3 and then to 1, 2, 3.
      lst[i] = mt.INTER(1, f);
      lst.insert(lst.begin() + static_cast<std::ptrdiff_t>(i) + 1, mt.INTER(2, f));
      continue;
    }
    ++i;
  }
  return true;
}

// The record field of factor f, and of a model-function factor its argument's field (0 without one).
i8b field_of(const model_tables &mt, i8b f) {
  return mt.INTER(3, f) + 1;
}
i8b argument_field(const model_tables &mt, i8b f) {
  // For a model function INTER(3) is the number of another factor, not a field, so the field is
  // read from that factor.
  const i8b a = mt.INTER(3, f);
  return a >= 1 && a <= mt.NFACT ? mt.INTER(3, a) + 1 : 0;
}
// The field a key takes for factor f: its argument's for a model function, its own otherwise.
i8b key_field(const model_tables &mt, i8b f) {
  return mt.INTER(1, f) == -40 ? argument_field(mt, f) : field_of(mt, f);
}

// The keys are section, row and column, with 0 for none. Some branches leave an entry unwritten,
// so the caller must pass them as zeros.
void sort_keys(error_handler &eh, const structure_settings &settings, const model_tables &mt,
               const std::vector<i8b> &lst, i8b t, std::array<i8b, 3> &keys) {
  const i8b nL = static_cast<i8b>(lst.size());
  i8b n = nL;
  // A last factor with as many levels as there are traits is no key of the records, so it is left
  // out of the count that selects the case below.
  if (settings.trait_count > settings.reference_order && nL >= 2 &&
      mt.FLEVEL(lst.back()) == settings.trait_count)
    --n;
  const i8b f1 = lst[0];
  const bool section = mt.INTER(1, f1) == -15;
  if (n >= 4) {
    eh.eht_add(
        {.message = "Assuming data is pre-sorted: " + trimmed_text(mt.FACTOR(t)), .etype = ehs_notice});
    keys = {0, 0, 0};
  } else if (section && n == 3) {
    keys = {field_of(mt, f1), field_of(mt, lst[1]), field_of(mt, lst[2])};
    for (std::size_t j = 1; j <= 2; ++j)
      if (mt.INTER(1, lst[j]) == -40)
        keys[j] = argument_field(mt, lst[j]);
  } else if (section && n == 2) {
    const i8b f2 = lst[1], kind2 = mt.INTER(1, f2);
    // The first factor stays the section key. The second adds a row key if it is a function with
    // levels and an argument field, or a plain factor; other functions and kind -9 add none.
    if (kind2 == -40 && mt.NLEV(f2) != 0 && argument_field(mt, f2) != 0)
      keys = {field_of(mt, f1), argument_field(mt, f2), 0};
    else if (kind2 == -40 || kind2 == -9)
      keys = {field_of(mt, f1), 0, 0};
    else
      keys = {field_of(mt, f1), field_of(mt, f2), 0};
  } else if (n == 1) {
    const i8b kind = mt.INTER(1, f1);
    keys = {0, kind == -40 ? argument_field(mt, f1) : kind == -9 ? 0 : field_of(mt, f1), 0};
  } else if (n == 2) {
    keys[0] = 0;
    // The row and column places keep their position: a factor whose NLEV is not 1 leaves a 0 in
    // its own place and the other does not move up.
    for (std::size_t j = 0; j < 2; ++j)
      keys[j + 1] = mt.NLEV(lst[j]) == 1 ? key_field(mt, lst[j]) : 0;
  } else if (n == 3) {
    for (std::size_t j = 0; j < 3; ++j) {
      const i8b f = lst[j];
      if (mt.INTER(1, f) != -40)
        keys[j] = field_of(mt, f);
      else if (argument_field(mt, f) != 0)
        keys[j] = argument_field(mt, f);
    }
  }
}

// Whether some factor of the term carries a variance model of its own.
bool has_variance_model(const communication &ct, const model_tables &mt, const std::vector<i8b> &lst) {
  for (i8b f : lst) {
    // Kind -2 counts only from INTER(4) = 2 on, and xfa is recognised by its name whatever its
    // kind.
    const i8b kind = mt.INTER(1, f);
    if (kind == -40 || kind == -1 || kind == -9 || (kind == -2 && mt.INTER(4, f) >= 2) ||
        is_model_fun(ct, mt.FACTOR(f), "xfa"))
      return true;
  }
  return false;
}

// b after forming a random-term structure of factor f, by its class and its name.
i8b scale_count(const communication &ct, const std::string &name, i8b cls, i8b b) {
  // 99 stands for "a scale is present". It exceeds the number of structures of ordinary terms, so
  // the test b <= m in setstr fails; otherwise b grows by one per structure.
  if (cls > 7)
    return 99;
  if (is_model_fun(ct, name, "id"))
    return b + 1;
  if (is_model_fun(ct, name, "id", "v"))
    return 99;
  // At least two characters must stand before the bracket, so a function with a one-letter name is
  // not read as one with the ending v or h.
  const std::size_t bracket = name.find(ct.fun_open_brace);
  if (bracket != std::string::npos && bracket >= 2 &&
      (is_model_fun(ct, name, std::nullopt, "v") || is_model_fun(ct, name, std::nullopt, "h")))
    return 99;
  return b + 1;
}

} // namespace

void setstr(error_handler &eh, const communication &ct, structure_tables &st, i8b first, i8b &count,
            fspan1<wp> r, i8b t, i8b g0, i8b structure_count, farray1<i8b> *param_sizes, i8b &b,
            i8b &varscale, const structure_settings &settings, std::array<i8b, 3> *keys, model_tables &mt) {
  eht_scope scope(eh, "SETSTR");
  std::vector<i8b> lst;
  if (!expand_term(eh, mt, t, lst))
    return;
  const bool residual = keys != nullptr;
  // Returning here leaves `count` and `b` as the caller set them. A residual whose first factor
  // has a nonzero NLEV goes on even without a variance model.
  if ((!residual || mt.NLEV(lst[0]) == 0) && !has_variance_model(ct, mt, lst))
    return;
  if (residual)
    sort_keys(eh, settings, mt, lst, t, *keys);

  farray2<i8b> &S = st.STRUC;
  const auto ref = [&](i8b i) { return reference_value(r, i); };
  // s is the last column filled, U the levels gathered so far, and X the kind of the next factor,
  // with -999 for none.
  i8b s = first - 1, U = 1, X = -999, ncorr = structure_count;
  b = 0;
  const auto after_forming = [&](i8b f) {
    // A residual gets 99 straight away, because its section already has an error variance and must
    // not receive another below.
    b = residual ? 99 : scale_count(ct, trimmed_text(mt.FACTOR(f)), S(struc_class, s), b);
    U = 1;
    X = -999;
  };
  const auto form = [&](i8b f, i8b Uprime) {
    ++s;
    grow_struc(eh, S, s);
    if (eh.terminate)
      return false;
    newstr(eh, ct, st, s, f, r, g0, ncorr, t, residual, settings, varscale, mt);
    if (eh.terminate)
      return false;
    // The order is set after newstr and includes the gathered levels: U = 4 and a factor of 10
    // levels give 40.
    S(struc_order, s) = Uprime * mt.FLEVEL(f);
    after_forming(f);
    return true;
  };
  const i8b nL = static_cast<i8b>(lst.size());
  for (i8b Y = 0; Y < nL; ++Y) {
    const i8b f = lst[static_cast<std::size_t>(Y)], kind = mt.INTER(1, f);
    const bool last = Y == nL - 1;
    if (kind == -1 || kind == -2) {
      if (!form(f, 1))
        return;
      continue;
    }
    if (kind == -40) {
      // For a function without an argument the size of the whole term is noted as a negative
      // number; a g0 outside the array is ignored.
      if (!residual && mt.INTER(3, f) == 0 && param_sizes != nullptr && g0 >= param_sizes->lbound() &&
          g0 <= param_sizes->ubound())
        (*param_sizes)(g0) = -mt.FLEVEL(t);
      if (U >= 2) {
        // The merged plain factors before the model function: one identity column.
        ++s;
        grow_struc(eh, S, s);
        if (eh.terminate)
          return;
        S(struc_order, s) = U;
        for (i8b row = 2; row <= 13; ++row)
          S(row, s) = 0;
        S(struc_term, s) = t;
        S(struc_formed, s) = 1;
        S(struc_factor, s) = Y >= 1 ? lst[static_cast<std::size_t>(Y - 1)] : 0;
      }
      if (!form(f, 1))
        return;
      continue;
    }
    // A plain factor.
    if (mt.FLEVEL(f) == 1 && !last)
      continue;
    // The next factor decides whether this one can be merged. Three plain factors of 3, 4 and 5
    // levels in a random term bring U to 3, then 12, and the last forms one structure of order 60.
    if (!last) {
      const i8b next = lst[static_cast<std::size_t>(Y + 1)];
      X = is_model_fun(ct, mt.FACTOR(next), "xfa") ? -40 : mt.INTER(1, next);
    }
    // A residual does not merge, so its row and column factors keep structures of their own.
    if (is_model_fun(ct, mt.FACTOR(f), "xfa") || residual) {
      if (!form(f, U))
        return;
    } else if (X == -1 && settings.reference_order >= 2 && mt.FLEVEL(f) == settings.reference_order) {
      // The trait structure of a trait factor paired with a relationship factor.
      const i8b n = settings.reference_order, q = n * (n + 1) / 2;
      // The packed matrix of n traits needs q elements, 6 for three traits, and room for them must
      // exist before the writes below.
      grow_gamma_arrays(eh, q, st.NGAMMA, st.GAMMAS, st.GCON);
      ++s;
      ++b;
      grow_struc(eh, S, s);
      if (eh.terminate)
        return;
      for (i8b row = 1; row <= struc_rows; ++row)
        S(row, s) = 0;
      S(struc_order, s) = n;
      S(struc_nparam, s) = q;
      S(struc_class, s) = 9;
      S(struc_first_param, s) = st.NGAMMA + 1;
      S(struc_subclass, s) = 1;
      S(struc_term, s) = t;
      S(struc_formed, s) = 1;
      S(struc_factor, s) = f;
      for (i8b i = 1; i <= q; ++i)
        st.GAMMAS(st.NGAMMA + i) = 0.033 * ref(i);
      // Constraint codes already set for these elements are kept; only when the first is not
      // positive are all q filled.
      if (st.GCON(st.NGAMMA + 1) <= 0)
        for (i8b i = 1; i <= q; ++i)
          st.GCON(st.NGAMMA + i) = gcon_positive;
      // NGAMMA moves on last, since the parameter position and the loops above count from its old
      // value.
      st.NGAMMA += q;
      U = 1;
      X = -999;
    } else if (X > 0 && !last) {
      U *= mt.FLEVEL(f);
    } else if (!form(f, U)) {
      return;
    }
  }

  // One variance for a term whose structures carry none.
  const i8b m = s - (first - 1);
  // A term with a single structure is never bare: without parameters it is refused here, and with
  // parameters by the loop. Two or more structures must all have class 0 and no parameter.
  bool bare = m >= 1 && b <= m && !(m == 1 && S(struc_nparam, first) == 0);
  for (i8b j = first; bare && j <= s; ++j)
    bare = S(struc_class, j) == 0 && S(struc_nparam, j) == 0;
  if (bare) {
    grow_gamma_arrays(eh, 1, st.NGAMMA, st.GAMMAS, st.GCON, &st.GTYPE);
    if (eh.terminate)
      return;
    const i8b g = ++st.NGAMMA;
    // With varscale 1 or more, a reference value of 40 gives a start of 2; otherwise the start is
    // 0.1, a ratio rather than a variance.
    st.GAMMAS(g) = varscale >= 1 ? 0.05 * ref(1) : 0.1;
    st.GTYPE(g) = 2;
    st.GCON(g) = gcon_positive;
    S(struc_nparam, first) += 1;
    if (S(struc_first_param, first) == 0)
      S(struc_first_param, first) = g;
    if (const i8b f16 = S(struc_factor, first); f16 != 0) {
      const i8b f14 = S(struc_term, first);
      const auto nm = [&](i8b i) {
        return i >= 1 && i <= mt.NFACT ? trimmed_text(mt.FACTOR(i)) : std::string();
      };
      eh.eht_add(
          {.message = "adding Variance parameter for " + nm(f14) + ";" + nm(f16), .etype = ehs_warning});
    }
  }
  // Written only on full completion, so after an early return the caller still has its own value.
  count = m;
}

} // namespace ondrel
