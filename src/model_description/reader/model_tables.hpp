// The factor table and the term table of a model fit.
//
// The factor table describes every data variable and every factor the model creates, in parallel
// arrays indexed by the factor number 1..NFACT; the job driver fills the data variables, the model
// reader and the later set-up stages append. The term table lists the model terms in the order read.
// Names are kept at their full length, compared with trailing blanks ignored and case kept.
//
// Looking a name up by position would make reading a large model quadratic, so the record keeps an
// index of the first position of each name. Code that overwrites a name already in the table (rather
// than appending) calls mt_names_changed.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace ondrel {

struct error_handler;

// The text of a name slot that has been created but not named yet.
inline constexpr std::string_view unnamed_factor_text = "NA NA NA NA NA NA NA NA NA NA NA NA NA NA NA NA ";

// INTER(1, k) of the factors the model reader itself creates.
inline constexpr i8b inter_trait_factor = -8;
inline constexpr i8b inter_mv_estimates = -4;
inline constexpr i8b inter_units = -9;
// INTER(1, k) of factors defined on another factor (INTER(3, k) names it): a contrast of its levels
// ("!CON"), a subset of its levels or fields ("!SUBSET"), a grouping of its levels ("!GROUP"), and a
// reference to it (a term that stands for the factor INTER(3, k)).
inline constexpr i8b inter_contrast = -25;
inline constexpr i8b inter_subset = -27;
inline constexpr i8b inter_group = -37;
inline constexpr i8b inter_reference = -40;

struct model_tables {
  // Factor table.
  i8b NFACT = 0;
  farray1<std::string> FACTOR; // name
  farray1<i8b> FLEVEL;         // number of levels
  farray1<i8b> NLEV;           // data columns occupied; 0 for a factor of no data column
  farray2<i8b> INTER;          // INTER(1..4, k): kind and links
  farray1<wp> FACONST;         // real constant of the factor
  farray1<i8b> GMCSTR;         // constraint code of its variance parameters
  // Term table.
  i8b NFACTP = 0;
  farray1<i8b> NEWORD;   // factor number of each term
  farray1<i8b> TERMLINK; // linked-group number, 0 outside any group
  farray1<wp> TERMINIT;  // starting value

  // The first of the first min(n, size of FACTOR) names equal to `name`, 0 when none.
  i8b mt_factor_id(i8b n, std::string_view name);
  i8b mt_factor_id(std::string_view name) { return mt_factor_id(NFACT, name); }
  // Raises NFACT, grows every array to hold it and names the new factor; its other entries are 0.
  // Returns the new factor number, or 0 (NFACT unchanged) when the arrays could not grow.
  i8b mt_append_factor(error_handler &eh, std::string_view name);
  // The names at positions already seen may have changed: the index is rebuilt on the next lookup.
  void mt_names_changed();

private:
  struct name_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, i8b, name_hash, std::equal_to<>> first_position_;
  i8b indexed_ = 0; // positions 1..indexed_ are in the index
};

// Grows FLEVEL, FACTOR, NLEV, INTER (4 x n), and FACONST and GMCSTR when given, to hold `n` factors,
// keeping their contents. The arrays but GMCSTR grow to the larger of n and the longest of them; GMCSTR
// to n. An array created here gets exactly that size, a shorter one the larger of that size and twice
// its length, a longer one is kept. New names are unnamed_factor_text, new numbers 0. Does not change
// n or NFACT. A growth that fails is reported (code -999) and leaves that array and the ones after it
// as they were.
void reallocate_factor_information(error_handler &eh, i8b n, farray1<i8b> &FLEVEL,
                                   farray1<std::string> &FACTOR, farray1<i8b> &NLEV, farray2<i8b> &INTER,
                                   farray1<wp> *FACONST = nullptr, farray1<i8b> *GMCSTR = nullptr);
// Grows all six arrays to hold `count` factors and clears every entry after the first max(count, 0).
void reset_factor_information(error_handler &eh, i8b count, farray1<i8b> &FLEVEL,
                              farray1<std::string> &FACTOR, farray1<i8b> &NLEV, farray2<i8b> &INTER,
                              farray1<wp> &FACONST, farray1<i8b> &GMCSTR);

// The same on the tables' own arrays.
void reallocate_factor_information(error_handler &eh, i8b n, model_tables &mt);
void reset_factor_information(error_handler &eh, i8b count, model_tables &mt);

} // namespace ondrel
