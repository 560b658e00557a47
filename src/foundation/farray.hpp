// Fortran-style arrays: a lower bound and an extent per dimension, column-major in two dimensions.
//
// An array is unallocated, or allocated with an extent of zero or more; an allocated empty array is
// not an unallocated one, and callers test which they have. Subscripts are the bounds' own
// (`a(3, i)`), checked when ONDREL_CHECKED is defined (the test build), where a bad subscript throws
// bounds_error; the C interface turns any escaping exception into an internal error.
//
// Storage may hold spare capacity (reserve) so that growing one element at a time stays linear;
// the bounds the callers see are exactly those allocated. It comes from large_block_allocator, so
// that large arrays are made on 2 MB pages.
#pragma once

#include "foundation/large_pages.hpp"
#include "foundation/test_hooks.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ondrel {

struct bounds_error : std::out_of_range {
  using std::out_of_range::out_of_range;
};

namespace farray_detail {
// Room for n elements; the storage grows geometrically, but never past what one block may hold.
template <class T, class A> void grow_storage(std::vector<T, A> &v, std::size_t n) {
  if (n <= v.capacity())
    return;
  const std::size_t most = max_block_bytes() / sizeof(T);
  reserve_large(v, std::max(n, std::min(2 * v.capacity(), most)));
}

[[noreturn]] inline void out_of_bounds(const char *what, std::int64_t i, std::int64_t lb, std::int64_t ub) {
  if (test_hooks::abort_on_bounds_error()) { // set by the fuzzers
    std::fprintf(stderr, "%s: subscript %lld outside %lld:%lld\n", what, static_cast<long long>(i),
                 static_cast<long long>(lb), static_cast<long long>(ub));
    std::abort();
  }
  throw bounds_error(std::string(what) + ": subscript " + std::to_string(i) + " outside " +
                     std::to_string(lb) + ":" + std::to_string(ub));
}
} // namespace farray_detail

template <class T> class farray1 {
  static_assert(!std::is_same_v<T, bool>, "use a one-byte or four-byte logical type, not bool");

public:
  farray1() = default;
  farray1(std::int64_t lb, std::int64_t ub) { allocate(lb, ub); }

  bool allocated() const { return allocated_; }
  std::int64_t lbound() const { return lb_; }
  std::int64_t ubound() const { return lb_ + static_cast<std::int64_t>(v_.size()) - 1; }
  std::int64_t size() const { return static_cast<std::int64_t>(v_.size()); }
  bool empty() const { return v_.empty(); }

  // Allocates bounds lb..ub (empty when ub < lb) with value-initialised elements; an allocated array
  // is released first. May throw std::bad_alloc (a size that cannot be had is refused before it is
  // asked for), leaving the array unallocated.
  void allocate(std::int64_t lb, std::int64_t ub) {
    deallocate();
    const std::size_t n = checked_elements(checked_extent(lb, ub), 1, sizeof(T));
    reserve_large(v_, n);
    v_.resize(n);
    lb_ = lb;
    allocated_ = true;
  }
  void allocate(std::int64_t lb, std::int64_t ub, const T &fill_value) {
    deallocate();
    const std::size_t n = checked_elements(checked_extent(lb, ub), 1, sizeof(T));
    reserve_large(v_, n);
    v_.assign(n, fill_value);
    lb_ = lb;
    allocated_ = true;
  }
  void deallocate() {
    large_vector<T>().swap(v_);
    lb_ = 1;
    allocated_ = false;
  }
  // Changes the upper bound keeping the lower bound and the leading elements (new ones
  // value-initialised); the storage grows geometrically. Allocates when unallocated (lower bound 1
  // unless given). May throw std::bad_alloc, leaving the array as it was.
  void resize_upper(std::int64_t ub) {
    if (!allocated_) {
      allocate(1, ub);
      return;
    }
    const std::size_t n = checked_elements(checked_extent(lb_, ub), 1, sizeof(T));
    farray_detail::grow_storage(v_, n);
    v_.resize(n);
  }
  // Moves the bounds to start at `lb` without touching the elements.
  void rebase(std::int64_t lb) { lb_ = lb; }
  void reserve(std::int64_t n) { v_.reserve(static_cast<std::size_t>(n)); }
  std::int64_t capacity() const { return static_cast<std::int64_t>(v_.capacity()); }
  void fill(const T &x) { std::fill(v_.begin(), v_.end(), x); }

  T &operator()(std::int64_t i) { return v_[offset(i)]; }
  const T &operator()(std::int64_t i) const { return v_[offset(i)]; }

  T *data() { return v_.data(); }
  const T *data() const { return v_.data(); }
  auto begin() { return v_.begin(); }
  auto end() { return v_.end(); }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }

  // The storage itself, for algorithms that work on plain vectors.
  large_vector<T> &storage() { return v_; }
  const large_vector<T> &storage() const { return v_; }

  void swap(farray1 &o) noexcept {
    v_.swap(o.v_);
    std::swap(lb_, o.lb_);
    std::swap(allocated_, o.allocated_);
  }
  bool operator==(const farray1 &o) const {
    return allocated_ == o.allocated_ && (!allocated_ || (lb_ == o.lb_ && v_ == o.v_));
  }

