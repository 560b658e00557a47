// Derivative matrices of the fixed-effect block for denominator degrees of freedom, collected in one
// REML iteration: k7vkac copies the data part of the equations into a packed workspace P of order m,
// k7vkad absorbs the sparse equations out of P through the factor of the full equations and writes,
// for every variance parameter p, DOTD(:, p) = -dC_abs/dtheta_p, the derivative of the absorbed dense
// block, with the second-order sum of the Kenward-Roger adjustment in DOTD(:, 0).
//
// Packed storage throughout (packed_triangle.hpp). Equation 1 is the response; equations 2..nd are the
// dense block, nd+1..n the sparse equations, n+1..m the extra rows of the residual sections.
// Equation numbers, positions and cell indices are 64-bit here, as in the equation ordering.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct linklist;
struct sparse_mtx_llist;

// Workspace orders from which the algebraic derivatives are not attempted.
inline constexpr i8b dendf_workspace_limit = 10000;

// AIOPT(42) after a term whose structure products are not available: its warning has said why the
// Wald tests get no DenDF, so they drop them without a notice of their own.
inline constexpr i8b dendf_products_not_available = -2;

// Structure codes of a term above this are direct products of code / 10000 components.
inline constexpr i8b dendf_product_code_base = 10000;

// The iteration's side of the collection: with AIOPT(42) >= 1 and m below the limit, P becomes m(m+1)/2
// zeros and true is answered; at the limit the notice that the derivatives are not collected is given,
// AIOPT(42) becomes 0 (the Wald tests then fall back to numerical derivatives) and false is answered.
// An allocation failure is code -999 (terminating). AIOPT(42) < 1 answers false and touches nothing.
bool dendf_workspace_setup(error_handler &eh, fspan1<i8b> AIOPT, i8b m, farray1<wp> &P);

// Copies the data part of the equations into P.
//   in   Cd  packed dense block, order nd
//   in   S   the equation store, linked-list form: the head of sparse row i is position i - nd; its
//            elements are the nodes linked from the head (the head's own value is not one), columns 1..i
//   out  P   packed, order at least n: rows 1..nd copied from Cd; sparse rows 1..i zeroed then written
//   in   nd, n
// Nodes outside 1..i, or a chain longer than the store, are not followed; P is left untouched when
// P, Cd or the store is too short for the orders. Cannot fail; no threads.
void k7vkac(fspan1<const wp> Cd, const sparse_mtx_llist &S, fspan1<wp> P, i8b nd, i8b n);

// Q(i, j) = sum_k A(i, k) B(j, k) for 2 <= j <= i <= n; row and column 1 of Q untouched; n < 2 writes
// nothing.
//   out  Q  packed, order n
//   in   A, B  n x mm, leading dimension n, column-major
void k7vkaxp(fspan1<wp> Q, fspan1<const wp> A, fspan1<const wp> B, i8b n, i8b mm);

// The products of a block with a structure's matrix, or with a derivative of one, that the
// derivatives of non-identity structures need. The block is seen as left x size x right values,
// column-major (left fastest); the matrix acts on the middle index. The levels of a direct product run
// with its last component fastest, so component c sees left = nd x (sizes of the components after
// it) and right = (sizes of the components before it). Implementations report failures through eh.
class dendf_structure_products {
public:
  virtual ~dendf_structure_products() = default;
  // out := M in, M the known (relationship) matrix of single structure s, whose parameter scales it.
  virtual void known(error_handler &eh, const wp *in, i8b left, i8b size, i8b right, wp *out, i8b s) = 0;
  // out := M in: M the matrix of component-table row c (selector 0) or its derivative with respect
  // to its j-th parameter (selector j).
  virtual void component(error_handler &eh, const wp *in, i8b left, i8b size, i8b right, wp *out, i8b c,
                         i8b selector) = 0;
};

