/*
 * Takes the matrix X of a variance-parameter block through sorting, simplification into ties,
 * reporting and projection. l_sort_vcm puts the rows in parameter order; l_aivcm copies X into the
 * record B, lets l_checkm tie the simple columns and pack the rest in place, stamps the shape,
 * writes the .res lines and has l_xxxxe put the projection right behind X. The steps share
 * GAMLINK, where a negative value marks a parameter still in the block; l_xxxxe collects its
 * members by that mark, so the simplification has to come first. Errors are recorded in the error
 * handler, so callers test eh.terminate between steps.
 */
#include "job/structures/handle_vcm_ib.hpp"

#include "engine/structures/k7vsmi.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"
#include "json_access/sort_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace ondrel {

namespace {

// A return follows each use: the error is recorded as terminating, and the caller must not work on
// with the bad matrix.
void stop(error_handler &eh, const std::string &message) {
  eh.eht_add({.message = message, .etype = ehs_error, .ecode = ehc_invalid_syntax, .terminate = true});
}

std::size_t vcm_at(i8b i) {
  return static_cast<std::size_t>(i);
}

// X(r, c) of a row-by-row matrix of C columns, 1-based.
wp &x_at(fspan1<wp> X, i8b C, i8b r, i8b c) {
  // With C = 3, element (2, 1) lies 3 places after the first. C must be the width the matrix is
  // currently stored with, which changes when it is packed.
  return X(X.lbound() + (r - 1) * C + c - 1);
}

// The tie of row i to the reference row h over column c: coefficient X(i,c) / X(h,c), the start value in
// the same ratio to the reference's.
void tie_row(fspan1<wp> coef, fspan1<wp> X, farray1<i8b> &GAMLINK, fspan1<wp> GAMMAS, i8b C,
             const std::vector<i8b> &rows, i8b i, i8b h, i8b c) {
  // For i = h this gives coefficient 1 and a parameter linked to itself, whose start value stays
  // as the base for the others. A value of 4 against a reference of 2 gives coefficient 2, so a
  // reference start value of 0.5 yields 1.0. X(h,c) must not be zero.
  const i8b p = rows[vcm_at(i - 1)], ref = rows[vcm_at(h - 1)];
  coef(p) = x_at(X, C, i, c) / x_at(X, C, h, c);
  GAMLINK(p) = ref;
  if (i != h)
    GAMMAS(p) = GAMMAS(ref) * coef(p);
}

void write_text(std::string_view text) {
  io_write(residual_file_unit, text);
}

} // namespace

void l_sort_vcm(error_handler &eh, i8b R, std::vector<i8b> &rows, std::vector<wp> &X, i8b C,
                std::vector<std::string> &names) {
  if (R < 2)
    return;
  bool consecutive = true;
  for (i8b r = 2; r <= R && consecutive; ++r)
    consecutive = rows[vcm_at(r - 1)] == rows[vcm_at(r - 2)] + 1;
  if (consecutive)
    return;
  // Holds 1-based old positions: rows 7, 5, 6 give 2, 3, 1.
  std::vector<i8b> index(vcm_at(R));
  sortix(R, std::span<const i8b>(rows.data(), vcm_at(R)), std::span<i8b>(index));
  // A gap and a parameter named twice both fail here, since the next number must be exactly one
  // higher. Nothing has been moved yet, so the inputs are unchanged on failure.
  for (i8b k = 2; k <= R; ++k)
    if (rows[vcm_at(index[vcm_at(k - 1)] - 1)] != rows[vcm_at(index[vcm_at(k - 2)] - 1)] + 1) {
      stop(eh, "the variance parameters entered into the VCM matrix must form a contiguous block");
      return;
    }
  std::vector<i8b> new_rows(rows.size());
  std::vector<wp> new_X(X.size());
  std::vector<std::string> new_names(names.size());
  for (i8b k = 1; k <= R; ++k) {
    const i8b old = index[vcm_at(k - 1)];
    new_rows[vcm_at(k - 1)] = rows[vcm_at(old - 1)];
    new_names[vcm_at(k - 1)] = std::move(names[vcm_at(old - 1)]);
    std::copy_n(X.begin() + static_cast<std::ptrdiff_t>((old - 1) * C), C,
                new_X.begin() + static_cast<std::ptrdiff_t>((k - 1) * C));
  }
  rows.swap(new_rows);
  X.swap(new_X);
  names.swap(new_names);
}

