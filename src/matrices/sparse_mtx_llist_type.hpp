// The sparse container: index pairs and values in one of four storage forms. The engine keeps the
// A-inverse, the mixed-model equations and the solver's factor in it; the row chains of its
// linked-list form are built by k7vlli, k7vlld and k7vxii (matrices/k7vlli.hpp).
//
// Position k is column k of IX (two rows) and element k of X:
//   linked list (1)         IX(1,k) key, IX(2,k) link to the next node (0 ends a chain, negative:
//                           nothing follows yet), X(k) value; positions 1..LX
//   compressed (2)          IX(1,k) key, X(k) value; positions 1..LX
//   compressed reverse (3)  as compressed, filled from the end: positions SIZE-LX+1..SIZE, and
//                           IX(2,k) = -99 on the free positions
//   sparse (4)              IX(1,k) row, IX(2,k) column, X(k) value; positions 1..LX
// A growth builds the new arrays before it lets go of the old ones, so a failed growth leaves the
// container exactly as it was.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

inline constexpr i8b sm_linked_list = 1;
inline constexpr i8b sm_compressed = 2;
inline constexpr i8b sm_compressed_reverse = 3;
inline constexpr i8b sm_sparse = 4;
inline constexpr i8b sm_unknown = -999;

// Mark of the unused second index of the compressed forms.
inline constexpr i8b sm_free_mark = -99;

struct spmt_resize_args {
  std::optional<bool> exact{};       // false: grow only, at least doubling
  std::optional<i8b> form{};         // the current form (a new container: linked list)
  std::optional<bool> with_values{}; // keep a value array
  std::optional<bool> keep{};        // carry the positions in use over
  std::optional<i8b> index_fill{};   // for new index columns
  std::optional<wp> value_fill{};    // for new values
};

struct spmt_reserve_args {
  std::optional<bool> add{}; // default true: room for n more entries
  std::optional<i8b> form{};
  std::optional<bool> with_values{};
  i8b *shift = nullptr; // out: how far the entries of a compressed-reverse container moved
  std::optional<i8b> index_fill{};
  std::optional<wp> value_fill{};
  std::optional<bool> exact{};
};

struct spmt_dump_args {
  std::optional<std::string_view> name{}; // "Sparse Matrix"
  bool physical = false;                  // compressed reverse: physical positions, not ranks
  std::string_view real_format = "F12.5";
  std::string_view integer_format = "I5";
  std::optional<std::string_view> title{}; // frames the listing in a dump block
};

struct sparse_mtx_llist {
  i8b sm_type = sm_unknown;
  farray2<i8b> IX;  // 2 x SIZE
  farray1<i8b> CIX; // attached by users of the compressed forms; released on every resize
  farray1<wp> X;    // SIZE values, or unset for an index-only container
  i8b LX = 0;       // positions in use
  i8b SIZE = 0;     // capacity

  void spmt_resize_to(error_handler &eh, i8b n, const spmt_resize_args &a = {});
  void spmt_reserve(error_handler &eh, i8b n, const spmt_reserve_args &a = {});
  // Appends one entry; without a link a linked-list node gets -1 (nothing follows yet).
  void spmt_add(error_handler &eh, i8b key, std::optional<wp> value = {}, std::optional<i8b> link = {},
                i8b *position = nullptr, i8b *shift = nullptr);
  void spmt_empty(bool release = true);
  // Lists the container on standard output: one line per position in use.
  void spmt_dump(const spmt_dump_args &a = {}) const;
  void spmt_shrink(error_handler &eh);
  // Linked list to sparse, walking the chains of rows 1..n; an empty container is only relabelled.
  void spmt_convert_to(error_handler &eh, i8b target, i8b n);
  // Appends to a compressed-reverse container with no test at all: the caller has reserved.
  void spmt_fast_add_compressed_rev(i8b key, wp value, i8b &position) {
    position = SIZE - LX;
    ++LX;
    X(position) = value;
    IX(1, position) = key;
  }
};

// "sm_linked_list (1)", "linked list", "<UNKNOWN> (7)", ...; with_code defaults to !short_name.
std::string sm_sparse_mtx_type_int_2_string(i8b code, std::optional<bool> with_code = {},
                                            bool short_name = false);

} // namespace ondrel
