// Growable arrays: one call resizes an array in place, for the first allocation, for amortised
// growth, for an exact resize or for a fresh start.
//
// Options are passed by name (designated initialisers in the order of the args struct):
//
//     reallocate_integer_i8b_1d(eh, codes, {.upper = n + 1, .keep = true, .exact = false});
//     if (eh.terminate) return;
//
// Size rule (per dimension; "current" is the upper bound, 0 for an allocated empty array):
// - unallocated: `upper`, else |`index`| + 1, else 128 (8 per dimension in two dimensions);
// - allocated, neither `upper` nor `index`: grow to `factor` x current, capped by `max_upper`;
// - `exact` absent or true: exactly the bound needed, reallocating even when it is the same;
// - `exact` false: growth to max(needed, `factor` x current) capped by `max_upper` (the cap wins);
//   no shrink while `keep` is true or while 16384 elements or fewer would be freed (two dimensions:
//   128, or 16384 / m when the other dimension keeps its upper bound m below 128);
// - a lower bound that must change forces a reallocation.
// `index` (an index at or before the first element that must become usable) asks for room in front:
// 1 - `index` more elements; `at_end` (default: true with `index`) places the kept contents at the
// end of the new array and `shift` tells how far they moved up.
//
// Contents: with `keep`, the elements held by both arrays up to `copy_limit` keep their values;
// `fill` goes to every element that received no kept value; without `fill` such elements are
// unspecified. When nothing needs reallocating, nothing changes at all (`fill` is not applied).
//
// Failures: an allocation that cannot be had (or whose byte count overflows) adds code -999
// (ehc_alloc_fail) with the upper bound asked for (in two dimensions: of the rows) as `iv`, under
// the allocation step's name (e.g. "REALLOCATE_REAL_WP_1D_OUT"); the handler then terminates and the
// array is left exactly as it was. A handler already terminated on entry leaves an array that needs
// reallocating unallocated (a variable-length text array gets the new bounds, blank elements).
//
// Observable bounds are exactly those of the rule; when the contents are kept at the same indices,
// the storage behind an array grows geometrically, so that growing one element at a time with
// `exact` true stays linear as well.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "foundation/test_hooks.hpp"

#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ondrel {

// Options of the one-dimensional numeric arrays. The single-precision array takes the same options.
template <class T> struct realloc_1d_args {
  std::optional<iwb> upper{};      // upper bound needed
  std::optional<bool> keep{};      // keep the contents (default false)
  std::optional<bool> exact{};     // exact bound (default true) or growth policy
  std::optional<iwb> factor{};     // growth factor (default 2)
  std::optional<iwb> copy_limit{}; // highest old index carried over
  std::optional<T> fill{};         // value of the elements that receive no kept value
  std::optional<iwb> lower{};      // lower bound (default 1)
  std::optional<iwb> index{};      // index that must become usable; grows the array at its front
  iwb *shift = nullptr;            // out: how many places the kept contents moved up
  std::optional<bool> at_end{};    // kept contents at the end (default: true when `index` is given)
  std::optional<iwb> max_upper{};  // cap on the bound chosen by growth
};

void reallocate_real_wp_1d(error_handler &eh, farray1<wp> &array, const realloc_1d_args<wp> &o = {});
void reallocate_real_rp_1d(error_handler &eh, farray1<rp> &array, const realloc_1d_args<rp> &o = {});
void reallocate_integer_i2b_1d(error_handler &eh, farray1<i2b> &array, const realloc_1d_args<i2b> &o = {});
void reallocate_integer_i4b_1d(error_handler &eh, farray1<i4b> &array, const realloc_1d_args<i4b> &o = {});
void reallocate_integer_i8b_1d(error_handler &eh, farray1<i8b> &array, const realloc_1d_args<i8b> &o = {});

// Texts of one element length, indices from 1: every element holds exactly `element_length`
// characters, blank-padded. Store texts with `set`, which pads or cuts.
struct text_array_1d {
  iwb element_length = 0;
  farray1<std::string> texts;

