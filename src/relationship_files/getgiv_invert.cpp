/*
 * Reads a relationship matrix, brings it to a packed lower triangle, inverts it and reports the
 * outcome. Diagonal input leaves early for its own routine; sparse triples are packed first, so
 * everything after that sees one layout. The diagnostics count the zero rows, the optional
 * addition changes the diagonal, and the entry then takes the values over and is inverted in
 * place. The options and the zero-row count select Cholesky, the default generalised inverter or
 * the Singular G routine. Saving comes last, so a matrix that was refused is not written out.
 */
#include "relationship_files/getgiv_invert.hpp"

#include "engine/structures/dense_inverse.hpp"
#include "engine/structures/k7vsmisg.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/smidense.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/ainv_mtx_type.hpp"
#include "relationship_files/getgiv_diagonal.hpp"
#include "relationship_files/getgiv_matdis.hpp"
#include "relationship_files/getgiv_messages.hpp"
#include "relationship_files/getgiv_readers.hpp"
#include "relationship_files/getgiv_savemat.hpp"
#include "relationship_files/grm_file_options.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// Sparse triples into the packed lower triangle; a later triple for the same position replaces an
// earlier one. False (the entry's error reported) for an element above the diagonal or outside the order.
bool pack_sparse(error_handler &eh, grm_matrix_read &m) {
  // Positions that no triple names stay 0 through the fill, so a row without triples becomes a
  // zero row for the diagnostics to count.
  const i8b n = m.order;
  farray1<wp> packed;
  reallocate_real_wp_1d(eh, packed, {.upper = packed_length(n), .fill = 0.0});
  if (eh.terminate)
    return false;
  for (i8b k = 1; k <= m.nnz; ++k) {
    const i8b r = m.rows(k), c = m.cols(k);
    // The first two tests together also ensure r >= 1, so the packed index below stays within the
    // triangle of order n.
    if (c < 1 || c > r || r > n) {
      sparse_format_error(eh, k, 1);
      return false;
    }
    packed(packed_index(r, c)) = m.values(k);
  }
  // From here the sparse matrix has the same form as one read dense, and the index arrays are no
  // longer needed.
  m.values = std::move(packed);
  m.rows.deallocate();
  m.cols.deallocate();
  return true;
}

// The rows concerned, twelve to a line, each right-aligned in 6 characters.
void row_list(route_messages &msg, const farray1<i8b> &rows, i8b count) {
  // With 14 rows the first line holds entries 1 to 12 and the second holds 13 and 14; a count of 0
  // prints nothing.
  for (i8b k = 1; k <= count; k += 12) {
    std::string line;
    for (i8b j = k; j <= std::min(count, k + 11); ++j) {
      if (j > k)
        line += ' ';
      line += pad_string(to_string_integer_i8b(rows(j)), 6);
    }
    msg.more(line);
  }
}

} // namespace

