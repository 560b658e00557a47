/*
 * Fits the job's structure tables to the data in two separate steps. sortrcov reads section, row
 * and column keys from the records, sorts their numbers and lets section_walk compare the sorted
 * positions with the declared sections, correcting orders, parameter counts and section sizes in
 * the tables; the records are moved after the whole walk has succeeded. setup_power_structures
 * fills one entry of the known matrices with the coordinates of a distance model, taken from level
 * numbers, a factor's coordinate table or data fields. For data fields it uses the section sizes
 * in NRSECT, the same counts that the walk writes.
 */
#include "job/structures/later_structure_steps.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"
#include "job/structures/distinct_points.hpp"
#include "job/structures/structure_tables.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// A key field's value truncated toward zero to a 32-bit integer (a value beyond that range, or not a
// number, takes the nearest end, or 0).
i8b key_value(wp v) {
  // Infinities give 0 just as not-a-number does. Clamping comes before the conversion because
  // casting a value outside the integer's range is undefined; -3.7 becomes -3.
  if (!std::isfinite(v))
    return 0;
  constexpr wp lo = std::numeric_limits<i4b>::min(), hi = std::numeric_limits<i4b>::max();
  return static_cast<i8b>(std::trunc(std::clamp(v, lo, hi)));
}

// State of one walk. Positions count from 1 in sorted order; idx leads from a position to an input
// record and keys from there to its three key values. The walk edits the structure tables as it
// goes, so sections handled before a failure keep their changes.
struct section_walk {
  error_handler &eh;
  const communication &ct;
  structure_tables &st;
  record_layout &in;
  i8b n = 0;
  std::vector<i8b> idx;                 // input number of the record at each position (from 0)
  std::vector<std::array<i8b, 3>> keys; // section, row, column of each input record (from 0)

  const std::array<i8b, 3> &at(i8b p) const {
    return keys[static_cast<std::size_t>(idx[static_cast<std::size_t>(p - 1)] - 1)];
  }
  i8b sect(i8b p) const { return at(p)[0]; }
  i8b row(i8b p) const { return at(p)[1]; }
  i8b col(i8b p) const { return at(p)[2]; }
  i8b &field(i8b r, i8b c) { return st.STRUC(r, c); }

  // A component of fewer levels in the data than declared drops the parameters of the missing levels.
  void shortfall(i8b c, i8b k) {
    // Compares k with the declared order, so callers must run this before they overwrite
    // struc_order. Components with fewer parameters than levels are left alone.
    const i8b L = field(struc_order, c), P = field(struc_nparam, c), F = field(struc_first_param, c);
    if (k >= L || field(struc_class, c) > 7 || P < L)
      return;
    // With 6 levels declared, 4 found and 6 parameters from number 10 on, the count becomes 4 and
    // parameters 14 and 15 are set to 0.
    const i8b d = L - k;
    field(struc_nparam, c) = P - d;
    for (i8b q = F + P - d; q <= F + P - 1; ++q)
      if (q >= 1 && q <= st.GAMMAS.ubound())
        st.GAMMAS(q) = 0.0;
  }

  void presorted_notice() {
    eh.eht_add({.message = "Data is assumed presorted to match R structure", .etype = ehs_notice});
  }

  // The sections do not match the records: nothing is reordered and the job ends, since a fit on
  // records in another order than the residual's would be another model.
  void layout_failure(i8b kind) {
    i8b total = 0;
    for (i8b s = 1; s <= st.NSECT; ++s)
      total += st.NRSECT(1, s);
    // The table of section sizes is worth printing when the totals differ; with equal totals the
    // fault lies in the arrangement.
    if (total != n) {
      eh.eht_add({.message = "R structures do not match records in data.", .etype = ehs_error});
      if (ct.output_to_file) {
        io_write_line(report_file_unit, " Total Records defined: " + to_string_integer_i8b(total) +
                                            ";  Records in data: " + to_string_integer_i8b(n));
        std::string line;
        // Ten sizes go on a line and at most 400 sections are listed; the last one listed flushes
        // a partly filled line.
        for (i8b s = 1; s <= std::min<i8b>(st.NSECT, 400); ++s) {
          line += format_text("(I7)", {st.NRSECT(1, s)});
          if (s % 10 == 0 || s == std::min<i8b>(st.NSECT, 400)) {
            io_write_line(report_file_unit, line);
            line.clear();
          }
        }
      }
    }
    if (kind == 2)
      eh.eht_add({.message = "Spatial Layout is not rectangular grid", .etype = ehs_error});
    eh.eht_add({.message = "the data records cannot be sorted into the layout of the residual model",
                .etype = ehs_continuation,
                .terminate = true});
  }

