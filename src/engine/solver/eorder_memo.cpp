#include "engine/solver/eorder_memo.hpp"

#include "engine/solver/equation_store_walk.hpp"

#include <new>

namespace ondrel {
namespace {

// The inputs flattened; false when they cannot be read as the ordering reads them (it then reports).
bool flatten(std::vector<i8b> &key, const sparse_mtx_llist &store, i8b NDENSE, i8b N, fspan1<const i8b> sizes,
             i8b nterms, fspan1<const i8b> links, const farray2<i8b> &st, const farray1<i8b> &first,
             i8b ISORT, const std::array<i8b, 3> &nest, const ainv_mtxs &known) {
  if (N < 1 || NDENSE < 0 || NDENSE > N || nterms < 0)
    return false;
  key = {N, NDENSE, ISORT, nest[0], nest[1], nest[2], nterms};
  if (nterms > 0) {
    if (sizes.size() < 1 || links.size() < 1 || sizes.lbound() > 1 || links.lbound() > 1 ||
        sizes.ubound() < nterms || links.ubound() < nterms)
      return false;
    for (i8b t = 1; t <= nterms; ++t)
      key.insert(key.end(), {sizes(t), links(t)});
  }
  // The rows of the structure table the ordering reads: order, class, XFA factors.
  if (st.allocated()) {
    key.insert(key.end(), {st.lbound(1), st.ubound(1), st.lbound(2), st.ubound(2)});
    for (i8b c = st.lbound(2); c <= st.ubound(2); ++c)
      for (i8b row : {1, 3, 6})
        key.push_back(row >= st.lbound(1) && row <= st.ubound(1) ? st(row, c) : 0);
  } else {
    key.push_back(-1);
  }
  key.push_back(first.allocated() ? first.size() : -1);
  if (first.allocated())
    key.insert(key.end(), first.begin(), first.end());
  if (known.m.allocated()) {
    key.insert(key.end(), {known.m.lbound(), known.m.ubound()});
    for (i8b id = known.m.lbound(); id <= known.m.ubound(); ++id)
      key.push_back(known.m(id).storage_type);
  } else {
    key.push_back(-1);
  }
  if (N == NDENSE)
    return true;
  if (store.sm_type != sm_linked_list || !store.IX.allocated() || store.LX < N - NDENSE ||
      store.IX.ubound(1) < 2 || store.IX.ubound(2) < store.LX)
    return false;
  // Each row's columns in chain order, each marked when its value is an exact zero, then a separator.
  const bool values = store.X.allocated() && store.X.ubound() >= store.LX;
  for (i8b e = NDENSE + 1; e <= N; ++e) {
    const bool walked = walk_store_row(store, NDENSE, N, e, [&](i8b col, wp value) {
      key.push_back(2 * col + (values && value == 0.0 ? 1 : 0));
    });
    if (!walked)
      return false;
    key.push_back(-1);
  }
  return true;
}

} // namespace

bool k7veorb_recalled(error_handler &eh, eorder_memo &memo, const sparse_mtx_llist &store, farray2<i8b> &IORD,
                      const equations_view &eq, const farray2<i8b> &structures, const farray1<i8b> &first,
                      i8b ISORT, const std::array<i8b, 3> &nest, const ainv_mtxs &known) {
  const i8b NDENSE = eq.NDENSE, N = eq.NEQ;
  std::vector<i8b> key;
  bool keyed = false;
  // The memo only saves time: without the memory for it the order is formed as always.
  try {
    keyed = flatten(key, store, NDENSE, N, eq.term_sizes, eq.NT, eq.term_links, structures, first, ISORT,
                    nest, known);
  } catch (const std::bad_alloc &) {
    keyed = false;
  }
  if (!keyed)
    std::vector<i8b>().swap(key);
  const bool recall = keyed && !memo.inputs.empty() && memo.inputs == key &&
                      memo.order.size() == static_cast<std::size_t>(2 * N) && IORD.allocated() &&
                      IORD.lbound(1) <= 2 && IORD.ubound(1) >= 2 && IORD.lbound(2) <= 1 &&
                      IORD.ubound(2) >= N;
  if (recall) {
    for (i8b p = 1; p <= N; ++p)
      for (i8b row = 1; row <= 2; ++row)
        IORD(row, p) = memo.order[static_cast<std::size_t>(2 * (p - 1) + row - 1)];
    return true;
  }
  memo.forget();
  const i8b messages = eh.message_count;
  k7veorb(eh, store, IORD, eq, structures, first, ISORT, nest, known);
  ++memo.formed;
  // An ordering that had something to say is formed again next time, so that it says it again.
  if (eh.terminate || eh.message_count != messages || !keyed)
    return false;
  try {
    memo.order.resize(static_cast<std::size_t>(2 * N));
    for (i8b p = 1; p <= N; ++p)
      for (i8b row = 1; row <= 2; ++row)
        memo.order[static_cast<std::size_t>(2 * (p - 1) + row - 1)] = IORD(row, p);
    memo.inputs = std::move(key);
  } catch (const std::bad_alloc &) {
    memo.forget();
  }
  return false;
}

} // namespace ondrel