void l_repackvcm(fspan1<wp> X, i8b &C, i8b m, i8b &R, const std::vector<char> &removed,
                 const std::vector<i8b> &state, std::vector<i8b> &rows, farray1<i8b> &GAMLINK) {
  // Packing in place works because k <= r and m <= C: the write position cannot pass the read
  // position, so no value is overwritten before it is read.
  i8b k = 0;
  for (i8b r = 1; r <= R; ++r) {
    if (removed[vcm_at(r)])
      continue;
    ++k;
    i8b j = 0;
    for (i8b c = 1; c <= C; ++c)
      if (state[vcm_at(c)] != 0)
        X(X.lbound() + (k - 1) * m + j++) = x_at(X, C, r, c);
    rows[vcm_at(k - 1)] = rows[vcm_at(r - 1)];
  }
  // The kept rows need a new mark because the old first parameter may have left as a tie;
  // l_write_cm_to_res_file compares against exactly this value.
  for (i8b r = 1; r <= k; ++r)
    GAMLINK(rows[vcm_at(r - 1)]) = -rows[0];
  R = k;
  C = m;
}

void l_checkm(error_handler &eh, fspan1<wp> coef, fspan1<wp> X, farray1<i8b> &GAMLINK, i8b &C, i8b &R,
              std::vector<i8b> &rows, fspan1<wp> GAMMAS) {
  eht_scope scope(eh, "L_CHECKM");
  if (C == 1) {
    // Every row is a multiple of one free value: ties to the first row that is not zero. A column of
    // zeros stays, for the projection to refuse.
    i8b h = 1;
    while (h <= R && x_at(X, 1, h, 1) == 0.0)
      ++h;
    if (h > R)
      return;
    // A column of 0, 2, 4 gives h = 2 and coefficients 0, 1, 2; the zero row's start value becomes
    // 0.
    tie_row(coef, X, GAMLINK, GAMMAS, 1, rows, h, h, 1);
    for (i8b r = 1; r <= R; ++r)
      if (r != h)
        tie_row(coef, X, GAMLINK, GAMMAS, 1, rows, r, h, 1);
    C = 0;
    return;
  }
  // count holds a row's non-zeros and drops to 0 once the row is taken out. A column's state is 2
  // while untried, 1 when tried and kept, 0 when turned into ties. Element 0 of count, state and
  // removed is unused.
  std::vector<i8b> count, state, collected;
  std::vector<char> removed;
  if (!alloc_guarded(eh, C + 2 * R, C + 2 * R, sizeof(i8b), [&] {
        count.assign(vcm_at(R + 1), 0);
        state.assign(vcm_at(C + 1), 2);
        collected.reserve(vcm_at(R));
        removed.assign(vcm_at(R + 1), 0);
      }))
    return;
  for (i8b r = 1; r <= R; ++r)
    for (i8b c = 1; c <= C; ++c)
      count[vcm_at(r)] += x_at(X, C, r, c) != 0.0 ? 1 : 0;
  i8b first_reference = 0; // the parameter of the first column turned into ties
  for (i8b h = 1; h <= R; ++h) {
    if (count[vcm_at(h)] != 1)
      continue;
    // The count of 1 guarantees a hit, so the search needs no bound.
    i8b c = 1;
    while (x_at(X, C, h, c) == 0.0)
      ++c;
    if (state[vcm_at(c)] != 2)
      continue;
    state[vcm_at(c)] = 1;
    bool shared = false;
    // An earlier row with a value here must have several non-zeros, because a single-valued one
    // would already have tried this column. The column then has to stay in the matrix.
    for (i8b i = 1; i < h && !shared; ++i)
      shared = x_at(X, C, i, c) != 0.0;
    if (shared)
      continue;
    collected.clear();
    bool single = true;
    for (i8b i = h; i <= R; ++i)
      if (x_at(X, C, i, c) != 0.0) {
        collected.push_back(i);
        single = single && count[vcm_at(i)] == 1;
      }
    if (!single)
      continue;
    // Rows (1,0), (2,0), (0,1) link the first two parameters with coefficients 1 and 2 and leave
    // the third free.
    if (collected.size() == 1) {
      GAMLINK(rows[vcm_at(h - 1)]) = 0;
    } else {
      for (const i8b i : collected)
        tie_row(coef, X, GAMLINK, GAMMAS, C, rows, i, h, c);
    }
    if (first_reference == 0)
      first_reference = rows[vcm_at(h - 1)];
    // These rows have no non-zero outside column c, so they and the column can go without changing
    // the rest of the matrix.
    for (const i8b i : collected) {
      count[vcm_at(i)] = 0;
      removed[vcm_at(i)] = 1;
    }
    state[vcm_at(c)] = 0;
  }
  // Starts past the unused element 0, which was also filled with 2 and would count as a column.
  const i8b m = std::count_if(state.begin() + 1, state.end(), [](i8b s) { return s > 0; });
  if (m == C)
    return;
  if (m > 0) {
    l_repackvcm(X, C, m, R, removed, state, rows, GAMLINK);
    return;
  }
  // No column is left: a row of zeros says its parameter is 0, a tie of coefficient 0.
  for (i8b r = 1; r <= R; ++r)
    if (!removed[vcm_at(r)]) {
      // Such a row is zero throughout: a non-zero in it would have kept its column in the matrix.
      const i8b p = rows[vcm_at(r - 1)];
      GAMLINK(p) = first_reference;
      coef(p) = 0.0;
      GAMMAS(p) = 0.0;
    }
  C = 0;
}