  // Sections dropped when the data end before the last declared one.
  void drop_sections_after(i8b s, i8b kind) {
    eh.eht_add({.message = "Fewer sections of data than expected", .etype = ehs_warning});
    // Each section owns `kind` consecutive columns of STRUC, so with kind 2 and s = 3 the dropped
    // ones start at column 7.
    for (i8b c = s * kind + 1; c <= st.NSECT * kind && c <= st.STRUC.ubound(2); ++c) {
      const i8b P = field(struc_nparam, c), F = field(struc_first_param, c);
      for (i8b q = F; P > 0 && q <= F + P - 1; ++q)
        if (q >= 1 && q <= st.GAMMAS.ubound())
          st.GAMMAS(q) = missing_value;
      for (i8b r = 2; r <= 6; ++r)
        field(r, c) = 0;
    }
    for (i8b t = s + 1; t <= st.NSECT; ++t)
      if (const i8b g = st.NRSECT(2, t); g >= 1 && g <= st.GAMMAS.ubound())
        st.GAMMAS(g) = missing_value;
    // Lowered last, because both loops above still run up to the old count.
    st.NSECT = s;
  }

  // Rows by columns: returns false when the layout failed (reported).
  bool grid_section(i8b s, i8b pos) {
    // Section 2 has its row component in column 3 and its column component in column 4.
    const i8b rc = 2 * s - 1, cc = 2 * s;
    // The first row ends where the row or section key changes or the column key stops rising; its
    // length sets the column count for the whole section.
    i8b L1 = pos + 1;
    while (L1 < n && row(L1 + 1) == row(pos + 1) && col(L1 + 1) > col(L1) && sect(L1 + 1) == sect(pos + 1))
      ++L1;
    const i8b ncols = L1 - pos;
    shortfall(cc, ncols);
    // With several units per record the declared order stays, since ncols counts records.
    if (in.per_record == 1)
      field(struc_order, cc) = ncols;
    // Begins with the declared number of rows and gives up whole rows until the end lies within
    // the data.
    i8b e = pos + field(struc_order, rc) * ncols;
    while (e > n)
      e -= ncols;
    bool forward = ncols >= 2;
    // Declared rows that reach into a later section are given back, again in whole rows.
    while (e > pos && sect(e) > sect(pos + 1))
      e -= ncols;
    if (e <= pos)
      forward = false;
    while (forward && e != n) {
      // Extra rows of the same section are taken in beyond the declared number. Cutting at n makes
      // an incomplete last row visible: with 4 columns and 10 records, e goes from 8 to 10, and 10
      // is not a multiple of 4.
      const i8b next = std::min(e + ncols, n);
      if (sect(next) != sect(pos + 1))
        break;
      e = next;
    }
    const i8b count = e - pos, nrows = count / ncols;
    if (nrows * ncols != count) {
      layout_failure(2);
      return false;
    }
    shortfall(rc, nrows);
    field(struc_order, rc) = nrows;
    // Runs back over the row ends. Each must have the first row's last column key, and equal row
    // keys at both ends of a sorted stretch show that it holds one row.
    for (i8b L = e; L >= L1; L -= ncols)
      if (col(L) != col(L1) || row(L) != row(L - ncols + 1)) {
        eh.eht_add({.message = "layout error in section " + to_string_integer_i8b(s), .etype = ehs_error});
        layout_failure(2);
        return false;
      }
    // A dimension with no more than idlim levels gets its first parameter fixed; with a limit of 1
    // this concerns single-level dimensions.
    if (in.traits == 1)
      for (i8b c : {rc, cc})
        if (field(struc_order, c) <= in.idlim && field(struc_class, c) != 0) {
          const i8b p = field(struc_first_param, c);
          if (p >= 1 && p <= st.GCON.ubound())
            st.GCON(p) = gcon_fixed;
          eh.eht_add(
              {.message = "Short spatial dimension structure parameter fixed (!IDLIM)", .etype = ehs_note});
        }
    if (ct.output_to_file)
      io_write_line(residual_file_unit,
                    format_text("(' Sorting Section', I3, ':', I7, ' rows by', I4, ' columns')",
                                {s, field(struc_order, rc), field(struc_order, cc)}));
    // Counted in units, not records; walk divides by per_record to advance.
    st.NRSECT(1, s) = field(struc_order, rc) * field(struc_order, cc);
    return true;
  }

