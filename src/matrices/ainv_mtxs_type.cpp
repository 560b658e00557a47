/*
 * Hands out, grows, merges and frees the entries of the known-matrix store. The entry array and
 * the A-inverse list are resized together, so one capacity bounds both, while MUSED and NAINV
 * count what is in use in each. New positions come from amtxs_get_free_pos, which calls
 * amtxs_reserve_space when the store is full; registering a part adds a list slot that points at
 * such a position. Merging redirects list slots and deferred entries to the surviving entry before
 * the old one is emptied, because emptying is refused while something still refers to it.
 */
#include "matrices/ainv_mtxs_type.hpp"

#include "foundation/to_string_utilities.hpp"
#include "matrices/listing_lines.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// Marks a list slot without an entry and doubles as the failure result of amtxs_register_to_ainv,
// so a caller must test for it before using the result as a position.
constexpr i8b no_ainv_part = -999;

// The entry a deferred entry names, as a position.
i8b deferred_target(const ainv_mtx &e) {
  return adjust_ainv_pm_integer_i8b(e.deferred_id);
}

void internal_error(error_handler &eh, std::string message, i8b iv, std::string_view routine) {
  eh.eht_add({.message = message, .etype = ehs_internal, .iv = iv, .routine = routine});
}

} // namespace

void ainv_mtxs::amtxs_reserve_space(error_handler &eh, i8b n, const amtxs_reserve_args &a) {
  const bool growing = m.allocated() && a.keep;
  // By default n counts from the entries in use, not from the capacity: with MUSED = 7, n = 1 asks
  // for 8 and changes nothing if 8 or more already exist. With add = false, n is the total wanted.
  const i8b target = growing ? (a.add ? n + MUSED : n) : n;
  const i8b size = SIZE();
  if (growing && !(a.exact ? target != size : target > size))
    return;
  if (target > ainv_id_flag) {
    internal_error(eh,
                   "the store of known matrices cannot hold more than " +
                       to_string_integer_i8b(ainv_id_flag) + " matrices (" + to_string_integer_i8b(target) +
                       " asked for)",
                   target, "AMTXS_RESERVE_SPACE");
    return;
  }
  const i8b length = std::max<i8b>(target, 0);
  // Starting afresh must also zero MUSED and NAINV, otherwise the clamping below would keep the
  // old counts and treat blank entries as used.
  if (!growing)
    amtxs_empty(eh);
  try {
    // The list first: when the entries cannot grow, it is brought back to their length.
    nainv_ids.resize_upper(length);
    m.resize_upper(length);
  } catch (const std::bad_alloc &) {
    // A failed growth keeps the store usable at its old capacity, and callers detect it by testing
    // SIZE() again; a failed fresh start leaves both arrays unallocated.
    if (growing) {
      nainv_ids.resize_upper(size);
    } else {
      m.deallocate();
      nainv_ids.deallocate();
    }
    eh.eht_add(
        {.ecode = ehc_alloc_fail, .iv = target, .routine = "AMTXS_RESERVE_SPACE", .id = growing ? 2 : 1});
    return;
  }
  // Entries beyond those in use start afresh, the list's empty slots hold -999.
  MUSED = std::min(MUSED, length);
  // An exact request may be shorter than what is in use, so both counts are cut to the new length
  // and never point past the arrays.
  NAINV = std::min(NAINV, length);
  for (i8b i = MUSED + 1; i <= length; ++i) {
    m(i) = ainv_mtx{};
    m(i).storage_type = storage_unused;
  }
  for (i8b k = NAINV + 1; k <= length; ++k)
    nainv_ids(k) = no_ainv_part;
}

void ainv_mtxs::amtxs_empty(error_handler &eh, std::optional<i8b> id) {
  if (id) {
    amtxs_empty_pos(eh, *id);
    return;
  }
  m.deallocate();
  nainv_ids.deallocate();
  MUSED = 0;
  NAINV = 0;
}