// Accumulates X'X and X'y row by row, inverts X'X in place, then multiplies out P, theta and the
// fitted values. Rows (1,0), (1,1), (1,2) with start values 1, 2, 6 give theta = (0.5, 2.5) and
// fitted values 0.5, 3, 5.5. X and P must not overlap, as X is still read after P is written.
void l_xxxxe(error_handler &eh, fspan1<const wp> X, fspan1<wp> P, i8b C, i8b R, fspan1<wp> GAMMAS,
             const farray1<i8b> &GAMLINK, i8b &status) {
  eht_scope scope(eh, "L_XXXXE");
  status = 0;
  const i8b packed = C * (C + 1) / 2;
  std::vector<wp> A, b, theta;
  std::vector<i8b> q, ipvt, index;
  if (!alloc_guarded(eh, R + 2 * C + packed, R + 2 * C + packed, sizeof(wp), [&] {
        A.assign(vcm_at(std::max<i8b>(packed, 1)), 0.0);
        b.assign(vcm_at(C + 1), 0.0);
        theta.assign(vcm_at(C + 1), 0.0);
        q.reserve(vcm_at(R));
        ipvt.assign(vcm_at(std::max<i8b>(C, 1)), 0);
        index.assign(vcm_at(std::max<i8b>(C, 1)), 0);
      }))
    return;
  // Exactly the parameters still marked as the block's members, in ascending order.
  for (i8b p = GAMLINK.lbound(); p <= GAMLINK.ubound(); ++p)
    if (GAMLINK(p) < 0)
      q.push_back(p);
  if (C == 0) // every row became a tie: no member is left to refit
    return;
  // Row r is paired with the r-th marked parameter, so with unequal counts start values would meet
  // the wrong rows.
  if (static_cast<i8b>(q.size()) != R) {
    eh.eht_add({.message = "the VCM block has " + std::to_string(q.size()) + " members for " +
                           std::to_string(R) + " rows of its matrix",
                .etype = ehs_internal});
    return;
  }
  const auto x = [&](i8b r, i8b c) { return X(X.lbound() + (r - 1) * C + c - 1); };
  // a(3, 2) is element 4, counted from 0.
  const auto a = [&](i8b i, i8b j) -> wp & { // packed lower triangle, i >= j
    return A[vcm_at(i * (i - 1) / 2 + j - 1)];
  };
  for (i8b r = 1; r <= R; ++r) {
    const wp y = GAMMAS(q[vcm_at(r - 1)]);
    for (i8b i = 1; i <= C; ++i) {
      b[vcm_at(i)] += x(r, i) * y;
      for (i8b j = 1; j <= i; ++j)
        a(i, j) += x(r, i) * x(r, j);
    }
  }
  if (C > 0) {
    wp ldet = 0.0;
    i8b mode = -100, n = C, nneg = 0;
    k7vsmi(eh, fspan1<wp>(A.data(), 1, packed), ldet, fspan1<i8b>(ipvt.data(), 1, C),
           fspan1<i8b>(index.data(), 1, C), mode, n, nneg);
    if (eh.terminate)
      return;
    // Judging the status is left to the caller; the refit below runs even when it is positive.
    status = std::abs(nneg) + mode;
  }
  const auto ainv = [&](i8b i, i8b j) { return i >= j ? a(i, j) : a(j, i); };
  for (i8b r = 1; r <= R; ++r)
    for (i8b k = 1; k <= C; ++k) {
      wp s = 0.0;
      for (i8b j = 1; j <= C; ++j)
        s += ainv(k, j) * x(r, j);
      P(P.lbound() + (r - 1) * C + k - 1) = s;
    }
  for (i8b k = 1; k <= C; ++k)
    for (i8b j = 1; j <= C; ++j)
      theta[vcm_at(k)] += ainv(k, j) * b[vcm_at(j)];
  for (i8b r = 1; r <= R; ++r) {
    wp s = 0.0;
    for (i8b k = 1; k <= C; ++k)
      s += x(r, k) * theta[vcm_at(k)];
    GAMMAS(q[vcm_at(r - 1)]) = s;
  }
}

