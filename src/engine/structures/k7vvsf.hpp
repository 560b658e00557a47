// The evaluation of every variance structure of the model at the current variance parameters, once in
// each REML iteration. k7vvsf empties the working store and fills it anew: per structure the matrix V
// and its inverse, per parameter dV/dθ and V^-1 (dV/dθ) V^-1, all as references into the store, with
// log|V| and d log|V| / dθ. The structure-specific work is done by one class procedure per structure
// class, working on the evaluation context below; the driver does the bookkeeping common to all
// (relationship log-determinants, constraint codes, reuse of twins, scale terms, failures).
//
// Structure table STRUC (rows >= 15, one column per structure), the fields read or written here:
//   1 order; 2 parameter count q; 3 class; 4 first parameter p0 (< 1: none); 5 non-scale parameter count
//   (set here); 6 = 1: correlation form; 7 set to 0 here; 8-10 written by the procedures; 11 = -1: twin of
//   an earlier structure; 13 homogeneous scale parameter (0: none); 15 = 2: evaluated at half its order.
// A matrix reference is (kind, auxiliary, identifier); a reference pair two of them: rows 7-9 V and
// 10-12 V^-1 of STRREF, rows 1-3 dV/dθ and 4-6 V^-1 dV/dθ V^-1 of GAMREF.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "matrices/ainv_mtxs_type.hpp"

namespace ondrel {

struct communication;

// Inputs that only the class procedures of later structure classes read (missing-pattern US, power,
// AR and reduced-rank structures); the driver hands them on untouched.
struct k7vvsf_class_inputs {
  i8b NSPAT = 0;                      // missing-pattern records
  wp adjustment_weight = 0.0;         // pattern-wise US evaluation
  i8b pattern_weight_switch2 = 0;     // second pattern-weight switch
  fspan1<const wp> pattern_weights{}; // one per missing-pattern record
  i8b adjustment_bound = 0;           // pattern-wise US evaluation
  fspan2<i8b> missing_patterns{};     // (5, NSPAT): pattern, s x 1e8 + records; fields 3-5 written
  wp ar_bound = 0.0;                  // autoregressive bound
  bool boundary_rule = false;         // DIAG, US and reduced-rank boundary rule
  // The XFA schedule's counters AIOPT(38) and AIOPT(39) (two elements) and the fit's change value; absent,
  // the procedure works on copies. Boundary marks over the whole parameter vector (empty: none).
  i8b *xfa_counts = nullptr;
  wp *xfa_change = nullptr;
  fspan1<i8b> boundary_marks{};
  fspan1<wp> range_lower{};           // (NGAMMA) lower bounds the range models set (empty: not kept)
};

// The variance structures of a model as one evaluation works on them: the structure table and the
// variance parameters, the stores the matrices go into and come from, the references to them and the
// log-determinants. It refers to the caller's records, which outlive the call.
struct variance_structures_view {
  i8b NSTRUC;
  farray2<i8b> &STRUC;
  i8b NGAMMA;
  farray1<wp> &GAMMAS;
  const farray1<wp> &GAMMA0;
  farray1<i8b> &PCON;
  farray1<i8b> &PTYPE;
  ainv_mtxs &work;
  farray2<i8b> &GAMREF;
  farray2<i8b> &STRREF;
  ainv_mtxs &known;
  farray1<wp> &RLDET;
  farray1<wp> &STRLDET;
  farray1<wp> &DLDET;
};

// What the driver holds for the structure being evaluated, shared with the class procedures: the
// driver's arguments, then the per-structure variables.
struct k7vvsf_context {
  error_handler &eh;
  const communication &comm;
  i8b NSTRUC;
  farray2<i8b> &STRUC;
  farray1<wp> &GAMMAS;
  const farray1<wp> &GAMMA0;
  i8b NGAMMA;
  ainv_mtxs &work;
  farray2<i8b> &GAMREF; // (1:6, NGAMMA)
  farray2<i8b> &STRREF; // (7:12, NSTRUC)
  ainv_mtxs &known;
  farray1<wp> &RLDET;
  farray1<i8b> &PCON;
  farray1<i8b> &PTYPE;
  farray1<wp> &STRLDET;
  farray1<wp> &DLDET;
  fspan1<const i8b> AIOPT; // (1:80)
  i8b NTRAIT;
  i8b NSECT;
  bool &zero_element;
  i8b ITER;
  i8b &NREPAIR;
  wp known1_count; // the count r of the first relationship matrix's derivative when AIOPT(9) <= 0
  const k7vvsf_class_inputs &more;

  i8b OSCALE = 0;        // scale matrix in the working store: 0 none, < 0 one value, > 0 diagonal
  i8b OSCINV = 0;        // its inverse, identified alike
  i8b ncorr = 0;         // correlation-parameter count (field 5); the order of AR, MA and SAR
  i8b identity_type = 1; // 2 for one trait and at most one residual section
  i8b n = 0;             // order, halved when field 15 is 2
  i8b nparam = 0;        // field 2
  i8b minus_field9 = 0;
  i8b class_code = 0; // as used for this evaluation; a procedure may change it to mark its failure
  i8b p0 = 0;
  wp x = 1.0; // GAMMAS(p0), or 1 when p0 < 1
  i8b s = 0;
  bool halved = false;
  bool corr_form = false;  // field 6 is 1
  bool short_band = false; // field 6 is 2 in class 5: a banded correlation of fewer than n - 1 lags

