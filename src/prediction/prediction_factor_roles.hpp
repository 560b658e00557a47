// The role of every prediction factor in one predict statement - a table column, held at one value,
// averaged (simply, with weights, over the present combinations or through the associate list),
// ignored, or the loop factor walked at every table point - with the notes the report shows above the
// statement's tables and the averaging sets it lists.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "foundation/string_array_type.hpp"

#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct prediction_label_context;

// What the pass reads besides the design records.
struct prediction_factor_inputs {
  i8b s = 0;                          // the statement
  i8b F = 0;                          // prediction factors (base records 1..F, statement records s F + 1..)
  fspan2<const i8b> NPTABL{};         // control columns: (8, s) PRESENT weights, (9, 1) associate list,
                                      // (13, s) 1 "inrandom", (14, s) the term selection
  fspan1<const wp> PVALS{};           // the value list
  fspan1<const i8b> IVALS{};          // the integer list
  fspan1<const i8b> class_codes{};    // class code of each term
  fspan2<const wp> covariate_means{}; // row 2: the mean of the covariate at each design-vector position
  fspan1<const i8b> traits{};         // the response term of each trait; its size is the number of traits
  // (1, k) a model term, (2, k) a design-vector position its factors read; with NPTABL(14, s) and
  // IVALS, a factor of a term the statement includes by name is averaged rather than ignored.
  fspan2<const i8b> term_positions{};
  const prediction_label_context *labels = nullptr; // term names, level counts and level labels
};

// What the pass decides, for the statement's table and report block.
struct prediction_factor_roles {
  std::vector<i8b> table_factors; // term numbers of the table's factor columns, in order
  i8b loop_first = 0;             // value-list position of the loop factor's values (0: 1, 2, ...)
  i8b L = 1;                      // values of the loop factor at each table point
  i8b associated_classify = 0;    // term of the associated factor that classifies the table (0: none)
  wp associated_count = 1.0;      // its number of values
  std::string title;
  i8b response_trait = 0; // trait the statement is held at (0: none)
  i8b response_term = 0;  // its response term
  // The averaging sets, term numbers in factor order.
  std::vector<i8b> associated, simple_average, present_average, ignored;
  string_array notes;
  i8b nnotes = 0; // lines of notes in use
};

// The factor pass of statement in.s: fills `out` (reset first) and writes word 6 of the statement's
// records (-1: not a table column, 0: a table column or held at one value). A trait above the number
// of traits is an internal error ("pvals value out of range, ..."), after which `out` is incomplete.
void prediction_factor_pass(error_handler &eh, const prediction_factor_inputs &in, fspan2<i8b> FREC,
                            prediction_factor_roles &out);

} // namespace ondrel
