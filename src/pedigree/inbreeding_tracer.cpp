#include "pedigree/inbreeding_tracer.hpp"

#include "foundation/large_pages.hpp"
#include "foundation/test_hooks.hpp"
#include "pedigree/pedigree_detail.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace ondrel::k7vaig_detail {

namespace {

using pedigree_detail::at;
// A traced ancestor costs about as much as this many nodes of a column sweep.
constexpr i8b trace_step_cost = 20;
// Ancestors per trace assumed before any trace was made.
constexpr i8b first_trace_guess = 8;
} // namespace

std::uint8_t inbreeding_tracer::share_index(wp share) {
  for (std::size_t k = 0; k < share_.size(); ++k)
    if (share_[k] == share)
      return static_cast<std::uint8_t>(k);
  if (share_.size() > 255)
    throw std::length_error("shares"); // a handful of coefficients give them all
  share_.push_back(share);
  return static_cast<std::uint8_t>(share_.size() - 1);
}

void inbreeding_tracer::setup(i8b n, i8b G, const std::function<ancestor_link(i8b)> &link_of,
                              const std::function<bool(i8b)> &needs_pair) {
  if (n >= std::numeric_limits<std::int32_t>::max())
    throw std::length_error("rows"); // beyond any pedigree held in memory
  // Parents, renumbered in code order.
  assign_large(reduced_, at(n) + 1, std::int32_t{0});
  for (i8b k = G + 1; k <= n; ++k) {
    const ancestor_link l = link_of(k);
    reduced_[at(l.s)] = 1;
    reduced_[at(l.d)] = 1;
  }
  reduced_[0] = 0;
  i8b np = 0;
  for (i8b k = 1; k <= n; ++k)
    if (reduced_[at(k)] != 0) {
      reduced_[at(k)] = static_cast<std::int32_t>(++np);
    }

  assign_large(nodes_, at(np) + 1, node{});
  assign_large(traced_, at(np) + 1, traced_node{});
  assign_large(low_, at(np) + 1, std::int32_t{0});
  for (auto *v : {&diagA_, &v_, &c_})
    assign_large(*v, at(np) + 1, 0.0);
  share_.assign(1, 0.0);
  for (i8b k = G + 1; k <= n; ++k) {
    const i8b r = reduced_[at(k)];
    if (r == 0)
      continue;
    const ancestor_link l = link_of(k);
    nodes_[at(r)] = {reduced_[at(l.s)], reduced_[at(l.d)], share_index(l.to_s), share_index(l.to_d)};
    traced_[at(r)].x = nodes_[at(r)];
  }
  // The smallest reduced code among each parent's ancestors: where its column starts.
  for (i8b r = 1; r <= np; ++r) {
    const node &x = nodes_[at(r)];
    std::int32_t lo = static_cast<std::int32_t>(r);
    if (x.s != 0)
      lo = std::min(lo, low_[at(x.s)]);
    if (x.d != 0)
      lo = std::min(lo, low_[at(x.d)]);
    low_[at(r)] = lo;
  }
  queue_.clear();

  // The rows that need A(s,d), grouped by owner (in code order within an owner).
  std::vector<std::int32_t> pair_rows;
  for (i8b i = G + 1; i <= n; ++i)
    if (needs_pair(i))
      pair_rows.push_back(static_cast<std::int32_t>(i));
  auto parents_of = [&](std::int32_t i) {
    const ancestor_link l = link_of(i);
    return std::pair{reduced_[at(l.s)], reduced_[at(l.d)]};
  };
  assign_large(tally_, at(np) + 1, std::int32_t{0});
  for (const std::int32_t i : pair_rows) {
    const auto [a, b] = parents_of(i);
    ++tally_[at(a)];
    ++tally_[at(b)];
  }
  assign_large(first_row_, at(np) + 2, std::int32_t{0});
  for (const std::int32_t i : pair_rows) {
    const auto [a, b] = parents_of(i);
    ++first_row_[at(owner(a, b)) + 1];
  }
  for (i8b r = 1; r <= np; ++r)
    first_row_[at(r) + 1] += first_row_[at(r)];
  assign_large(rows_, pair_rows.size(), std::int32_t{0});
  assign_large(mates_, pair_rows.size(), std::int32_t{0});
  assign_large(pair_, pair_rows.size(), 0.0);
  assign_large(last_mate_, at(np) + 1, std::int32_t{0});
  reserve_large(next_row_, at(np) + 1);
  next_row_.assign(first_row_.begin(), first_row_.end() - 1);
  for (const std::int32_t i : pair_rows) {
    const auto [a, b] = parents_of(i);
    const i8b o = owner(a, b);
    const std::int32_t mate = o == a ? b : a;
    const std::int32_t slot = next_row_[at(o)]++;
    rows_[at(slot)] = i;
    mates_[at(slot)] = mate;
    last_mate_[at(o)] = std::max(last_mate_[at(o)], mate);
  }
  next_row_.assign(first_row_.begin(), first_row_.end() - 1);
  method_.assign(at(np) + 1, 0);
}

