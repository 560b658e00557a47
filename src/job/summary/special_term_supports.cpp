#include "job/summary/special_term_supports.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"
#include "job/summary/aidsum.hpp"
#include "job/summary/bisquare_basis.hpp"
#include "job/summary/mbf_keys.hpp"
#include "job/summary/spline_basis.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

constexpr i8b kind_spl = -3;
constexpr i8b kind_fac = -5;
constexpr i8b kind_pol = -7;
constexpr i8b kind_leg = -13;
constexpr i8b kind_mbf = -24;
constexpr i8b kind_bisquare = -31;
constexpr i8b kind_mbf_nearest = -34;

bool has_support(i8b k) {
  return k == kind_spl || k == kind_fac || k == kind_pol || k == kind_leg || k == kind_bisquare ||
         k == kind_mbf || k == kind_mbf_nearest;
}

std::string trim(std::string_view s) {
  return std::string(rtrim_view(s));
}

void not_implemented(error_handler &eh, const std::string &what) {
  eh.eht_add({.message = what + " is not implemented yet", .ecode = ehc_not_implemented});
}

// Lines of the set-up report go to the results file of a job that writes files.
void write_report(const communication &ct, const std::vector<std::string> &lines) {
  if (!ct.output_to_file)
    return;
  for (const std::string &line : lines)
    io_write_line(residual_file_unit, line);
}

// Whether factor t is a term of the model or a component of one.
bool term_in_model(const model_tables &mt, i8b t) {
  for (i8b k = 1; k <= mt.NFACTP && mt.NEWORD.allocated() && k <= mt.NEWORD.ubound(); ++k) {
    const i8b f = mt.NEWORD(k);
    if (f == t ||
        (f >= 1 && f <= mt.NFACT && mt.INTER(1, f) >= 1 && (mt.INTER(1, f) == t || mt.INTER(2, f) == t)))
      return true;
  }
  return false;
}

// The values of `field`, and of `second_field` when it is 1 or more, in every record, read from the
// last record to the first: position i holds record n + 1 - i. False when the reading terminated.
bool read_reversed_values(error_handler &eh, const aidsum_args &a, i8b field, i8b second_field,
                          std::vector<wp> &values, std::vector<wp> &second) {
  const i8b n = a.records;
  std::vector<wp> row(static_cast<std::size_t>(std::max<i8b>(a.nfields, 1)));
  values.assign(static_cast<std::size_t>(std::max<i8b>(n, 0)), 0.0);
  second.assign(second_field >= 1 ? values.size() : 0, 0.0);
  for (i8b i = 1; i <= n; ++i) {
    a.record_store->dst_read_row(eh, *a.LEVORD, row, n + 1 - i, a.number_of_keyed_factors, *a.FLLKEY,
                                 a.level_recoding_size, a.nfields);
    if (eh.terminate)
      return false;
    values[static_cast<std::size_t>(i - 1)] = row[static_cast<std::size_t>(field - 1)];
    if (second_field >= 1)
      second[static_cast<std::size_t>(i - 1)] = row[static_cast<std::size_t>(second_field - 1)];
  }
  return true;
}

// A record map in the order read_reversed_values reads (position i record n + 1 - i), stored back in
// record order.
void store_record_rows(error_handler &eh, ainv_mtx &entry, const std::vector<i8b> &rows, i8b n) {
  farray1<i8b> map;
  map.allocate(1, std::max<i8b>(n, 1));
  for (i8b i = 1; i <= n; ++i)
    map(i) = rows[static_cast<std::size_t>(i - 1)];
  store_reversed_record_map(eh, entry, map, n);
}

