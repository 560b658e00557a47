// The known-matrix store of a job: every known matrix is an entry addressed by an integer
// identifier, its position in `m`. An identifier above 10000 is flagged (position + 10000, handed
// out on request for the matrices derived in each iteration); every lookup strips the flag. A
// deferred entry (storage code -6) holds no data of its own but names the entry that does and an
// offset into it; lookups resolve it one level. The store also keeps the list of the entries that
// make up the pedigree A-inverse.
//
// Identifiers stay unambiguous only while the store holds at most 10000 entries, so it refuses to
// grow beyond that.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtx_type.hpp"

#include <optional>

namespace ondrel {

// Flag added to a position to make a flagged identifier; also the largest number of entries.
inline constexpr i8b ainv_id_flag = 10000;

struct amtxs_reserve_args {
  bool add = true;    // room for n entries beyond those in use
  bool exact = false; // resize to exactly the target, shrinking if need be
  bool keep = true;   // keep the entries (false: start afresh)
};

struct ainv_mtxs {
  i8b MUSED = 0;            // positions 1..MUSED handed out
  farray1<ainv_mtx> m{};    // the entries; its length is the capacity
  i8b NAINV = 0;            // slots of the A-inverse list in use
  farray1<i8b> nainv_ids{}; // slot k: the entry of part k of the A-inverse, -999 when empty

  void amtxs_dump() const;
  void amtxs_reserve_space(error_handler &eh, i8b n, const amtxs_reserve_args &a = {});
  // With an identifier: amtxs_empty_pos; without: the store becomes a new store.
  void amtxs_empty(error_handler &eh, std::optional<i8b> id = {});
  // The entry of A-inverse part k (a new one when the part has none), or the next part; -999 on failure.
  i8b amtxs_register_to_ainv(error_handler &eh, std::optional<i8b> k = {});
  // The next identifier, flagged when asked; 0 when the store could not grow.
  i8b amtxs_get_free_pos(error_handler &eh, bool flag = false);
  void amtxs_empty_pos(error_handler &eh, i8b id);
  void amtxs_reset();
  // Moves or merges entry `from` into entry `into` (both positions).
  void amtxs_combine(error_handler &eh, i8b from, i8b into);
  // The position holding the data of an identifier (0 when it addresses nothing), the offset of the
  // data within that entry and the index of its first element (0 with position 0). A deferred
  // entry whose target (flag stripped) is not a position in use addresses nothing; given a handler,
  // the lookup reports it as an internal error.
  void amtxs_pos_integer_i8b(i8b id, i8b &pos, i8b *offset = nullptr, i8b *start = nullptr,
                             error_handler *eh = nullptr) const;
  void amtxs_pos_integer_i4b(i4b id, i4b &pos, i8b *offset = nullptr, i8b *start = nullptr,
                             error_handler *eh = nullptr) const;
  i8b SIZE() const { return m.allocated() ? m.size() : 0; }
};

// The identifier without its flag; no range check, no deferral.
constexpr i8b adjust_ainv_pm_integer_i8b(i8b id) {
  return id > ainv_id_flag ? id - ainv_id_flag : id;
}
constexpr i4b adjust_ainv_pm_integer_i4b(i4b id) {
  return id > ainv_id_flag ? id - ainv_id_flag : id;
}

} // namespace ondrel
