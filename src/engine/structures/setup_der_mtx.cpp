/*
 * Registers matrices in a working store and hands back their ids, positions, offsets and first
 * indices. Entries are made in two ways: setup_der_mtx_id gives a matrix storage of its own, while
 * setup_der_mtx_id_contig makes a view into a shared backing vector. The two plural functions
 * drive these for a whole set, and the contiguous one must create the backing vector before its
 * views. A null matrix_id means the caller does not want that matrix, and nothing is registered
 * for it.
 */
#include "engine/structures/setup_der_mtx.hpp"

#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"

#include <array>
#include <string>

namespace ondrel {

namespace {

std::string suffix_of(std::optional<std::string_view> label) {
  return label ? " (" + std::string(*label) + ")" : std::string();
}

// The lookup fills locals first because each of the caller's pointers may be null.
void look_up(const ainv_mtxs &store, i8b id, i8b *position, i8b *offset, i8b *first_index) {
  i8b pos = 0, off = 0, first = 0;
  store.amtxs_pos_integer_i8b(id, pos, &off, &first);
  if (position)
    *position = pos;
  if (offset)
    *offset = off;
  if (first_index)
    *first_index = first;
}

} // namespace

void setup_der_mtx_id(error_handler &eh, ainv_mtxs &store, std::optional<i8b> order,
                      std::optional<i8b> storage_code, std::optional<i8b> vector_length, i8b *matrix_id,
                      i8b *position, i8b *offset, i8b *first_index, std::optional<std::string_view> name) {
  if (!matrix_id)
    return;
  eht_scope scope(eh, "SETUP_DER_MTX_ID");
  *matrix_id = store.amtxs_get_free_pos(eh, true);
  if (*matrix_id == 0)
    return; // the store could not grow, and said so
  // The store is indexed by position, so the id is converted before use.
  const i8b pos = adjust_ainv_pm_integer_i8b(*matrix_id);
  i8b size = 0, code = storage_unknown;
  // A vector length takes precedence over an order: with order 4 and length 10 the entry is a
  // vector of 10. An explicit storage code then replaces the code but not the size.
  if (vector_length) {
    size = *vector_length;
    code = storage_vector;
  } else if (order) {
    size = *order;
    code = storage_diagonal;
  }
  if (storage_code)
    code = *storage_code;
  store.m(pos).amtx_create(eh, code, {.nrow = size, .reserve = true, .name = name});
  // On failure *matrix_id has already been set, while the other outputs are untouched.
  if (eh.terminate)
    return;
  look_up(store, *matrix_id, position, offset, first_index);
}

void setup_der_mtx_ids(error_handler &eh, ainv_mtxs &store, const der_mtx_ids_args &a) {
  eht_scope scope(eh, "SETUP_DER_MTX_IDS");
  const std::string suffix = suffix_of(a.label);
  // The table holds pointers into the caller's arguments, so results written through a group reach
  // the caller directly.
  const std::array<std::pair<const der_mtx_group *, std::string_view>, 9> groups{{{&a.R, "R"},
                                                                                  {&a.dR1, "dR1"},
                                                                                  {&a.dR2, "dR2"},
                                                                                  {&a.dR3, "dR3"},
                                                                                  {&a.Ri, "Ri"},
                                                                                  {&a.Ri2, "Ri2"},
                                                                                  {&a.dRi, "dRi"},
                                                                                  {&a.dRi2, "dRi2"},
                                                                                  {&a.dRi3, "dRi3"}}};
  for (const auto &[g, fixed] : groups) {
    if (!g->matrix_id)
      continue;
    const std::string name = std::string(fixed) + suffix;
    setup_der_mtx_id(eh, store, a.order, g->storage_code, g->vector_length, g->matrix_id, g->position,
                     g->offset, g->first_index, name);
  }
}

void setup_der_mtx_ids_contig(error_handler &eh, ainv_mtxs &store, std::span<const contig_view_group> views,
                              std::optional<std::string_view> label, std::optional<wp> fill_value) {
  eht_scope scope(eh, "SETUP_DER_MTX_IDS_CONTIG");
  i8b total = 0;
  // All lengths are checked and summed before the store is touched, so a negative one leaves
  // nothing registered.
  for (const contig_view_group &v : views) {
    if (!v.length)
      continue;
    if (*v.length < 0) {
      eh.eht_add({.message = "a view of negative length (" + to_string_integer_i8b(*v.length) +
                             ") cannot be registered in the working store",
                  .etype = ehs_internal,
                  .iv = *v.length});
      return;
    }
    total += *v.length;
  }
  // With no lengths given, or only zeros, no backing vector is made and the outputs stay as they
  // were.
  if (total == 0)
    return;
  const std::string suffix = suffix_of(label);
  const i8b backing = store.amtxs_get_free_pos(eh);
  if (backing == 0)
    return; // the store could not grow, and said so
  i8b backing_pos = 0;
  store.amtxs_pos_integer_i8b(backing, backing_pos);
  if (eh.terminate)
    return;
  ainv_mtx &e = store.m(backing_pos);
  e.amtx_create(eh, storage_vector, {.nrow = total, .reserve = true, .name = "storage" + suffix});
  if (eh.terminate)
    return;
  // The fill must come before the views are handed out, and it covers the whole backing vector at
  // once.
  if (fill_value)
    e.AINV.fill(*fill_value);
  // Views lie end to end in the order given. Lengths 3, absent and 5 make a backing of 8 with
  // views at offsets 0 and 3.
  i8b view_offset = 0;
  for (const contig_view_group &v : views) {
    if (!v.length)
      continue;
    setup_der_mtx_id_contig(eh, store, backing_pos, view_offset, *v.length, v.matrix_id, v.position, v.offset,
                            v.first_index, v.name, suffix);
    // The offset advances even when the view has a null matrix_id, so its space in the backing
    // vector stays reserved.
    view_offset += *v.length;
  }
}

void setup_der_mtx_id_contig(error_handler &eh, ainv_mtxs &store, i8b storage_position, i8b view_offset,
                             i8b length, i8b *matrix_id, i8b *position, i8b *offset, i8b *first_index,
                             std::optional<std::string_view> name, std::optional<std::string_view> suffix) {
  if (!matrix_id)
    return;
  eht_scope scope(eh, "SETUP_DER_MTX_ID_CONTIG");
  *matrix_id = store.amtxs_get_free_pos(eh, true);
  if (*matrix_id == 0 || eh.terminate)
    return;
  ainv_mtx &e = store.m(adjust_ainv_pm_integer_i8b(*matrix_id));
  // The entry is cleared first, because the fields set below describe a view without values of its
  // own.
  e.amtx_reset();
  e.storage_type = storage_deferred;
  // This field receives the position of the backing entry, not its id.
  e.deferred_id = storage_position;
  e.deferred_offset = view_offset;
  e.nrow = length;
  std::string text(name.value_or(std::string_view()));
  // A missing or blank name is replaced before the suffix is added, so the label still shows.
  if (is_blank(text))
    text = "unknown";
  if (suffix)
    text += *suffix;
  e.name = std::move(text);
  look_up(store, *matrix_id, position, offset, first_index);
}

} // namespace ondrel
