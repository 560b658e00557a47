// The application of the job's transformation list (transformation_forms.hpp) to one data record,
// the date conversion of the date codes and the marker-map imputation of code 68.
//
// The record is indexed by field number from 1 (element 0 is the record's constant 1.0). A field
// outside the record reads as missing and is never written, so a list that reaches past the record
// cannot write outside it; the record loop sizes the record to `transformation_reach`.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct random_streams;

// The recombination fraction of Haldane's map from its factor h = exp(-2 d).
inline wp recombination_fraction(wp h) {
  return (1.0 - h) / 2.0;
}

// The Haldane factors exp(-2 (p_b - p_a)) between the map positions a < b of each marker-map block
// (code 68), and their recombination fractions. They depend on the map alone, so a pass over the data
// that keeps one of these computes them once per block instead of twice per missing marker of every
// record. Valid while the transformation arrays it was used with stay unchanged.
class marker_map_cache {
public:
  // The factors of the block at position k with `markers` markers: element row[a] + b for a < b, and
  // the fractions at the same places; null when the block is too large to keep (its factors are then
  // computed as needed).
  const wp *factors(const farray1<wp> &transformation_arrays, i8b k, i8b markers, const i8b *&row,
                    const wp *&fractions);

private:
  struct block {
    i8b k = 0;
    i8b markers = 0;
    std::vector<i8b> row; // 1..markers
    std::vector<wp> factors;
    std::vector<wp> fractions;
  };
  std::vector<block> blocks_;
};

// What became of a record.
inline constexpr i8b record_kept = 1;
inline constexpr i8b record_dropped = 0;
inline constexpr i8b record_ended_early = -1;

// Applies transformations 1..number_of_transformations to `row`. An invalid date adds "invalid date: "
// (code 6) and ends early.
void aidtrn(error_handler &eh,                          // in/out: messages
            std::span<wp> row,                          // in/out: fields 0..R
            i8b record_number,                          // in: from 1
            i8b &result,                                // out: record_kept, _dropped, _ended_early
            i8b &arithmetic_missing,                    // in/out: values a division or power made missing
            i8b number_of_transformations,              // in
            farray1<wp> &transformation_values,         // in/out: code 41 keeps its memory here
            const farray1<i8b> &transformation_targets, // in
            const farray1<i8b> &transformation_codes,   // in
            const farray1<wp> &transformation_arrays,   // in: the argument blocks
            std::span<i8b> sequence_counters,           // in/out: per field 1..R (element f-1)
            random_streams &streams,                    // in/out
            marker_map_cache *marker_maps = nullptr);   // in/out: kept from record to record, or none

// The highest field any transformation reads or writes as a target (0 for an empty list).
i8b transformation_reach(i8b number_of_transformations, const farray1<wp> &transformation_values,
                         const farray1<i8b> &transformation_targets, const farray1<i8b> &transformation_codes,
                         const farray1<wp> &transformation_arrays);

// A date written as digits becomes its day number (day_numbers.hpp: 1 January 1900 is day 1, the
// spreadsheet serials). Layout 1 ddmmyy or ddmmccyy, 2 yymmdd or ccyymmdd, 3 yyddd or ccyyddd; years
// 1900 to 2199. On failure (a day of the year beyond its year among them) `error` is set, the value is
// left as it was and `detail` (when given) receives the decoded parts.
void julian(wp &value, wp layout, bool &error, std::string *detail = nullptr);

// Marker-map imputation (code 68) of the markers at fields t.. from the block at position k.
void l_mmapmv(std::span<wp> row, const farray1<wp> &transformation_arrays, i8b t, wp v,
              marker_map_cache *marker_maps = nullptr);

} // namespace ondrel
