// The data summary of a model fit: one pass over the factor table after the data are read. It
// completes the level counts (FLEVEL) of every factor and term from the data, sets up the supports of
// the special terms whose columns depend on the data, writes one summary line per factor and reports
// what looks wrong with a factor against its data.
//
// The report goes to the main report (unit 7) when the job writes files, else to the debug channel
// when the debug section "DATA_SUMMARY" is selected; it is narrow below 100000 records, wide from
// there on. The checks run whether or not anything is printed.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;
struct ainv_mtxs;
struct ragged_column;
struct data_store;
struct bisquare_grid;

// What the pass reads and writes. Pointers marked "required" must be set; the others may stay null
// (an absent table is taken as empty). Fields are numbered from 1; INTER(3) of a factor is its first
// field less one.
struct aidsum_args {
  // Factor table (required; in/out: FLEVEL, NLEV, INTER(2..4), FACONST).
  model_tables *model = nullptr;
  // Per-field summary (required): FSTAT(1..4, f) smallest non-zero value, mean, largest non-zero
  // value, standard deviation; missing_counts and zero_counts the missing and zero counts.
  const farray2<wp> *FSTAT = nullptr;
  const farray1<i8b> *missing_counts = nullptr;
  const farray1<i8b> *zero_counts = nullptr;
  // Transformation codes per field (in/out): k label set k; -1000 - k label set k whose names were
  // supplied (rewritten to k once the data fit them).
  farray1<i2b> *trcode = nullptr;
  // Level-name tables: label sets (FLLKEY, in/out), text labels, integer labels per set, the sorted
  // level order.
  farray2<i8b> *FLLKEY = nullptr;
  farray1<std::string> *FCTRLL = nullptr;
  farray1<ragged_column> *integer_labels = nullptr;
  const farray2<i8b> *LEVORD = nullptr;
  // The known-matrix store (required) and the outputs of the pass (required).
  ainv_mtxs *known_matrices = nullptr;
  i8b *SPREG_count = nullptr;
  farray2<i8b> *SPREG = nullptr;      // 4 x count; allocated (maybe empty) on exit
  farray2<wp> *qtl_weights = nullptr; // 4 x NFACT at the first qtl() factor; else empty on exit
  wp *variate_mean = nullptr;         // 0, or the mean of a response-variate field

  i8b pedigree_size = 0;
  i8b records = 0;        // data records (the record map's length)
  i8b weight_field_1 = 0; // the two weight fields, 0 none
  i8b weight_field_2 = 0;
  i8b excluded_field = 0; // a further field whose values are never taken as levels
  i8b offset_field = 0;
  i8b censor_field = 0;
  i8b weight_factor = 0;    // factor labelled "Weight"
  i8b mv_factor_plus_1 = 0; // one more than the missing-value factor; 0 or less: none
  i8b missing_value_action = 0;
  i8b traits = 0;            // response variates of the model
  i8b i_hint_limit = 0;      // highest field given the "!I" hint
  i8b suppress_report = 0;   // above 0: no summary lines
  i8b listing_limit = 0;     // below 2: support rows are listed on the results file
  i8b level_test_limit = -1; // factors below it are user-declared; -1: every factor is
  std::span<const i8b> trait_fields{};
  bool markers_present = false;
  i8b markers = 0;
  // Qualifier list: value, factor (field) number and code of each entry (codes 68 and 70 place
  // qtl() terms and name marker groups).
  std::span<const wp> qualifier_values{};
  std::span<const i8b> qualifier_factors{};
  std::span<const i8b> qualifier_codes{};
  // The marker map: per linkage group its marker count followed by the markers' positions.
  const farray1<wp> *marker_map = nullptr;
  // The record store and its row reader's recoding arguments, read by the covariate-function supports;
  // without a store a model holding such a term cannot be set up.
  data_store *record_store = nullptr;
  i8b number_of_keyed_factors = 0;
  i8b level_recoding_size = 0;
  i8b nfields = 0;
  // Options of the covariate-function supports: the default number of spline knots, the number of
  // regular points across a covariate's range and the spline scale (0 or less: automatic).
  i8b default_knots = 0;
  i8b regular_points = 21;
  // The grids of bisquare terms, one per factor (grown to NFACT); without it such a term is refused.
  std::vector<bisquare_grid> *bisquare_grids = nullptr;
  wp spline_scale = 0.0;
};

void aidsum(error_handler &eh,       // in/out: messages; terminated by a stopping finding
            const communication &ct, // in: OUTPUT_TO_FILE and the front end's names
            aidsum_args &a);         // in/out

// The level argument of a condition factor e (at, ge, le): the level named after the first comma of
// its name becomes FACONST(e), less 1e-5 for ge() and plus 1e-5 for le().
void l_atlev(error_handler &eh, const communication &ct, i8b e, aidsum_args &a);

} // namespace ondrel