  // Column s of STRREF and column p of GAMREF as six-slot views.
  fspan1<i8b> structure_pair(i8b s_) const;
  fspan1<i8b> parameter_pair(i8b p) const;
};

// The calls one structure gets in one evaluation when its procedure keeps answering 100.
inline constexpr i8b k7vvsf_max_calls = 100;

// A class procedure sets idks: 0 or 130 done, 100 evaluate again, 140 stop (already reported), 160 not
// positive definite, 333 done including the scale parameters.
using k7vvsf_procedure = void (*)(k7vvsf_context &, i8b &idks);

// The entries of the known-matrix list with storage code `storage_type` and order n, in list order:
// `use(entry)` is called for each until it returns true (the answer then), else the answer is false.
// Empty slots of the list are passed over.
template <class Use> bool use_listed_entry(ainv_mtxs &known, i8b storage_type, i8b n, Use use) {
  for (i8b k = 1; k <= known.NAINV; ++k) {
    i8b pos = 0;
    if (known.nainv_ids(k) > 0)
      known.amtxs_pos_integer_i8b(known.nainv_ids(k), pos);
    if (pos < 1)
      continue;
    ainv_mtx &e = known.m(pos);
    if (e.storage_type == storage_type && e.nrow == n && use(e))
      return true;
  }
  return false;
}

// One procedure per structure class (and per order where the class splits by order).
struct k7vvsf_procedures {
  k7vvsf_procedure identify_or_fixed;
  k7vvsf_procedure ar1, ar2, ar3;
  k7vvsf_procedure ma1, ma2_or_arma;
  k7vvsf_procedure uniform_banded_or_general_correlation;
  k7vvsf_procedure power;
  k7vvsf_procedure own;
  k7vvsf_procedure unstructured_diagonal;
  k7vvsf_procedure unstructured_multivariate;
  k7vvsf_procedure factor_analytic_xfa;
  k7vvsf_procedure ldl_on_variance_scale;
  k7vvsf_procedure ldl_on_information_scale;
  k7vvsf_procedure sar1, sar2;
  k7vvsf_procedure reduced_rank_xfa;
};

// The library's procedures, one per class.
const k7vvsf_procedures &k7vvsf_class_procedures();

// k7vvsf: evaluates every structure.
//   in/out eh        terminated on bad input (999), memory (-999), a structure that is not positive
//                    definite or malformed (4, integer value 1000 + class), a part not built yet (4)
//   in     comm      sa_like words the option names in messages
//   in/out v         the structures, their parameters, stores, references and log-determinants:
//     in     NSTRUC    number of structures
//     in/out STRUC     (>= 15, NSTRUC) fields above
//     in/out GAMMAS    (NGAMMA) variance parameters; scale variances below 1e-18 are raised to it
//     in     GAMMA0    previous values (DIAG and US procedures)
//     in     NGAMMA
//     in/out PCON      (NGAMMA) constraint codes; 12 and above taken modulo 10, 8 -> 1 when ITER is
//                      AIOPT(64), floored variances get 1 (a fixed one, 4, stays 4)
//     out    PTYPE     (NGAMMA, grown to it) parameter type codes, written by the procedures
//     out    work      the working store, emptied on entry and refilled
//     out    GAMREF    re-created (1:6, NGAMMA), zeroed, then the parameter reference pairs
//     out    STRREF    re-created (7:12, NSTRUC), zeroed, then the structure reference pairs
//     in/out known     the job's store; computed relationship log-determinants are stored back into it
//     in/out RLDET     one per position of known's relationship list (grown to it); zeroed when ITER <= 1
//     out    STRLDET   re-created (NSTRUC), log|V| per structure
//     out    DLDET     re-created (NGAMMA), d log|V| / dθ per parameter
//   in     AIOPT     (1:80); elements 9, 38, 55 and 64 are read
//   in     NTRAIT, NSECT  trait and residual-section counts
//   out    zero_element   false on entry; the DIAG procedure sets it
//   in     ITER      iteration number, 1 first
//   out    NREPAIR   0 on entry; the US procedures count repaired matrices into it
//   in     known1_count, more   read by the procedures
//   in     procedures  the class procedures (tests substitute their own); absent: the library's
// Returns at the first failure, the outputs holding what was formed so far. No threads.
void k7vvsf(error_handler &eh, const communication &comm, const variance_structures_view &v,
            fspan1<const i8b> AIOPT, i8b NTRAIT, i8b NSECT, bool &zero_element, i8b ITER, i8b &NREPAIR,
            wp known1_count, const k7vvsf_class_inputs &more = {},
            const k7vvsf_procedures *procedures = nullptr);

} // namespace ondrel