private:
  std::size_t offset(std::int64_t i) const {
#ifdef ONDREL_CHECKED
    if (!allocated_ || i < lb_ || i > ubound()) farray_detail::out_of_bounds("farray1", i, lb_, ubound());
#endif
    return static_cast<std::size_t>(i - lb_);
  }

  large_vector<T> v_;
  std::int64_t lb_ = 1;
  bool allocated_ = false;
};

// Two dimensions, column-major: a(i, j) and a(i + 1, j) are adjacent.
template <class T> class farray2 {
  static_assert(!std::is_same_v<T, bool>, "use a one-byte or four-byte logical type, not bool");

public:
  farray2() = default;
  farray2(std::int64_t lb1, std::int64_t ub1, std::int64_t lb2, std::int64_t ub2) {
    allocate(lb1, ub1, lb2, ub2);
  }

  bool allocated() const { return allocated_; }
  std::int64_t lbound(int dim) const { return dim == 1 ? lb1_ : lb2_; }
  std::int64_t ubound(int dim) const { return dim == 1 ? lb1_ + n1_ - 1 : lb2_ + n2_ - 1; }
  std::int64_t extent(int dim) const { return dim == 1 ? n1_ : n2_; }
  std::int64_t size() const { return n1_ * n2_; }
  bool empty() const { return size() == 0; }

  // May throw std::bad_alloc (a product of the extents that overflows or cannot be had is refused
  // before anything is asked for), leaving the array unallocated.
  void allocate(std::int64_t lb1, std::int64_t ub1, std::int64_t lb2, std::int64_t ub2) {
    deallocate();
    const std::int64_t n1 = checked_extent(lb1, ub1), n2 = checked_extent(lb2, ub2);
    const std::size_t n = checked_elements(n1, n2, sizeof(T));
    reserve_large(v_, n);
    v_.resize(n);
    lb1_ = lb1;
    lb2_ = lb2;
    n1_ = n1;
    n2_ = n2;
    allocated_ = true;
  }
  void deallocate() {
    large_vector<T>().swap(v_);
    lb1_ = lb2_ = 1;
    n1_ = n2_ = 0;
    allocated_ = false;
  }
  void fill(const T &x) { std::fill(v_.begin(), v_.end(), x); }
  // Changes the upper bound of the columns keeping the rows, the lower bounds and the leading
  // columns (new ones value-initialised); the storage grows geometrically. The array must be
  // allocated. May throw std::bad_alloc, leaving the array as it was.
  void resize_columns(std::int64_t ub2) {
    const std::int64_t n2 = checked_extent(lb2_, ub2);
    const std::size_t n = checked_elements(n1_, n2, sizeof(T));
    farray_detail::grow_storage(v_, n);
    v_.resize(n);
    n2_ = n2;
  }

  T &operator()(std::int64_t i, std::int64_t j) { return v_[offset(i, j)]; }
  const T &operator()(std::int64_t i, std::int64_t j) const { return v_[offset(i, j)]; }

  // Column j as contiguous storage.
  T *column(std::int64_t j) { return v_.data() + offset(lb1_, j); }
  const T *column(std::int64_t j) const { return v_.data() + offset(lb1_, j); }

  T *data() { return v_.data(); }
  const T *data() const { return v_.data(); }
  large_vector<T> &storage() { return v_; }
  const large_vector<T> &storage() const { return v_; }

  // Takes the elements of `v` over as the array lb1..ub1 x lb2..ub2 (column-major), without copying
  // them; v is left empty. Throws std::length_error, changing nothing, when v does not hold exactly
  // that many elements (std::bad_alloc when an extent does not fit 64 bits).
  void adopt(large_vector<T> &v, std::int64_t lb1, std::int64_t ub1, std::int64_t lb2, std::int64_t ub2) {
    const std::int64_t n1 = checked_extent(lb1, ub1), n2 = checked_extent(lb2, ub2);
    std::int64_t n = 0;
    if (__builtin_mul_overflow(n1, n2, &n) || static_cast<std::int64_t>(v.size()) != n)
      throw std::length_error("farray2::adopt: the elements do not fill the bounds");
    large_vector<T>().swap(v_);
    v_.swap(v);
    lb1_ = lb1;
    lb2_ = lb2;
    n1_ = n1;
    n2_ = n2;
    allocated_ = true;
  }

  void swap(farray2 &o) noexcept {
    v_.swap(o.v_);
    std::swap(lb1_, o.lb1_);
    std::swap(lb2_, o.lb2_);
    std::swap(n1_, o.n1_);
    std::swap(n2_, o.n2_);
    std::swap(allocated_, o.allocated_);
  }

private:
  std::size_t offset(std::int64_t i, std::int64_t j) const {
#ifdef ONDREL_CHECKED
    if (!allocated_ || i < lb1_ || i >= lb1_ + n1_) farray_detail::out_of_bounds("farray2 dim 1", i, lb1_, lb1_ + n1_ - 1);
    if (j < lb2_ || j >= lb2_ + n2_) farray_detail::out_of_bounds("farray2 dim 2", j, lb2_, lb2_ + n2_ - 1);
#endif
    return static_cast<std::size_t>((i - lb1_) + (j - lb2_) * n1_);
  }

  large_vector<T> v_;
  std::int64_t lb1_ = 1, lb2_ = 1, n1_ = 0, n2_ = 0;
  bool allocated_ = false;
};

} // namespace ondrel