wp inbreeding_tracer::ancestor_sum(i8b i, const ancestor_link &li) {
  const wp As = li.s != 0 ? diagA_[at(reduced_[at(li.s)])] : 0.0;
  const wp Ad = li.d != 0 ? diagA_[at(reduced_[at(li.d)])] : 0.0;
  const wp own = li.to_s * li.to_s * As + li.to_d * li.to_d * Ad;
  if (li.s == 0 || li.d == 0 || li.to_s == 0 || li.to_d == 0)
    return own;
  const i8b o = owner(reduced_[at(li.s)], reduced_[at(li.d)]);
  // The owner's rows come in code order: move its cursor up to row i.
  std::int32_t &k = next_row_[at(o)];
  const std::int32_t end = first_row_[at(o) + 1];
  while (k < end && rows_[at(k)] < i)
    ++k;
  if (k == end || rows_[at(k)] != i)
    return trace(li); // not a row grouped for a column (a full sib the caller did not shortcut)
  std::int8_t &m = method_[at(o)];
  if (m == 0) {
    const int forced_method = test_hooks::pair_method();
    m = (forced_method > 0 || (forced_method == 0 && column_pays(o))) ? 1 : -1;
    if (m > 0)
      sweep_column(o);
  }
  if (m < 0)
    return trace(li);
  return own + 2 * li.to_s * li.to_d * pair_[at(k)];
}

bool inbreeding_tracer::column_pays(i8b o) const {
  const i8b rows = first_row_[at(o) + 1] - first_row_[at(o)];
  const i8b per_trace = traces_ > 0 ? std::max<i8b>(1, visited_ / traces_) : first_trace_guess;
  const i8b lo = low_[at(o)];
  const i8b sweep = (o - lo) + (std::max<i8b>(o, last_mate_[at(o)]) - lo) + rows;
  return rows * per_trace * trace_step_cost >= sweep;
}

wp inbreeding_tracer::trace(const ancestor_link &li) {
  traced_node *t = traced_.data();
  const wp *share = share_.data();
  // An ancestor is queued long before it is visited: fetching the records of its parents then
  // hides the cache misses of handing them their shares.
  auto give = [this, t](std::int32_t r, wp v) {
    traced_node &a = t[r];
    a.L += v;
    if (!a.queued) {
      a.queued = true;
      __builtin_prefetch(&t[a.x.s], 1);
      __builtin_prefetch(&t[a.x.d], 1);
      queue_.push_back(r);
      std::push_heap(queue_.begin(), queue_.end());
    }
  };
  if (li.to_s != 0)
    give(reduced_[at(li.s)], li.to_s);
  if (li.d != 0 && li.to_d != 0)
    give(reduced_[at(li.d)], li.to_d);
  wp sum = 0.0;
  i8b visited = 0;
  while (!queue_.empty()) {
    std::pop_heap(queue_.begin(), queue_.end());
    traced_node &a = t[queue_.back()];
    queue_.pop_back();
    const wp lj = a.L;
    a.L = 0.0;
    a.queued = false;
    if (a.x.s != 0 && a.x.ks != 0)
      give(a.x.s, share[a.x.ks] * lj);
    if (a.x.d != 0 && a.x.kd != 0)
      give(a.x.d, share[a.x.kd] * lj);
    sum += lj * lj * a.D;
    ++visited;
  }
  visited_ += visited;
  ++traces_;
  return sum;
}

void inbreeding_tracer::sweep_column(i8b o) {
  ++columns_;
  // Up: v = T' e_o over the ancestors of o, youngest first; c starts as D v.
  v_[at(o)] = 1.0;
  i8b pending = 1;
  i8b lo = o;
  for (i8b j = o; j >= 1 && pending > 0; --j) {
    const wp vj = v_[at(j)];
    if (vj == 0)
      continue;
    v_[at(j)] = 0.0;
    --pending;
    lo = j;
    c_[at(j)] = vj * traced_[at(j)].D;
    const node &x = nodes_[at(j)];
    if (x.s != 0 && x.ks != 0) {
      pending += v_[at(x.s)] == 0;
      v_[at(x.s)] += share_[x.ks] * vj;
    }
    if (x.d != 0 && x.kd != 0) {
      pending += v_[at(x.d)] == 0;
      v_[at(x.d)] += share_[x.kd] * vj;
    }
  }
  // Down: c = T (D v), the column A(., o), as far as the last mate.
  const i8b hi = last_mate_[at(o)];
  wp *c = c_.data();
  const node *nodes = nodes_.data();
  const wp *share = share_.data();
  for (i8b x = lo; x <= hi; ++x)
    c[x] += share[nodes[x].ks] * c[nodes[x].s] + share[nodes[x].kd] * c[nodes[x].d];
  for (i8b k = first_row_[at(o)]; k < first_row_[at(o) + 1]; ++k)
    pair_[at(k)] = c[mates_[at(k)]];
  std::fill(c + lo, c + std::max(hi, o) + 1, 0.0);
  swept_ += (o - lo) + std::max<i8b>(0, hi - lo + 1);
}

} // namespace ondrel::k7vaig_detail
