/*
 * Numbers the cells formed by the factors of the present lists and derives from their counts the
 * weights used in averaging. form_present_table builds the records in PRES once for all
 * statements; set_statement_codes then loads one statement's codes into them, and the later steps
 * read those codes to split the records into a first list and later lists. setpres6 has to follow,
 * because setdvecp decodes cells with the strides it stores. l_preswts turns the cell counts of a
 * list into divisors, which getprwt combines for the pair of indices k7vprdp produces. k7vprdtr
 * stands apart and only reorders a finished table.
 */
#include "prediction/present_table.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace ondrel {

namespace {

inline constexpr i8b kind_excluded = -12;

std::string factor_name(const model_tables &mt, i8b f) {
  return f >= mt.FACTOR.lbound() && f <= mt.FACTOR.ubound() ? std::string(rtrim_view(mt.FACTOR(f)))
                                                            : to_string_integer_i8b(f);
}

// The first position of factor x: 1 plus the levels of the factors listed before it (excluded
// terms not counted); false when x is not in the model's factor list.
bool model_position(const design_model_view &model, i8b x, i8b &position) {
  // With factors of 1, 3 and 4 levels listed in that order, the third starts at position 5.
  i8b p = 1;
  for (i8b i = model.factor_list.lbound(); i <= model.factor_list.ubound(); ++i) {
    const i8b m = model.factor_list(i);
    // The match comes before the exclusion test, so an excluded factor can still be found; it just
    // adds nothing to those after it.
    if (m == x) {
      position = p;
      return true;
    }
    if (m >= 1 && model.mt.INTER(1, m) != kind_excluded)
      p += model.mt.FLEVEL(m);
  }
  return false;
}

// A data-column factor (kind -1 or -2) missing from the list may be stood for by another factor of
// the list on the same data column.
bool substitute_position(const design_model_view &model, i8b x, i8b &position) {
  const i8b kind = model.mt.INTER(1, x);
  if (kind != -1 && kind != -2)
    return false;
  for (i8b i = model.factor_list.lbound(); i <= model.factor_list.ubound(); ++i) {
    const i8b g = model.factor_list(i);
    // The first match in list order wins; INTER(3, ...) is what ties the two factors to one data
    // column.
    if (g >= 1 && g != x && model.indicator(g) == 1 && model.mt.INTER(3, g) == model.mt.INTER(3, x))
      return model_position(model, g, position);
  }
  return false;
}

// FREC is laid out in blocks of NBASE columns, block 0 for the base factors and block s for
// statement s. With NBASE = 5, factor 3 of statement 2 is column 13. A negative row 4 in any
// statement's block means the factor is presented there.
bool presented(const prediction_request_arrays &req, i8b w) {
  for (i8b s = 1; s <= req.NPRED; ++s)
    if (req.FREC(4, s * req.NBASE + w) < 0)
      return true;
  return false;
}

// The level counts follow as continuation entries, ten to a line. The record that failed is
// already counted in npres, so its levels are listed too.
void report_unplaced(error_handler &eh, const prediction_design_state &state, const std::string &name) {
  eh.eht_add({.message = "failed to find " + name + " when forming present table with factor sizes",
              .etype = ehs_error,
              .location = 1});
  for (i8b k = 1; k <= state.npres; k += 10) {
    std::vector<i8b> levels;
    for (i8b i = k; i <= std::min(k + 9, state.npres); ++i)
      levels.push_back(state.PRES(pres_levels, i));
    eh.eht_add({.message = to_string_integer_i8b_vec(levels), .etype = ehs_continuation});
  }
}

// A 21st present factor has no record: every statement that presents it would be weighted over the
// wrong table, so those statements are dropped with a warning.
void drop_unrecorded_factor(error_handler &eh, prediction_request_arrays &req, const model_tables &mt,
                            i8b w) {
  eh.eht_add({.message = "more than 20 factors in predict present lists, " + factor_name(mt, req.FREC(1, w)) +
                         " is left out",
              .etype = ehs_warning,
              .location = 1});
  for (i8b s = 1; s <= req.NPRED; ++s)
    if (req.FREC(4, s * req.NBASE + w) < 0)
      req.NPTABL(nptabl_outcome, s) = -1;
}

// The last record moves ahead of the directly preceding records with fewer levels when it has more
// levels than the first.
void move_last_record(prediction_design_state &state) {
  // Levels 5, 8, 2, 6 become 5, 8, 6, 2: the last record passes 2 and stops at 8. Ties do not
  // move. Each record travels with its formation stride, so that numbering survives the move,
  // while the code that decodes cells by record order sees the new order.
  const i8b r = state.npres;
  if (r < 2 || state.PRES(pres_levels, r) <= state.PRES(pres_levels, 1))
    return;
  std::array<i8b, 6> held{};
  for (i8b w = 1; w <= 6; ++w)
    held[static_cast<std::size_t>(w - 1)] = state.PRES(w, r);
  i8b k = r;
  // held[0] is row 1 of the record, so this comparison relies on pres_levels being row 1.
  while (k > 1 && state.PRES(pres_levels, k - 1) < held[0]) {
    for (i8b w = 1; w <= 6; ++w)
      state.PRES(w, k) = state.PRES(w, k - 1);
    --k;
  }
  for (i8b w = 1; w <= 6; ++w)
    state.PRES(w, k) = held[static_cast<std::size_t>(w - 1)];
}

// The two tests exclude each other, and a code may satisfy neither; such a record belongs to no
// list in this statement.
bool first_list_code(i8b code) {
  return present_code_group(code) == -1;
}
bool later_list_code(i8b code) {
  return present_code_group(code) <= -2;
}

} // namespace

