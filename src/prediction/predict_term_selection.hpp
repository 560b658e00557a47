// The base factors of a model (the data factors and covariates its terms are built from) and the two
// lists of a predict statement that refer to them or to the model terms: the term selection
// ("ignore", "onlyuse", "except", "use") and the "parallel" list.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "job/driver/predict_item.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct model_tables;
struct ainv_mtxs;

// What the prediction request readers consult of the model and the job. Lists that are absent or
// shorter than the term table count as 0 for the terms beyond them.
struct predict_model_view {
  const model_tables *mt = nullptr;           // NFACT, FACTOR, INTER, FLEVEL, NLEV, NFACTP, NEWORD
  const farray1<i8b> *SUBMDS = nullptr;       // per term: sub-model number, 0 for the model itself
  i8b sub_model = 0;                          // the job's sub-model value
  const farray1<wp> *random_values = nullptr; // per term: nonzero for a random term
  const farray2<wp> *data_summary = nullptr;  // per data column (for the classify defaults)
  const farray1<i8b> *pval_marks = nullptr;   // per entry: nonzero when a "pval" line gave it points
  // The data transformations' value list (positions 1..transformation_count in use): a covariate's
  // own points, the level values of an entry on several data columns.
  const farray1<wp> *transformation_values = nullptr;
  i8b transformation_count = 0;
  const farray2<i8b> *special_terms = nullptr; // per special term: row 1 its known-matrix entry (0 none)
  const ainv_mtxs *known = nullptr;            // the known-matrix store
};

// The factor names of the table (NFACT of them) and one entry's name without trailing blanks (empty
// for a number outside the table).
std::span<const std::string> predict_factor_names(const model_tables &mt);
std::string predict_factor_name(const model_tables &mt, i8b e);

// predict_term_ids: the factor numbers of `terms`, in order (ids sized to them). What was said while
// each was named comes first; the first unknown term stops the list with "invalid term supplied" (code
// 6), the context (a statement such as "in predict average statement") named when it is not blank.
void predict_term_ids(error_handler &eh, std::span<const predict_term> terms, const model_tables &mt,
                      std::optional<std::string_view> context, farray1<i8b> &ids);

// find_base_factors: every model term of the model (or of the job's sub-model) walked down to its data
// factors and covariates, each recorded once in FREC(1..6, 1..NBASE). FREC is left with at least
// NBASE x NPRED + NFACT zero-initialised columns for the statement blocks; IVALS is reallocated (the
// walk's work space). An allocation failure terminates.
void find_base_factors(error_handler &eh, const predict_model_view &v, i8b NPRED, farray2<i8b> &FREC,
                       farray1<i8b> &IVALS, i8b &NBASE);

// process_predict_iueo: the term-selection list `list_name` of a statement (its node `statement`)
// into a new block of IVALS whose position goes to `block_position` (NPTABL(14, s)). `skip` is raised
// when the list names an entry that is no term of the model itself.
void process_predict_iueo(error_handler &eh, const predict_statement &statement, const predict_list &list,
                          std::string_view list_name, i8b &block_position, const predict_model_view &v,
                          i8b &LIVALS, farray1<i8b> &IVALS, bool &skip);

// setup_ivals_iueo: `mode` into the words block + t of the terms t the list names; stops at the first
// name that is no term of the model itself (warning, `skip` raised).
void setup_ivals_iueo(error_handler &eh, const predict_list &list, i8b block, farray1<i8b> &IVALS, i8b mode,
                      const predict_model_view &v, std::string_view list_name, bool &skip);

// process_predict_parallel: the parallel marks of statement `s` (FREC row 7 of its block, starting at
// column off + 1) and its parallel indicator `nptabl_column`[nptabl_parallel].
void process_predict_parallel(error_handler &eh, const predict_list &list, const predict_model_view &v,
                              i8b *nptabl_column, farray2<i8b> &FREC, i8b off, i8b NBASE);

} // namespace ondrel
