/*
 * Turns internal names into the wording of the user's own syntax and builds level labels from the
 * data summary's tables. The two text functions trim the name first and then branch on ct.sa_like.
 * The label function works in stages: it finds the term's label source, maps the level through
 * recodings and special-term values, then formats the result by label kind. Table reads go through
 * one bounds-checked 1-based lookup, and a failed read reports an internal error and leaves the
 * label blank.
 */
#include "model_description/directives/user_facing_names.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"

#include <cmath>

namespace ondrel {

namespace {

std::string blank_trimmed(std::string_view s) {
  s = rtrim_view(s);
  const std::size_t first = s.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string() : std::string(s.substr(first));
}

// Element i (from 1) of a table, or false when the table does not hold it.
template <class T> bool entry(std::span<const T> table, i8b i, T &value) {
  // On failure the caller's value stays untouched; 0 and negative indices are refused before the
  // unsigned cast.
  if (i < 1 || i > static_cast<i8b>(table.size()))
    return false;
  value = table[static_cast<std::size_t>(i - 1)];
  return true;
}

i8b nearest(wp v) {
  // The bound lies below the i8b maximum of about 9.22e18, so llround cannot overflow; NaN,
  // infinite and larger values give 0.
  return std::isfinite(v) && std::abs(v) < 9.0e18 ? std::llround(v) : 0;
}

} // namespace

void alt_directive_text(std::string &text, const communication &ct, std::string_view name,
                        std::optional<std::string_view> kind_word) {
  text = blank_trimmed(name);
  if (text.size() < 2)
    return;
  if (ct.sa_like) {
    if (text[0] != '!')
      text.insert(0, "!");
    if (kind_word && !is_blank(*kind_word))
      text += " " + blank_trimmed(*kind_word);
    return;
  }
  if (text[0] == '!')
    text.erase(0, 1);
  // Lower case must come before the comparison below: "!AISING" becomes "aising", then "the
  // aisingularities option".
  to_lower_case(text);
  if (text == "aising")
    text = "aisingularities";
  text = "the " + text + " option";
}

void alt_model_term_text(std::string &text, const communication &ct, std::string_view term_name) {
  text = blank_trimmed(term_name);
  if (ct.sa_like)
    return;
  // Dots go first, so that a dot inside the trait variable's name is not replaced as well.
  text = replace_string(text, ".", ct.interaction_symbol);
  text = replace_string(text, "Trait", ct.variable_name_trait);
}

void flname(error_handler &eh, std::string &label, i8b term, i8b level, const flname_tables &t) {
  eht_scope scope(eh, "FLNAME");
  label.clear();
  auto missing_entry = [&] {
    eh.eht_add({.message = "no level label is held for level " + to_string_integer_i8b(level) + " of term " +
                           to_string_integer_i8b(term),
                .etype = ehs_internal});
  };
  i8b kind = 0, source = 0, label_kind = 0, offset = 0, recode = -1;
  if (!entry(t.term_kind, term, kind) || !entry(t.term_label_source, term, source)) {
    missing_entry();
    return;
  }
  if (source >= 1 && (!entry(t.label_kind, source, label_kind) || !entry(t.label_offset, source, offset) ||
                      !entry(t.recode_offset, source, recode))) {
    missing_entry();
    return;
  }
  // Source -1 has no row in the source tables, so its label kind is set here and recode stays -1.
  if (source == -1)
    label_kind = -1;

  i8b m = level;
  if (source >= 1 && recode >= 0 && !entry(t.level_recodings, recode + m, m)) {
    missing_entry();
    return;
  }
  // Kinds -37 and -33 turn a value into its position, -27 a position into its value: with values
  // 4, 7, 9, level 7 becomes 2, or level 2 becomes 7.
  if (kind == -37 || kind == -33 || kind == -27) {
    std::span<const wp> values;
    if (!entry(t.term_values, term, values)) {
      missing_entry();
      return;
    }
    if (kind == -37) {
      i8b k = 1;
      while (k <= static_cast<i8b>(values.size()) && nearest(values[static_cast<std::size_t>(k - 1)]) != m)
        ++k;
      m = k;
    } else if (kind == -33) {
      for (std::size_t k = 0; k < values.size(); ++k)
        if (nearest(values[k]) == m) {
          m = static_cast<i8b>(k) + 1;
          break;
        }
    } else {
      wp v;
      if (!entry(values, m, v)) {
        missing_entry();
        return;
      }
      m = nearest(v);
    }
  }

  if (label_kind == 1) {
    std::string stored;
    if (!entry(t.level_labels, offset + m, stored)) {
      missing_entry();
      return;
    }
    label = std::string(rtrim_view(stored));
    // The substitute name uses the caller's level, not the recoded m.
    if (label == "NA" || label == "NA1NA")
      label = "Level_" + to_string_integer_i8b(level);
  } else if (label_kind == 2) {
    wp v;
    if (!entry(t.level_values, offset + m, v)) {
      missing_entry();
      return;
    }
    label = to_string_integer_i8b(nearest(v), 12);
  } else if (label_kind == -1) {
    eh.eht_add(
        {.message = "labels of pedigree-coded levels are not implemented yet", .ecode = ehc_not_implemented});
  } else {
    label = to_string_integer_i8b(m, 12);
  }
}

} // namespace ondrel