  // The walk over the sections; false when it failed (reported).
  bool walk(i8b kind, bool row_field) {
    i8b pos = 0;
    const auto no_sections = [&] {
      eh.eht_add({.message = "Data does not have " + to_string_integer_i8b(st.NSECT) + " sections",
                  .etype = ehs_error});
      presorted_notice();
    };
    for (i8b s = 1; s <= st.NSECT; ++s) {
      if (kind == 1) {
        // Without a row field a section needs at least two remaining records; with one, a single
        // record is enough. On failure sortrcov returns before any reordering.
        if ((!row_field && n - pos <= 1) || (row_field && pos >= n)) {
          no_sections();
          return false;
        }
        i8b e = pos + 1;
        if (!row_field) {
          // Positions are in section order: the last one of the first position's section.
          i8b lo = pos + 1, hi = n;
          while (lo < hi) {
            // Rounds up so that lo = mid makes progress: with lo = 4 and hi = 5 it tries 5,
            // whereas 4 would repeat forever.
            const i8b mid = lo + (hi - lo + 1) / 2;
            if (sect(mid) == sect(pos + 1))
              lo = mid;
            else
              hi = mid - 1;
          }
          e = lo;
          shortfall(s, e - pos);
        } else {
          while (e < n && sect(e + 1) == sect(pos + 1))
            ++e;
        }
        // The found size replaces the declared order, after shortfall has compared the two.
        field(struc_order, s) = e - pos;
        st.NRSECT(1, s) = e - pos;
        pos = e;
        continue;
      }
      if (pos >= n) {
        layout_failure(kind);
        return false;
      }
      if (kind == 2 && !grid_section(s, pos))
        return false;
      // Three-way sections are taken at their declared orders, without comparing keys.
      if (kind == 3)
        st.NRSECT(1, s) =
            field(struc_order, 3 * s - 2) * field(struc_order, 3 * s - 1) * field(struc_order, 3 * s);
      // 24 units with 2 per record advance the position by 12 records.
      const i8b e = pos + st.NRSECT(1, s) / std::max<i8b>(in.per_record, 1);
      if (e > n) {
        layout_failure(kind);
        return false;
      }
      pos = e;
      // Data that end exactly at a section boundary shorten the model with a warning; ending
      // inside a section is a failure, caught above.
      if (e == n && s < st.NSECT) {
        drop_sections_after(s, kind);
        break;
      }
    }
    // Records left over after the last section belong to no structure.
    if (pos != n) {
      layout_failure(kind);
      return false;
    }
    return true;
  }
};

} // namespace

// Moves record order[k] to place k in place, following each cycle of the permutation with one held
// record. Order 3, 1, 2 turns A, B, C into C, A, B. `order` must hold each number from 1 to n
// once, or a cycle may not close.
void reorder_records(std::span<wp> values, i8b m, std::span<const i8b> order) {
  const std::size_t n = order.size(), w = static_cast<std::size_t>(std::max<i8b>(m, 0));
  // Values too short for n records of this width are left untouched.
  if (w == 0 || values.size() < n * w)
    return;
  std::vector<bool> done(n, false);
  std::vector<wp> held(w);
  for (std::size_t k = 0; k < n; ++k) {
    if (done[k])
      continue;
    // The cycle's first record is overwritten first, so it is held until the cycle comes back to
    // it.
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(k * w), w, held.begin());
    std::size_t j = k;
    for (;;) {
      done[j] = true;
      const std::size_t from = static_cast<std::size_t>(order[j] - 1);
      if (from == k) {
        std::copy(held.begin(), held.end(), values.begin() + static_cast<std::ptrdiff_t>(j * w));
        break;
      }
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(from * w), w,
                  values.begin() + static_cast<std::ptrdiff_t>(j * w));
      j = from;
    }
  }
}

