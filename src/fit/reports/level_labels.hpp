// The level name of one equation: from a factor's labels, the numeric codes of a numeric factor,
// pedigree identities or the value list of a term defined by listed values.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct ainv_mtxs;
struct ragged_column;

// Term kinds (INTER(1, t)) that change how levels are named.
inline constexpr i8b term_kind_level_offset = -15;  // levels start at INTER(4, t)
inline constexpr i8b term_kind_listed_levels = -27; // levels from a value list; kinds below also listed

// Level value of a numeric factor that was never defined.
inline constexpr i8b undefined_level_value = -29283745;

// The label tables of the job, as the level names read them.
struct level_label_tables {
  const ainv_mtxs *store = nullptr;   // known matrices holding the value lists of kinds -27 and -37
  i8b id_mode = 1;                    // pedigree identity name mode (1: integer identities)
  i8b id_count = 0;                   // number of pedigree identities
  std::span<const i8b> PEDID;         // pedigree identities: identity k at PEDID[k - 1]
  fspan1<const ragged_column> FLLVAL; // by keyed factor k: values(j), the data value of level j
  fspan1<std::string> FCTRLL;         // level labels; the solution table may rewrite entries
  fspan2<const i8b> FLLKEY;           // (1..5, k) of keyed factor k
  fspan2<const i8b> FLLMAP;           // row 1: level position to label or value position
};

// Guarded reads of the tables: a position outside a table gives the answer noted.
// The values of known-matrix entry `id` (from its first value); empty when the store has no such entry.
fspan1<const wp> value_list(const ainv_mtxs *store, i8b id);
// FLLMAP(1, i); 0 outside the map.
i8b level_map(const level_label_tables &lt, i8b i);
// FCTRLL(s) without trailing blanks; "UNKNOWN" outside the labels.
std::string stored_label(const level_label_tables &lt, i8b s);
// Value j of numeric factor k; the undefined marker outside its values.
i8b level_value(const level_label_tables &lt, i8b k, i8b j);
// Pedigree identity `code` of integer identities; 0 outside the list.
i8b integer_identity(const level_label_tables &lt, i8b code);
// The pedigree label of identity `code` (aipstr), without its padding.
std::string identity_label(const level_label_tables &lt, i8b code);
// Whether k is a column of FLLKEY.
bool factor_known(const level_label_tables &lt, i8b k);

// resetlevel: the level number the label tables use for level `level` of the term whose column
// INTER(1:4, t) is `term_info`; -1 when the level has no place in the term's value list (a level
// beyond the stored list counts as not in it).
i8b resetlevel(i8b level, fspan1<const i8b> term_info, const ainv_mtxs *store);

// get_level_name: `name` becomes the level name of `level` (no padding).
//   in: cls (field class of the factor behind the term), term_name, offset (level offset),
//       term_info (INTER(1:4, t)), lt
// A numeric level holding the undefined marker: internal error "not expecting undefined factor
// information"; the name is still set (minus the level position).
void get_level_name(error_handler &eh, std::string &name, i8b cls, std::string_view term_name, i8b offset,
                    i8b level, fspan1<const i8b> term_info, const level_label_tables &lt);

// classname: extends `buffer` (its size is its fixed length) with a full stop and the level name of
// `level` of model term t, cut at the buffer's end; a blank buffer gets the name alone, a full one is
// left unchanged.
//   in: INTER (1..4, t), names (by term), FCLASS (by data field, from 0)
void classname(error_handler &eh, std::string &buffer, i8b t, i8b level, const level_label_tables &lt,
               fspan2<const i8b> INTER, fspan1<const std::string> names, fspan1<const i2b> FCLASS);

} // namespace ondrel
