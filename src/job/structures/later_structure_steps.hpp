// Steps of the structure set-up that read the data records: sorting the records into the order of a
// sectioned or row x column residual (sortrcov), and the coordinates of the spatial power and distance
// structures (setup_power_structures).
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <array>
#include <functional>
#include <span>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;
struct structure_tables;
struct ainv_mtxs;

// What sortrcov reads of the records and how it moves them.
struct record_layout {
  i8b units = 0;                   // residual units the data hold
  i8b records = 0;                 // n: data records
  i8b fields = 0;                  // LEN: fields of a record
  std::array<i8b, 3> key_fields{}; // the section, row and column fields (0: none, reads as 1)
  i8b traits = 1;                  // residual traits: the short-dimension rule needs 1
  i8b per_record = 1;              // m: residual units of a record
  i8b idlim = 0;                   // in/out: the short-dimension limit (0 becomes 1)
  farray1<i8b> *order = nullptr;   // out: input number of the k-th record (written when long enough)
  // Record `record` into buffer(1..fields); buffer(0) holds 1.0.
  std::function<void(error_handler &, i8b record, std::span<wp> buffer)> read;
  // Moves every record-keyed array of the caller so that its k-th record is the input's order[k-1].
  std::function<void(error_handler &, std::span<const i8b> order)> reorder;
};

// Checks the data records against the residual's sections (NSECT, NRSECT) and the row and column
// structures of each (STRUC, NDIM per section), brings the level counts into line with the data and
// sorts the records into section, row, column order. A layout that does not match the records ends the
// job.
void sortrcov(error_handler &eh, const communication &ct, structure_tables &st, record_layout &in);

// Moves m values a record from position order[k-1] to position k (1-based record numbers), in place
// by following cycles.
void reorder_records(std::span<wp> values, i8b m, std::span<const i8b> order);

// What setup_power_structures reads besides the tables.
struct power_structure_inputs {
  i8b data_cells = 0;                       // records of the data
  i8b fields = 0;                           // fields of a record
  i8b NFACT = 0;                            // factors of INTER
  const farray2<i8b> *INTER = nullptr;      // (1:4, NFACT) the factor table's links
  std::span<const i8b> factor_entries{};    // by INTER(2, f) from 1: the known matrix holding the
                                            // coordinates of a two-field factor (0: none)
  i8b selection_field = 0;                  // a record missing in it adds no point (0: none)
  bool keep_missing = false;                // keep such records all the same
  // Record `record` into row(1..fields); row(0) holds 1.0.
  std::function<void(error_handler &, i8b record, std::span<wp> row)> read{};
};

// The control vector and coordinates of the power or distance structure whose known matrix has the
// identifier `id` (storage code 6000 + structure): from the levels of its factor, from the coordinate
// table of a two-field factor or from data fields of the records of its residual section; repeated
// points are reduced to the distinct ones (aidpow) when the section holds more records than points.
void setup_power_structures(error_handler &eh, i8b id, ainv_mtxs &known, structure_tables &st,
                            const power_structure_inputs &in);

} // namespace ondrel
