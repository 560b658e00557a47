// The node path of the selected inversion: a run of nested factor rows (each holding the previous
// equation as its first off-diagonal and the previous row's pattern besides) inverted together with
// dense kernels over their common pattern. Same values as the row-by-row element path of k7vwva.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"

#include <algorithm>
#include <vector>

namespace ondrel {

// The factor in elimination order, every pointer 1-based: key[q] / val[q] the index and value of
// position q of SMTX_A, row r at LAKEYM[r-1]+1 (diagonal) .. LAKEYM[r] (columns falling), P the packed
// dense part, D the pivot array (1/pivot in, inverse diagonal out). Once a dense chain of rows lo..hi
// is inverted, `chain` holds Z(a, b) for lo <= b <= a <= hi at chain[(hi - b) + (hi - a)(hi - lo + 1)]
// (the same values as its rows), read instead of searching those long rows.
struct inverse_factor {
  const i8b *key;
  wp *val;
  const wp *P;
  const i8b *LAKEYM;
  wp *D;
  i8b NDENSE;
  i8b N;
  const wp *chain = nullptr;
  i8b chain_lo = 1, chain_hi = 0;

  bool in_chain(i8b a) const { return a >= chain_lo && a <= chain_hi; }
  wp chain_at(i8b a, i8b b) const {
    return chain[(chain_hi - b) + (chain_hi - a) * (chain_hi - chain_lo + 1)];
  }
};

// The highest position p of lo..cur whose key is at least b, or lo when there is none (a row's keys
// rise as its positions fall, lo being its diagonal). Gallops down from cur, so a look-up costs the log
// of the distance it moves: a short row's columns sought in a long row do not walk the long row.
inline i8b seek_key(const i8b *key, i8b lo, i8b cur, i8b b) {
  if (cur <= lo || key[cur] >= b)
    return cur;
  i8b hi = cur, step = 1; // key[hi] < b
  while (hi - step > lo && key[hi - step] < b) {
    hi -= step;
    step *= 2;
  }
  i8b a = std::max(lo, hi - step), z = hi - 1; // the answer lies in a..z unless key[a] < b
  if (key[a] < b)
    return lo;
  while (a < z) {
    const i8b mid = a + (z - a + 1) / 2;
    if (key[mid] >= b)
      a = mid;
    else
      z = mid - 1;
  }
  return a;
}

// The work arrays of l_mtnode, kept by the caller from node to node: fresh arrays for every node cost
// more in first touches of memory than the products of a short node.
struct mtnode_work {
  std::vector<i8b> list, pos;
  std::vector<wp> Mm, Pp, G;
};

// Threads that would otherwise wait, lent to the pieces of a long row or a large node: run calls
// piece(context, k) once for every k in 0..pieces-1, in any order, perhaps on several threads (BLAS on
// one thread in each), and returns when all are done. The pieces write disjoint results, so what they
// compute does not depend on who runs them.
class node_helpers {
public:
  virtual void run(i8b pieces, void (*piece)(void *, i8b), void *context) noexcept = 0;

protected:
  ~node_helpers() = default;
};

// Node patterns of at least this many columns form the node's products in pieces (node_piece_columns
// node columns each, the gathered block in pieces of as many of its columns), whether or not helpers
// take some: the split depends on the node alone, so the inverse is the same for every thread count.
inline constexpr i8b node_split_default = 1024;
inline constexpr i8b node_piece_columns = 16;

// l_mtnode: inverts the node starting at equation i, whose row has n positions besides its column-1
// entry and ends (column-1 entry excluded) at position pe; the rows below i are already inverted. The
// node takes at most `limit` rows and stops before a row with D = 0, a row without a column-1 entry,
// a row not nested in the previous one, or a row with a column outside the node's pattern.
//   out last  the last equation inverted (i - 1 when the node took none)
//   work      list, pos (n + limit), Mm, Pp ((n + limit) x limit), G ((n - 1) x min(n - 1, 200)): grown,
//             never shrunk. No threads of its own (BLAS as the caller set it); reentrant for distinct
//             work records and disjoint nodes.
//   split_from, helpers  patterns of at least split_from columns go in pieces, run by `helpers` when
//             given (else on the calling thread)
// Failures (the handler terminated, factor partly written): allocation (-999, value 0, identifier 10);
// a pattern column missing from a row of the inverse (999).
void l_mtnode(error_handler &eh, const inverse_factor &f, i8b limit, i8b n, i8b pe, i8b i, i8b &last,
              mtnode_work &work, i8b split_from = node_split_default, node_helpers *helpers = nullptr);

// l_getqr_vwva: columns 0..nc-1 of `block` (leading dimension ld) get the rows list[start+c] of the
// inverse at the columns list[0..start+c] (entries below them 0; the whole column 0 when the
// equation has D = 0). list is 0-based and ascending. False after the storage message (999). No work
// arrays; reentrant.
bool l_getqr_vwva(error_handler &eh, wp *block, i8b ld, i8b start, i8b nc, const i8b *list,
                  const inverse_factor &f);

} // namespace ondrel
