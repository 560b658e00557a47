/*
 * Grows, clears and searches the parallel arrays of the factor table. Growth takes one array at a
 * time and stops at the first failure, so their lengths can differ afterwards. Searches use an
 * index of names that is extended as far as each one needs and dropped when names may have
 * changed. mt_append_factor joins the two: it grows first, raises NFACT only when every array is
 * long enough, and then writes the row.
 */
#include "model_description/reader/model_tables.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"

#include <algorithm>

namespace ondrel {

namespace {

i8b length_of(const farray1<i8b> &a) {
  return a.allocated() ? a.size() : 0;
}
i8b length_of(const farray1<wp> &a) {
  return a.allocated() ? a.size() : 0;
}
i8b length_of(const farray1<std::string> &a) {
  return a.allocated() ? a.size() : 0;
}
i8b columns_of(const farray2<i8b> &a) {
  return a.allocated() ? a.extent(2) : 0;
}

// The growth rule of the table: created at exactly `asked`, a shorter array to max(asked, 2 x its
// length), a longer one kept. Names are kept at any length.
bool grow_names(error_handler &eh, farray1<std::string> &a, i8b asked) {
  const i8b old = length_of(a);
  if (a.allocated() && old >= asked)
    return true;
  // A length of 10 with asked = 11 grows to max(11, 20) = 20, and positions 11 to 20 get the
  // unnamed text.
  const i8b target = a.allocated() ? std::max(asked, 2 * old) : std::max<i8b>(asked, 0);
  const bool ok = alloc_guarded(eh, target, target, sizeof(std::string), [&] { a.resize_upper(target); });
  if (ok)
    for (i8b k = old + 1; k <= target; ++k)
      a(k) = unnamed_factor_text;
  return ok;
}

// The result is just the handler's state, so eh must not have terminated on entry;
// reallocate_factor_information sees to that by switching to a local handler.
template <class T> bool grow_numbers(error_handler &eh, farray1<T> &a, i8b asked) {
  if constexpr (std::is_same_v<T, wp>)
    reallocate_real_wp_1d(eh, a, {.upper = asked, .keep = true, .exact = false, .fill = 0.0});
  else
    reallocate_integer_i8b_1d(eh, a, {.upper = asked, .keep = true, .exact = false, .fill = 0});
  return !eh.terminate;
}

void grow_all(error_handler &eh, i8b n, i8b target, farray1<i8b> &FLEVEL, farray1<std::string> &FACTOR,
              farray1<i8b> &NLEV, farray2<i8b> &INTER, farray1<wp> *FACONST, farray1<i8b> *GMCSTR) {
  // The foundation's growth releases an array when the handler has already terminated; growth must
  // stop at the first failure so that the tables keep what they hold.
  if (!grow_numbers(eh, FLEVEL, target) || !grow_names(eh, FACTOR, target) || !grow_numbers(eh, NLEV, target))
    return;
  reallocate_integer_i8b_2d(eh, INTER,
                            {.upper_1 = 4, .upper_2 = target, .keep = true, .exact = false, .fill = 0});
  if (eh.terminate)
    return;
  if (FACONST != nullptr && !grow_numbers(eh, *FACONST, target))
    return;
  // Takes n rather than target, so this array alone does not follow the longest of the others.
  if (GMCSTR != nullptr)
    grow_numbers(eh, *GMCSTR, std::max<i8b>(n, 0));
}

} // namespace

void reallocate_factor_information(error_handler &eh, i8b n, farray1<i8b> &FLEVEL,
                                   farray1<std::string> &FACTOR, farray1<i8b> &NLEV, farray2<i8b> &INTER,
                                   farray1<wp> *FACONST, farray1<i8b> *GMCSTR) {
  eht_scope scope(eh, "REALLOCATE_FACTOR_INFORMTAION");
  i8b largest = std::max({length_of(FLEVEL), length_of(FACTOR), length_of(NLEV), columns_of(INTER)});
  i8b smallest = std::min({length_of(FLEVEL), length_of(FACTOR), length_of(NLEV), columns_of(INTER)});
  if (FACONST != nullptr) {
    smallest = std::min(smallest, length_of(*FACONST));
    if (FACONST->allocated())
      largest = std::max(largest, FACONST->size());
  }
  if (GMCSTR != nullptr) {
    smallest = std::min(smallest, length_of(*GMCSTR));
    if (GMCSTR->allocated())
      largest = std::max(largest, GMCSTR->size());
  }
  // Returns early only when all the arrays given have the same length and it is at least n. An n
  // of 0 with FLEVEL never allocated still goes on, so that the arrays are created.
  if (largest == smallest && largest >= n && FLEVEL.allocated() && FLEVEL.size() >= n)
    return;
  const i8b target = std::max(n, largest);
  if (!eh.terminate) {
    grow_all(eh, n, target, FLEVEL, FACTOR, NLEV, INTER, FACONST, GMCSTR);
    return;
  }
  // A handler that has already terminated: grow under a handler of our own and pass its messages on.
  error_handler local;
  grow_all(local, n, target, FLEVEL, FACTOR, NLEV, INTER, FACONST, GMCSTR);
  if (local.message_count > 0)
    eh.eht_append(local);
}

void reset_factor_information(error_handler &eh, i8b count, farray1<i8b> &FLEVEL,
                              farray1<std::string> &FACTOR, farray1<i8b> &NLEV, farray2<i8b> &INTER,
                              farray1<wp> &FACONST, farray1<i8b> &GMCSTR) {
  const i8b e = std::max<i8b>(count, 0);
  // Marks where the messages stood, so that a termination from before this call does not prevent
  // the clearing; only a terminating message added by the growth does.
  const i8b before = eh.message_count;
  reallocate_factor_information(eh, count, FLEVEL, FACTOR, NLEV, INTER, &FACONST, &GMCSTR);
  for (i8b i = before + 1; i <= eh.message_count; ++i)
    if (eh.msg(i).terminate)
      return;
  for (i8b k = e + 1; k <= FLEVEL.ubound(); ++k)
    FLEVEL(k) = 0;
  for (i8b k = e + 1; k <= NLEV.ubound(); ++k)
    NLEV(k) = 0;
  for (i8b k = e + 1; k <= GMCSTR.ubound(); ++k)
    GMCSTR(k) = 0;
  // Slots after the count end up as empty strings, not as the unnamed text that growth writes.
  for (i8b k = e + 1; k <= FACTOR.ubound(); ++k)
    FACTOR(k).clear();
  for (i8b k = e + 1; k <= INTER.ubound(2); ++k)
    for (i8b j = 1; j <= 4; ++j)
      INTER(j, k) = 0;
  for (i8b k = e + 1; k <= FACONST.ubound(); ++k)
    FACONST(k) = 0.0;
}

void reallocate_factor_information(error_handler &eh, i8b n, model_tables &mt) {
  reallocate_factor_information(eh, n, mt.FLEVEL, mt.FACTOR, mt.NLEV, mt.INTER, &mt.FACONST, &mt.GMCSTR);
}

void reset_factor_information(error_handler &eh, i8b count, model_tables &mt) {
  reset_factor_information(eh, count, mt.FLEVEL, mt.FACTOR, mt.NLEV, mt.INTER, mt.FACONST, mt.GMCSTR);
  mt.mt_names_changed();
}

i8b model_tables::mt_factor_id(i8b n, std::string_view name) {
  const i8b m = std::min(n, length_of(FACTOR));
  if (indexed_ > length_of(FACTOR))
    mt_names_changed();
  // try_emplace leaves an existing key alone, so with the same name at positions 3 and 7 the index
  // keeps 3.
  for (; indexed_ < m; ++indexed_)
    first_position_.try_emplace(std::string(rtrim_view(FACTOR(indexed_ + 1))), indexed_ + 1);
  const auto it = first_position_.find(rtrim_view(name));
  if (it == first_position_.end())
    return 0;
  const i8b k = it->second;
  // Catches an overwritten name when its old text is looked up; the new text can be missed until
  // mt_names_changed is called. After the reset the index is rebuilt from the table, so the
  // repeated search ends.
  if (!equal_trimmed(FACTOR(k), name)) {
    // A name was overwritten behind the index's back: start again from the table itself.
    mt_names_changed();
    return mt_factor_id(n, name);
  }
  // An earlier search may have indexed past m: a first position of 8 is no match when only 5 names
  // are asked for.
  return k <= m ? k : 0;
}

i8b model_tables::mt_append_factor(error_handler &eh, std::string_view name) {
  const i8b n = NFACT + 1;
  reallocate_factor_information(eh, n, *this);
  // Tests the lengths instead of the handler, which may have terminated before this call although
  // the growth worked.
  if (length_of(FLEVEL) < n || length_of(FACTOR) < n || length_of(NLEV) < n || columns_of(INTER) < n ||
      INTER.extent(1) < 4 || length_of(FACONST) < n || length_of(GMCSTR) < n)
    return 0;
  NFACT = n;
  FACTOR(n) = name;
  FLEVEL(n) = 0;
  NLEV(n) = 0;
  for (i8b j = 1; j <= 4; ++j)
    INTER(j, n) = 0;
  FACONST(n) = 0.0;
  GMCSTR(n) = 0;
  // Position n may already be indexed under its old text, for instance after a search over more
  // than NFACT names.
  if (n <= indexed_)
    mt_names_changed();
  return n;
}

void model_tables::mt_names_changed() {
  first_position_.clear();
  indexed_ = 0;
}

} // namespace ondrel