void form_present_table(error_handler &eh, prediction_design_state &state, prediction_request_arrays &req,
                        const design_model_view &model) {
  const model_tables &mt = model.mt;
  const i8b nbase = req.NBASE;
  // Everything is cleared before the first return, so without present lists the size stays 0 and
  // the flag false.
  state.npres = 0;
  state.present_flag = false;
  state.present_table_size = 0;
  state.present_first = 0;
  state.present_end = 0;
  bool any = false;
  for (i8b w = 1; w <= nbase && !any; ++w)
    any = presented(req, w);
  if (!any)
    return;

  // The size holds -1 while the table is being formed, and an error return leaves it so, with
  // present_flag still false.
  state.present_table_size = -1;
  i8b product = 1;
  for (i8b u = 1; u <= nbase; ++u) {
    // Factors are taken in the order row 8 gives for statement 1, which fixes the formation order
    // for all statements.
    const i8b w = req.FREC(8, nbase + u);
    if (w < 1 || w > nbase)
      continue;
    i8b x = req.FREC(4, w);
    const i8b y = req.FREC(5, w);
    // The second candidate y replaces x when x is absent, or when x has a single level and y has
    // several.
    if (x == 0 || (y >= 1 && x >= 1 && mt.FLEVEL(x) == 1 && mt.FLEVEL(y) >= 2))
      x = y;
    // A covariate of the model holds its entry in row 3, where the present reader takes it from: it
    // enters with its one level, which a record has where its value is not zero.
    if (x == 0 && req.FREC(2, w) != 0 && req.FREC(3, w) >= 1 && req.FREC(3, w) <= mt.NFACT &&
        mt.FLEVEL(req.FREC(3, w)) == 1)
      x = req.FREC(3, w);
    if (x < 1 || !presented(req, w))
      continue;
    if (state.npres == max_present_records) {
      drop_unrecorded_factor(eh, req, mt, w);
      continue;
    }
    // This replacement follows the x < 1 test, so FREC(1, w) alone does not bring a factor into
    // the table.
    if (req.FREC(2, w) == 0)
      x = req.FREC(1, w);
    const i8b k = ++state.npres;
    state.PRES(pres_levels, k) = mt.FLEVEL(x);
    // The stride is the product of the levels before this record: levels 3, 4, 2 give strides 1,
    // 3, 12 and a final product of 24.
    state.PRES(pres_formation_stride, k) = product;
    state.PRES(pres_first_position, k) = 0;
    state.PRES(pres_factor, k) = w;
    state.PRES(pres_work, k) = x;
    state.PRES(pres_table_stride, k) = 0;
    // A factor with no levels counts as one here, so it cannot turn the product into zero and hide
    // the size of the rest.
    if (__builtin_mul_overflow(product, std::max<i8b>(mt.FLEVEL(x), 1), &product)) {
      eh.eht_add({.message = "the present table of the predict statements has too many cells to number",
                  .etype = ehs_error,
                  .location = 1});
      return;
    }
    i8b position = 0;
    if (!model_position(model, x, position) && !substitute_position(model, x, position)) {
      report_unplaced(eh, state, factor_name(mt, x));
      return;
    }
    state.PRES(pres_first_position, k) = position;
  }
  move_last_record(state);

  state.present_flag = true;
  state.present_table_size = product;
  // pres_work held the model factor during forming and is cleared for the statement codes. The
  // range runs from the lowest first position to one past the highest last: 3 levels at position 2
  // and 4 levels at position 8 give 2 and 12.
  for (i8b k = 1; k <= state.npres; ++k) {
    state.PRES(pres_work, k) = 0;
    const i8b first = state.PRES(pres_first_position, k);
    const i8b end = first + state.PRES(pres_levels, k);
    state.present_first = k == 1 ? first : std::min(state.present_first, first);
    state.present_end = k == 1 ? end : std::max(state.present_end, end);
  }
}

