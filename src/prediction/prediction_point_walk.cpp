/*
 * Moves a predict statement on by one point per call with two nested counters: the present lists'
 * cells outside, an odometer over the listed factor values inside. k7vprm first takes new list
 * cells if the signs of the stored positions ask for them, then copies the current values into
 * data_row, and only then advances the odometer. When the odometer has gone round, it flips the
 * sign of a list position, and the next call acts on that. The walk and FREC row 6 must therefore
 * reach the next call unchanged.
 */
#include "prediction/prediction_point_walk.hpp"

#include "prediction/present_table.hpp"

#include <algorithm>
#include <cstdlib>

namespace ondrel {

// The result is at least 1, so callers may divide by it. Row 4 = -3 with row 5 = 2 gives max(3, 1)
// = 3.
i8b factor_value_width(const prediction_request_arrays &req, i8b f) {
  const i8b r4 = req.FREC(4, f);
  const i8b r5 = req.FREC(5, f);
  return std::max(-r4, r5 < 0 ? -r5 : i8b{1});
}

bool take_present_cell(const cell_count_list &list, i8b &position, const prediction_design_state &state,
                       const prediction_request_arrays &req, i8b s, bool later, prediction_point_walk &walk,
                       fspan1<wp> data_row, i8b &row_part, i8b &stride) {
  if (!setdvecp(list, position, state, req, s, later, walk.levels, row_part, stride))
    return false;
  for (i8b k = 1; k <= state.npres; ++k)
    if (walk.levels(k) >= 1)
      data_row(req.FREC(2, state.PRES(pres_factor, k))) = static_cast<wp>(walk.levels(k));
  return true;
}

namespace {

// Copies value number `position` (n reals) of statement column c into the data-row positions of
// base factor f; a position past the listed values copies nothing.
void copy_value(const prediction_request_arrays &req, i8b c, i8b f, i8b position, i8b n,
                fspan1<wp> data_row) {
  // With n = 2 and 5 listed values, positions 0 and 1 are copied, but position 2 would need 6
  // values.
  if ((position + 1) * n > req.FREC(3, c))
    return;
  const i8b from = req.FREC(2, c) + position * n;
  const i8b to = req.FREC(2, f);
  for (i8b i = 0; i < n; ++i)
    data_row(to + i) = req.PVALS(from + i);
}

} // namespace

void k7vprm(const prediction_design_state &state, prediction_request_arrays &req, i8b s,
            const prediction_point_sizes &sizes, i8b parallel, const cell_count_list &first,
            const cell_count_list &later, prediction_point_walk &walk, fspan1<wp> data_row, bool &last,
            i8b &row, i8b &stop) {
  farray2<i8b> &FREC = req.FREC;
  const i8b nbase = req.NBASE;
  const i8b base = s * nbase;
  stop = 0;
  // This must be read before the signs are removed below, since it records that a new cell follows
  // an earlier one.
  const bool advanced = walk.first_position < 0 || walk.later_position < 0;

  auto take_later = [&] {
    walk.later_position = std::abs(walk.later_position);
    // Each first-list part spans sizes.later rows: part 3 with a later size of 4 starts at 9.
    walk.present_row_part = (walk.first_row_part - 1) * sizes.later + 1;
    i8b stride = sizes.later;
    take_present_cell(later, walk.later_position, state, req, s, true, walk, data_row, walk.present_row_part,
                      stride);
  };
  if (walk.first_position <= 0) {
    walk.first_position = -walk.first_position;
    walk.first_row_part = 1;
    i8b stride = sizes.first;
    take_present_cell(first, walk.first_position, state, req, s, false, walk, data_row, walk.first_row_part,
                      stride);
    take_later();
  } else if (walk.later_position < 0) {
    take_later();
  }

  row = (walk.present_row_part - 1) * sizes.other + 1;
  last = true;
  bool exhausted = false;

  if (parallel == -1) {
    // Every taking part factor steps together; the row is the step's position within the present part.
    i8b step = -1;
    for (i8b f = 1; f <= nbase; ++f) {
      const i8b c = base + f;
      if (FREC(6, c) < 0)
        continue;
      const i8b n = factor_value_width(req, f);
      const i8b position = FREC(6, c);
      if (step < 0)
        step = position;
      copy_value(req, c, f, position, n, data_row);
      FREC(6, c) = position + 1;
      if (FREC(6, c) >= FREC(3, c) / n)
        FREC(6, c) = 0;
      else
        last = false;
    }
    if (step > 0)
      row += step;
    exhausted = last || advanced;
  } else {
    if (advanced)
      for (i8b f = 1; f <= nbase; ++f) {
        const i8b c = base + f;
        if (FREC(7, c) >= 0 && FREC(6, c) > 0)
          FREC(6, c) = 0;
      }
    i8b multiplier = 1;
    bool carry = true;
    for (i8b k = nbase; k >= 1; --k) {
      const i8b t = FREC(8, base + k);
      if (t < 1 || t > nbase)
        continue;
      const i8b c = base + t;
      if (FREC(7, c) < 0 || FREC(6, c) < 0)
        continue;
      const i8b n = factor_value_width(req, t);
      const i8b position = FREC(6, c);
      copy_value(req, c, t, position, n, data_row);
      // Factors with role code -1 have no step of their own and take the lead factor's position.
      if (t == parallel)
        for (i8b f = 1; f <= nbase; ++f)
          if (FREC(7, base + f) == -1)
            copy_value(req, base + f, f, position, factor_value_width(req, f), data_row);
      // Only counted factors move the row. With 2 and 3 values, the last factor at position 2 and
      // the first at position 1 add 2 + 1 * 3 = 5.
      if (FREC(1, c) > 0) {
        row += position * multiplier;
        multiplier = multiplier * FREC(3, c) / n;
      }
      if (carry) {
        FREC(6, c) = position + 1;
        if (FREC(6, c) >= FREC(3, c) / n) {
          FREC(6, c) = 0;
        } else {
          carry = false;
          last = false;
        }
      }
    }
    // A counted factor with no listed values makes the product 0.
    if (multiplier == 0)
      stop = 1;
    exhausted = carry;
  }

  if (state.npres >= 1 && exhausted) {
    last = false;
    // The later list runs inside the first list. Once it is used up, position 0 restarts it and
    // the negated first position asks for the next first-list cell; last stays true only when both
    // lists are finished.
    if (walk.later_position < later.n) {
      walk.later_position = -walk.later_position;
    } else if (walk.first_position < first.n) {
      walk.later_position = 0;
      walk.first_position = -walk.first_position;
    } else {
      last = true;
    }
  }
}

} // namespace ondrel
