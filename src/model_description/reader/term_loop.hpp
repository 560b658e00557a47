// The terms of one part of the canonical model ("fixed", "random", "sparse", the residual part) walked
// in order into a term list: the factor number of each term, its linked-group number and, for the
// model reader, its starting value.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;
struct initial_values;
struct user_dataset_store;
struct ainv_mtxs;
class json_core;
class json_value;

// The term list a part is read into. With `TERMINIT` a factor is listed once, terms marked "drop" and
// terms of no factor are left out, and every listed term gets its starting value; without it (the
// residual part) every factor returned is listed. With `PARTS` a factor that an earlier part listed
// is refused (code 6) rather than left out, since leaving it out would fit it in one part only.
struct term_list_ref {
  i8b &count;                             // in/out: entries in use
  farray1<i8b> &NEWORD;                   // in/out: factor numbers
  farray1<i8b> &TERMLINK;                 // in/out: linked-group numbers
  farray1<wp> *TERMINIT{};                // in/out: starting values
  std::vector<std::string_view> *PARTS{}; // in/out: the part that listed each entry
};

// Does nothing without a part node. A part without "terms" is reported as a missing key.
void parse_model_formula_from_jptr(error_handler &eh,                        // in/out: messages
                                   const communication &ct,                  // in
                                   json_core &json,                          // in/out: pending errors
                                   const json_value *part,                   // in: the part node
                                   model_tables &mt,                         // in/out: the factor table
                                   i8b &trait_count,                         // in/out
                                   i8b passthrough,                          // in
                                   const term_list_ref &terms,               // in/out
                                   initial_values *ivs = nullptr,            // in/out
                                   const user_dataset_store *udst = nullptr, // in
                                   const ainv_mtxs *known = nullptr);        // in: for giv() terms

// Walks the array `terms_node` of the part `part_name`; the terms of a linked group get a new number
// from `link_counter`, the others `group`. Stops at the first failure.
void loop_over_terms_from_jptr(error_handler &eh, const communication &ct, json_core &json,
                               const json_value *terms_node, std::string_view part_name, i8b &link_counter,
                               i8b group, model_tables &mt, i8b &trait_count, i8b passthrough,
                               const term_list_ref &terms, initial_values *ivs = nullptr,
                               const user_dataset_store *udst = nullptr, const ainv_mtxs *known = nullptr);

} // namespace ondrel
