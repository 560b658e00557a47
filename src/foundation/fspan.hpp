// Non-owning views over Fortran-style arrays, for kernels that work on a caller's storage: a farray1
// or farray2, a section of one (the values of a known matrix from its first index), a host data set,
// a plain std::vector (subscripts from 1), or any raw block. Subscripts are the view's own bounds, as in
// farray, and are checked when ONDREL_CHECKED is defined, throwing the same bounds_error. A view never
// allocates and never outlives the storage it was made from.
//
//     void kernel(fspan1<wp> out, fspan1<const wp> in, fspan2<wp> work);
//     kernel(a, b, w);                       // farray1 / farray2 convert implicitly
//     kernel(fspan1<wp>(p, 1, n), ...);      // raw storage with bounds 1..n
//
// fspan2 is column-major with a leading dimension of at least its first extent.
#pragma once

#include "foundation/farray.hpp"

#include <cstdint>
#include <type_traits>
#include <vector>

namespace ondrel {

template <class T> class fspan1 {
  using value_type = std::remove_const_t<T>;

public:
  fspan1() = default;
  // Elements p[0 .. ub-lb] with subscripts lb..ub (empty when ub < lb).
  fspan1(T *p, std::int64_t lb, std::int64_t ub) : p_(p), lb_(lb), n_(ub >= lb ? ub - lb + 1 : 0) {}
  // The whole array, with its own bounds; an unallocated array gives an empty view.
  fspan1(farray1<value_type> &a)
      : fspan1(a.data(), a.lbound(), a.allocated() ? a.ubound() : a.lbound() - 1) {}
  template <class U = T>
  requires std::is_const_v<U> fspan1(const farray1<value_type> &a)
      : fspan1(a.data(), a.lbound(), a.allocated() ? a.ubound() : a.lbound() - 1) {}
  template <class U = T>
  requires std::is_const_v<U> fspan1(const fspan1<value_type> &v)
      : fspan1(v.data(), v.lbound(), v.ubound()) {}
  // A plain list, with subscripts 1..size.
  fspan1(std::vector<value_type> &v) : fspan1(v.data(), 1, static_cast<std::int64_t>(v.size())) {}
  template <class U = T>
  requires std::is_const_v<U> fspan1(const std::vector<value_type> &v)
      : fspan1(v.data(), 1, static_cast<std::int64_t>(v.size())) {}

  std::int64_t lbound() const { return lb_; }
  std::int64_t ubound() const { return lb_ + n_ - 1; }
  std::int64_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T *data() const { return p_; }

  T &operator()(std::int64_t i) const {
#ifdef ONDREL_CHECKED
    if (i < lb_ || i >= lb_ + n_)
      farray_detail::out_of_bounds("fspan1", i, lb_, ubound());
#endif
    return p_[i - lb_];
  }

  // Elements from..to of this view, renumbered to start at `lb`.
  fspan1 section(std::int64_t from, std::int64_t to, std::int64_t lb = 1) const {
    if (to < from)
      return fspan1(p_, lb, lb - 1);
    require(from);
    require(to);
    return fspan1(p_ + (from - lb_), lb, lb + (to - from));
  }
  // Checks (under ONDREL_CHECKED) that subscript i lies in the view, so that a kernel may then work
  // on data() directly.
  void require(std::int64_t i) const {
#ifdef ONDREL_CHECKED
    if (i < lb_ || i >= lb_ + n_)
      farray_detail::out_of_bounds("fspan1", i, lb_, ubound());
#else
    (void)i;
#endif
  }

private:
  T *p_ = nullptr;
  std::int64_t lb_ = 1;
  std::int64_t n_ = 0;
};

template <class T> class fspan2 {
  using value_type = std::remove_const_t<T>;

public:
  fspan2() = default;
  // Column-major storage at p with subscripts lb1..ub1 x lb2..ub2 and leading dimension ld (at least
  // the first extent; 0 takes the first extent).
  fspan2(T *p, std::int64_t lb1, std::int64_t ub1, std::int64_t lb2, std::int64_t ub2, std::int64_t ld = 0)
      : p_(p), lb1_(lb1), lb2_(lb2), n1_(ub1 >= lb1 ? ub1 - lb1 + 1 : 0), n2_(ub2 >= lb2 ? ub2 - lb2 + 1 : 0),
        ld_(ld > n1_ ? ld : n1_) {}
  fspan2(farray2<value_type> &a)
      : fspan2(a.data(), a.lbound(1), a.ubound(1), a.lbound(2),
               a.allocated() ? a.ubound(2) : a.lbound(2) - 1) {}
  template <class U = T>
  requires std::is_const_v<U> fspan2(const farray2<value_type> &a)
      : fspan2(a.data(), a.lbound(1), a.ubound(1), a.lbound(2),
               a.allocated() ? a.ubound(2) : a.lbound(2) - 1) {}
  template <class U = T>
  requires std::is_const_v<U> fspan2(const fspan2<value_type> &v)
      : fspan2(v.data(), v.lbound(1), v.ubound(1), v.lbound(2), v.ubound(2), v.ld()) {}

  std::int64_t lbound(int dim) const { return dim == 1 ? lb1_ : lb2_; }
  std::int64_t ubound(int dim) const { return dim == 1 ? lb1_ + n1_ - 1 : lb2_ + n2_ - 1; }
  std::int64_t extent(int dim) const { return dim == 1 ? n1_ : n2_; }
  std::int64_t ld() const { return ld_; }
  std::int64_t size() const { return n1_ * n2_; }
  bool empty() const { return size() == 0; }
  T *data() const { return p_; }

  T &operator()(std::int64_t i, std::int64_t j) const {
    require(i, j);
    return p_[(i - lb1_) + (j - lb2_) * ld_];
  }
  // Column j as a one-dimensional view with the first dimension's bounds.
  fspan1<T> column(std::int64_t j) const {
    require(lb1_, j);
    return fspan1<T>(p_ + (j - lb2_) * ld_, lb1_, lb1_ + n1_ - 1);
  }
  // Checks (under ONDREL_CHECKED) that (i, j) lies in the view.
  void require(std::int64_t i, std::int64_t j) const {
#ifdef ONDREL_CHECKED
    if (i < lb1_ || i >= lb1_ + n1_)
      farray_detail::out_of_bounds("fspan2 dim 1", i, lb1_, lb1_ + n1_ - 1);
    if (j < lb2_ || j >= lb2_ + n2_)
      farray_detail::out_of_bounds("fspan2 dim 2", j, lb2_, lb2_ + n2_ - 1);
#else
    (void)i;
    (void)j;
#endif
  }

private:
  T *p_ = nullptr;
  std::int64_t lb1_ = 1, lb2_ = 1, n1_ = 0, n2_ = 0, ld_ = 0;
};

} // namespace ondrel