void ainv_mtxs::amtxs_reset() {
  for (i8b i = 1; i <= SIZE(); ++i)
    m(i).amtx_reset();
  m.deallocate();
  nainv_ids.deallocate();
  MUSED = 0;
  NAINV = 0;
}

i8b ainv_mtxs::amtxs_get_free_pos(error_handler &eh, bool flag) {
  // With MUSED = SIZE() = 4 the store grows to 5 and position 5 is handed out, or 10005 when
  // flagged.
  if (!m.allocated() || MUSED >= SIZE()) {
    amtxs_reserve_space(eh, 1);
    if (MUSED >= SIZE())
      return 0; // the store could not grow and said so
  }
  ++MUSED;
  return flag ? MUSED + ainv_id_flag : MUSED;
}

i8b ainv_mtxs::amtxs_register_to_ainv(error_handler &eh, std::optional<i8b> k) {
  if (k) {
    if (*k < 1) {
      internal_error(eh, "expected ID >= 1", *k, "AMTXS_REGISTER_TO_AINV");
      return no_ainv_part;
    }
    // The list must reach slot k before that slot can be read. Registering part 3 in an empty
    // store gives three slots, entry 1 in slot 3 and NAINV = 3, with slots 1 and 2 left at -999.
    amtxs_reserve_space(eh, *k, {.add = false});
    if (SIZE() < *k)
      return no_ainv_part;
    if (nainv_ids(*k) != no_ainv_part) {
      NAINV = std::max(NAINV, *k);
      return nainv_ids(*k);
    }
    const i8b id = amtxs_get_free_pos(eh);
    if (id == 0)
      return no_ainv_part;
    nainv_ids(*k) = id;
    NAINV = std::max(NAINV, *k);
    return id;
  }
  const i8b id = amtxs_get_free_pos(eh);
  if (id == 0)
    return no_ainv_part;
  // Parts registered out of order may have put NAINV at the end of the list already.
  if (NAINV + 1 > SIZE()) {
    // After that example the next part goes to slot 4 although only two entries are in use, so the
    // list is sized from NAINV here and not from MUSED.
    amtxs_reserve_space(eh, NAINV + 1, {.add = false});
    if (SIZE() < NAINV + 1)
      return no_ainv_part;
  }
  nainv_ids(++NAINV) = id;
  return id;
}

void ainv_mtxs::amtxs_empty_pos(error_handler &eh, i8b id) {
  if (id < 2 || id > MUSED)
    return; // position 1 is never freed
  // Both scans run before anything is released, so a refused request leaves the entry intact. The
  // flag is stripped from the deferred identifier, so one naming 10003 protects position 3 as
  // well.
  for (i8b i = 1; i <= MUSED; ++i) {
    if (m(i).storage_type == storage_deferred && deferred_target(m(i)) == id) {
      internal_error(eh, "trying to free up a position in m(..) that has some deferred data pointing to it",
                     id, "AMTXS_EMPTY_POS");
      return;
    }
  }
  for (i8b k = 1; k <= NAINV; ++k) {
    if (nainv_ids(k) == id) {
      internal_error(eh, "trying to free up a position in m(..) that relates to ainv", id, "AMTXS_EMPTY_POS");
      return;
    }
  }
  m(id).amtx_reset();
  // Only the last position lowers MUSED. Emptying 3 while MUSED is 5 leaves a hole that
  // amtxs_get_free_pos passes over, and the other identifiers keep their meaning.
  if (id == MUSED)
    --MUSED;
}

