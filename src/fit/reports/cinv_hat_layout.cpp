/*
 * Turns what the solver left behind into a block of the inverse coefficient matrix, a hat value
 * per record and a list of equations by model term. aircinv and camat first check the term views
 * with terms_fit, then place the terms by adding up their sizes from equation 2 on. aircinv
 * settles a range first..last, numbers the terms in it, fills both tables and ends with the
 * optional .cii file. airhat needs no terms: it looks up inverse elements in the dense triangle or
 * the sparse runs. No state is kept between calls.
 */
#include "fit/reports/cinv_hat_layout.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/internal_error.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"
#include "output/output_scalar_type.hpp"
#include "output/output_table_store_type.hpp"
#include "output/output_table_type.hpp"

#include <algorithm>
#include <new>
#include <vector>

namespace ondrel {

namespace {

bool holds(fspan1<const i8b> v, i8b from, i8b to) {
  return to < from || (v.lbound() <= from && to <= v.ubound());
}

// The views of the terms must cover every term and every name index a name.
bool terms_fit(error_handler &eh, const equation_terms &t) {
  // These three views are tested before the loop reads name_index, so that later code can index
  // terms 1..nterms and call term_name without tests of its own.
  if (!holds(t.term_sizes, 1, t.nterms) || !holds(t.marks, 1, t.nterms) ||
      !holds(t.name_index, 1, t.nterms)) {
    add_internal_error(eh, "the term tables hold fewer than " + std::to_string(t.nterms) + " terms");
    return false;
  }
  for (i8b i = 1; i <= t.nterms; ++i) {
    const i8b k = t.name_index(i);
    if (k < t.names.lbound() || k > t.names.ubound()) {
      add_internal_error(eh,
                         "term " + std::to_string(i) + " names the unknown term name " + std::to_string(k));
      return false;
    }
  }
  return true;
}

std::string_view term_name(const equation_terms &t, i8b i) {
  return rtrim_view(t.names(t.name_index(i)));
}

// The C-inverse file: the base name up to its first blank after the first character, and ".cii".
std::string cii_name(std::string_view base) {
  // The search starts at the second character, so a leading blank does not end the name. "run7 b"
  // gives "run7.cii"; a base without a later blank is used whole.
  const std::size_t blank = base.size() > 1 ? base.find(' ', 1) : std::string_view::npos;
  return std::string(rtrim_view(base.substr(0, blank))) + ".cii";
}

// One row of TABLE_CINV_INFO before numbering: the block numbers of the term and its number.
struct info_row {
  i8b start, end, term;
};

} // namespace

void aircinv(error_handler &eh, const communication &ct, output_table_store &otst, i8b n, i8b q,
             const equation_terms &terms, i8b term, wp S2, const cinv_inverse_view &inverse,
             fspan1<const i8b> row_end, std::string_view base_name, bool compact) {
  eht_scope scope(eh, "AIRCINV");
  const i8b T = terms.nterms;
  if (T < 1 || !terms_fit(eh, terms))
    return;

  // 1. The range of equations.
  i8b first = q + 1, last = n;
  // The default range is the sparse part. For one term the sizes ahead of it are added to 2, the
  // first equation of term 1: with sizes 3 and 4, term 2 gets first = 5 and last = 8.
  if (term != -1) {
    if (term < 1 || term > T)
      return;
    first = 2;
    for (i8b i = 1; i < term; ++i)
      first += terms.term_sizes(i);
    last = first + terms.term_sizes(term) - 1;
    if (first <= q)
      return;
  }
  // N turns equation numbers into block numbers, e - N counting from 1. It is also the equation
  // whose row_end marks where the first run begins, so the test below needs row_end from N on, not
  // from first.
  const i8b N = first - 1;
  if (!holds(row_end, N, last) ||
      (last >= first && (row_end(N) < inverse.keys.lbound() - 1 || row_end(last) > inverse.keys.ubound() ||
                         inverse.values.size() != inverse.keys.size()))) {
    add_internal_error(eh, "the selected inverse does not hold the runs of equations " +
                               std::to_string(first) + " to " + std::to_string(last));
    return;
  }

  // 2-3. Compact starts of the unmarked terms; the terms whose start lies in the range.
  std::vector<i8b> compact_start;
  std::vector<info_row> info;
  try {
    compact_start.assign(static_cast<std::size_t>(T) + 1, 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = T, .id = 1});
    return;
  }
  // eq moves past marked and unmarked terms alike, next_compact past the unmarked alone. With
  // sizes 3 (marked), 4 and 2 the terms start at equations 2, 5 and 9, and the two unmarked ones
  // at compact numbers 2 and 6.
  i8b next_compact = 2, eq = 2, largest_end = 0;
  for (i8b i = 1; i <= T; ++i) {
    const i8b size = terms.term_sizes(i);
    if (terms.marks(i) == 0) {
      compact_start[static_cast<std::size_t>(i)] = next_compact;
      next_compact += size;
      if (eq >= first && eq <= last) {
        info.push_back({eq - N, eq + size - 1 - N, i});
        largest_end = std::max(largest_end, eq + size - 1 - N);
      }
    }
    eq += size;
  }

