// The inbreeding pass of k7vaig: for an individual i, the sum over its ancestors j of L(j)^2 D(j),
// L being row i of the factor T = (I - P)^-1 of A = T D T' (P holds the share each individual hands
// its sire and its dam as an ancestor) and D the within-family variances.
//
// Tracing every individual's ancestors one by one (Meuwissen and Luo) costs the number of
// ancestors per individual; on a deep pedigree with heavily used sires that is tens of ancestors
// for a million individuals. Here the sum is split as
//     sum(i) = ts^2 A(s,s) + td^2 A(d,d) + 2 ts td A(s,d)
// with the diagonals of A kept per parent, and A(s,d) taken, for a parent with many progeny, from
// one column of A formed by an upward and a downward sweep over the parents (Colleau's indirect
// method): one sweep serves every mate of that parent. A parent with few progeny has each of its
// progeny traced instead, ancestors taken in descending code order through a small heap. Both
// give the same values up to rounding.
//
// Only parents take part in the sweeps and traces; they are renumbered 1..np in code order.
#pragma once

#include "foundation/kinds.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace ondrel::k7vaig_detail {

// What an individual hands on as an ancestor: the parent codes that receive a share (0 none; one
// parent in both places is a sire with dam 0) and the factors of the two shares.
struct ancestor_link {
  i8b s = 0;
  i8b d = 0;
  wp to_s = 0;
  wp to_d = 0;
};

class inbreeding_tracer {
public:
  // link_of(k), k = G+1..n, the link of every code (rows 1..G are groups: they hand nothing on and
  // have D = 0). needs_pair(i): row i will ask for its ancestor sum with two different parents whose
  // shares are both non-zero (rows taking the full-sib shortcut are left out). Throws std::bad_alloc.
  void setup(i8b n, i8b G, const std::function<ancestor_link(i8b)> &link_of,
             const std::function<bool(i8b)> &needs_pair);

  // The sum over the ancestors of row i with the link `li` (every row before i finished).
  wp ancestor_sum(i8b i, const ancestor_link &li);

  bool is_parent(i8b k) const { return reduced_[static_cast<std::size_t>(k)] != 0; }

  // Row k is final: its within-family variance and its ancestor sum.
  void finish_row(i8b k, wp D, wp ancestor_sum) {
    const i8b r = reduced_[static_cast<std::size_t>(k)];
    if (r != 0) {
      traced_[static_cast<std::size_t>(r)].D = D;
      diagA_[static_cast<std::size_t>(r)] = D + ancestor_sum;
    }
  }

  // Work done, for benchmarks and tests: ancestors visited by traces, nodes swept by columns.
  i8b traced_ancestors() const { return visited_; }
  i8b swept_nodes() const { return swept_; }
  i8b columns() const { return columns_; }

private:
  wp trace(const ancestor_link &li);
  void sweep_column(i8b owner);
  bool column_pays(i8b owner) const;
  // Of the two parents (reduced codes) of a row that needs A(s,d), the one whose column serves it.
  i8b owner(i8b a, i8b b) const {
    return tally_[static_cast<std::size_t>(a)] >= tally_[static_cast<std::size_t>(b)] ? a : b;
  }

  // A parent as the sweeps and traces read it: the reduced codes of its parents and the indices of
  // its two shares in share_. Twelve bytes, so that the parents of a million individuals stay in
  // cache through the sweeps of hundreds of columns.
  struct node {
    std::int32_t s = 0;
    std::int32_t d = 0;
    std::uint8_t ks = 0;
    std::uint8_t kd = 0;
  };
  // A parent as a trace reads and writes it: its node, D, and its share L of the row being traced,
  // in one record, so that visiting an ancestor (and handing it a share before that) costs one
  // cache line instead of three.
  struct alignas(32) traced_node {
    node x;
    bool queued = false;
    wp D = 0;
    wp L = 0;
  };
  std::uint8_t share_index(wp share);

  // Parents, renumbered: their nodes (compact, for the sweeps), the same with D and the work value
  // L of traces, the distinct share values (share_[0] = 0), the lowest reduced code among their
  // ancestors, the diagonal of A, and the work vectors of sweeps (v up, c down).
  std::vector<std::int32_t> reduced_; // code -> reduced code, 0 for a non-parent
  std::vector<node> nodes_;
  std::vector<traced_node> traced_;
  std::vector<wp> share_;
  std::vector<std::int32_t> low_;
  std::vector<wp> diagA_, v_, c_;
  // The ancestors of the row being traced still to visit, as a max-heap of reduced codes: a trace
  // holds a few dozen of them at a time, so the heap stays in the first-level cache.
  std::vector<std::int32_t> queue_;

  // Rows needing A(s,d), grouped by the parent whose column serves them (of the two, the one with
  // more such rows): per reduced parent its tally of such rows, where its rows start in rows_ (in
  // ascending code order), the largest reduced code of their other parents and how its rows are
  // served (0 undecided, 1 by its column, -1 by traces); per row served by a column, A(s,d).
  // Codes and counts fit 32 bits (setup refuses more rows), which halves these arrays.
  std::vector<std::int32_t> tally_;
  std::vector<std::int32_t> first_row_;
  std::vector<std::int32_t> next_row_; // per reduced parent: the cursor of rows asked for so far
  std::vector<std::int32_t> rows_;
  std::vector<std::int32_t> last_mate_;
  std::vector<std::int8_t> method_;
  std::vector<std::int32_t> mates_; // per entry of rows_: the reduced code of the row's other parent
  std::vector<wp> pair_;            // per entry of rows_

  i8b visited_ = 0;
  i8b traces_ = 0;
  i8b swept_ = 0;
  i8b columns_ = 0;
};

} // namespace ondrel::k7vaig_detail