// Reads the keys of all records, sorts their numbers, checks them against the sections and then
// hands the order to in.reorder and in.order. It returns without sorting when the units do not
// equal records times units per record, or when the key fields are insufficient.
void sortrcov(error_handler &eh, const communication &ct, structure_tables &st, record_layout &in) {
  eht_scope scope(eh, "SORTRCOV");
  const i8b n = std::max<i8b>(in.records, 0), len = std::max<i8b>(in.fields, 0),
            m = std::max<i8b>(in.per_record, 1);
  section_walk w{eh, ct, st, in, n, {}, {}};
  std::vector<wp> buffer;
  if (!alloc_guarded(eh, std::max({sat_mul(4, n), len, n + m}), sat_mul(4, n) + len + 1, sizeof(wp), [&] {
        w.keys.resize(static_cast<std::size_t>(n));
        w.idx.resize(static_cast<std::size_t>(n));
        buffer.assign(static_cast<std::size_t>(len + 1), 0.0);
      }))
    return;
  if (in.units != n * m) {
    w.presorted_notice();
    return;
  }
  // Sorting needs a section field or both a row and a column field.
  const auto [section_field, row_field, column_field] = in.key_fields;
  if (section_field == 0 && (row_field == 0 || column_field == 0))
    return;
  if (in.idlim == 0)
    in.idlim = 1;
  // Field 0 and fields outside the record give the constant 1, so a key that is not in use is
  // equal for all records and does not affect the sort.
  const auto value = [&](i8b f) { return f >= 0 && f <= len ? buffer[static_cast<std::size_t>(f)] : 1.0; };
  for (i8b i = 1; i <= n; ++i) {
    buffer[0] = 1.0;
    in.read(eh, i, buffer);
    if (eh.terminate)
      return;
    // Set again because the reader is handed the whole buffer, including element 0.
    buffer[0] = 1.0;
    w.keys[static_cast<std::size_t>(i - 1)] = {key_value(value(section_field)), key_value(value(row_field)),
                                               key_value(value(column_field))};
  }
  // Section, row, column, then input order: a stable sort of the input numbers.
  std::iota(w.idx.begin(), w.idx.end(), i8b{1});
  std::stable_sort(w.idx.begin(), w.idx.end(), [&](i8b a, i8b b) {
    return w.keys[static_cast<std::size_t>(a - 1)] < w.keys[static_cast<std::size_t>(b - 1)];
  });
  const i8b kind = std::max<i8b>(st.NDIM, 1);
  if (st.NSECT <= 0 && n != 0) {
    w.layout_failure(kind);
    return;
  }
  // The whole layout must pass before anything moves, so a failed walk leaves the records in input
  // order.
  if (!w.walk(kind, row_field != 0))
    return;
  if (in.reorder)
    in.reorder(eh, w.idx);
  if (eh.terminate)
    return;
  // Element k receives the input number of the record now at position k; an array that is too
  // short is left as it was.
  if (in.order != nullptr && in.order->allocated() && in.order->size() >= n)
    for (i8b k = 1; k <= n; ++k)
      (*in.order)(in.order->lbound() + k - 1) = w.idx[static_cast<std::size_t>(k - 1)];
}

