#include "engine/solver/eorder_memo.hpp"

#include "engine/solver/equation_store_walk.hpp"

#include <algorithm>
#include <initializer_list>
#include <new>

namespace ondrel {
namespace {

// The flattened inputs as they come, compared with the memo's key while they agree: a pass whose
// inputs are those of the memo writes no key of its own (a key of the store's size written afresh each
// pass cost its growth copies, fresh memory and a second read in the comparison). From the first value
// that differs on, the key is written out in full into `fresh`, the agreeing part copied from the memo's.
class key_sink {
public:
  key_sink(const std::vector<i8b> &kept, std::vector<i8b> &fresh, std::size_t most)
      : kept_(kept), fresh_(fresh), at_(kept.data()), end_(kept.data() + kept.size()), most_(most),
        same_(!kept.empty()) {
    if (!same_)
      fresh_.reserve(most_);
  }
  [[gnu::always_inline]] void put(i8b v) {
    if (same_ && at_ != end_ && *at_ == v) {
      ++at_;
      return;
    }
    diverge();
    fresh_.push_back(v);
  }
  void put(std::initializer_list<i8b> vs) {
    for (const i8b v : vs)
      put(v);
  }
  // Whether the inputs were the memo's key to its end; else `fresh` holds them all.
  bool finish() {
    if (same_ && at_ == end_)
      return true;
    diverge();
    return false;
  }

private:
  void diverge() {
    if (same_)
      copy_agreed();
  }
  [[gnu::noinline]] void copy_agreed() {
    same_ = false;
    const auto agreed = static_cast<std::size_t>(at_ - kept_.data());
    fresh_.reserve(std::max(most_, agreed));
    fresh_.assign(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(agreed));
  }
  const std::vector<i8b> &kept_;
  std::vector<i8b> &fresh_;
  const i8b *at_, *end_;
  std::size_t most_;
  bool same_;
};

// The inputs flattened; false when they cannot be read as the ordering reads them (it then reports).
bool flatten(key_sink &key, const sparse_mtx_llist &store, i8b NDENSE, i8b N, fspan1<const i8b> sizes,
             i8b nterms, fspan1<const i8b> links, const farray2<i8b> &st, const farray1<i8b> &first,
             i8b ISORT, const std::array<i8b, 3> &nest, const ainv_mtxs &known) {
  if (N < 1 || NDENSE < 0 || NDENSE > N || nterms < 0)
    return false;
  key.put({N, NDENSE, ISORT, nest[0], nest[1], nest[2], nterms});
  if (nterms > 0) {
    if (sizes.size() < 1 || links.size() < 1 || sizes.lbound() > 1 || links.lbound() > 1 ||
        sizes.ubound() < nterms || links.ubound() < nterms)
      return false;
    for (i8b t = 1; t <= nterms; ++t)
      key.put({sizes(t), links(t)});
  }
  // The rows of the structure table the ordering reads: order, class, XFA factors.
  if (st.allocated()) {
    key.put({st.lbound(1), st.ubound(1), st.lbound(2), st.ubound(2)});
    for (i8b c = st.lbound(2); c <= st.ubound(2); ++c)
      for (i8b row : {1, 3, 6})
        key.put(row >= st.lbound(1) && row <= st.ubound(1) ? st(row, c) : 0);
  } else {
    key.put(-1);
  }
  key.put(first.allocated() ? first.size() : -1);
  if (first.allocated())
    for (const i8b e : first)
      key.put(e);
  if (known.m.allocated()) {
    key.put({known.m.lbound(), known.m.ubound()});
    for (i8b id = known.m.lbound(); id <= known.m.ubound(); ++id)
      key.put(known.m(id).storage_type);
  } else {
    key.put(-1);
  }
  if (N == NDENSE)
    return true;
  if (store.sm_type != sm_linked_list || !store.IX.allocated() || store.LX < N - NDENSE ||
      store.IX.ubound(1) < 2 || store.IX.ubound(2) < store.LX)
    return false;
  // Each row's columns in chain order, each marked when its value is an exact zero, then a separator.
  const bool values = store.X.allocated() && store.X.ubound() >= store.LX;
  for (i8b e = NDENSE + 1; e <= N; ++e) {
    const bool walked = walk_store_row(
        store, NDENSE, N, e, [&](i8b col, wp value) { key.put(2 * col + (values && value == 0.0 ? 1 : 0)); });
    if (!walked)
      return false;
    key.put(-1);
  }
  return true;
}

// At least the length of the flattened inputs, so that the key is written without growing.
std::size_t key_length_most(const sparse_mtx_llist &store, i8b NDENSE, i8b N, i8b nterms,
                            const farray2<i8b> &st, const farray1<i8b> &first, const ainv_mtxs &known) {
  i8b n = 7 + 2 * std::max<i8b>(nterms, 0) + 3;
  if (st.allocated())
    n += 4 + 3 * st.extent(2);
  if (first.allocated())
    n += first.size();
  if (known.m.allocated())
    n += 2 + known.m.size();
  if (N > NDENSE && store.LX > 0)
    n += store.LX + (N - NDENSE);
  return static_cast<std::size_t>(n);
}

} // namespace

bool k7veorb_recalled(error_handler &eh, eorder_memo &memo, const sparse_mtx_llist &store, farray2<i8b> &IORD,
                      const equations_view &eq, const farray2<i8b> &structures, const farray1<i8b> &first,
                      i8b ISORT, const std::array<i8b, 3> &nest, const ainv_mtxs &known) {
  const i8b NDENSE = eq.NDENSE, N = eq.NEQ;
  std::vector<i8b> key;
  bool keyed = false, same = false;
  // The memo only saves time: without the memory for it the order is formed as always.
  try {
    key_sink sink(memo.inputs, key, key_length_most(store, NDENSE, N, eq.NT, structures, first, known));
    keyed = flatten(sink, store, NDENSE, N, eq.term_sizes, eq.NT, eq.term_links, structures, first, ISORT,
                    nest, known);
    same = keyed && sink.finish();
  } catch (const std::bad_alloc &) {
    keyed = false;
  }
  if (!keyed)
    std::vector<i8b>().swap(key);
  const bool recall = same && memo.order.size() == static_cast<std::size_t>(2 * N) && IORD.allocated() &&
                      IORD.lbound(1) <= 2 && IORD.ubound(1) >= 2 && IORD.lbound(2) <= 1 &&
                      IORD.ubound(2) >= N;
  if (recall) {
    for (i8b p = 1; p <= N; ++p)
      for (i8b row = 1; row <= 2; ++row)
        IORD(row, p) = memo.order[static_cast<std::size_t>(2 * (p - 1) + row - 1)];
    return true;
  }
  if (same) // the memo's inputs, kept for the order formed now
    key.swap(memo.inputs);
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
