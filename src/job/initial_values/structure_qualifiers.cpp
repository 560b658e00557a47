#include "job/initial_values/structure_qualifiers.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "job/structures/structure_tables.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/directives/expand_constraints.hpp"
#include "model_description/name_rules.hpp"
#include "model_description/reader/initial_values_type.hpp"
#include "model_description/term_names.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace ondrel {

namespace {

inline constexpr i8b struc_subsection = 9;
inline constexpr i8b struc_coordinates = 12;
inline constexpr i8b class_power = 6;

void fail(error_handler &eh, const std::string &message, i8b etype = ehs_error) {
  eh.eht_add({.message = message,
              .etype = etype,
              .ecode = etype == ehs_internal ? not_given : ehc_invalid_syntax,
              .terminate = true});
}

i8b held(const farray1<i8b> &a, i8b i) {
  return a.allocated() && i >= a.lbound() && i <= a.ubound() ? a(i) : 0;
}

// Makes a 1-based vector hold index n; added elements 0.
bool lengthen(error_handler &eh, farray1<i8b> &a, i8b n) {
  reallocate_integer_i8b_1d(eh, a, {.upper = n, .keep = true, .exact = false, .fill = 0});
  return !eh.terminate;
}

// Step 1: equality groups. Letters and digits name groups above `base`; ":" fills a range of groups.
void equality_constraints(error_handler &eh, const ivalue_data &e, const std::string &L, i8b F, i8b C,
                          qualifier_target &t) {
  const std::string invalid =
      e.eq_constraints + " is not a valid string for supplying equality constraints for " + L;
  const std::string too_many =
      "incorrect number of values supplied in " + e.eq_constraints + " the equality constraints for" + L;
  std::string text = e.eq_constraints;
  i8b base = 0;
  if (!text.empty() && text.front() == '%') {
    text.erase(0, 1);
  } else {
    for (i8b i = 1; i <= t.NPAR; ++i)
      base = std::max(base, held(t.equality_groups, i));
  }
  bool error = false, over = false;
  expand_constraints(text, error, false, std::max<i8b>(C, 0), &over);
  if (over) // a count above the parameter count would give too many positions anyway
    return fail(eh, too_many);
  if (error)
    return fail(eh, invalid);

  const i8b last = F + C - 1;
  std::map<i8b, i8b> groups;
  const auto group_of = [&](i8b p) {
    const auto it = groups.find(p);
    return it != groups.end() ? it->second : held(t.equality_groups, p);
  };
  i8b p = F - 1;
  bool range = false;
  for (const char ch : rtrim_view(text)) {
    if (ch == ':') {
      range = true;
      continue;
    }
    const int c = static_cast<unsigned char>(ch);
    if (c < 33)
      return fail(eh, invalid);
    const i8b v = c < 'A' ? c - 48 : c - 64;
    if (range) {
      range = false;
      const i8b g = group_of(p);
      if (g < base + v - 1) {
        if (p + (base + v - 1 - g) > last) // the range alone runs past the structure
          return fail(eh, too_many);
        for (i8b q = g + 1; q <= base + v - 1; ++q)
          groups[++p] = q;
      }
    }
    ++p;
    if (v >= 1)
      groups[p] = base + v;
  }
  if (p > last)
    return fail(eh, too_many);
  if (groups.empty() || !lengthen(eh, t.equality_groups, groups.rbegin()->first))
    return;
  for (const auto &[q, g] : groups)
    if (q >= t.equality_groups.lbound())
      t.equality_groups(q) = g;
}

// Step 2: one constraint letter per parameter, the last letter filling the rest.
void parameter_space_constraints(error_handler &eh, const ivalue_data &e, const std::string &L, i8b F, i8b C,
                                 qualifier_target &t) {
  const std::string invalid =
      e.ps_constraints + " is not a valid string for supplying parameter space constraints for " + L;
  const std::string too_many = "incorrect number of values supplied in " + e.ps_constraints +
                               " the parameter space constraints for" + L;
  std::string text = e.ps_constraints;
  bool error = false, over = false;
  expand_constraints(text, error, true, std::max<i8b>(C, 0), &over);
  if (over)
    return fail(eh, too_many);
  if (error)
    return fail(eh, invalid);
  const std::string_view letters = rtrim_view(text);
  std::vector<i8b> codes;
  for (const char ch : letters) {
    const i8b code = get_constraint_id(std::string_view(&ch, 1));
    if (code < 1)
      return fail(eh, invalid);
    codes.push_back(code);
  }
  const i8b k = static_cast<i8b>(codes.size());
  if (k > C)
    return fail(eh, too_many);
  if (k == 0 || !lengthen(eh, t.GCON, F + C - 1))
    return; // an empty text leaves the codes as they are
  for (i8b i = 1; i <= C; ++i)
    t.GCON(F + i - 1) = codes[static_cast<std::size_t>(std::min(i, k) - 1)];
}

// A whole number spelt by the text, when it is one.
bool whole_number(std::string_view text, i8b &value) {
  text = rtrim_view(text);
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  if (text.empty())
    return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Step 3. A distance structure's points were laid out when its coordinates were set up, before these
// qualifiers: a subsection there would form no groups of points, so it is refused rather than ignored,
// as is the subsection of any other structure (see below).
void subsection(error_handler &eh, const ivalue_data &e, const std::string &L, i8b s, qualifier_target &t) {
  if (t.STRUC(struc_class, s) == class_power) {
    eh.eht_add({.message = "groups of points (subsection " + std::string(rtrim_view(e.subsection)) +
                           ") of the distance structure of " + L + " are not implemented yet",
                .ecode = ehc_not_implemented,
                .terminate = true});
    return;
  }
  i8b value = 0;
  if (whole_number(e.subsection, value)) {
  } else if (equal_trimmed(e.subsection, "NoValueSupplied")) {
    value = 0; // no subsection: a negative value would read as a data entry
  } else {
    value = get_factor_id(static_cast<i8b>(t.factor_names.size()), t.factor_names, rtrim_view(e.subsection));
    if (value == 0)
      return fail(eh, "the term " + e.subsection + " used when subsection for " + L +
                          " doe not exist in the model");
  }
  // The structures read their sections from a data entry of codes that no stage forms from the named
  // factor, so a subsection would leave one block where several were asked.
  if (value > 0) {
    eh.eht_add({.message = "the subsection " + std::string(rtrim_view(e.subsection)) +
                           " of the structure of " + L + " is not implemented yet",
                .ecode = ehc_not_implemented,
                .terminate = true});
    return;
  }
  t.STRUC(struc_subsection, s) = value;
}

std::string_view factor_name(const qualifier_target &t, i8b id) {
  return id >= 1 && id <= static_cast<i8b>(t.factor_names.size())
             ? rtrim_view(t.factor_names[static_cast<std::size_t>(id - 1)])
             : std::string_view{};
}

// Step 4: the structure takes the parameters of the first like structure formed on the named factor.
void use_as_same(error_handler &eh, const ivalue_data &e, const std::string &L, i8b s, i8b F, i8b C,
                 qualifier_target &t) {
  const i8b id =
      get_factor_id(static_cast<i8b>(t.factor_names.size()), t.factor_names, rtrim_view(e.use_as_same));
  if (id == 0)
    return fail(eh, "the term " + e.use_as_same + " used when setting error structure for " + L +
                        " doe not exist in the model");
  i8b j = 0;
  for (i8b c = 1; c <= t.NSTR && j == 0; ++c)
    if (t.STRUC(struc_factor, c) == id && t.STRUC(struc_first_param, c) != F &&
        t.STRUC(struc_order, c) == t.STRUC(struc_order, s))
      j = c;
  if (j == 0)
    return fail(eh, "unable to find which block of struc values are associated with " + e.use_as_same,
                ehs_internal);
  for (i8b i = F; i <= F + C - 1; ++i)
    t.GAMMAS(i) = missing_value;
  for (i8b r = 1; r <= 6; ++r)
    t.STRUC(r, s) = t.STRUC(r, j);
  eh.eht_add({.message = "variance structure for " + L + " equated to " +
                         std::string(factor_name(t, t.STRUC(struc_factor, j))) + " in " +
                         std::string(factor_name(t, t.STRUC(struc_term, j))),
              .etype = ehs_notice});
}

// Step 5: the coordinates replace the data vector of the structure's known matrix.
void coordinates(error_handler &eh, const ivalue_data &e, const std::string &L, i8b s, i8b n,
                 qualifier_target &t) {
  const i8b m = t.STRUC(struc_coordinates, s);
  if (m == 0)
    return fail(eh, "No cordinates required for " + L);
  const bool held_vector = m >= 1 && m <= t.known.SIZE() && t.known.m(m).AINV.allocated() &&
                           t.known.m(m).nrow == n && t.known.m(m).AINV.size() >= n;
  if (!held_vector)
    return fail(eh, "something went wrong whilst processing the coord information for " + L, ehs_internal);
  const i8b K = e.coord.size();
  if (K != n)
    return fail(eh, "wrong number of coordinates specified for " + L);
  farray1<wp> &data = t.known.m(m).AINV;
  for (i8b i = 0; i < K; ++i)
    data(data.lbound() + i) = e.coord(e.coord.lbound() + i);
}

// Step 6: the structure is evaluated at half its order; DIAG, US and CHOL keep the parameters of that.
void sing(error_handler &eh, i8b s, i8b n, i8b F, i8b C, qualifier_target &t) {
  if (n % 2 != 0) // checked before anything is written
    return fail(eh, "invalid number of levels for SING option, was expecting an even number, observed = " +
                        std::to_string(n));
  t.STRUC(struc_formed, s) = 2;
  const i8b h = n / 2;
  i8b Cp = C;
  switch (t.STRUC(struc_class, s)) {
  case 8:
    Cp = h;
    break;
  case 9:
  case 11:
    Cp = h * (h + 1) / 2;
    break;
  default:
    return;
  }
  t.STRUC(struc_nparam, s) = Cp;
  for (i8b i = F + Cp; i <= F + C - 1; ++i)
    t.GAMMAS(i) = missing_value;
  if (F + C - 1 == t.NPAR)
    t.NPAR = F + Cp - 1;
}

bool has_any(const std::string &text) {
  return !is_blank(text);
}

} // namespace

void apply_structure_qualifiers(error_handler &eh, const ivalue_data &entry, i8b s, const std::string &L,
                                qualifier_target &t) {
  eht_scope scope(eh, "APPLY_STRUCTURE_QUALIFIERS");
  if (s < 1 || s > t.NSTR || !t.STRUC.allocated() || s > t.STRUC.ubound(2)) {
    fail(eh, "no structure to apply the qualifiers of " + L + " to", ehs_internal);
    return;
  }
  const i8b n = t.STRUC(struc_order, s), C = std::max<i8b>(t.STRUC(struc_nparam, s), 0);
  const i8b F = t.STRUC(struc_first_param, s);
  if (C > 0 && (F < 1 || !t.GAMMAS.allocated() || F + C - 1 > t.GAMMAS.ubound())) {
    fail(eh, "the parameters of the structure of " + L + " lie outside the variance parameters",
         ehs_internal);
    return;
  }
  if (has_any(entry.eq_constraints))
    equality_constraints(eh, entry, L, F, C, t);
  if (!eh.terminate && has_any(entry.ps_constraints))
    parameter_space_constraints(eh, entry, L, F, C, t);
  if (!eh.terminate && has_any(entry.subsection))
    subsection(eh, entry, L, s, t);
  if (!eh.terminate && has_any(entry.use_as_same))
    use_as_same(eh, entry, L, s, F, C, t);
  if (!eh.terminate && entry.coord.allocated() && entry.coord.size() >= 1)
    coordinates(eh, entry, L, s, n, t);
  if (!eh.terminate && entry.sing != 0)
    sing(eh, s, n, F, C, t);
}

void apply_structure_qualifiers(error_handler &eh, const initial_values &store, std::span<const i8b> s,
                                std::span<const std::string> labels, qualifier_target &t) {
  const i8b M = std::min({store.count, static_cast<i8b>(s.size()), static_cast<i8b>(labels.size())});
  for (i8b N = 1; N <= M && !eh.terminate; ++N)
    apply_structure_qualifiers(eh, store.entries(N), s[static_cast<std::size_t>(N - 1)],
                               labels[static_cast<std::size_t>(N - 1)], t);
}

} // namespace ondrel