// The support of a spl, pol or leg term of one covariate, or of a fac term of one or two covariates:
// the points (and basis) into a new known matrix (storage -3, order the number of points, the point of
// every data record in its index vector), a register entry, INTER(4) the number of points and FLEVEL
// the number of columns (fac: of points; its second field, when given, joins INTER(3) as 1000 x field).
void spline_former(error_handler &eh, const communication &ct, aidsum_args &a, i8b t, i8b field) {
  model_tables &mt = *a.model;
  const i8b kind = mt.INTER(1, t);
  const std::string name = trim(mt.FACTOR(t));
  const i8b second_field = kind == kind_fac ? mt.INTER(4, t) : 0;
  ainv_mtxs &store = *a.known_matrices;
  // The values of a known-matrix entry named by position (user knots, prediction points).
  const auto entry_values = [&](i8b position, const char *what, std::vector<wp> &v) {
    if (position < 1 || position > store.SIZE()) {
      eh.eht_add({.message = std::string("invalid ") + what + ", " + what + " = " + std::to_string(position) +
                             ", SIZE(AMTXS%M) = " + std::to_string(store.SIZE()),
                  .etype = ehs_internal});
      return false;
    }
    const ainv_mtx &e = store.m(position);
    const i8b count = e.AINV.allocated() ? std::min(e.nrow, e.AINV.size()) : 0;
    for (i8b i = 1; i <= count; ++i)
      v.push_back(e.AINV(e.AINV.lbound() - 1 + i));
    return true;
  };
  std::vector<wp> knots, prediction;
  if (kind == kind_spl && mt.INTER(2, t) >= 1) {
    // Knots for a spline the model does not use would leave the model's own spline on other knots.
    if (!term_in_model(mt, t)) {
      eh.eht_add({.message = "knot points were given for " + name + ", which is not a term of the model",
                  .etype = ehs_error,
                  .ecode = ehc_invalid_input,
                  .terminate = true});
      return;
    }
    if (!entry_values(mt.INTER(2, t), "P_SLINE", knots))
      return;
  }
  // Prediction points of the covariate become points of the basis; read ascending.
  for (i8b v = 1; v < t; ++v)
    if (mt.INTER(1, v) == 1 && mt.INTER(3, v) == mt.INTER(3, t) && mt.INTER(4, v) >= 1 && mt.NLEV(v) == 1 &&
        mt.INTER(2, v) >= 1) {
      // The prediction grid of two covariates takes a mode and the second covariate's points, which
      // the job does not hand over yet; one covariate's prediction points are levels without records.
      if (kind == kind_fac && second_field >= 1) {
        not_implemented(eh, "prediction points of the covariates of " + name);
        return;
      }
      if (!entry_values(mt.INTER(2, v), "P_PVAL", prediction))
        return;
      std::sort(prediction.begin(), prediction.end());
      break;
    }
  if (a.record_store == nullptr || a.LEVORD == nullptr || a.FLLKEY == nullptr || field < 1 ||
      field > a.nfields || second_field > a.nfields) {
    not_implemented(eh, "forming the spline basis of " + name + " without its covariate field");
    return;
  }
  const i8b n = a.records;
  // Position i holds record n + 1 - i; the record map below is stored back in record order.
  std::vector<wp> values, second;
  if (!read_reversed_values(eh, a, field, second_field, values, second))
    return;
  spline_settings settings{.kind = kind,
                           .k = mt.INTER(4, t),
                           .regular_points = a.regular_points,
                           .default_knots = a.default_knots,
                           .scale = a.spline_scale,
                           .knots = knots,
                           .prediction_points = prediction};
  spline_report report;
  if (ct.output_to_file)
    settings.report = &report;
  std::vector<i8b> point;
  spline_support support;
  const bool formed = spline(eh, name, values, settings, point, support, second);
  if (ct.output_to_file) {
    for (const std::string &line : report.odr)
      io_write_line(report_file_unit, line);
    write_report(ct, report.res);
  }
  if (!formed || eh.terminate)
    return;
  const i8b id = store.amtxs_get_free_pos(eh);
  if (eh.terminate || id < 1)
    return;
  ainv_mtx &entry = store.m(id);
  const i8b size = static_cast<i8b>(support.z.size());
  entry.amtx_reserve(eh, {.grow_by = std::max<i8b>(size, 1), .storage_type = storage_spline});
  if (eh.terminate)
    return;
  entry.storage_type = storage_spline;
  entry.nrow = support.npts;
  std::copy(support.z.begin(), support.z.end(), &entry.AINV(entry.AINV.lbound()));
  mt.INTER(4, t) = support.npts;
  if (kind == kind_fac) {
    mt.FLEVEL(t) = support.npts;
    if (second_field >= 1)
      mt.INTER(3, t) += 1000 * second_field;
  } else if (support.ncol == 0) {
    eh.eht_add({.message = "insufficient spline points for " + name, .etype = ehs_error, .terminate = true});
    return;
  } else {
    mt.FLEVEL(t) = support.ncol;
  }
  mt.NLEV(t) = 0;
  const i8b repeat = kind == kind_fac && second_field >= 1 ? 2 : 1;
  const i8b e =
      add_spline_register_entry(eh, *a.SPREG_count, *a.SPREG, id, repeat, support.npts, support.ncol);
  if (e < 1)
    return;
  mt.INTER(2, t) = e;
  store_record_rows(eh, entry, point, n);
  if (ct.output_to_file && !eh.terminate)
    io_write(residual_file_unit,
             support_listing(name, kind, kind == kind_fac ? 0 : support.ncol, mt.INTER(4, t),
                             (*a.SPREG)(2, e), entry.AINV, a.listing_limit));
}
// The grids of a bisquare term over the X field INTER(3) + 1 and the Y field INTER(4), k = INTER(2)
// steps; FLEVEL becomes the number of basis functions (0 when the grids cannot be laid).
void bisquare_former(error_handler &eh, const communication &ct, aidsum_args &a, i8b t) {
  model_tables &mt = *a.model;
  const std::string name = trim(mt.FACTOR(t));
  const i8b xf = mt.INTER(3, t) + 1, yf = mt.INTER(4, t);
  const farray2<wp> &S = *a.FSTAT;
  const auto range_of = [&](i8b f) {
    coordinate_range c;
    if (f >= S.lbound(2) && f <= S.ubound(2) && S.ubound(1) >= 3)
      c = {.min = S(1, f), .mean = S(2, f), .max = S(3, f)};
    return c;
  };
  if (a.bisquare_grids == nullptr || xf < 1 || xf > a.nfields || yf > a.nfields) {
    not_implemented(eh, "forming the bisquare basis of " + name + " without its coordinate fields");
    return;
  }
  std::vector<std::string> lines;
  bisquare_grid grid;
  bisquare(eh, ct.output_to_file, name, mt.FLEVEL(t), mt.INTER(2, t), yf, range_of(xf), range_of(yf), grid,
           lines);
  if (a.bisquare_grids->size() < static_cast<std::size_t>(mt.NFACT))
    a.bisquare_grids->resize(static_cast<std::size_t>(mt.NFACT));
  (*a.bisquare_grids)[static_cast<std::size_t>(t - 1)] = grid;
  write_report(ct, lines);
}
// The rows of the MBF table (register entry INTER(2)) that the records' keys in field `field` name,
// kept as the table's record map; FLEVEL becomes the table's number of columns and INTER(4) its rows.
void mbf_former(error_handler &eh, const communication &ct, aidsum_args &a, i8b t, i8b field) {
  model_tables &mt = *a.model;
  const std::string name = trim(mt.FACTOR(t));
  const i8b e = mt.INTER(2, t);
  // The nearest-key variant keeps its sparse index where the record map would go.
  if (mt.INTER(1, t) == kind_mbf_nearest) {
    not_implemented(eh, "forming the MBF design values of " + name + " from a sparse table");
    return;
  }
  ainv_mtxs &store = *a.known_matrices;
  const i8b id = (*a.SPREG)(1, e);
  if (id < 1 || id > store.SIZE() || a.record_store == nullptr || a.LEVORD == nullptr ||
      a.FLLKEY == nullptr || field < 1 || field > a.nfields) {
    not_implemented(eh, "forming the MBF design values of " + name + " without its table or key field");
    return;
  }
  ainv_mtx &entry = store.m(id);
  const i8b k = entry.nrow;
  if (k < 1 || !entry.AINV.allocated() || entry.AINV.size() < k) {
    eh.eht_add(
        {.message = "the MBF table of " + name + " holds no keys", .etype = ehs_error, .terminate = true});
    return;
  }
  (*a.SPREG)(3, e) = -999;
  const i8b n = a.records;
  // Position i holds record n + 1 - i; the record map is stored back in record order.
  std::vector<wp> values, second;
  if (!read_reversed_values(eh, a, field, 0, values, second))
    return;
  std::vector<i8b> rows;
  std::vector<std::string> listing;
  i8b unmatched = 0;
  mbf_sbf_zed(values, std::span<const wp>(&entry.AINV(entry.AINV.lbound()), static_cast<std::size_t>(k)),
              false, ct.output_to_file, rows, unmatched, listing);
  if (ct.output_to_file)
    for (const std::string &line : listing)
      io_write_line(report_file_unit, line);
  if (unmatched >= 1 && a.missing_value_action == 0) {
    eh.eht_add({.message = "use mvinclude or mvremove to handle missing KEY in MBF definition " + name,
                .etype = ehs_error,
                .terminate = true});
    return;
  }
  mt.FLEVEL(t) = mt.INTER(4, t);
  mt.INTER(4, t) = k;
  store_record_rows(eh, entry, rows, n);
  if (entry.nnz != 0)
    mt.FLEVEL(t) = entry.nnz;
  if (ct.output_to_file && !eh.terminate)
    io_write(residual_file_unit, support_listing(name, mt.INTER(1, t), entry.nnz, k, (*a.SPREG)(2, e),
                                                 entry.AINV, a.listing_limit));
}

