// The variance structures of a job: the structure table STRUC with one column per structure, the
// variance-parameter vector GAMMAS with its constraint codes GCON and type codes GTYPE, the residual
// sections, the residual model read from the job, and the tie and constraint vectors that go to the fit.
// The structure stages fill it; the fit reads it unchanged in shape.
//
// STRUC(1:16, s), in the order the engine reads them:
//   1 order; 2 parameter count; 3 class (negative: a known matrix); 4 first parameter in GAMMAS (0 when
//   none); 5 correlation-part parameters; 6 subclass; 7 coordinate or field link; 8 factor analytic;
//   9-12 cleared (the power structures' links); 13 own variance in GAMMAS; 14 model term; 15 formed;
//   16 the factor the structure is formed on.
// A term owning m consecutive structures from column f carries the packed code 10000 m + f.
//
// GTYPE runs from 0 so that it may hold one code more than GAMMAS (the growth rule keeps that room).
// Integers are 64-bit; the index widths never narrow here.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <array>

namespace ondrel {

struct error_handler;

inline constexpr i8b struc_rows = 16;
// Rows of STRUC.
inline constexpr i8b struc_order = 1;
inline constexpr i8b struc_nparam = 2;
inline constexpr i8b struc_class = 3;
inline constexpr i8b struc_first_param = 4;
inline constexpr i8b struc_ncorr = 5;
inline constexpr i8b struc_subclass = 6;
inline constexpr i8b struc_data_link = 7;
inline constexpr i8b struc_factor_analytic = 8;
inline constexpr i8b struc_own_variance = 13;
inline constexpr i8b struc_term = 14;
inline constexpr i8b struc_formed = 15;
inline constexpr i8b struc_factor = 16;

// Constraint codes of GCON (".PZUFCSBH").
inline constexpr i8b gcon_positive = 1;
inline constexpr i8b gcon_zero = 2;
inline constexpr i8b gcon_fixed = 4;

struct structure_tables {
  // Structure table and variance parameters.
  i8b NSTRUC = 0;
  farray2<i8b> STRUC; // (1:16, columns)
  i8b NGAMMA = 0;
  farray1<wp> GAMMAS;
  farray1<i8b> GCON;
  farray1<i8b> GTYPE; // from 0

  // Residual sections: NRSECT(1, s) cells covered, (2, s) the error variance in GAMMAS, (3, s) the first
  // structure of the section.
  i8b NSECT = 0;
  farray2<i8b> NRSECT;
  i8b NDIM = 0;                      // structures per section
  std::array<i8b, 3> rcov_factors{}; // record fields of the section, row and column keys (0: none)
  i8b next_structure = 1;            // where the random-term structures start

  // What became of each model term's parameter: its own position, m x 10000 + s (m structures from s),
  // 20000 + s (a known-matrix pair), -999 (no variance model) or -k (overlaid on position k).
  farray1<i8b> term_links;
  farray1<i8b> entry_map; // per parameter: the first parameter of its tie group, 0 when untied

  // The residual model given by the job: RTERMS(1) last used element, then groups (count, terms...).
  farray1<i8b> RTERMS;
  i8b NRTERM = 0;
  bool RGIVEN = false;
  i8b RWAY = 0; // 0 none, 1 one-way, 2 two-way
  // The residual's terms chose the sigma scale: several sections with variances of their own, or
  // several error variances where the gamma scale was asked for.
  bool RSIGMA = false;
  i8b ASUVFLAG = 0; // the job's ASUV switch: positive when asked for, -1 once a residual is given

  // Ties between parameters and the constraint vector of the fit.
  farray1<i8b> GAMLINK;
  farray1<wp> GMCON;
  i8b VCCOFFSET = 0; // the "!OF" offset of the last constraint line
};

// Makes GAMMAS and GCON hold at least n + k elements and, when given, GTYPE n + k + 1 (from index 0):
// an unallocated array at exactly that size, a shorter one at the larger of that size and twice its
// own; contents kept, new elements 0; never shrinks. A failure is reported (code -999) and leaves the
// array as it was; callers test eh.terminate.
void grow_gamma_arrays(error_handler &eh, // in/out: messages
                       i8b k,             // in: new parameters
                       i8b n,             // in: current count
                       farray1<wp> &GAMMAS, farray1<i8b> &GCON, farray1<i8b> *GTYPE = nullptr);

// Clears the structures of a packed code (m = code / 10000 structures from code mod 10000), last first:
// their parameters become -1e-37 with code F and their rows 2 to 4 become 0. Codes below 10001 and
// columns outside STRUC are left alone.
void nullstr(farray1<wp> &GAMMAS, farray1<i8b> &GCON, i8b code, farray2<i8b> &STRUC);

// Makes STRUC (1:16) hold at least `columns` columns, keeping its contents (new columns 0; geometric
// growth). A failure is reported (code -999).
void grow_struc(error_handler &eh, farray2<i8b> &STRUC, i8b columns);

} // namespace ondrel
