// The covariance tables of variance structures held in full, with their eigen analyses: after the
// variance components the report shows the matrix of every unstructured, factor-analytic or XFA
// structure as TABLE_FACTOR_COVCOR_c (variances on the diagonal, covariances below, correlations
// above) and its eigenvalues and eigenvectors as TABLE_FACTOR_EIGEN_c, c counting the tables made.
//
// The matrix comes from the structure's packed parameters (an unstructured matrix evaluated by its
// parameters) or from the fit's working store, where the structure library leaves each structure's
// matrix as formed in the last iteration; the structure's reference pair says which.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct output_table_store;
struct ainv_mtxs;
struct aidrpt_builders;

// What one structure's tables are made from.
struct matprt_inputs {
  const ainv_mtxs *store = nullptr;        // the fit's working store (may be null: parameter path only)
  fspan1<const wp> g{};                    // the variance parameters, from 1
  fspan1<const i8b> S{};                   // the structure's column of STRUC, rows 1..15 at least
  fspan1<const i8b> R{};                   // its reference pair (kind, first id, second id) x 2, 1..6
  fspan1<const std::string> model_names{}; // variance-model names by code
  std::string_view label{};                // the owning term's name, or "Residual"
  wp s2 = 0.0;                             // the residual scale, not negative
};

// matprt: the covariance table of one structure and its eigen table, or none.
//   in/out count  the table count, raised by one when a covariance table is made
//   in/out otst   the tables
// A structure that gets no table (not held in full, an identity, no usable matrix) leaves the count
// as it was. Errors: code -999 with the order when the scaling vector cannot be had (the table then
// stays unfilled, no eigen table); an internal error when the store's entry or the parameter vector
// holds fewer values than the structure's order needs.
void matprt(error_handler &eh, output_table_store &otst, i8b &count, const matprt_inputs &in);

// The parameter path: an unstructured matrix given by its packed parameters.
void matprt_singular(error_handler &eh, output_table_store &otst, i8b &count, const matprt_inputs &in);

// The working-store path: the matrix (and a scale vector) of the structure's reference.
void matprt_non_singular(error_handler &eh, output_table_store &otst, i8b &count, const matprt_inputs &in);

// Registers TABLE_FACTOR_COVCOR_c (c the raised count) of order n with its columns and title, flagged
// populated; returns its index in the store, 0 when the handler ended the set-up.
i8b setup_factor_covcor_table(error_handler &eh, output_table_store &otst, i8b &count, i8b n,
                              std::string_view model_name, std::string_view label);

// k7veigmkl: TABLE_FACTOR_EIGEN_c (c = count, read only) of s2 P, P packed lower by rows of order n:
// eigenvalues largest first with their percentages of the trace, running totals and eigenvectors
// (each oriented so that its first element, or its largest when the first is 0, is positive). No
// table for n < 2 or when the decomposition fails; a trace of 0 gives NaN percentages.
// Errors: code -999 with n n (matrix) or the larger workspace length.
void k7veigmkl(error_handler &eh, output_table_store &otst, i8b count, fspan1<const wp> P, i8b n,
               std::string_view model_name, std::string_view label, wp s2);

// Plugs matprt into the report driver's builder slot.
void plug_factor_tables(aidrpt_builders &b);

} // namespace ondrel
