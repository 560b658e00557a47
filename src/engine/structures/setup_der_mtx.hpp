// Registration of the matrices a variance structure forms in each iteration in the working store (an
// ainv_mtxs emptied at the start of every iteration). Every matrix registered here has a flagged
// identifier (position + 10000); its producer writes value k at index first_index + k - 1 of the
// values of the entry at the returned position, and its consumers find it by identifier only.
//
// Two layouts:
// - entries with arrays of their own (setup_der_mtx_id; setup_der_mtx_ids for the fixed set of nine
//   named matrices of one structure);
// - small views (storage code -6) that share one backing vector named "storage" + suffix, which alone
//   has a plain identifier (setup_der_mtx_ids_contig, setup_der_mtx_id_contig).
// A label given by the caller becomes the name suffix " (" + label + ")". Out arguments are pointers
// (nullptr: not wanted); failures are reported through the handler with the terminate state, and the
// outputs not yet written stay unwritten.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace ondrel {

// One entry with arrays of its own: a vector of vector_length values (code -5) when that is given,
// else a diagonal of `order` (code 8), else nothing sized (code -999, which the store refuses); a
// storage_code given replaces the code, the size staying. Without matrix_id nothing happens.
// in: order, storage_code, vector_length, name (absent: the store's "<UNKNOWN>");
// out: matrix_id (position + 10000), position, offset (0), first_index (1).
void setup_der_mtx_id(error_handler &eh, ainv_mtxs &store, std::optional<i8b> order,
                      std::optional<i8b> storage_code, std::optional<i8b> vector_length, i8b *matrix_id,
                      i8b *position, i8b *offset, i8b *first_index,
                      std::optional<std::string_view> name = std::nullopt);

// One matrix of setup_der_mtx_ids: registered when matrix_id is given.
struct der_mtx_group {
  std::optional<i8b> storage_code{};
  std::optional<i8b> vector_length{};
  i8b *matrix_id = nullptr;
  i8b *position = nullptr;
  i8b *offset = nullptr;
  i8b *first_index = nullptr;
};

// The matrices of one structure, registered in this order (so their identifiers ascend) and named
// "R", "dR1", "dR2", "dR3", "Ri", "Ri2", "dRi", "dRi2", "dRi3" plus the suffix, with the shared order.
struct der_mtx_ids_args {
  der_mtx_group R{}, dR1{}, dR2{}, dR3{}, Ri{}, Ri2{}, dRi{}, dRi2{}, dRi3{};
  std::optional<i8b> order{};
  std::optional<std::string_view> label{};
};
void setup_der_mtx_ids(error_handler &eh, ainv_mtxs &store, const der_mtx_ids_args &a);

// One view of setup_der_mtx_ids_contig: present when length is given (matrix_id must then be given
// too); named `name` plus the suffix, "unknown" plus the suffix when the name is absent or blank.
struct contig_view_group {
  std::optional<i8b> length{};
  std::optional<std::string_view> name{};
  i8b *matrix_id = nullptr;
  i8b *position = nullptr;
  i8b *offset = nullptr;
  i8b *first_index = nullptr;
};

// One backing vector holding the present views one after another in group order, then one view per
// present group. Nothing is created when no group is present or all lengths are 0. With fill_value
// every value of the backing vector starts at it. A negative length is an internal error.
void setup_der_mtx_ids_contig(error_handler &eh, ainv_mtxs &store, std::span<const contig_view_group> views,
                              std::optional<std::string_view> label = std::nullopt,
                              std::optional<wp> fill_value = std::nullopt);
inline void setup_der_mtx_ids_contig(error_handler &eh, ainv_mtxs &store,
                                     std::initializer_list<contig_view_group> views,
                                     std::optional<std::string_view> label = std::nullopt,
                                     std::optional<wp> fill_value = std::nullopt) {
  setup_der_mtx_ids_contig(eh, store, std::span<const contig_view_group>(views.begin(), views.size()), label,
                           fill_value);
}

// One view of `length` values after `view_offset` values of the entry at storage_position. Without
// matrix_id nothing happens. The lookups written follow the view: position = storage_position,
// offset = view_offset, first_index = view_offset + 1.
void setup_der_mtx_id_contig(error_handler &eh, ainv_mtxs &store, i8b storage_position, i8b view_offset,
                             i8b length, i8b *matrix_id, i8b *position, i8b *offset, i8b *first_index,
                             std::optional<std::string_view> name = std::nullopt,
                             std::optional<std::string_view> suffix = std::nullopt);

} // namespace ondrel