// Must run for each statement before the routines below, which take the list of a record from
// pres_work and would otherwise use another statement's codes.
void set_statement_codes(prediction_design_state &state, const prediction_request_arrays &req, i8b s) {
  for (i8b k = 1; k <= state.npres; ++k)
    state.PRES(pres_work, k) = req.FREC(4, s * req.NBASE + state.PRES(pres_factor, k));
}

// first_size and later_size restart at 1, but other_size is multiplied into whatever the caller
// passes, so it must hold a starting value on entry.
void setpres6(error_handler &eh, prediction_design_state &state, prediction_request_arrays &req, i8b s,
              cell_count_list &first, cell_count_list &later, i8b &first_size, i8b &later_size,
              i8b &other_size) {
  farray2<i8b> &FREC = req.FREC;
  const i8b base = s * req.NBASE;
  first_size = 1;
  later_size = 1;
  i8b first_stride = 1;
  i8b later_stride = 1;
  for (i8b k = state.npres; k >= 1; --k) {
    const i8b f = state.PRES(pres_factor, k);
    // Row 7 must be zero on entry, since any other value is taken as a parallel mark. The clash
    // does not terminate, and the mark is then overwritten below for a listed factor.
    if (FREC(7, base + f) != 0)
      eh.eht_add({.message = "present and parallel lists clash (" + to_string_integer_i8b(k) + ", " +
                             to_string_integer_i8b(f) + ")",
                  .etype = ehs_error,
                  .terminate = false});
    // Going from the last record back makes the last record of each list vary fastest, with
    // separate strides per list. Levels 3, 4, 2 with codes first, later, first get table strides
    // 2, 1, 1.
    const i8b code = state.PRES(pres_work, k);
    if (later_list_code(code)) {
      state.PRES(pres_table_stride, k) = later_stride;
      later_stride *= state.PRES(pres_levels, k);
      FREC(7, base + f) = -98;
    } else if (first_list_code(code)) {
      state.PRES(pres_table_stride, k) = first_stride;
      first_stride *= state.PRES(pres_levels, k);
      FREC(7, base + f) = -99;
    }
  }

  for (i8b f = 1; f <= req.NBASE; ++f) {
    const i8b c = base + f;
    if (FREC(1, c) <= 0 || FREC(6, c) < 0)
      continue;
    if (FREC(7, c) == -99)
      first_size *= FREC(3, c);
    else if (FREC(7, c) == -98)
      later_size *= FREC(3, c);
    else if (FREC(7, c) >= -97)
      other_size *= FREC(3, c);
  }

  // Trailing empty cells are cut so that walks end early, but one entry always remains: setdvecp
  // has nothing to step through in a list of length 1, and getprwt gives such a later list the
  // divisor 1.
  for (cell_count_list *list : {&first, &later})
    if (list->direct)
      while (list->n >= 2 && list->count(list->n) == 0)
        --list->n;

  // Order: first-list factors, then later-list factors, then the other classify factors. Every swap
  // brings a higher-ranked factor forward, so the rescans end.
  bool swapped = true;
  while (swapped) {
    swapped = false;
    i8b o = 0;
    i8b m = 0;
    // o is the latest position of a later-list factor and m that of another classify factor. From
    // other, later, first the swaps give later, other, first, then first, other, later, then
    // first, later, other. Each swap ends the scan because o and m no longer describe the new
    // order. Unmarked factors with row 1 not positive are passed over.
    for (i8b k = 1; k <= req.NBASE && !swapped; ++k) {
      const i8b t = FREC(8, base + k);
      const i8b mark = FREC(7, base + t);
      i8b with = 0;
      if (mark == -99)
        with = o > 0 ? o : m;
      else if (mark == -98)
        with = m;
      if (with > 0) {
        std::swap(FREC(8, base + k), FREC(8, base + with));
        swapped = true;
      } else if (mark == -98) {
        o = k;
      } else if (mark != -99 && FREC(1, base + t) > 0) {
        m = k;
      }
    }
  }
}