// Value at position `pos` (from 1) of a vector whatever its lower bound; 0 beyond it.
wp value_at(const farray1<wp> &v, i8b pos) {
  const i8b i = v.lbound() - 1 + pos;
  return v.allocated() && i >= v.lbound() && i <= v.ubound() ? v(i) : 0.0;
}

void support_rows(std::string &out, i8b columns, i8b rows, const farray1<wp> &values) {
  std::vector<wp> row;
  for (i8b r = 1; r <= rows; ++r) {
    row.assign(1, value_at(values, r));
    for (i8b c = 1; c <= columns; ++c)
      row.push_back(value_at(values, rows * c + r));
    write_formatted("(1X,F15.5,11F10.5)", row, out);
  }
}

} // namespace

void special_term_supports(error_handler &eh, const communication &ct, aidsum_args &a) {
  model_tables &mt = *a.model;
  for (i8b t = 1; t <= mt.NFACT && !eh.terminate; ++t) {
    const i8b kind = mt.INTER(1, t);
    if (!has_support(kind))
      continue;
    // The reader of an MBF table sets the term's FLEVEL to the table's columns, so an MBF term is known
    // to be pending by its register entry, which the set-up marks as used (-999).
    const i8b e = mt.INTER(2, t);
    const bool mbf_pending = (kind == kind_mbf || kind == kind_mbf_nearest) && e >= 1 &&
                             e <= *a.SPREG_count && a.SPREG->allocated() && e <= a.SPREG->ubound(2) &&
                             (*a.SPREG)(3, e) != -999;
    if (mt.FLEVEL(t) != kind && !mbf_pending)
      continue;
    if (mt.NLEV(t) == 0 && mt.INTER(3, t) > -2)
      continue;
    for (i8b v = 1; v < t; ++v)
      if (mt.INTER(1, v) == kind && mt.INTER(3, v) == mt.INTER(3, t))
        eh.eht_add({.message = "model term " + trim(mt.FACTOR(v)) + " is not the same term as " +
                               trim(mt.FACTOR(t)) + " but appears to be " +
                               "similar, check whether they were meant to be the same term",
                    .etype = ehs_notice});
    if (kind == kind_bisquare) {
      bisquare_former(eh, ct, a, t);
      continue;
    }
    if (kind == kind_mbf || kind == kind_mbf_nearest) {
      if (e < 1 || e > *a.SPREG_count) {
        eh.eht_add({.message = trim(mt.FACTOR(t)) + " must be predefined with MBF qualifier",
                    .etype = ehs_error,
                    .terminate = true});
        return;
      }
      mbf_former(eh, ct, a, t, mt.INTER(3, t) + 1);
      continue;
    }
    // A term whose covariate comes through another factor has not been checked against a fit.
    if (mt.NLEV(t) == 0 && mt.INTER(3, t) <= -2) {
      not_implemented(eh, "forming the basis of " + trim(mt.FACTOR(t)) + " from another factor's covariate");
      continue;
    }
    spline_former(eh, ct, a, t, mt.INTER(3, t) + 1);
  }
}