namespace {

// Subtracted from an entry's storage type to get its column in STRUC: 6004 belongs to column 4.
constexpr i8b storage_spatial_first = 6000;
constexpr i8b struc_group_field = 9; // the grouping field on entry, -(the coordinates' entry) after
constexpr i8b struc_coordinates = 12;

void power_model_failed(error_handler &eh) {
  eh.eht_add({.message = "failed while setting up the power model", .etype = ehs_error, .terminate = true});
}

// The coordinates of the section's records from data fields a (c = 2) and b; with a grouping field g
// one (group value, first position of its run) pair per used record after the four control elements.
bool coordinates_from_records(error_handler &eh, structure_tables &st, const power_structure_inputs &in,
                              i8b k, i8b a, i8b b, i8b c, std::vector<i8b> &control, std::vector<wp> &xy) {
  const i8b g = control[2];
  // The whole data unless a section names structure k in NRSECT(3, s). With sizes 20 and 30 and
  // the match in section 2, the range is 21 to 50.
  i8b first = 1, last = in.data_cells;
  if (st.NSECT > 1 && st.NRSECT.allocated())
    for (i8b s = 1, before = 0; s <= st.NSECT && s <= st.NRSECT.ubound(2); before += st.NRSECT(1, s), ++s)
      if (st.NRSECT(3, s) == k) {
        first = before + 1;
        last = before + st.NRSECT(1, s);
        break;
      }
  const i8b records = std::max<i8b>(last - first + 1, 0);
  std::vector<wp> row;
  if (!alloc_guarded(eh, sat_mul(c, records), sat_mul(c + 2, records) + in.fields + 1, sizeof(wp), [&] {
        xy.reserve(static_cast<std::size_t>(c * records));
        if (g > 0)
          control.reserve(static_cast<std::size_t>(4 + 2 * records));
        row.assign(static_cast<std::size_t>(in.fields + 1), 0.0);
      }))
    return false;
  // A field outside the record gives the missing value, while field 0 gives 1.
  const auto field = [&](i8b f) { return f >= 0 && f <= in.fields ? row[static_cast<std::size_t>(f)] : missing_value; };
  i8b groups = 0;
  for (i8b i = first; i <= last; ++i) {
    row[0] = 1.0;
    in.read(eh, i, row);
    if (eh.terminate)
      return false;
    row[0] = 1.0;
    // Records skipped here add neither a point nor a group pair, so there may be fewer points than
    // records.
    if (in.selection_field > 0 && field(in.selection_field) == missing_value && !in.keep_missing)
      continue;
    if (c == 2)
      xy.push_back(field(a));
    xy.push_back(field(b));
    if (g <= 0)
      continue;
    const wp v = field(g);
    const i8b group = std::isfinite(v) ? static_cast<i8b>(std::trunc(v)) : 0;
    // Nothing follows the four control elements before the first pair, so this guards the look
    // back at the previous group.
    const std::size_t pairs = control.size() - 4;
    if (pairs > 0 && control[control.size() - 2] == group) {
      // Read before the pushes, which change the last element. Groups 5, 5, 7 give the pairs
      // (5,1), (5,1), (7,3) and a group count of 2.
      const i8b p = control.back();
      control.push_back(group);
      control.push_back(p);
    } else {
      control.push_back(group);
      // Counted from the start of the section and including skipped records. A group value that
      // returns later opens a new run.
      control.push_back(i - first + 1);
      ++groups;
    }
  }
  control[3] = g > 0 ? groups : 1;
  const i8b points = static_cast<i8b>(xy.size()) / c;
  // If the section's record count differs from the structure's order, aidpow reduces the points to
  // distinct ones.
  if (records != st.STRUC(struc_order, k)) {
    aidpow(eh, xy, c, st.STRUC(struc_order, k), points);
    if (eh.terminate)
      return false;
    // The distinct points come first; the structure is formed on them alone.
    const i8b n = std::max<i8b>(st.STRUC(struc_order, k), 0);
    if (static_cast<i8b>(xy.size()) > c * n)
      xy.resize(static_cast<std::size_t>(c * n));
  }
  return true;
}

} // namespace

