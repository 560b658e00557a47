// Formation of the design matrix of a fit: one design row per data record and trait (an analysis
// record), the response in column 1, then the entries of every model term in equation order, with the
// job's policies for missing responses and missing design values.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "job/summary/bisquare_basis.hpp"

#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;
struct communication;
struct output_table_store;
struct design_mtx;
struct data_store;
struct model_tables;
struct ainv_mtxs;
struct marker_data;

// What formation reads. Per-trait lists hold trait t at subscript t.
struct aidsgn_inputs {
  const communication *ct = nullptr;
  output_table_store *otst = nullptr;
  // The records and what the row reader needs.
  data_store *records = nullptr;
  const farray2<i8b> *level_order = nullptr;
  const farray2<i8b> *FLLKEY = nullptr;
  i8b number_of_keyed_factors = 0;
  i8b level_recoding_size = 0;
  i8b nrec = 0;
  i8b nfields = 0;
  i8b ntraits = 1;
  fspan1<const i8b> response_factor{}; // per trait
  fspan1<const i8b> response_field{};  // per trait: the field of the record, from 1
  // Terms in equation order.
  fspan1<const i8b> terms{};
  // Per-factor reals (code -26 reads rows 2 and 4) and per-field reals (code -10 reads row 2).
  const farray2<wp> *factor_reals = nullptr;
  const farray2<wp> *field_reals = nullptr;
  const ainv_mtxs *known = nullptr;
  const marker_data *markers = nullptr;
  const farray2<i8b> *basis_refs = nullptr; // 3 x bases
  // The grids of bisquare terms, at t - 1 for factor t (code -31).
  const std::vector<bisquare_grid> *bisquare_grids = nullptr;
  i8b max_pedigree_id = 0;
  // Missing values.
  i8b mvf = 0; // factor of the mv term, or the policy -1, 0 or -2
  i8b dmv = 0; // design variables: 1 as zero, -1 remove, 0 fail, -2 remove except in exempt terms
  fspan1<const i8b> exempt{}; // per term, 1: exempt (may be empty)
  i8b exempt_switch = 1;      // 0: an exempt term's missing values are not counted
  bool missing_with_missing_y_is_error = false;
  // Weights: row r's weight goes to row_weights(K x r).
  i8b K = 1;
  i8b weight_field = 0;     // 0: none
  i8b alt_weight_field = 0; // for trait 2, 0: none
  // Explicit zeros over the first s(s+1)/2 term columns when the switch is 1 or more.
  i8b leading_switch = 0;
  i8b leading_size = 0;
  bool generalised = false;
  bool write_design = false; // the job asks for the design matrix
  // Where a stand-alone job writes it: columns 1..design_columns (the response first) to base + ".des".
  i8b design_columns = 0;
  std::string_view design_file_base{};
};

// aidsgn ("AIDSGN").
//   in/out eh           the messages of formation; every error stops it at once
//   in     in
//   in/out mt           NLEV marks of the row (reset after it), INTER(2) counts of code -9 factors
//   out    store        set up afresh, filled, row_starts trimmed to nrows; not finalised
//   out    nrows        design rows formed
//   out    row_weights  K x nrec x ntraits weights
// Design rows whose columns are not strictly increasing are an internal error. The stand-alone
// design-matrix file answers "not implemented" (code 4).
void aidsgn(error_handler &eh, const aidsgn_inputs &in, model_tables &mt, design_mtx &store, i8b &nrows,
            farray1<wp> &row_weights);

} // namespace ondrel