  bool allocated() const { return texts.allocated(); }
  iwb size() const { return texts.size(); }
  const std::string &operator()(iwb i) const { return texts(i); }
  void set(iwb i, std::string_view text);
};
// Element length fixed when the array is declared.
struct fixed_text_array : text_array_1d {
  explicit fixed_text_array(iwb length = 0) { element_length = length; }
};
// Element length chosen when the array is allocated (default 30).
struct variable_text_array : text_array_1d {};

struct realloc_character_args {
  std::optional<iwb> upper{};
  std::optional<bool> keep{};
  std::optional<bool> exact{};
  std::optional<iwb> factor{};
  std::optional<iwb> copy_limit{};
  std::optional<std::string_view> fill{}; // padded or cut to the element length
  std::optional<iwb> element_length{};    // variable-length arrays only: a change forces a reallocation
  std::optional<iwb> max_upper{};
};

void reallocate_character_1d(error_handler &eh, fixed_text_array &array,
                             const realloc_character_args &o = {});
void reallocate_character_1d(error_handler &eh, variable_text_array &array,
                             const realloc_character_args &o = {});

// Options of the two-dimensional arrays (rows are dimension 1, columns dimension 2).
template <class T> struct realloc_2d_args {
  std::optional<iwb> upper_1{}, upper_2{};
  std::optional<bool> keep{};
  std::optional<bool> exact{};
  std::optional<iwb> factor{};
  std::optional<std::string_view> ltype{}; // "g" general (default), "l" lower or "u" upper triangle kept
  std::optional<iwb> copy_limit_1{}, copy_limit_2{};
  std::optional<T> fill{};
  std::optional<iwb> index{};   // as in one dimension, for the columns
  std::optional<bool> at_end{}; // kept columns at the end, which then start at 1
  iwb *shift = nullptr;         // out: how many places the kept columns moved right
  std::optional<iwb> max_upper_1{}, max_upper_2{};
  std::optional<iwb> lower_1{}, lower_2{};
};

void reallocate_real_wp_2d(error_handler &eh, farray2<wp> &array, const realloc_2d_args<wp> &o = {});
void reallocate_integer_i4b_2d(error_handler &eh, farray2<i4b> &array, const realloc_2d_args<i4b> &o = {});
void reallocate_integer_i8b_2d(error_handler &eh, farray2<i8b> &array, const realloc_2d_args<i8b> &o = {});

// The allocation guard of the library: runs `allocate` (which makes the storage and may throw
// std::bad_alloc); when that fails, when `elements` of `element_size` bytes cannot be had (a negative
// count stands for a product that overflowed; beyond max_block_bytes() nothing is asked for), or when
// the test hook says so (foundation/test_hooks.hpp), adds code -999 with `iv` (the size asked for) and `id` and answers false.
// `allocate` must leave what it works on as it was when it throws.
template <class F>
bool alloc_guarded(error_handler &eh, iwb iv, iwb elements, std::size_t element_size, F &&allocate,
                   std::optional<i4b> id = {});

// a x b for sizes and counts, saturated at the largest (or, with unlike signs, the smallest) iwb, so
// that a product that overflows reaches the allocation guard as a size that cannot be had.
iwb sat_mul(iwb a, iwb b);

template <class F>
bool alloc_guarded(error_handler &eh, iwb iv, iwb elements, std::size_t element_size, F &&allocate,
                   std::optional<i4b> id) {
  bool ok = elements >= 0 && static_cast<std::size_t>(elements) <= max_block_bytes() / element_size &&
            !test_hooks::take_guarded_allocation_failure();
  if (ok) {
    try {
      allocate();
    } catch (const std::bad_alloc &) {
      ok = false;
    } catch (const std::length_error &) {
      ok = false;
    }
  }
  if (!ok)
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = iv, .id = id});
  return ok;
}

} // namespace ondrel