void ainv_mtxs::amtxs_combine(error_handler &eh, i8b from, i8b into) {
  constexpr std::string_view routine = "AMTXS_MOVE_ENTRY";
  if (into < 1 || from < 1 || from > MUSED) {
    internal_error(eh,
                   "INTO and / or FROM are not a valid value, FROM = " + to_string_integer_i8b(from) +
                       ", INTO = " + to_string_integer_i8b(into) +
                       ", THIS%MUSED = " + to_string_integer_i8b(MUSED),
                   0, routine);
    return;
  }
  if (from == into)
    return; // already where it belongs
  // A target beyond the capacity becomes a blank entry when the store grows, so there is nothing
  // to check for consistency; a target within the capacity is checked even if it lies above MUSED.
  if (into > SIZE()) {
    amtxs_reserve_space(eh, into, {.add = false, .keep = true});
    if (SIZE() < into)
      return;
  } else if (!m(into).amtx_is_consistent_with(m(from))) {
    internal_error(eh,
                   "FROM (id=" + to_string_integer_i8b(from) +
                       ") is not consistent with INTO (id=" + to_string_integer_i8b(into) + ")",
                   0, routine);
    return;
  }
  bool rewritten = false, into_listed = false;
  for (i8b k = 1; k <= NAINV; ++k) {
    if (nainv_ids(k) == from) {
      nainv_ids(k) = into;
      rewritten = true;
    } else if (nainv_ids(k) == into) {
      into_listed = true;
    }
  }
  if (rewritten && into_listed) {
    internal_error(eh,
                   "was not expecting both FROM (=" + to_string_integer_i8b(from) +
                       ") and INTO (=" + to_string_integer_i8b(into) + ") to be part of AINV",
                   0, routine);
    return;
  }
  // The merged entry must stay addressable.
  MUSED = std::max(MUSED, into);
  m(into).amtx_combine(m(from));
  for (i8b i = 1; i <= MUSED; ++i)
    if (m(i).storage_type == storage_deferred && deferred_target(m(i)) == from)
      m(i).deferred_id = into;
  // The list slots and deferred entries that named FROM now name INTO, so neither scan in
  // amtxs_empty_pos objects. Position 1 is left in place by that routine.
  amtxs_empty_pos(eh, from);
}

void ainv_mtxs::amtxs_dump() const {
  for (i8b i = 1; i <= SIZE(); ++i) {
    put_list_line({"----"});
    put_list_line({"Component ", i});
    m(i).amtx_dump({.index = i});
    put_list_line({"----"});
  }
  put_list_line({"NAINV = ", NAINV});
  if (NAINV > 0) {
    std::vector<fmt_item> ids{"NAINV IDs: "};
    for (i8b k = 1; k <= NAINV; ++k)
      ids.emplace_back(nainv_ids(k));
    put_list_line(ids);
  }
  put_list_line({"SIZE: ", SIZE()});
  put_list_line({"USED: ", MUSED});
}

void ainv_mtxs::amtxs_pos_integer_i8b(i8b id, i8b &pos, i8b *offset, i8b *start, error_handler *eh) const {
  const i8b v = adjust_ainv_pm_integer_i8b(id);
  i8b p = 0, off = 0;
  if (v >= 1 && v <= MUSED) {
    const ainv_mtx &e = m(v);
    if (e.storage_type != storage_deferred) {
      p = v;
    } else {
      // Say entry 5 is deferred to 2 with offset 30: both 5 and 10005 give position 2, offset 30
      // and start 31. The target's own storage code is not examined, so a chain of deferrals is
      // not followed.
      const i8b t = deferred_target(e);
      if (t >= 1 && t <= MUSED) {
        p = t;
        off = e.deferred_offset;
      } else if (eh) {
        internal_error(*eh,
                       "deferred matrix " + to_string_integer_i8b(v) + " refers to matrix " +
                           to_string_integer_i8b(e.deferred_id) + ", which is not in the store",
                       e.deferred_id, "AMTXS_POS_INTEGER_I8B");
      }
    }
  }
  pos = p;
  if (offset)
    *offset = off;
  if (start)
    *start = p != 0 ? off + 1 : 0;
}

void ainv_mtxs::amtxs_pos_integer_i4b(i4b id, i4b &pos, i8b *offset, i8b *start, error_handler *eh) const {
  i8b p = 0;
  amtxs_pos_integer_i8b(id, p, offset, start, eh);
  pos = static_cast<i4b>(p); // a position is at most 10000
}

} // namespace ondrel