// Splits a cell number of the full table, counted from 1, into indices within each list, counted
// from 0. Levels 3, 4, 2 with codes first, later, first and cell 16 start from r = 15: the digits
// from the last record back are 1, 3, 1, so first_index is 1 + 1 * 2 = 3 and later_index is 3.
void k7vprdp(const prediction_design_state &state, i8b cell, i8b &first_index, i8b &later_index) {
  first_index = 0;
  later_index = 0;
  i8b first_multiplier = 1;
  i8b later_multiplier = 1;
  i8b r = cell - 1;
  for (i8b k = state.npres; k >= 1; --k) {
    const i8b levels = state.PRES(pres_levels, k);
    const i8b digit = r % levels;
    // The division applies to records in neither list as well; skipping it would shift the digits
    // of the records before them.
    r /= levels;
    const i8b code = state.PRES(pres_work, k);
    if (first_list_code(code)) {
      first_index += digit * first_multiplier;
      first_multiplier *= levels;
    } else if (later_list_code(code)) {
      later_index += digit * later_multiplier;
      later_multiplier *= levels;
    }
  }
}

bool setdvecp(const cell_count_list &list, i8b &position, const prediction_design_state &state,
              const prediction_request_arrays &req, i8b s, bool later, farray1<i8b> &levels, i8b &row_part,
              i8b &stride) {
  // position is the caller's cursor and starts at 0. With direct counts 2, 0, 3 successive calls
  // stop at 1 and 3, and the next returns false. The cursor moves even when the call returns
  // false.
  const i8b c = position;
  position = c + 1;
  if (list.n == 1 || c >= list.n)
    return false;
  i8b cell = 0;
  if (!list.direct) {
    cell = list.cell(c + 1);
  } else {
    i8b j = c + 1;
    while (j <= list.n && list.count(j) == 0)
      ++j;
    position = j;
    if (j > list.n)
      return false;
    cell = j;
  }

  const i8b base = s * req.NBASE;
  // r stays counted from 1, and the strides of setpres6 shrink along the records. With levels 3
  // and 2, strides 2 and 1, cell 4 gives level 2 and leaves r = 2, which gives level 2 again.
  i8b r = cell;
  for (i8b k = 1; k <= state.npres; ++k) {
    const i8b code = state.PRES(pres_work, k);
    if (!(later ? later_list_code(code) : first_list_code(code))) {
      levels(k) = 0;
      continue;
    }
    const i8b table_stride = state.PRES(pres_table_stride, k);
    const i8b q = (r - 1) / table_stride;
    const i8b level = q + 1;
    r -= q * table_stride;
    levels(k) = level;

    const i8b col = base + state.PRES(pres_factor, k);
    const i8b listed = req.FREC(3, col);
    if (req.FREC(1, col) <= 0 || listed < 1)
      continue;
    // stride enters as the product of the listed counts still to be placed, times any faster
    // factors: counts 3 and 2 take it from 6 to 2 to 1.
    stride /= listed;
    // Position of the level among the listed values (ascending): the last value not above it.
    i8b e = std::min(level - 1, listed - 1);
    // For listed values 1, 3, 4 and level 3 the search starts at index 2, finds 4 too large and
    // stops at index 1. A level that is not listed takes the nearest listed value below it.
    const i8b start = req.FREC(2, col);
    while (e >= 1 && req.PVALS(start + e) > static_cast<wp>(level))
      --e;
    row_part += std::max<i8b>(e, 0) * stride;
  }
  return true;
}

