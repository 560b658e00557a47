// What a data value may be, checked as each record is read (before any table is sized by it): a
// finite number everywhere, a bounded one in a variate, a whole non-negative 32-bit code in a factor,
// and no factor code far above both its declared levels and the number of records. NaN and the
// missing value pass as missing.
//
// The level bound: the largest code of a factor sizes its equations, so a code is refused when it is
// above twice the larger of the declared count and the records read (a factor declared with 4 levels
// in 24 records may have codes up to 48, which get the "more levels found" warning of the data
// summary). A factor given no count or labels defaults to 2 levels and takes its count from its
// codes: its bound is twice the records read, but at least `undeclared_level_bound`, which is cheap.
// A pedigree field has the pedigree's identities declared, and a factor a known-matrix term reads the
// matrix's order: an animal model may hold records on a few of many identities.
#pragma once

#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct model_tables;
struct job_data;

// A variate beyond this magnitude would overflow the sums of squares and cross-products.
inline constexpr wp largest_variate_magnitude = 1.0e100;
// Codes up to this many levels are accepted in a factor without a declared count whatever the records.
inline constexpr i8b undeclared_level_bound = 100000;

struct data_value_checks {
  enum class kind { variate, factor, identifier };
  struct field {
    kind k = kind::variate;
    i8b declared_levels = 1;
    bool declared = true; // a count or labels were given; otherwise the count comes from the codes
    std::string name;
    wp largest = 0.0;      // the largest factor code so far
    i8b largest_record = 0; // and its record
  };
  std::vector<field> fields; // index: field - 1

  // One rule per field of the variables of the job (a grouped variable's fields share its rule);
  // `decoded`: integer factors and pedigree factors hold identifiers that reading recodes to codes.
  void set_up(const model_tables &mt, const job_data &jd, bool decoded);
  // The values of fields 1..n of one record as read; false (with an error naming the variable, the
  // record and the value) when one cannot be what its field holds. A job with transformations checks
  // only the identifiers as read (they are decoded next) and the whole record once transformed.
  bool check_record(error_handler &eh, std::span<const wp> values, i8b record, bool identifiers_only = false);
  // After the last record: a factor code beyond the level bound is refused, since the equations would
  // be sized by it.
  bool check_levels(error_handler &eh, i8b records_read) const;
};

} // namespace ondrel