  const i8b info_pos = otst.otst_register_table(eh);
  if (eh.terminate)
    return;
  output_table &cinfo = otst.table(info_pos);
  cinfo.ott_setup(eh, "TABLE_CINV_INFO", {.nrows = 1});
  cinfo.ott_add_column(eh, ot_col_type_integer, "START");
  cinfo.ott_add_column(eh, ot_col_type_integer, "END");
  cinfo.ott_add_column(eh, ot_col_type_string, "LABELS");
  cinfo.ott_add_column(eh, ot_col_type_integer, "IDS");
  if (eh.terminate)
    return;

  // 4. Block numbers to compact numbers.
  std::vector<i8b> map;
  if (compact) {
    try {
      map.assign(static_cast<std::size_t>(largest_end) + 1, 0);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = largest_end, .id = 2});
      return;
    }
    // In the example above with term 2 alone, N = 4 and block numbers 1..4 map to 2..5. The map is
    // filled before the row is overwritten, and end is converted before start because it still
    // needs the old start.
    for (info_row &r : info) {
      const i8b c = compact_start[static_cast<std::size_t>(r.term)];
      for (i8b b = r.start; b <= r.end; ++b)
        map[static_cast<std::size_t>(b)] = c + (b - r.start);
      r.end = c + (r.end - r.start);
      r.start = c;
    }
  }
  for (const info_row &r : info) {
    cinfo.ott_next_row(eh);
    cinfo.ott_set_integer_values(eh, r.start, r.end, r.term);
    cinfo.ott_set_string_values(eh, term_name(terms, r.term));
    if (eh.terminate)
      return;
  }

  // 5. The elements of the block's lower triangle.
  const auto number = [&](i8b e) { return compact ? map[static_cast<std::size_t>(e - N)] : e - N; };
  // A stored position gives at most one row, so the length of the runs is an upper limit for the
  // table. An empty range still asks for one row.
  const i8b stored = last >= first ? row_end(last) - row_end(N) : 0;
  const i8b cinv_pos = otst.otst_register_table(eh);
  if (eh.terminate)
    return;
  output_table &cinv = otst.table(cinv_pos);
  cinv.ott_setup(eh, "TABLE_CINV", {.nrows = std::max<i8b>(stored, 1)});
  cinv.ott_add_column(eh, ot_col_type_integer, "ROWID", {.fmt = "i6"});
  cinv.ott_add_column(eh, ot_col_type_integer, "COLID", {.fmt = "i6"});
  cinv.ott_add_column(eh, ot_col_type_real, "VALUES", {.fmt = "g18.9"});
  if (eh.terminate)
    return;
  const bool drop_zeros = term == -1;
  // The test further up looked at the two ends of row_end alone. A value out of order in between
  // would lead the walk outside the views, hence this test per equation.
  for (i8b i = first; i <= last; ++i) {
    if (row_end(i) > inverse.keys.ubound() || row_end(i - 1) < inverse.keys.lbound() - 1) {
      add_internal_error(eh,
                         "the run of equation " + std::to_string(i) + " lies outside the selected inverse");
      return;
    }
    for (i8b p = row_end(i); p > row_end(i - 1); --p) {
      const i8b other = inverse.keys(p);
      const wp value = inverse.values(p);
      // Keys up to N belong to the dense block or to earlier terms and have no block number, so
      // they must be skipped before number() indexes the map with them.
      if (other <= N || other > last || (drop_zeros && value == 0.0))
        continue;
      cinv.ott_next_row(eh);
      cinv.ott_set_integer_values(eh, number(i), number(other));
      cinv.ott_set_real_values(eh, value * S2);
      if (eh.terminate)
        return;
    }
  }
  cinv.ott_resize(eh);
  if (eh.terminate || !ct.output_to_file)
    return;

  // 6. The C-inverse file.
  const std::string name = cii_name(base_name);
  i4b unit = -1;
  io_settings settings;
  settings.status = io_file_status::unknown;
  if (io_open_new_unit(unit, name, settings) != 0) {
    eh.eht_add(
        {.message = "unable to open file " + name + " for output", .etype = ehs_error, .terminate = true});
    return;
  }
  for (const info_row &r : info)
    eh.eht_add({.message = "equations " + std::to_string(r.start) + " to " + std::to_string(r.end) +
                           " in the " + name + " file pertain to " + std::string(term_name(terms, r.term)),
                .etype = ehs_notice});
  cinv.ott_pretty_print(eh, unit);
  io_close(unit);
}