void l_getgiv_invert(error_handler &eh, grm_file_options &o, i8b entry_number, ainv_mtx &entry, i8b &severity,
                     const user_dataset_store *store) {
  entry = ainv_mtx{};
  eht_scope scope(eh, "L_GETGIV_INVERT");
  route_messages msg{eh, severity};
  const std::string name(rtrim_view(o.name));
  grm_matrix_read m;
  // Starts from the option's value, which stands for host data sets; the file reader is handed it
  // as well and may supply its own.
  wp ldet = o.ldet;
  i8b save_code = o.savegiv;
  if (o.from_file) {
    l_getgiv_read_grm(eh, o.ldet, o.dense, o.group, save_code, o.skip, o.name, ldet, m);
  } else if (store == nullptr) {
    eh.eht_add({.message = "no host data sets to read " + name + " from", .etype = ehs_internal});
  } else if (o.dense != 0) {
    l_copy_dense_from_udstore(eh, *store, o.dataset, o.column, m);
  } else {
    l_copy_sparse_from_udstore(eh, *store, o.dataset, o.column, m);
  }
  if (eh.terminate)
    return;
  // This return comes before packing and before `dense` is replaced by the order; the save step at
  // the end is not reached for a diagonal matrix.
  if (m.diagonal) {
    l_getgiv_create_and_invert_diagonal(eh, entry, m.order, ldet, m.values, o.group, o.add, o.tolerance,
                                        o.add_value, o.name, severity);
    return;
  }
  // Here `dense` still tells sparse (0) from dense input. It is overwritten with the order just
  // below, so packing has to come first.
  if (o.dense == 0 && !pack_sparse(eh, m))
    return;

  i8b n = m.order;
  o.dense = n;
  matdis_summary g;
  // Besides summarising, this call writes the missing value into the diagonal of each wholly empty
  // row. The addition loop below therefore has to recognise both 0 and the missing value.
  l_matdis(eh, m.values, matdis_matrix, g, n, n, o.add_value, severity);
  // Counted before any addition, so it keeps the number of empty rows in the input even when
  // !NONULL fills them. The choice of inverter and the later checks on singularities depend on
  // that.
  const i8b Z = g.zero_diagonals;
  // The factor is close to 1, so the summary is left out only when the diagonal is nearly
  // constant: 1.00 against 0.95 is shown, 1.000 against 0.995 is not.
  if (g.diag_max * static_cast<wp>(0.99f) > g.diag_min)
    msg.running(diagonal_summary(name, g), 2);
  if (Z >= 1)
    msg.running("this " + name + " matrix contains " + to_string_integer_i8b(Z) + " zero rows");

  // Diagonal additions. Counts kept for the Cholesky case, which has no pivot counts of its own.
  if (o.add >= 1) {
    if (o.nullsing < 0)
      msg.running("!ADD " + to_string_integer_i8b(o.add) + "  with !NONULL has instructed Ondrel to add " +
                  to_string_real_wp(o.add_value, "F10.6") +
                  " to all diagonal elements hoping to make the matrix  positive (semi) definite");
    else
      msg.running("!ADD " + to_string_integer_i8b(o.add) + " has instructed Ondrel to add " +
                  to_string_real_wp(o.add_value, "F10.6") +
                  " to non-zero diagonal elements hoping to make the matrix positive (semi) definite");
    i8b zeros = 0, negatives = 0;
    wp largest = 0.0;
    for (i8b i = 1; i <= n; ++i) {
      wp &d = m.values(packed_index(i, i));
      // A zero diagonal in a row with non-zero covariances is not marked by the diagnostics but is
      // counted here, so `zeros` can exceed Z.
      if (d == 0.0 || d == missing_value) {
        ++zeros;
        // Only !NONULL gives such a row a diagonal; otherwise it stays as it is for an inverter
        // that copes with zero rows.
        if (o.nullsing < 0)
          d = o.add_value;
      } else {
        d += o.add_value;
        // Tested after the addition, so only values that are still negative are counted, and
        // `largest` is the size of the most negative of them.
        if (d < 0.0) {
          ++negatives;
          largest = std::max(largest, std::fabs(d));
        }
      }
    }
    if (zeros > 0) {
      msg.more(to_string_integer_i8b(zeros) + " zero diagonal elements in this matrix");
      if (o.nullsing == 0)
        msg.running("specify !NONULL with !ADD i  to add i*0.000001 to all diagonal elements");
    }
    if (negatives > 0) {
      msg.running(to_string_integer_i8b(negatives) + " negative diagonal elements in this matrix");
      msg.more(
          "use !ADD " + to_string_integer_i8b(static_cast<i8b>(largest * 1000000.0) + 1) +
          " to incease all (non-zero) diagonal elements greater making all the negative values positive");
    }
  }

  if (o.from_file) {
    eh.eht_add({.message = "GRM " + to_string_integer_i8b(entry_number) + ": Inversion ----------------------------",
                .etype = ehs_note});
    severity = ehs_continuation;
  }
  // The entry takes over the values here. All later steps work on entry.AINV, and m.values is not
  // to be used again.
  entry.amtx_create(eh, storage_dense, {.nrow = n, .ngroups = o.group, .ldet = ldet, .values = &m.values});
  if (eh.terminate)
    return;

  const i8b M = o.definiteness, N0 = o.nullsing;
  // Zero rows with `nullsing` at 0 lead to the Singular G routine, as does a definiteness code of
  // 2 or 3 or a tolerance other than 1e-10. With code 0, that tolerance and Z = 3, `nullsing` 0
  // gives Singular G, 1 the generalised inverse and -1 Cholesky.
  const bool default_inverters = M <= 1 && o.tolerance == 1e-10 && (Z == 0 || N0 != 0);
  matdis_summary inv;
  // Captures n by reference, because the Singular G branch replaces it with the new order before
  // calling this.
  auto summarise_inverse = [&] {
    l_matdis(eh, entry.AINV, matdis_inverse, inv, n, n, o.add_value, severity);
    if (inv.diag_max * static_cast<wp>(0.2f) > inv.diag_min)
      msg.running(diagonal_summary("inverse(" + name + ")", inv));
  };
  // Reads the figures in `inv`, so the inverse must have been summarised first. The counts are
  // shown only when no definiteness was declared.
  auto rounding_advice = [&] {
    const i8b Zi = inv.zero_diagonals, Pi = inv.problems;
    if (M == 0) {
      msg.running(to_string_integer_i8b(Zi) + " zero and " + to_string_integer_i8b(Pi - Zi) +
                  " negative diagonal elements have been detected in this inverse");
      if (Pi > Zi)
        msg.more(
            "negative elements may have arisen because of rounding errors, in rows that should have been "
            "declared singular, use !ADD or !PRECISION and !NSD to coarsen the SINGULARITY criterion");
    }
    if (o.add >= 1)
      msg.running("since !ADD has not resolved the problem, you may need to examine the matrix more closely");
  };

  if (default_inverters) {
    // Z still holds the count from before the addition, so this selects matrices that had empty
    // rows rather than ones that have them now.
    if (N0 < 0 && M == 0 && Z >= 1) {
      // Zero rows filled by "add" with "nonull": the matrix should now be positive definite.
      i8b info = 0;
      wp log_det = 0.0;
      smilm(eh, entry.AINV, n, log_det, false, info);
      if (info != 0 || eh.terminate) {
        msg.fault("the GRM matrix is not positive definite");
        msg.more("use the positive semi definite or negative semi definite options to invoke a different "
                 "inversion routine");
        return;
      }
      // The computed log-determinant replaces the one the entry was created with.
      entry.ldet = log_det;
    } else {
      if (Z >= 1 && N0 >= 1)
        msg.running(
            "the default inversion routine generates a generalized inverse where the zero rows are retained");
      farray1<i8b> rows;
      farray1<wp> pivots;
      reallocate_integer_i8b_1d(eh, rows, {.upper = n, .fill = 0});
      reallocate_real_wp_1d(eh, pivots, {.upper = n});
      if (eh.terminate)
        return;
      i8b S = 0, E = 0, G = 0;
      wp log_det = 0.0;
      // The inverse overwrites entry.AINV; `rows` receives the rows concerned, of which the first
      // S + E + G are listed below.
      smidense(eh, entry.AINV, n, log_det, pivots, rows, E, S, G, 0, 0);
      pivots.deallocate();
      if (eh.terminate)
        return;
      entry.ldet = log_det;
      if (S + E + G != 0) {
        msg.running(to_string_integer_i8b(S) + " singularities and " + to_string_integer_i8b(G) +
                    " negative pivots found inverting G matrix of order " + to_string_integer_i8b(n));
        row_list(msg, rows, S + E + G);
        // Only the counts are compared: with two empty rows on input and S + E = 2, the
        // singularities are taken to be those rows and no remedies are listed.
        if (Z >= 1 && S + E == Z) {
          msg.running(
              "since the singularities appear &to be structurally NULL rows, the generalised inverse is "
              "permitted but");
          msg.more("the singular rows must be associated with NULL columns of the design matrix");
          msg.more(
              "(To confirm, check the corresponding random effects are zero) otherwise use the !PSD flag to "
              "invoke the alternate inverse");
          // The number of null rows goes to the save step as the group count, and back to the
          // caller through the options.
          o.group = Z;
        } else if (!(S == 0 && M == 1)) {
          // Skipped for !ND without singularities, since negative pivots are then what the user
          // has declared.
          msg.more("singularity check criterion value is " + to_string_real_wp(o.tolerance, "E10.3"));
          msg.more("singularities and Negative Pivots may be structural or due to insufficient precision in "
                   "the GRM "
                   "matrix");
          msg.more("to proceed, try the following:");
          msg.more("1) remake the matrix with greater precision or as a binary file");
          msg.more("2) Use !ADD to increase the diagonal values slightly to make the GRM positive definite");
          const std::string precision_too = "and then you can also use !PRECISION to change the threshold at "
                                            "which a singularity is declared";
          // The third suggestion follows what was found: !NSD for singularities with negative
          // pivots, !PSD for singularities alone, !ND otherwise.
          if (S > 0 && G > 0) {
            msg.more("3) Use !NSD to use a different inversion routine which accommodates singularities");
            msg.more(precision_too);
          } else if (S > 0) {
            msg.more("3) Use !PSD to &use a different inversion routine which accommodates singularities");
            msg.more(precision_too);
          } else {
            msg.more("3) Use !ND to force Ondrel to proceed using this Negative definite &matrix");
          }
        }
        msg.running("determinant " + to_string_real_rp(static_cast<rp>(entry.ldet)));
        // Singularities are tolerated only when they number the same as the empty rows: Z = 2 with
        // S = 3 stops here, after the advice has been given.
        if (S != Z) {
          msg.fault(
              "there were functional singularities in the Inverse, either use !ADD to modify the matrix or "
              "else !NSD to invoke the alternate inverter");
          return;
        }
        // Negative pivots are fatal only when no definiteness was declared; under !ND the default
        // inverse is kept.
        if (M == 0 && G > 0) {
          msg.fault(
              "the GRM matrix was not positive (semi) definite, either use !ADD to modify the matrix, !ND to "
              "proceed with the default inverter or !NSD to invoke the alternate inverter");
          return;
        }
      }
    }
    summarise_inverse();
    if (inv.problems >= 1)
      rounding_advice();
  } else {
    if (Z >= 1)
      msg.running("the GRM is being inverted using a 'Singular G' routine which accommodates the " + to_string_integer_i8b(Z) +
                  " zero rows and singularities by adding Lagrangian rows to the inverse");
    else
      msg.running("the GRM is being inverted using a 'Singular G' routine which accommodates  zero rows and "
                  "singularities by adding Lagrangian rows to the inverse");
    i8b negative = 0, S = 0, G = 0;
    k7vsmisg(eh, entry, negative, o.group, Z, o.tolerance, S, G);
    if (eh.terminate)
      return;
    // The Lagrangian rows can enlarge the matrix, so the summary, the final message and the saved
    // triangle must use the entry's order and not the input's.
    n = entry.nrow;
    summarise_inverse();
    const i8b Zi = inv.zero_diagonals, Pi = inv.problems;
    // Advice is due when the inverse has more zero diagonals than the singularities explain, or
    // other problems although no negative roots were found.
    if (Zi > S || (Pi > Zi && G == 0))
      rounding_advice();
    // Code 2 is !PSD, which rules out negative roots; under the other codes they are accepted
    // here.
    if (M == 2 && G > 0) {
      msg.fault("fault declared because matrix has negative roots but !PSD is declared");
      return;
    }
  }

  eh.eht_add(
      {.message = "inverse G structure of " + to_string_integer_i8b(n) + " rows obtained by inverting matrix read from " + name,
       .etype = severity,
       .unique = true});
  severity = ehs_continuation;
  // Saves the inverse, not the matrix that was read, with the log-determinant and group count as
  // they now stand.
  if (save_code != 0)
    l_savemat(eh, o.name, n, entry.ldet, o.group, std::span<const wp>(entry.AINV.data(), packed_length(n)),
              save_code, o.tolerance, severity);
}

} // namespace ondrel
