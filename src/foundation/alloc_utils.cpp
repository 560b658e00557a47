#include "foundation/alloc_utils.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace ondrel {

namespace {

// ---- size rule ----

// Saturating arithmetic: a bound the rule computes never wraps.
iwb sat_add(iwb a, iwb b) {
  iwb r;
  if (__builtin_add_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<iwb>::min() : std::numeric_limits<iwb>::max();
  return r;
}
iwb sat_sub(iwb a, iwb b) {
  iwb r;
  if (__builtin_sub_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<iwb>::min() : std::numeric_limits<iwb>::max();
  return r;
}
iwb sat_abs(iwb a) {
  return a == std::numeric_limits<iwb>::min() ? std::numeric_limits<iwb>::max() : std::abs(a);
}

struct shared_options {
  bool keep;
  bool exact;
  iwb factor;
};
struct dim_options {
  std::optional<iwb> upper, index, max_upper;
};

// New upper bound of one dimension; sets `realloc` when the rule reallocates (never clears it).
// `current` is the current upper bound of an allocated array.
iwb realloc_length(bool &realloc, bool allocated, iwb current, const shared_options &s, const dim_options &d,
                   iwb default_size, iwb threshold) {
  if (!allocated) {
    realloc = true;
    if (d.upper)
      return *d.upper;
    if (d.index)
      return sat_add(sat_abs(*d.index), 1);
    return default_size;
  }
  auto capped = [&](iwb bound) { return d.max_upper ? std::min(bound, *d.max_upper) : bound; };
  if (!d.upper && !d.index) {
    realloc = true;
    return capped(std::max<iwb>(0, sat_mul(s.factor, current)));
  }
  iwb needed = d.upper ? *d.upper : (*d.index > 0 ? current : sat_add(sat_sub(current, *d.index), 1));
  if (s.exact) {
    realloc = true;
    return needed;
  }
  if (needed > current) {
    realloc = true;
    return capped(std::max(needed, sat_mul(s.factor, current)));
  }
  if (s.keep || sat_add(needed, threshold) >= current)
    return current;
  realloc = true;
  return needed;
}

// The upper bound the size rule works with: 0 for an empty dimension.
iwb current_upper(iwb lower, iwb extent) {
  return extent >= 1 ? lower + extent - 1 : 0;
}

// A lower bound must change: to the one given (an empty dimension counts as starting at 1), or
// back to 1 for a non-empty dimension when none is given.
bool lower_changes(iwb lower, iwb extent, bool given, iwb wanted) {
  if (given)
    return wanted != (extent == 0 ? 1 : lower);
  return extent > 0 && lower != 1;
}

// The highest old index carried over: held by both arrays and not above the limit.
iwb copy_bound(iwb current, iwb upper, const std::optional<iwb> &limit) {
  const iwb bound = std::min(current, upper);
  return limit ? std::min(bound, *limit) : bound;
}

// Settles a call that needs no new storage: nothing to reallocate (the array stays as it was), or a
// handler already terminated (the array is released). True when the caller is done.
template <class A> bool settled_without_storage(bool realloc, error_handler &eh, A &a, iwb *shift) {
  if (!realloc) {
    if (shift)
      *shift = 0;
    return true;
  }
  if (eh.terminate) {
    a.deallocate();
    return true;
  }
  return false;
}

iwb extent_of(iwb lower, iwb upper) {
  return upper >= lower ? sat_add(sat_sub(upper, lower), 1) : 0;
}

// ---- allocation step ----

// Runs `make` under the step's name; `make` works on storage that only replaces the array once it
// exists, so a failure leaves the array untouched.
template <class F>
bool allocation_step(error_handler &eh, routine_name name, iwb iv, iwb elements, std::size_t element_size,
                     F &&make) {
  eht_scope scope(eh, name);
  return alloc_guarded(eh, iv, elements, element_size, make);
}

// A two-dimensional step: its -999 message carries the rows' bound alone, so a failure also names
// both extents (their product may be what could not be had).
template <class F>
bool allocation_step_2d(error_handler &eh, routine_name name, iwb upper1, iwb n1, iwb n2, std::size_t size,
                        F &&make) {
  iwb elements = -1;
  if (__builtin_mul_overflow(n1, n2, &elements))
    elements = -1;
  if (allocation_step(eh, name, upper1, elements, size, make))
    return true;
  eh.eht_add({.message = "the array asked for has " + std::to_string(n1) + " rows and " + std::to_string(n2) +
                         " columns of " + std::to_string(size) + " bytes",
              .etype = ehs_continuation});
  return false;
}

// ---- one dimension ----

// How an element is carried over and what a fresh one holds: numbers as they are; texts padded
// or cut to the element length.
template <class T> struct plain_elements {
  bool identity() const { return true; }
  std::size_t bytes() const { return sizeof(T); }
  T carry(T &old) const { return old; }
};
struct text_elements {
  iwb old_length, length;
  bool identity() const { return old_length == length; }
  std::size_t bytes() const { return sizeof(std::string) + static_cast<std::size_t>(length); }
  std::string carry(std::string &old) const {
    std::string s = std::move(old);
    s.resize(static_cast<std::size_t>(length), ' ');
    return s;
  }
};

struct plan_1d {
  iwb lower, upper; // new bounds
  bool keep;        // carry the contents over
  iwb copy_bound;   // highest old index carried over
  bool at_end;      // carried-over block at the end
  iwb old_upper;    // the rule's current upper bound
};

// False when the allocation failed (the array is then as it was).
template <class T, class E>
bool realloc_1d_storage(error_handler &eh, farray1<T> &a, routine_name name, const plan_1d &p,
                        const std::optional<T> &fill, const E &elements, iwb *shift) {
  const iwb n_new = extent_of(p.lower, p.upper);
  // Kept at the same indices and not shrinking: grow in place, so that the storage grows
  // geometrically even when the bounds grow one at a time.
  if (p.keep && !p.at_end && elements.identity() && (a.empty() || a.lbound() == p.lower) &&
      n_new >= a.size()) {
    const iwb old_lower = a.lbound();
    if (!allocation_step(eh, name, p.upper, n_new, elements.bytes(),
                         [&] { a.resize_upper(old_lower + n_new - 1); }))
      return false;
    a.rebase(p.lower);
    if (fill)
      for (iwb i = std::max(p.copy_bound + 1, p.lower); i <= p.upper; ++i)
        a(i) = *fill;
    if (shift)
      *shift = 0;
    return true;
  }

  farray1<T> b;
  if (!allocation_step(eh, name, p.upper, n_new, elements.bytes(), [&] {
        if (fill)
          b.allocate(p.lower, p.upper, *fill);
        else
          b.allocate(p.lower, p.upper);
      }))
    return false;
  iwb moved = 0;
  if (p.keep && !p.at_end) {
    iwb hi = std::min({a.ubound(), p.upper, p.copy_bound});
    for (iwb i = std::max(a.lbound(), p.lower); i <= hi; ++i)
      b(i) = elements.carry(a(i));
  } else if (p.keep) {
    iwb count = std::min({p.copy_bound - p.lower + 1, a.size(), b.size()});
    for (iwb k = 0; k < count; ++k)
      b(p.upper - count + 1 + k) = elements.carry(a(a.ubound() - count + 1 + k));
    moved = p.upper - p.old_upper;
  }
  a.swap(b);
  if (shift)
    *shift = moved;
  return true;
}

template <class T>
void reallocate_numeric_1d(error_handler &eh, farray1<T> &a, const realloc_1d_args<T> &o, routine_name name) {
  const bool allocated = a.allocated();
  const iwb current = allocated ? current_upper(a.lbound(), a.size()) : -1;
  const shared_options s{allocated && o.keep.value_or(false), o.exact.value_or(true), o.factor.value_or(2)};
  bool realloc = false;
  iwb upper = realloc_length(realloc, allocated, current, s, {o.upper, o.index, o.max_upper}, 128, 16384);
  if (allocated && lower_changes(a.lbound(), a.size(), o.lower.has_value(), o.lower.value_or(1)))
    realloc = true;
  if (settled_without_storage(realloc, eh, a, o.shift))
    return;
  plan_1d p{o.lower.value_or(1),
            upper,
            s.keep,
            copy_bound(current, upper, o.copy_limit),
            o.at_end.value_or(o.index.has_value()),
            current};
  realloc_1d_storage(eh, a, name, p, o.fill, plain_elements<T>{}, o.shift);
}

void reallocate_text_1d(error_handler &eh, text_array_1d &a, bool variable, const realloc_character_args &o,
                        routine_name name) {
  const bool allocated = a.allocated();
  const iwb current = allocated ? a.size() : -1;
  const shared_options s{allocated && o.keep.value_or(false), o.exact.value_or(true), o.factor.value_or(2)};
  bool realloc = false;
  iwb upper = realloc_length(realloc, allocated, current, s, {o.upper, {}, o.max_upper}, 128, 16384);
  iwb length = a.element_length;
  if (variable) {
    length = std::max<iwb>(0, o.element_length.value_or(allocated ? a.element_length : 30));
    if (allocated && length != a.element_length)
      realloc = true;
  }
  if (!realloc)
    return;

  const std::string blank(static_cast<std::size_t>(std::max<iwb>(length, 0)), ' ');
  if (eh.terminate) {
    // The variable-length array alone is given its new bounds in any state.
    a.texts.deallocate();
    if (variable && allocation_step(eh, name, upper, extent_of(1, upper), text_elements{0, length}.bytes(),
                                    [&] { a.texts.allocate(1, upper, blank); }))
      a.element_length = length;
    return;
  }
  std::optional<std::string> fill = blank;
  if (o.fill) {
    fill->assign(o.fill->substr(0, std::min<std::size_t>(o.fill->size(), blank.size())));
    fill->resize(blank.size(), ' ');
  }
  plan_1d p{1, upper, s.keep, copy_bound(current, upper, o.copy_limit), false, current};
  if (realloc_1d_storage(eh, a.texts, name, p, fill, text_elements{a.element_length, length}, nullptr))
    a.element_length = length;
}

// ---- two dimensions ----

template <class T>
void copy_rows(farray2<T> &from, iwb from_col, farray2<T> &to, iwb to_col, iwb r0, iwb r1) {
  r0 = std::max({r0, from.lbound(1), to.lbound(1)});
  r1 = std::min({r1, from.ubound(1), to.ubound(1)});
  if (r1 < r0 || from_col < from.lbound(2) || from_col > from.ubound(2) || to_col < to.lbound(2) ||
      to_col > to.ubound(2))
    return;
  std::copy_n(&from(r0, from_col), r1 - r0 + 1, &to(r0, to_col));
}

template <class T>
void reallocate_numeric_2d(error_handler &eh, farray2<T> &a, const realloc_2d_args<T> &o, routine_name name) {
  const bool allocated = a.allocated();
  const iwb cur1 = allocated ? current_upper(a.lbound(1), a.extent(1)) : -1;
  const iwb cur2 = allocated ? current_upper(a.lbound(2), a.extent(2)) : -1;
  const shared_options s{allocated && o.keep.value_or(false), o.exact.value_or(true), o.factor.value_or(2)};
  const bool at_end = o.at_end.value_or(o.index.has_value());
  // A dimension shrinks only when about 16384 elements would be freed while the other keeps its size.
  auto threshold = [&](const std::optional<iwb> &other_upper, iwb other_current) -> iwb {
    if (allocated && other_upper && *other_upper == other_current && other_current >= 1 &&
        other_current < 128)
      return 16384 / other_current;
    return 128;
  };
  bool realloc = false;
  iwb upper1 = realloc_length(realloc, allocated, cur1, s, {o.upper_1, {}, o.max_upper_1}, 8,
                              threshold(o.upper_2, cur2));
  iwb upper2 = realloc_length(realloc, allocated, cur2, s, {o.upper_2, o.index, o.max_upper_2}, 8,
                              threshold(o.upper_1, cur1));
  // At the end, the columns start at 1.
  const bool lower_2_given = !at_end && o.lower_2.has_value();
  const iwb lower_2 = lower_2_given ? *o.lower_2 : 1;
  if (allocated && (lower_changes(a.lbound(1), a.extent(1), o.lower_1.has_value(), o.lower_1.value_or(1)) ||
                    lower_changes(a.lbound(2), a.extent(2), lower_2_given, lower_2)))
    realloc = true;
  if (settled_without_storage(realloc, eh, a, o.shift))
    return;

  char code = o.ltype ? (o.ltype->empty() ? ' ' : o.ltype->front()) : 'g';
  iwb cb1 = 0, cb2 = 0;
  if (s.keep) {
    cb1 = copy_bound(cur1, upper1, o.copy_limit_1);
    cb2 = copy_bound(cur2, upper2, o.copy_limit_2);
    if (cb1 != cb2)
      code = 'g';
  }
  const bool general = code == 'g' || code == 'G';
  const iwb lower1 = general ? o.lower_1.value_or(1) : 1;
  const iwb lower2 = general ? lower_2 : 1;
  const iwb n1 = extent_of(lower1, upper1), n2 = extent_of(lower2, upper2);

  // Same rows, more columns, contents in place: grow in place (geometric storage).
  if (s.keep && general && !at_end && a.lbound(1) == lower1 && a.extent(1) == n1 && a.lbound(2) == lower2 &&
      n2 >= a.extent(2)) {
    if (!allocation_step_2d(eh, name, upper1, n1, n2, sizeof(T), [&] { a.resize_columns(upper2); }))
      return;
    if (o.fill) {
      const iwb kept_cols = std::min(cur2, cb2), kept_rows_from = std::max(cb1 + 1, lower1);
      for (iwb j = lower2; j <= upper2; ++j)
        for (iwb i = j <= kept_cols ? kept_rows_from : lower1; i <= upper1; ++i)
          a(i, j) = *o.fill;
    }
    if (o.shift)
      *o.shift = 0;
    return;
  }

  farray2<T> b;
  if (!allocation_step_2d(eh, name, upper1, n1, n2, sizeof(T), [&] {
        b.allocate(lower1, upper1, lower2, upper2);
        if (o.fill)
          b.fill(*o.fill);
      }))
    return;
  iwb moved = 0;
  if (s.keep) {
    if (at_end)
      moved = upper2 - cur2;
    if (code == 'l' || code == 'L') {
      for (iwb j = 1; j <= cb1; ++j)
        copy_rows(a, j, b, j + moved, j, cb1);
    } else if (code == 'u' || code == 'U') {
      for (iwb j = 1; j <= cb1; ++j)
        copy_rows(a, j, b, j + moved, 1, j);
    } else if (!at_end) {
      for (iwb j = std::max(a.lbound(2), lower2); j <= std::min({a.ubound(2), upper2, cb2}); ++j)
        copy_rows(a, j, b, j, lower1, cb1);
    } else {
      iwb count = std::min({cb2 - lower2 + 1, a.extent(2), n2});
      for (iwb k = 0; k < count; ++k)
        copy_rows(a, a.ubound(2) - count + 1 + k, b, upper2 - count + 1 + k, 1, cb1);
    }
  }
  a.swap(b);
  if (o.shift)
    *o.shift = moved;
}

} // namespace

void text_array_1d::set(iwb i, std::string_view text) {
  std::string &t = texts(i);
  t.assign(text.substr(0, std::min<std::size_t>(text.size(), static_cast<std::size_t>(element_length))));
  t.resize(static_cast<std::size_t>(element_length), ' ');
}

void reallocate_real_wp_1d(error_handler &eh, farray1<wp> &array, const realloc_1d_args<wp> &o) {
  reallocate_numeric_1d(eh, array, o, "REALLOCATE_REAL_WP_1D_OUT");
}
void reallocate_real_rp_1d(error_handler &eh, farray1<rp> &array, const realloc_1d_args<rp> &o) {
  reallocate_numeric_1d(eh, array, o, "REALLOCATE_REAL_RP_1D_OUT");
}
void reallocate_integer_i2b_1d(error_handler &eh, farray1<i2b> &array, const realloc_1d_args<i2b> &o) {
  reallocate_numeric_1d(eh, array, o, "REALLOCATE_INTEGER_I2B_1D_OUT");
}
void reallocate_integer_i4b_1d(error_handler &eh, farray1<i4b> &array, const realloc_1d_args<i4b> &o) {
  reallocate_numeric_1d(eh, array, o, "REALLOCATE_INTEGER_I4B_1D_OUT");
}
void reallocate_integer_i8b_1d(error_handler &eh, farray1<i8b> &array, const realloc_1d_args<i8b> &o) {
  reallocate_numeric_1d(eh, array, o, "REALLOCATE_INTEGER_I8B_1D_OUT");
}

void reallocate_character_1d(error_handler &eh, fixed_text_array &array, const realloc_character_args &o) {
  reallocate_text_1d(eh, array, false, o, "REALLOCATE_CHARACTER_FIXED_1D_OUT");
}
void reallocate_character_1d(error_handler &eh, variable_text_array &array, const realloc_character_args &o) {
  reallocate_text_1d(eh, array, true, o, "REALLOCATE_CHARACTER_VARIABLE_1D_OUT");
}

void reallocate_real_wp_2d(error_handler &eh, farray2<wp> &array, const realloc_2d_args<wp> &o) {
  reallocate_numeric_2d(eh, array, o, "REALLOCATE_REAL_WP_2D_OUT");
}
void reallocate_integer_i4b_2d(error_handler &eh, farray2<i4b> &array, const realloc_2d_args<i4b> &o) {
  reallocate_numeric_2d(eh, array, o, "REALLOCATE_INTEGER_I4B_2D_OUT");
}
void reallocate_integer_i8b_2d(error_handler &eh, farray2<i8b> &array, const realloc_2d_args<i8b> &o) {
  reallocate_numeric_2d(eh, array, o, "REALLOCATE_INTEGER_I8B_2D_OUT");
}

iwb sat_mul(iwb a, iwb b) {
  iwb r;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? std::numeric_limits<iwb>::min() : std::numeric_limits<iwb>::max();
  return r;
}

} // namespace ondrel