// Finds the entry and its STRUC column, chooses the source of the coordinates by the sign and size
// of the data link, then stores the control elements in LAINV and the coordinates in AINV. Link 0
// uses level numbers, a negative link names a factor, and a positive one matches a factor or
// encodes data fields.
void setup_power_structures(error_handler &eh, i8b id, ainv_mtxs &known, structure_tables &st,
                            const power_structure_inputs &in) {
  eht_scope scope(eh, "SETUP_POWER_STRUCTURES");
  i8b pos = 0;
  known.amtxs_pos_integer_i8b(id, pos, nullptr, nullptr, &eh);
  if (eh.terminate || pos < 1)
    return;
  const i8b k = known.m(pos).storage_type - storage_spatial_first;
  if (k < 1 || !st.STRUC.allocated() || k > st.STRUC.ubound(2)) {
    power_model_failed(eh);
    return;
  }
  auto S = [&](i8b r) -> i8b & { return st.STRUC(r, k); };
  // Holds the subclass, the number of coordinates per point, the grouping field and the number of
  // groups. Copied now because the grouping field in STRUC may be overwritten below.
  std::vector<i8b> control{S(struc_subclass), 1, S(struc_group_field), 1};
  std::vector<wp> xy;
  const i8b L = S(struc_data_link);
  // Without an INTER table there are no factors, so a negative link fails and a positive one is
  // read as data fields.
  const i8b nfact = in.INTER != nullptr ? std::min(in.NFACT, in.INTER->ubound(2)) : 0;
  const auto inter = [&](i8b r, i8b f) { return (*in.INTER)(r, f); };
  // The coordinate table of two-field factor f combined into this entry; its position, 0 on failure.
  const auto combine = [&](i8b f) -> i8b {
    const i8b e = inter(2, f);
    const i8b table = e >= 1 && e <= static_cast<i8b>(in.factor_entries.size())
                          ? in.factor_entries[static_cast<std::size_t>(e - 1)]
                          : 0;
    i8b from = 0;
    if (table != 0)
      known.amtxs_pos_integer_i8b(table, from, nullptr, nullptr, &eh);
    if (eh.terminate)
      return 0;
    // Reached both when the factor has no table number and when the table is not among the known
    // entries.
    if (from < 1) {
      eh.eht_add({.message = "the coordinates of a distance structure on a two-field factor without its "
                             "coordinate table are not implemented yet",
                  .ecode = ehc_not_implemented,
                  .terminate = true});
      return 0;
    }
    S(struc_coordinates) = table;
    known.amtxs_combine(eh, from, pos);
    return eh.terminate ? 0 : pos;
  };
  const auto levels = [&] {
    // An order of 4 gives the coordinates 1, 2, 3, 4.
    const i8b n = std::max<i8b>(S(struc_order), 0);
    if (!alloc_guarded(eh, n, n, sizeof(wp), [&] { xy.resize(static_cast<std::size_t>(n)); }))
      return false;
    for (i8b i = 1; i <= n; ++i)
      xy[static_cast<std::size_t>(i - 1)] = static_cast<wp>(i);
    S(struc_coordinates) = pos;
    return true;
  };
  // Records that amtxs_combine has dealt with the entry's coordinates, so the copy into AINV at
  // the end is left out.
  bool combined = false;
  if (L == 0) {
    if (!levels())
      return;
  } else if (L < 0) {
    const i8b f = -L;
    if (f > nfact) {
      power_model_failed(eh);
      return;
    }
    if (inter(1, f) == -5) {
      if (combine(f) == 0)
        return;
      combined = true;
      if (inter(3, f) > 1000)
        control[1] = 2;
    } else if (!levels()) {
      return;
    }
    // Stored in the positive form that the branch below compares with INTER(3, i) + 1.
    S(struc_data_link) = inter(3, f) + 1;
  } else {
    i8b factor = 0;
    for (i8b i = 1; i <= nfact && factor == 0; ++i)
      if (inter(1, i) == -5 && inter(3, i) + 1 == L)
        factor = i;
    if (factor != 0) {
      if (combine(factor) == 0)
        return;
      combined = true;
      if (L > 1000)
        control[1] = 2;
    } else {
      // Link 304 means fields 3 and 4, link 7 means field 7 alone. 303 is refused because the
      // fields are equal, and 300 because the second one is 0.
      const i8b a = L / 100, b = L % 100;
      const i8b c = L < 100 ? 1 : 2;
      // Field 0 is the constant 1 of the record row, never a coordinate.
      if (a == b || std::max(a, b) > in.fields || b < 1 || (c == 2 && a < 1) ||
          ((S(struc_subclass) == 1 || S(struc_subclass) == 2) && c < S(struc_subclass)) || !in.read) {
        power_model_failed(eh);
        return;
      }
      control[1] = c;
      // coordinates_from_records still gets the original grouping field, through control[2].
      S(struc_group_field) = -id;
      if (!coordinates_from_records(eh, st, in, k, a, b, c, control, xy))
        return;
    }
  }
  ainv_mtx &m = known.m(pos);
  if (!alloc_guarded(eh, static_cast<i8b>(control.size()), static_cast<i8b>(control.size()), sizeof(i8b), [&] {
        m.LAINV.allocate(1, static_cast<i8b>(control.size()));
      }))
    return;
  std::copy(control.begin(), control.end(), m.LAINV.data());
  if (!combined) {
    // AINV must be empty before the coordinates go in; existing content is reported as an internal
    // error and not overwritten.
    if (m.AINV.allocated() && m.AINV.size() > 0) {
      eh.eht_add({.message = "not expecting AINV to be allocated for ID = " + to_string_integer_i8b(pos),
                  .etype = ehs_internal});
      return;
    }
    if (!alloc_guarded(eh, static_cast<i8b>(xy.size()), static_cast<i8b>(xy.size()), sizeof(wp), [&] {
          m.AINV.allocate(1, static_cast<i8b>(xy.size()));
        }))
      return;
    std::copy(xy.begin(), xy.end(), m.AINV.data());
  }
  // Comes last, when both the control elements and the coordinates are in place.
  m.amtx_finish_off(eh);
}

} // namespace ondrel
