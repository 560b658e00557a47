// Independent subtrees of an elimination tree as tasks: a row updates only its ancestors (its keys),
// so the rows of two disjoint subtrees never touch each other's rows and can be eliminated (or
// inverted) at the same time. The split depends on the pattern alone, never on the thread count, so
// that every thread count runs the same tasks in the same way.
#pragma once

#include "engine/solver/factor_storage.hpp"

#include <vector>

namespace ondrel {

// assign_subtree_tasks: the largest subtrees of at most `limit` work become tasks: task[r - first] is
// the task of row r (numbered by their roots, ascending), -1 for a row above every task.
//   in  parent[r - first] the parent of r (0: none; a parent is below its child), work[r - first]
//       the work of r's whole subtree, rows first..N
// Returns the number of tasks. Work: task (N - first + 1) is the only array written; calling thread,
// reentrant. Throws std::bad_alloc.
i8b assign_subtree_tasks(const std::vector<i8b> &parent, const std::vector<double> &work, i8b first, i8b N,
                         double limit, std::vector<i8b> &task);

struct subtree_split {
  i8b floor = 0;                 // the lowest row of the split
  std::vector<i8b> task_of;      // by row - floor: the task of the row, -1 above the tasks
  std::vector<i8b> rows, start;  // the rows of task t: rows[start[t] .. start[t+1]), descending
                                 // (the order of elimination)
  std::vector<double> work;      // by task: its estimated updates
  double total = 0.0, top = 0.0; // estimated updates of every row, of the rows above the tasks

  i8b task(i8b r) const { return r >= floor ? task_of[static_cast<std::size_t>(r - floor)] : -1; }
  std::size_t tasks() const { return work.size(); }
};

// split_subtrees: the rows floor..N of IL (row r in slots S(r)..S(r+1)-1, keys ascending, the
// diagonal last), the parent of r its largest key below r when that key is at least floor, a row of l
// slots counted as l^2/2 updates; the tasks those of assign_subtree_tasks with limit total/tasks.
// Fewer than two tasks: none (tasks() 0). Work: out's arrays (N - floor + 1 rows, one entry per task) and
// three tables of N - floor + 1 (parent, subtree work, own work), released on return. Calling thread,
// reentrant for distinct outputs. Throws std::bad_alloc.
void split_subtrees(const working_matrix &IL, const farray1<i8b> &S, i8b floor, i8b N, i8b tasks,
                    subtree_split &out);

} // namespace ondrel
