/*
 * Splits the elimination tree into independent tasks in two passes over the rows. Going down from
 * N, split_subtrees adds each row's estimated work to its parent's, so a subtree's sum is complete
 * when its root is reached. Going up, assign_subtree_tasks cuts the tree where that sum first fits
 * the limit. A counting sort then groups the rows by task.
 */
#include "engine/solver/subtree_tasks.hpp"

#include "foundation/large_pages.hpp"

namespace ondrel {

i8b assign_subtree_tasks(const std::vector<i8b> &parent, const std::vector<double> &work, i8b first, i8b N,
                         double limit, std::vector<i8b> &task) {
  auto at = [&](i8b r) { return static_cast<std::size_t>(r - first); };
  task.assign(static_cast<std::size_t>(N - first + 1), -1);
  i8b tasks = 0;
  // Parents have lower numbers than their children, so ascending order settles task[at(p)] before
  // any child reads it.
  for (i8b r = first; r <= N; ++r) {
    const i8b p = parent[at(r)];
    if (p != 0 && task[at(p)] >= 0)
      task[at(r)] = task[at(p)];
    else if (work[at(r)] <= limit)
      task[at(r)] = tasks++;
  }
  return tasks;
}

void split_subtrees(const working_matrix &IL, const farray1<i8b> &S, i8b floor, i8b N, i8b tasks,
                    subtree_split &out) {
  out.floor = floor;
  out.rows.clear();
  out.start.clear();
  out.work.clear();
  out.total = out.top = 0.0;
  assign_large(out.task_of, static_cast<std::size_t>(std::max<i8b>(N - floor + 1, 0)), i8b{-1});
  if (N - floor + 1 < 2 || tasks < 2)
    return;
  const i4b *key = IL.key.data() - 1;
  auto at = [&](i8b r) { return static_cast<std::size_t>(r - floor); };
  const auto n = static_cast<std::size_t>(N - floor + 1);
  // Tables of every row, had afresh by each pass: large pages make their first touch cheap.
  std::vector<i8b> parent;
  std::vector<double> work, own;
  assign_large(parent, n, i8b{0});
  assign_large(work, n, 0.0);
  assign_large(own, n, 0.0);
  // Must descend: work[at(r)] is passed on to the parent only after every higher row has added its
  // share.
  for (i8b r = N; r >= floor; --r) {
    const i8b s0 = S(r), s1 = S(r + 1);
    const auto l = static_cast<double>(s1 - s0);
    own[at(r)] = 0.5 * l * l;
    work[at(r)] += own[at(r)];
    out.total += own[at(r)];
    // With fewer than two slots, key[s1 - 2] would belong to another row. A parent below floor
    // leaves 0, making r a root.
    if (s1 - s0 >= 2 && key[s1 - 1] == r && key[s1 - 2] >= floor && key[s1 - 2] < r) {
      parent[at(r)] = key[s1 - 2];
      work[at(key[s1 - 2])] += work[at(r)];
    }
  }
  const i8b K =
      assign_subtree_tasks(parent, work, floor, N, out.total / static_cast<double>(tasks), out.task_of);
  // start, rows and work stay empty here, so tasks() gives 0.
  if (K < 2) {
    out.task_of.assign(n, -1);
    out.top = out.total;
    return;
  }
  out.start.assign(static_cast<std::size_t>(K + 1), 0);
  out.work.assign(static_cast<std::size_t>(K), 0.0);
  for (i8b r = floor; r <= N; ++r) {
    const i8b t = out.task_of[at(r)];
    if (t < 0) {
      out.top += own[at(r)];
      continue;
    }
    ++out.start[static_cast<std::size_t>(t + 1)];
    out.work[static_cast<std::size_t>(t)] += own[at(r)];
  }
  // Counts were stored one place up, so sizes 2 and 3 turn 0,2,3 into 0,2,5.
  for (std::size_t t = 1; t < out.start.size(); ++t)
    out.start[t] += out.start[t - 1];
  out.rows.assign(static_cast<std::size_t>(out.start.back()), 0);
  std::vector<i8b> &next = parent; // no longer needed
  next.assign(out.start.begin(), out.start.end() - 1);
  for (i8b r = N; r >= floor; --r)
    if (const i8b t = out.task_of[at(r)]; t >= 0)
      out.rows[static_cast<std::size_t>(next[static_cast<std::size_t>(t)]++)] = r;
}

} // namespace ondrel
