// The text of a factor level in the prediction report: at a table cell (the labels of a table's
// factor columns) and in the notes (a factor held at one level).
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string>

namespace ondrel {

struct error_handler;
struct communication;
struct level_label_tables;

// What names the levels of the model's terms, as views of the fit's tables.
struct prediction_label_context {
  fspan2<const i8b> INTER{};          // term records: (1, t) kind (-8 the trait factor), (3, t) field from 0
  fspan1<const i2b> FCLASS{};         // field kinds by field position from 0: > 0 label set, -1 pedigree
                                      // identities, any other value plain numbers
  fspan1<const std::string> FACTOR{}; // term names
  fspan1<const i8b> FLEVEL{};         // level count of each term
  const level_label_tables *labels = nullptr; // label sets (FLLKEY), level map, label texts, integer labels
                                              // and pedigree identities
};

// The kind of the trait factor of a multi-trait model in INTER(1, t).
inline constexpr i8b term_kind_trait = -8;

// l_fctrlabel: the label of level w of term t for the notes. A text label "NA" beyond the term's
// level count names the extra level "Factor_" + (w - levels).
std::string l_fctrlabel(i8b t, i8b w, const prediction_label_context &c);

// The covariate transform of a statement with a negative link code; the caller zeroes j at the start
// of each statement and keeps both between calls.
struct flname_transform {
  i8b v = 0;
  i8b j = 0; // 0: not started
};

// l_new_flname: the label of the factor of design record k at the current table cell.
//   in:     comm (the trait-variable name), k, traits (response term of each trait), c, r (the design
//           record whose words 2 and 3 drive the transform), negative_link, FREC, o, PVALS, level_id
//           (the level to label when the cell's design value is missing)
//   out:    position (the design-vector position of the factor's field; not set for the trait factor),
//           label (empty after an error)
//   in/out: state, design (positions 0..N; a covariate's value is written back, transformed under a
//           negative link)
// Errors: a trait number outside 1..n (code 6); a missing design value without a level id (internal).
void l_new_flname(error_handler &eh, const communication &comm, i8b k, i8b &position, flname_transform &state,
                  std::string &label, fspan1<wp> design, fspan1<const i8b> traits,
                  const prediction_label_context &c, i8b r, bool negative_link, fspan2<const i8b> FREC, wp o,
                  fspan1<const wp> PVALS, std::optional<i8b> level_id = {});

} // namespace ondrel
