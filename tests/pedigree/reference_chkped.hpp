// The pedigree checks and recoding written out step by step: the parent columns, the rows and the
// combined list sorted with sat_sort, codes looked up by bisection. The tests hold the hash-based
// chkped against it: same messages, same record.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "pedigree/ainverse.hpp"

#include <string>
#include <vector>

namespace ondrel::testing_support {

// Validates a pedigree and turns its text ids into integer codes, filling a record. Checks and
// lookups read names through text_at, which gives an empty view where no text is stored. Warnings
// let the run continue, while a failed check raises a terminating error and returns with the
// record partly filled. The parent lists come first because the sex checks search them, and the
// duplicate check precedes coding because the code arithmetic relies on distinct rows.
inline std::string_view text_at(const string_array &a, i8b k) {
  const auto &t = a.elements(k).text;
  return t ? std::string_view(*t) : std::string_view();
}

inline void reference_chkped(error_handler &eh, const string_array &id, const string_array &male,
                             const string_array &female, const farray1<wp> &fgen, const farray1<i8b> &sex,
                             i8b m, const string_array &mv, wp fgen2, bool bee, i8b G, tainverse &record) {
  record = tainverse{};
  auto fail = [&](const std::string &text) {
    eh.eht_add({.message = text, .etype = ehs_error, .terminate = true});
  };
  auto trim = [](std::string_view t) { return std::string(rtrim_view(t)); };
  // The first G rows of id are the groups; a group may stand in both parent columns without a
  // warning.
  auto is_group = [&](std::string_view t) {
    for (i8b k = 1; k <= G; ++k)
      if (equal_trimmed(text_at(id, k), t))
        return true;
    return false;
  };
  i8b nm = 0, nf = 0;
  string_array um, uf;
  get_unique_sorted_vals(eh, m, male, nm, um, mv);
  get_unique_sorted_vals(eh, m, female, nf, uf, mv);
  if (!bee)
    for (i8b i = 1, j = 1; i <= nm && j <= nf;) {
      // One merge pass finds the common names, because the side with the smaller text can be
      // advanced; this holds only while compare_padded agrees with the order of the two lists.
      const int c = compare_padded(text_at(um, i), text_at(uf, j));
      if (c == 0) {
        if (!is_group(text_at(um, i)))
          eh.eht_add(
              {.message = trim(text_at(um, i)) + " is both a male and female parent.", .etype = ehs_warning});
        ++i;
        ++j;
      } else if (c < 0) {
        ++i;
      } else {
        ++j;
      }
    }
  for (i8b i = 1; i <= m; ++i) {
    if (ismissing(text_at(id, i), mv))
      return fail("One of the pedigree ids is missing at row " + to_string_integer_i8b(i) + ".");
    if (equal_trimmed(text_at(id, i), text_at(male, i)))
      return fail(trim(text_at(id, i)) + " cannot be its own male parent.");
    if (equal_trimmed(text_at(id, i), text_at(female, i)))
      return fail(trim(text_at(id, i)) + " cannot be its own female parent.");
    // Two missing parents also compare equal, so they are excluded here.
    if (equal_trimmed(text_at(male, i), text_at(female, i)) && !ismissing(text_at(male, i), mv) &&
        !is_group(text_at(male, i)))
      eh.eht_add({.message = trim(text_at(id, i)) + " has " + std::string(text_at(male, i)) +
                             " as both male and female parent.",
                  .etype = ehs_warning});
  }
  {
    string_array rows;
    rows.sat_append(eh, id, 1, m);
    std::vector<i8b> order(m);
    for (i8b k = 0; k < m; ++k)
      order[k] = k + 1;
    // Sorting a copy brings duplicates together and leaves id in row order; the duplicate reported
    // is the first in sort order, not in row order.
    rows.sat_sort(order, m);
    for (i8b k = 2; k <= m; ++k)
      if (equal_trimmed(text_at(rows, k - 1), text_at(rows, k)))
        return fail(trim(text_at(rows, k)) + " occurs more than once in the pedigree.");
  }
  record.selfing_levels = fgen.allocated();
  if (sex.allocated()) {
    if (fgen.allocated())
      return fail("Only one of selfing_levels and gender can be set.");
    record.gender = true;
    for (i8b i = 1; i <= m; ++i) {
      if (sex(i) == 0 && nf > 0 && uf.sat_find(text_at(id, i), nf, true) > 0)
        return fail(trim(text_at(id, i)) + " has sex=male but is a female parent.");
      if (sex(i) == 1 && nm > 0 && um.sat_find(text_at(id, i), nm, true) > 0)
        return fail(trim(text_at(id, i)) + " has sex=female but is a male parent.");
    }
  }
  // The combined list: rows, distinct male parents, distinct female parents, with positions.
  string_array all;
  all.sat_append(eh, id, 1, m);
  if (nm > 0)
    all.sat_append(eh, um, 1, nm);
  if (nf > 0)
    all.sat_append(eh, uf, 1, nf);
  const i8b total = m + nm + nf;
  std::vector<i8b> position(total);
  for (i8b k = 0; k < total; ++k)
    position[k] = k + 1;
  // position moves with the texts, so a sorted entry still tells its origin: up to m a row, up to
  // m + nm a male parent, above that a female parent.
  all.sat_sort(position, total);
  string_array distinct;
  std::vector<i8b> first;
  i8b u = 0;
  for (i8b k = 1; k <= total; ++k) {
    if (u > 0 && equal_trimmed(text_at(distinct, u), text_at(all, k))) {
      // Equal names keep the smallest position and the text found there, so a row wins over a
      // parent entry and a male parent over a female one.
      if (position[k - 1] < first[u - 1]) {
        first[u - 1] = position[k - 1];
        distinct.elements(u).text = std::string(text_at(all, k));
      }
      continue;
    }
    distinct.sat_set(eh, text_at(all, k), &u);
    first.push_back(position[k - 1]);
  }
  // Rows are distinct by now, so this counts the parents that have no row.
  const i8b B = u - m;
  std::vector<i8b> code(u + 1);
  record.uid.sat_resize(eh, u);
  record.pedigree.allocate(1, u, 1, 3);
  if (record.selfing_levels || record.gender)
    record.level_or_sex.allocate(1, u);
  for (i8b k = 1, c = 0; k <= u; ++k) {
    const i8b p = first[k - 1];
    // Parents without a row take codes 1 to B in sorted order, and row p takes B + p. With rows x,
    // y, male parent a and female parent b, the sorted names a, b, x, y have positions 3, 4, 1, 2,
    // so B is 2 and the codes are 1, 2, 3, 4.
    code[k] = p > m ? ++c : B + p;
    record.uid.elements(code[k]).text = std::string(text_at(distinct, k));
    record.pedigree(code[k], 1) = code[k];
    if (p > m) {
      if (record.selfing_levels)
        record.level_or_sex(code[k]) = fgen2;
      else if (record.gender)
        record.level_or_sex(code[k]) = p > m + nm ? 2.0 : 1.0;
    }
  }
  auto code_of = [&](std::string_view t) -> i8b {
    return ismissing(t, mv) ? 0 : code[distinct.sat_find(t, u, true)];
  };
  for (i8b i = 1; i <= m; ++i) {
    record.pedigree(B + i, 2) = code_of(text_at(male, i));
    record.pedigree(B + i, 3) = code_of(text_at(female, i));
    if (record.selfing_levels)
      record.level_or_sex(B + i) = fgen(i);
    else if (record.gender)
      record.level_or_sex(B + i) = static_cast<wp>(sex(i) + 1);
  }
  sortped(eh, record.uid, record.pedigree, record.level_or_sex);
  if (eh.terminate)
    return;
  // Set last, so after a failure n keeps its default value.
  record.n = u;
}

} // namespace ondrel::testing_support