i8b add_spline_register_entry(error_handler &eh, i8b &count, farray2<i8b> &SPREG, i8b position, i8b repeat,
                              i8b rows, i8b columns) {
  try {
    if (!SPREG.allocated())
      SPREG.allocate(1, 4, 1, 0);
    SPREG.resize_columns(count + 1);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 4 * (count + 1)});
    return 0;
  }
  ++count;
  SPREG(1, count) = position;
  SPREG(2, count) = repeat * rows;
  SPREG(3, count) = rows * columns + SPREG(2, count);
  return count;
}

void store_reversed_record_map(error_handler &eh, ainv_mtx &entry, const farray1<i8b> &map, i8b n) {
  if (n < 0 || (n > 0 && (!map.allocated() || map.size() < n))) {
    eh.eht_add({.message = "the record map is shorter than the records", .etype = ehs_internal});
    return;
  }
  farray1<i8b> &v = entry.LAINV;
  try {
    if (!v.allocated())
      v.allocate(1, n);
    else if (v.size() < n)
      v.resize_upper(v.lbound() + n - 1);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  const i8b base = v.lbound() - 1;
  const i8b mbase = map.lbound() - 1;
  for (i8b i = 1; i <= n; ++i)
    v(base + i) = map(mbase + n + 1 - i);
}

std::string support_listing(std::string_view name, i8b kind, i8b columns, i8b rows, i8b leading,
                            const farray1<wp> &values, i8b listing_limit) {
  std::string out;
  const std::string x = trim(name);
  if (columns == 0) {
    write_list({"Variate coded as factor ", x}, out);
    if (leading >= 1) {
      std::vector<wp> first;
      for (i8b i = 1; i <= leading; ++i)
        first.push_back(value_at(values, i));
      const bool large = leading >= 2 && value_at(values, leading - 1) + value_at(values, leading) > 199.0;
      write_formatted(large ? "(1X,12F10.1)" : "(1X,F15.5,11F10.5)", first, out);
    }
    return out;
  }
  if (kind == kind_mbf_nearest) {
    const wp v = value_at(values, rows + 1);
    const wp k = static_cast<wp>(rows);
    const wp sparsity = rows > 0 ? 100.0 * (1.0 - (v / 2.0 - k - 1.0) / k / static_cast<wp>(columns)) : 0.0;
    write_formatted("(2A,I0,A,F5.1)", {x, " has ", columns, " levels. Sparsity%", sparsity}, out);
    return out;
  }
  if (kind == kind_mbf || kind == kind_leg || kind == kind_pol)
    write_list({x, " has ", columns, " levels"}, out);
  else
    write_formatted("(2A,I0,A)", {x, " has ", columns, " levels.  Z matrix standardized for scale."}, out);
  if (listing_limit < 2)
    support_rows(out, columns, rows, values);
  return out;
}

} // namespace ondrel