// Replaces the count of each occupied cell by the number of occupied cells sharing its classify
// levels. Take a classify factor of 2 levels and an averaged one of 3 varying fastest, with cell 5
// empty: cells 1 to 3 get 3, cells 4 and 6 get 2, so their reciprocals sum to 1 within each
// classify level.
void l_preswts(error_handler &eh, const prediction_design_state &state, const prediction_request_arrays &req,
               i8b s, cell_count_list &list, i8b group) {
  const i8b n = list.n;
  // A direct list keeps its counts in the odd words, which leaves word 2 free for the marker.
  if (list.direct && n >= 1)
    list.words(2) = direct_list_marker;
  const i8b base = s * req.NBASE;
  std::vector<i8b> work; // occupied cells per sub-cell, 1-based
  auto grow = [&](i8b size) {
    return alloc_guarded(eh, size, size, sizeof(i8b),
                         [&] { work.resize(static_cast<std::size_t>(size), 0); });
  };
  if (!grow(std::max<i8b>(n, 0) + 1))
    return;
  for (i8b b = 1; b <= n; ++b) {
    if (list.count(b) <= 0)
      continue;
    i8b o = (list.direct ? b : list.cell(b)) - 1;
    i8b idx = 1;
    i8b multiplier = 1;
    for (i8b k = state.npres; k >= 1; --k) {
      if (present_code_group(state.PRES(pres_work, k)) != group)
        continue;
      const i8b levels = state.PRES(pres_levels, k);
      const i8b digit = o % levels;
      o /= levels;
      // An averaged factor's digit is removed from o but left out of idx, which merges its levels
      // into one sub-cell.
      if (req.FREC(1, base + state.PRES(pres_factor, k)) >= 1) {
        idx += digit * multiplier;
        multiplier *= levels;
      }
    }
    // A list that is not direct may hold few cells with high numbers, so idx can pass n. Growing
    // keeps the tallies made so far and starts new ones at zero.
    if (idx >= static_cast<i8b>(work.size()) && !grow(idx + 11))
      return;
    ++work[static_cast<std::size_t>(idx)];
    // The count temporarily holds the sub-cell number, which is at least 1, so the second pass
    // still recognises occupied cells and can look up the finished tally.
    list.set_count(b, idx);
  }
  for (i8b b = 1; b <= n; ++b)
    if (list.count(b) > 0)
      list.set_count(b, work[static_cast<std::size_t>(list.count(b))]);
}

i8b cell_count(const cell_count_list &list, i8b cell) {
  if (cell < 1)
    return 0;
  // Cells past the end count as empty, which covers those setpres6 trimmed.
  if (list.direct)
    return cell <= list.n ? list.words(2 * cell - 1) : 0;
  return prnumber(list.words, list.n, cell);
}

// The indices count from 0, as k7vprdp gives them, hence the + 1. Divisors 3 and 2 give a weight
// of 1/6; an empty cell in either list gives 0.
wp getprwt(const cell_count_list &first, i8b first_index, const cell_count_list &later, i8b later_index) {
  const i8b c2 = later.n == 1 ? 1 : cell_count(later, later_index + 1);
  if (c2 == 0)
    return 0;
  const i8b c1 = cell_count(first, first_index + 1);
  if (c1 <= 0)
    return 0;
  return 1.0 / static_cast<wp>(c1) / static_cast<wp>(c2);
}

// Rearranges the table so that factor 1 varies slowest and factor m fastest. order must be a
// permutation of 1..m, its last entry naming the factor that varies fastest on entry. With sizes 2
// and 3 and order 2, 1, offset 3 decodes to digits 1 and 1 and moves to 1 * 3 + 1 = 4.
void k7vprdtr(error_handler &eh, i8b m, fspan1<const i8b> order, fspan1<const i8b> sizes, fspan1<wp> table) {
  eht_scope scope(eh, "K7VPRDTR");
  i8b cells = 1;
  for (i8b f = 1; f <= m; ++f)
    cells = sat_mul(cells, sizes(f));
  std::vector<wp> copy;
  if (!alloc_guarded(eh, cells, cells, sizeof(wp), [&] { copy.resize(static_cast<std::size_t>(cells)); }))
    return;
  std::vector<i8b> digit;
  if (!alloc_guarded(eh, m + 1, m + 1, sizeof(i8b), [&] { digit.resize(static_cast<std::size_t>(m + 1)); }))
    return;
  const i8b lb = table.lbound();
  // The copy is needed because writing in place would overwrite cells not yet moved.
  for (i8b i = 0; i < cells; ++i)
    copy[static_cast<std::size_t>(i)] = table(lb + i);
  for (i8b i = 0; i < cells; ++i) {
    i8b r = i;
    for (i8b j = m; j >= 1; --j) {
      const i8b f = order(j);
      digit[static_cast<std::size_t>(f)] = r % sizes(f);
      r /= sizes(f);
    }
    i8b to = 0;
    for (i8b f = 1; f <= m; ++f)
      to = to * sizes(f) + digit[static_cast<std::size_t>(f)];
    table(lb + to) = copy[static_cast<std::size_t>(i)];
  }
}

} // namespace ondrel