// Fields of the component table (one row per structure component).
inline constexpr i8b dendf_comp_size = 1;       // order of the component
inline constexpr i8b dendf_comp_nparam = 2;     // its parameters
inline constexpr i8b dendf_comp_flag = 3;       // nonzero: its matrix is not an identity
inline constexpr i8b dendf_comp_first_slot = 4; // f: its j-th parameter is in slot f + j

// What k7vkad reads of the model, the structures and the parameters (read only).
struct dendf_model {
  i8b nterms = 0;
  fspan1<const i8b> term_size;      // equations of each term, model order (dense terms first)
  fspan1<const i8b> term_section;   // a term takes part when its section is below 1 or is `section`
  i8b section = 0;                  // the current section
  fspan1<const i8b> term_structure; // <= 0 none; 1..10000 single structure s; above: a product
  fspan1<const std::string> term_name;
  fspan1<const wp> scale;               // h(s) per structure
  fspan1<const i8b> known_matrix;       // per structure: nonzero when its matrix is a known matrix
  fspan1<const i8b> constraint;         // per slot: codes 4 and 6 and above are not differentiated
  fspan1<const i8b> residual_ncomp;     // per structure: components of a residual structure
  fspan2<const i8b> residual_sections;  // (1..3, k): rows, structure, first component-table row
  i8b nsections = 0;                    // residual sections
  fspan2<const i8b> components;         // (row, field), fields above
  fspan2<const i8b> SP;                 // (1, x) the parameter of slot x; (2, r) = 1: shift by one
  i8b r = 0;                            // the residual-scale parameter (and its slot)
  wp s2 = 1.0;                          // current residual scale
  dendf_structure_products *products{}; // null: no structure products (the terms that need them say so)
  bool residual_products = false;       // the residual sections' rows can be differentiated
};

// The factor of the full equations, in elimination order: the cells of position k are
// PTR(k-1)+1 .. PTR(k) (PTR from nd), the first holding the pivot d(k) (its key unused), each further
// cell a position key(1, c) < k and an off-diagonal value(c) of the unreduced elimination, so that
// eliminating k updates a later row g by -value/d times row k.
struct dendf_factor {
  fspan2<const i8b> key;  // (1, c): position
  fspan1<const wp> value; // (c)
  fspan1<const i8b> PTR;  // (nd..n)
  fspan2<const i8b> E;    // (1, e) > 0: equation e loaded; (2, k): equation at position k
};

// Absorbs the sparse equations out of P and forms DOTD.
//   in/out eh
//   in/out P     packed, order m: on return P - P(:,s) C(s,s)^-1 P(s,:), s the loaded sparse
//                equations with a nonzero pivot (the dense block is then C_abs, a random term's rows
//                hold G^-1 C(s,s)^-1 Z'R^-1 X), except column 1; the elements among the sparse and
//                extra equations are absorbed only when AIOPT(44) >= 1 (the second-order sum reads
//                them), else they are left part-way
//   in     F     the factor and elimination order
//   out    DOTD  (1 : nd(nd+1)/2, 0 : K), replaced: column p = -dC_abs/dtheta_p on rows and columns
//                2..nd; column 0 the weighted second-order sum when AIOPT(44) >= 1; a column not
//                handled stays 0
//   in     m, n, nd, K
//   in     model
//   in     VW    packed order K: the weights of the second-order sum (read when AIOPT(44) >= 1)
//   in/out AIOPT (1..) AIOPT(43) := the last single-structure parameter; AIOPT(42) :=
//                dendf_products_not_available when a term needs structure products that are not
//                available (warning per term, code 4)
//   work   L, capacity  the list store (grown through grow_linklist; capacity written back)
// Failures: internal error for inconsistent sizes; code -999 for allocations (DOTD, INV, records,
// scratch); on failure DOTD keeps what was written. Single-threaded.
void k7vkad(error_handler &eh, fspan1<wp> P, const dendf_factor &F, farray2<wp> &DOTD, i8b m, i8b n, i8b nd,
            i8b K, const dendf_model &model, fspan1<const wp> VW, fspan1<i8b> AIOPT, farray1<linklist> &L,
            i8b &capacity);

} // namespace ondrel
