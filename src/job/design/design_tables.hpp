// The design record of a model-fit job: the equation layout that the term ordering and the final term
// checks leave, the design-matrix store with its rows and weights, and the quadrature rule of a
// generalised model. The model-fit object owns one; the stages of the set-up fill it and the fit reads
// it.
//
// Per-position lists (term_sizes, PCONSTR, SPMARK, SUBMDS) follow the model positions of NEWORD; the
// per-position gamma is the model tables' TERMINIT.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "job/design/design_mtx.hpp"

namespace ondrel {

struct design_tables {
  // Equation layout.
  i8b NEQ = 0;          // 1 + the equations of all terms (equation 1 is the response)
  i8b NEQD = 0;         // 1 + the equations of the dense block, the GDENSE term included
  i8b NEQF = 0;         // 1 + the equations of the dense fixed terms
  i8b NRANDT = 0;       // 1 + the number of random terms
  i8b KFRAND = 0;       // position of the first random term; NFACTP when there is none
  farray1<i8b> term_sizes; // per position: equations of the term (0 for an and() term)
  farray1<i8b> PCONSTR; // per position: constraint code of the term's gamma
  farray1<i8b> SPMARK;  // per position: non-zero keeps the term in the sparse block, unsorted
  farray1<i8b> SUBMDS;  // per position: submodel number
  i8b marker_flag = 0;  // positive when SPMARK was set from per-position marks

  // Design matrix.
  design_mtx design;
  i8b nrows = 0;           // design rows formed (analysis records, quadrature rows included)
  i8b nrows_data = 0;      // design rows of the data, before the quadrature rows
  i8b rows_per_record = 0; // traits per data record: design rows a complete record gives
  i8b weight_stride = 1;   // K: values per design row in `row_weights`
  farray1<wp> row_weights; // the working vector: weight of row r at position K x r (0 for quadrature rows)
  farray2<i8b> basis_refs; // 3 x bases: known matrix, shape value, level count of each model-term basis

  // Quadrature rule of a generalised model (empty without one).
  farray1<wp> abscissae;
  farray1<wp> point_weights;
  farray1<wp> point_weights_2;
  i8b quadrature_m0 = 0; // design rows before the quadrature rows
};

} // namespace ondrel