// Sums over pairs of entries (k, l) with l <= k, using one triangle of the symmetric inverse: two
// different entries count twice, an entry with itself once. A row must list its equations in
// increasing order, because the packed look-up needs v <= u and the walk through a run goes one
// way.
void airhat(error_handler &eh, i8b nrec, const design_rows_view &rows, i8b q, fspan1<const wp> activity,
            fspan1<wp> associated, fspan1<wp> hats, wp scale, fspan1<const wp> dense_inverse,
            const cinv_inverse_view &inverse, fspan1<const i8b> run_end) {
  eht_scope scope(eh, "AIRHAT");
  if (!holds(rows.start, 1, nrec) || hats.lbound() > 1 || hats.ubound() < nrec || associated.lbound() > 1 ||
      associated.ubound() < nrec || dense_inverse.size() < q * (q + 1) / 2 ||
      inverse.values.size() != inverse.keys.size()) {
    add_internal_error(eh, "the record, hat or inverse arrays are shorter than their counts");
    return;
  }
  const i8b first_stored = inverse.keys.lbound();
  const auto bad_row = [&](i8b r) {
    add_internal_error(eh,
                       "the design row of record " + std::to_string(r) + " lies outside the design arrays");
  };
  // The views' bounds and data in locals: the lists below are written through pointers of the same
  // types, which would otherwise make every bound be read again after each write.
  const wp *values = rows.values.data(), *act = activity.data(), *ivalues = inverse.values.data();
  const i8b *columns = rows.columns.data(), *starts = rows.start.data(), *ikeys = inverse.keys.data(),
            *runs = run_end.data();
  const i8b values_lb = rows.values.lbound(), values_ub = rows.values.ubound();
  const i8b columns_lb = rows.columns.lbound(), row_end_at = std::min(rows.columns.ubound(), values_ub);
  const i8b starts_lb = rows.start.lbound(), act_lb = activity.lbound(), act_ub = activity.ubound();
  const i8b runs_lb = run_end.lbound(), runs_ub = run_end.ubound();
  const i8b last_stored = inverse.keys.ubound(), ivalues_lb = inverse.values.lbound();
  // Packed position t + v of the dense inverse (from 1) at dense[t + v - 1].
  const wp *dense = dense_inverse.data();
  wp *hat = hats.data(), *assoc = associated.data();
  const i8b hats_lb = hats.lbound(), assoc_lb = associated.lbound();
  std::vector<i8b> eqs;
  std::vector<wp> coefs;
  for (i8b r = 1; r <= nrec; ++r) {
    // starts gives the position just before the row: the response is at p + 1 and the entries
    // begin at p + 2.
    const i8b p = starts[r - starts_lb];
    if (p + 1 < values_lb || p + 1 > values_ub) {
      bad_row(r);
      return;
    }
    if (is_missing_value(values[p + 1 - values_lb])) {
      hat[r - hats_lb] = missing_value;
      assoc[r - assoc_lb] = missing_value;
      continue;
    }
    // The entries of the row, ended by the first equation below 2 or the end of the arrays.
    eqs.clear();
    coefs.clear();
    for (i8b j = p + 2; j <= row_end_at; ++j) {
      const i8b u = columns[j - columns_lb];
      if (u < 2)
        break;
      if (u < act_lb || u > act_ub || (u > q && u > runs_ub)) {
        bad_row(r);
        return;
      }
      eqs.push_back(u);
      coefs.push_back(values[j - values_lb]);
    }
    wp sum = 0.0;
    const std::size_t m = eqs.size();
    for (std::size_t k = 0; k < m; ++k) {
      const i8b u = eqs[k];
      if (act[u - act_lb] == 0.0)
        continue;
      const wp xk = coefs[k];
      if (u <= q) {
        // For u = 4 the offset is 5, so row[4] is dense[9], the tenth packed element and the
        // diagonal of row 4. As u is at least 2, the offset is never negative.
        const wp *row = dense + (u * (u - 1) / 2 - 1); // row[v]: packed position of (u, v)
        sum += xk * xk * row[u];
        for (std::size_t l = 0; l < k; ++l)
          sum += 2.0 * coefs[l] * xk * row[eqs[l]];
        continue;
      }
      // An equation ahead of the view is treated like one without a run. Either ends the routine,
      // and records already done keep their new hats.
      i8b pos = u >= runs_lb ? runs[u - runs_lb] : 0;
      if (pos <= 0) {
        eh.eht_add({.message = "unexpected value for LC", .etype = ehs_internal, .routine = "AIRHAT"});
        return;
      }
      if (pos > last_stored) {
        add_internal_error(eh, "equation " + std::to_string(u) + " has its run past the selected inverse");
        return;
      }
      // pos carries over from one l to the next, so the run is walked once for all entries. Take
      // keys 9, 7, 5, 3 at positions 10 to 13, u = 9 and entries 5 and 9: the walk stops at 12 and
      // adds twice that product, then moves on to 10 and adds the square. An equation absent from
      // the run adds nothing.
      for (std::size_t l = 0; l <= k; ++l) {
        const i8b v = eqs[l];
        while (pos > first_stored && ikeys[pos - first_stored] < v)
          --pos;
        if (pos >= first_stored && ikeys[pos - first_stored] == v)
          sum += (l < k ? 2.0 : 1.0) * coefs[l] * xk * ivalues[pos - ivalues_lb];
      }
    }
    hat[r - hats_lb] = sum * scale;
  }
}

void camat(error_handler &eh, const equation_terms &terms) {
  eht_scope scope(eh, "CAMAT");
  if (!terms_fit(eh, terms))
    return;
  // 10 is the length of "Model Term", so resizing pads the header and never cuts it.
  std::size_t w = 10;
  for (i8b i = 1; i <= terms.nterms; ++i)
    w = std::max(w, term_name(terms, i).size());
  std::string header = "Model Term";
  header.resize(w, ' ');
  io_write_line(report_file_unit, " " + header + " Size      First:Last");
  const std::string fmt = "(1X,A" + std::to_string(w) + ",1X,3(1X,I8))";
  i8b eq = 2;
  for (i8b i = 1; i <= terms.nterms; ++i) {
    const i8b size = terms.term_sizes(i);
    // A marked term prints nothing but still moves eq on: with sizes 1 (marked) and 3, the line of
    // the second term shows 3 and 5.
    if (terms.marks(i) == 0)
      io_write_line(report_file_unit, format_text(fmt, {term_name(terms, i), size, eq, eq + size - 1}));
    eq += size;
  }
}

} // namespace ondrel
