/*
 * Builds the residual structures of a job without a residual model and gives them starting values.
 * not_autoar replaces STRUC and NRSECT, then appends a section's error variance, its section
 * structure and, with several traits, a trait structure. NSTRUC stays one past the last structure
 * formed and NGAMMA on the last parameter in use, so the arrays are grown before either moves on.
 * not_autoar_model_checks must run once the structures are in place, because it finds them by
 * counting back from NSTRUC.
 */
#include "job/structures/default_sections.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"
#include "job/structures/structure_formation.hpp"
#include "job/structures/structure_tables.hpp"

#include <algorithm>
#include <array>

namespace ondrel {

namespace {

// The position equals the class code, so the empty names at 4 and 6 hold places: class 9, which
// the trait structure is given, must stay "US".
constexpr std::array<std::string_view, 16> class_names_table{
    "ID", "AR", "MA", "ARMA", "", "COR", "", "OWN", "DIAG", "US", "FA", "CHOL", "ANTE", "FACV", "SAR", "XFA"};

// Codes outside the table give an empty name instead of an out-of-range read; the weights class -1
// gives k = 0 and takes this way.
std::string class_name(std::span<const std::string_view> names, i8b cls) {
  const i8b k = cls + 1;
  return k >= 1 && k <= static_cast<i8b>(names.size()) ? std::string(names[static_cast<std::size_t>(k - 1)])
                                                       : std::string();
}

// The data-based start of a section variance: 0.4 times the variance of its non-zero responses.
bool section_variance_from_data(const default_section_inputs &in, const structure_tables &st, i8b h,
                                wp &value, wp &scratch) {
  // Section h starts after the cells of the sections before it: sections 1 and 2 with 10 and 8
  // cells put section 3 at offset 18.
  i8b start = 0;
  for (i8b s = 1; s < h; ++s)
    start += st.NRSECT(1, s);
  i8b n = 0;
  wp sd = 0.0, sd2 = 0.0;
  for (i8b i = 1; i <= st.NRSECT(1, h); ++i) {
    const i8b k = in.record_order.lbound() + start + i - 1;
    if (k > in.record_order.ubound())
      break;
    const i8b rec = in.record_order(k);
    if (rec < in.responses.lbound() || rec > in.responses.ubound())
      continue;
    const wp y = in.responses(rec);
    // Set before the tests below, so a zero or missing response also ends up in scratch.
    scratch = y;
    if (y == 0.0 || y == missing_value)
      continue;
    const wp d = y - in.c0;
    ++n;
    sd += d;
    sd2 += d * d;
  }
  if (n <= 1)
    return false;
  const wp nn = static_cast<wp>(n);
  // With c0 = 0 the responses 2, 4, 0, 6 give n = 3, sd = 12 and sd2 = 56, so the value is 0.4 *
  // (56 - 144 / 3) / 3, about 1.07.
  value = 0.4 * (sd2 - sd * sd / nn) / nn;
  return true;
}

} // namespace

std::span<const std::string_view> structure_class_names() {
  return class_names_table;
}

std::string prarar(const structure_tables &st, i8b s1, i8b s2, i8b h, i8b j,
                   std::span<const std::string_view> class_names) {
  const i8b p1 = struc_at(st, struc_nparam, s1), p2 = struc_at(st, struc_nparam, s2);
  // A structure shows its own parameter only if it has exactly one and the other has at most one;
  // otherwise, or when the index lies outside GAMMAS, it shows 1.
  const auto shown = [&](i8b s, i8b p, i8b other) {
    const i8b first = struc_at(st, struc_first_param, s);
    if (p == 1 && other <= 1 && first >= 1 && first <= st.GAMMAS.ubound())
      return st.GAMMAS(first);
    return 1.0;
  };
  const auto part = [&](i8b s, wp v) {
    return class_name(class_names, struc_at(st, struc_class, s)).substr(0, 2) + "(" +
           format_text("G12.5", {v}) + ")";
  };
  const wp var = j >= 1 && j <= st.GAMMAS.ubound() ? st.GAMMAS(j) : 0.0;
  return " Section" + format_text("I4", {h}) + "[" + format_text("I6", {struc_at(st, struc_order, s1)}) +
         " x" + format_text("I4", {struc_at(st, struc_order, s2)}) + "] " + part(s1, shown(s1, p1, p2)) +
         " x " + part(s2, shown(s2, p2, p1)) + "  Variance " + format_text("G12.5", {var});
}

// Settles GAMMAS(j) by the number of traits and sections, then reports it. The error returns come
// before the cells are added to total, so the caller must test eh.terminate before using the sum.
void not_autoar_model_checks(error_handler &eh, const communication &ct, const default_section_inputs &in,
                             structure_tables &st, i8b h, i8b j, bool &two_way_report, wp &scratch,
                             i8b &total) {
  eht_scope scope(eh, "NOT_AUTOAR_MODEL_CHECKS");
  const i8b T = in.T;
  if (T > 1) {
    // With several traits the trait structure carries the scale, so a variance not given is held
    // at 1; if both were free, only their product could be determined.
    if (st.GAMMAS(j) == missing_value) {
      st.GAMMAS(j) = 1.0;
      st.GCON(j) = gcon_fixed;
    }
    const i8b order = struc_at(st, struc_order, st.NSTRUC - 1);
    if (st.NSECT == 1 && order != T) {
      eh.eht_add(
          {.message = "when checking the R structures, expected the second dimension of error to have " +
                      to_string_integer_i8b(T) + " not " + to_string_integer_i8b(order) + " levels",
           .etype = ehs_error,
           .terminate = true});
      return;
    }
  } else if (st.NSECT == 1) {
    if (st.GAMMAS(j) == missing_value) {
      st.GAMMAS(j) = 1.0;
    } else if (in.switch_c == 1 && in.switch_a && in.switch_b > 0) {
      // The given variance is held and a free scale takes over.
      grow_gamma_arrays(eh, 1, st.NGAMMA, st.GAMMAS, st.GCON);
      if (eh.terminate)
        return;
      // The new parameter becomes the single parameter of structure 1, while GAMMAS(j) keeps its
      // given value and is fixed, so the two do not compete for the same scale.
      const i8b g = ++st.NGAMMA;
      st.GCON(j) = gcon_fixed;
      st.GCON(g) = gcon_positive;
      st.STRUC(struc_nparam, 1) = 1;
      st.STRUC(struc_class, 1) = 0;
      st.STRUC(struc_first_param, 1) = g;
      // The free scale starts at a share of the first reference value, not at the given variance.
      st.GAMMAS(g) = section_variance_share * reference_value(in.r, 1);
    } else if (st.GCON(j) != gcon_fixed) {
      // A single section's free variance starts at 1 whatever value was given; a fixed one keeps
      // its value.
      st.GAMMAS(j) = 1.0;
    }
  } else if (st.GAMMAS(j) == missing_value) {
    wp value = 0.0;
    if (!section_variance_from_data(in, st, h, value, scratch)) {
      eh.eht_add({.message = "issue when running model checks on R structures",
                  .etype = ehs_error,
                  .terminate = true});
      return;
    }
    st.GAMMAS(j) = value;
  }

  // Report.
  const i8b cells = st.NRSECT(1, h);
  std::string line;
  const auto section_line = [&](i8b number, std::string_view label) {
    return format_text("I8", {cells}) + " units in section" + format_text("I4", {number}) +
           "; initial variance" + format_text("G12.5", {st.GAMMAS(j)}) + (label.empty() ? "" : "  ") +
           std::string(label);
  };
  if (in.dimension_count <= 1) {
    if (h == 1 && in.switch_c == 2 && st.NSECT > 1)
      two_way_report =
          struc_at(st, struc_nparam, st.NSTRUC - 1) <= 1 && struc_at(st, struc_nparam, st.NSTRUC - 2) < 2;
    if (two_way_report)
      line = prarar(st, st.NSTRUC - 2, st.NSTRUC - 1, h, j, in.class_names);
    else if (st.NSECT > 1)
      line = section_line(h, {});
  } else if (in.label_limit < in.dimension_count) {
    const i8b code = h >= in.level_codes.lbound() && h <= in.level_codes.ubound() ? in.level_codes(h) : h;
    line = section_line(code, {});
  } else {
    // The clamp keeps a negative length from turning into a huge unsigned count.
    std::string label;
    if (h >= 1 && h <= static_cast<i8b>(in.labels.size()))
      label = in.labels[static_cast<std::size_t>(h - 1)].substr(
          0, static_cast<std::size_t>(std::clamp<i8b>(in.label_length, 0, 24)));
    line = section_line(h, format_text("A20", {label}));
  }
  if (!line.empty() && ct.output_to_file)
    io_write_line(report_file_unit, line);
  total += cells;
}

void not_autoar(error_handler &eh, const communication &ct, const default_section_inputs &in,
                structure_tables &st, bool &two_way_report, wp &scratch) {
  eht_scope scope(eh, "NOT_AUTOAR");
  st.NSTRUC = 1;
  two_way_report = false;
  const i8b nsect = std::max<i8b>(st.NSECT, 0), columns = std::max<i8b>(in.structure_columns, 1);
  // Both arrays are built before either is swapped in, so a failed allocation leaves the old ones
  // in place.
  if (!alloc_guarded(eh, nsect, sat_mul(3, nsect) + sat_mul(struc_rows, columns), sizeof(i8b), [&] {
        farray2<i8b> sections(1, 3, 1, nsect), struc(1, struc_rows, 1, columns);
        st.NRSECT.swap(sections);
        st.STRUC.swap(struc);
      }))
    return;
  const i8b M = in.cells, T = std::max<i8b>(in.T, 1);
  if (nsect > 1) {
    eh.eht_add({.message = "the default residual has " + to_string_integer_i8b(nsect) +
                           " sections; only one default section can be formed",
                .etype = ehs_internal});
    return;
  }
  i8b total = 0;
  for (i8b h = 1; h <= nsect; ++h) {
    // The section's error variance.
    grow_gamma_arrays(eh, 1, st.NGAMMA, st.GAMMAS, st.GCON);
    if (eh.terminate)
      return;
    const i8b j = ++st.NGAMMA;
    st.GAMMAS(j) = in.s0;
    st.GCON(j) = in.Kc > 0 && !in.switch_a ? gcon_fixed : gcon_positive;
    st.NRSECT(1, h) = M;
    st.NRSECT(2, h) = j;
    st.NRSECT(3, h) = st.NSTRUC;
    // The section structure.
    grow_struc(eh, st.STRUC, st.NSTRUC + 1);
    if (eh.terminate)
      return;
    // Cells are records times traits, so 12 cells with T = 2 give order 6, and the trait structure
    // of order 2 restores the 12.
    st.STRUC(struc_order, st.NSTRUC) = M / T;
    // A weights field in data column 1 weighs the records as much as any other column.
    st.STRUC(struc_class, st.NSTRUC) = in.Ka > 0 || in.Kb > 0 || in.Kc > 0 ? -1 : 0;
    st.STRUC(struc_formed, st.NSTRUC) = 1;
    ++st.NSTRUC;
    if (T > 1) {
      // The trait structure: I x US.
      const i8b q = T * (T + 1) / 2, s = st.NSTRUC;
      grow_gamma_arrays(eh, q, st.NGAMMA, st.GAMMAS, st.GCON);
      if (eh.terminate)
        return;
      for (i8b row = 1; row <= struc_rows; ++row)
        st.STRUC(row, s) = 0;
      st.STRUC(struc_order, s) = T;
      st.STRUC(struc_nparam, s) = q;
      st.STRUC(struc_class, s) = 9;
      st.STRUC(struc_first_param, s) = st.NGAMMA + 1;
      st.STRUC(struc_formed, s) = 1;
      for (i8b i = 1; i <= q; ++i) {
        const i8b g = st.NGAMMA + i;
        if (in.q0 == T) {
          st.GAMMAS(g) = 0.0;
          st.GCON(g) = gcon_fixed;
        } else {
          st.GAMMAS(g) = 0.33 * reference_value(in.r, i);
          st.GCON(g) = gcon_positive;
        }
      }
      // Diagonal element i of the row-wise packed triangle sits at i * (i + 1) / 2, that is 1, 3
      // and 6 for T = 3, so the fixed structure becomes the identity.
      if (in.q0 == T)
        for (i8b i = 1; i <= T; ++i)
          st.GAMMAS(st.NGAMMA + i * (i + 1) / 2) = 1.0;
      else
        eh.eht_add({.message = "assuming I x US variable structure for Residual", .etype = ehs_note});
      st.NGAMMA += q;
      ++st.NSTRUC;
    }
    not_autoar_model_checks(eh, ct, in, st, h, j, two_way_report, scratch, total);
    if (eh.terminate)
      return;
  }
  // Without a section total stays 0, so a job that still has data cells ends here.
  if (total != M)
    eh.eht_add({.message = "Error structures are the wrong size, they imply " + to_string_integer_i8b(total) +
                           " data cells, but the data has " + to_string_integer_i8b(M),
                .etype = ehs_error,
                .terminate = true});
}

} // namespace ondrel