void l_write_cm_to_res_file(const communication &ct, i8b R, const std::vector<i8b> &rows, i8b C,
                            const farray1<i8b> &GAMLINK, fspan1<const wp> B, fspan1<const wp> GAMMAS) {
  if (!ct.output_to_file)
    return;
  std::string out;
  write_list({"Gamma Constraint model matrix", R, " x", C}, out);
  std::vector<fmt_item> record;
  for (i8b l = 1; l <= R; ++l) {
    const i8b p = rows[vcm_at(l - 1)];
    // Rows that became ties no longer carry the block's mark. If all of them did, the header
    // stands alone.
    if (GAMLINK(p) != -rows[0])
      continue;
    const std::span<const wp> values(&B(B.lbound() + 1 + (l - 1) * C), vcm_at(C));
    record.assign({fmt_item(p), fmt_item(GAMMAS(p))});
    // The start value and 24 matrix values fill the 25 numeric fields of one line.
    if (C <= 24) {
      record.insert(record.end(), values.begin(), values.end());
      write_formatted("(I4, 25G12.4)", std::span<const fmt_item>(record), out);
      continue;
    }
    write_formatted("(I4, 25G12.4)", std::span<const fmt_item>(record), out);
    // With C = 30, 11 non-zeros print the row in full and 10 print it as column and value pairs.
    const i8b nonzero = std::count_if(values.begin(), values.end(), [](wp v) { return v != 0.0; });
    if (nonzero > C / 3) {
      write_formatted("(10G12.4)", values, out);
      continue;
    }
    record.clear();
    for (i8b c = 1; c <= C; ++c)
      if (values[vcm_at(c - 1)] != 0.0) {
        record.emplace_back(c);
        record.emplace_back(values[vcm_at(c - 1)]);
      }
    write_formatted("(10(I5, G12.4))", std::span<const fmt_item>(record), out);
  }
  write_text(out);
}

i8b l_aivcm(error_handler &eh, const communication &ct, i8b R, std::vector<wp> X, std::vector<i8b> rows,
            fspan1<wp> coef, farray1<i8b> &GAMLINK, fspan1<wp> GAMMAS, i8b C, fspan1<wp> B) {
  std::fill(B.data(), B.data() + B.size(), -88.88);
  std::copy_n(X.begin(), R * C, &B(B.lbound() + 1));
  // The simplification works directly in B's storage, so the packed X is already in its final
  // place.
  fspan1<wp> packed(&B(B.lbound() + 1), 1, R * C);
  l_checkm(eh, coef, packed, GAMLINK, C, R, rows, GAMMAS);
  if (eh.terminate)
    return 0;
  // The shape code keeps the rows in its last three digits.
  if (R >= 1000) {
    stop(eh, "the VCM matrix has " + std::to_string(R) + " rows, at most 999 are supported");
    return 0;
  }
  // R and C are the simplified sizes from here on, so P follows the packed X closely.
  const i8b rc = R * C;
  std::fill(&B(B.lbound() + 1 + rc), B.data() + B.size(), -88.88); // what the packing left behind
  // Two columns and five rows give 2005.
  B(B.lbound()) = static_cast<wp>(C * 1000 + R);
  // Comes before the refit, so the file shows the start values as they were before being moved
  // into the column space of X.
  l_write_cm_to_res_file(ct, R, rows, C, GAMLINK, B, GAMMAS);
  i8b status = 0;
  l_xxxxe(eh, fspan1<const wp>(&B(B.lbound() + 1), 1, rc), fspan1<wp>(&B(B.lbound() + 1 + rc), 1, rc), C, R,
          GAMMAS, GAMLINK, status);
  if (eh.terminate)
    return rc + 1;
  if (status > 0) {
    eh.eht_add({.message = "VCM Gamma Model not positive definite, the columns of the VCM matrix must be "
                           "linearly independent",
                .etype = ehs_error,
                .terminate = true});
  } else if (C <= 9 && ct.output_to_file) {
    std::string out;
    write_formatted("(6F12.6)", std::span<const wp>(&B(B.lbound() + 1 + rc), vcm_at(rc)), out);
    write_text(out.empty() ? "\n" : out);
  }
  return rc + 1;
}

} // namespace ondrel
