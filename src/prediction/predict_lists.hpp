// The lists of a predict statement that say how the factors outside its table enter the prediction:
// "present" (averaged over the combinations present in the data), "average" (with weights), "prwts"
// (the weights of the present table) and "associate" (the job's one list of nested factors).
#pragma once

#include "foundation/kinds.hpp"
#include "job/driver/predict_item.hpp"

namespace ondrel {

struct error_handler;
struct prediction_request_arrays;
struct predict_model_view;

// The most factors the job's associate area holds.
inline constexpr i8b associate_members_most = 8;

// process_predict_present: the factors of `list` get the present codes -K (K the statement's present
// counter `present_count`; a second list of the statement counts from 101) in FREC row 4 of block s,
// and their values (given, already held, an earlier statement's, or the level numbers).
void process_predict_present(error_handler &eh, const predict_list &list, i8b &present_count, i8b s,
                             const predict_model_view &v, prediction_request_arrays &p);

// process_predict_average: each factor of `list` takes the position (row 4) and number (row 5) of
// the weights given with the list (none: row 5 = 0).
void process_predict_average(error_handler &eh, const predict_list &list, i8b s, const predict_model_view &v,
                             prediction_request_arrays &p);

// process_predict_prwts: the weights of the cells of statement s's present table after their count
// PVALS(w) = l; NPTABL(8, s) = w + 1. Missing weights are filled with -n (n the number given).
void process_predict_prwts(error_handler &eh, const predict_list &list, i8b s, prediction_request_arrays &p);

// process_predict_associate: the job's associate area at NPTABL(9, 1): header n + 10 h, then the base
// slots of the members in the order the cross-association value `cross` asks. `h` is the job-wide
// associate word (a second list of statement 1 sets it to the first list's header).
void process_predict_associate(error_handler &eh, const predict_list &list, i8b s, i8b &h, i8b cross,
                               const predict_model_view &v, prediction_request_arrays &p);

} // namespace ondrel
