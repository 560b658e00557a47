// Covariate basis (MBF) files: for each key (a level of a factor) a row of covariate values that a model
// term on that factor takes as its design columns. Text files (fields split at blanks, commas and tabs;
// "NA" and "*" missing), single- (".bin") or double-precision (".dbl") binary records, and a sparse text
// form "key column value column value ...".
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel {

struct error_handler;
struct qualifier_factor_tables;

// The factor the file belongs to: its name and the integer attributes this reader reads and sets.
struct mbf_factor {
  std::string_view name;
  i8b &declared_levels; // in/out: covariates per key when positive; set when counted here
  i8b &kind;            // out: -35 for a key-to-level map ("!FAC"), -34 for a sparse file
};

inline constexpr i8b mbf_kind_level_map = -35;
inline constexpr i8b mbf_kind_sparse = -34;

// Reads the file named from column 12 of `line` under the qualifiers "!SK", "!KEY", "!NOK", "!FAC", "!F",
// "!RF", "!SP" and "!RECODE" (each blanked once read).
// Dense result: values(1 .. r (c + 1)) the r x (c + 1) matrix column by column, keys (ascending) first;
// index allocated empty. Sparse result: values(1..r) the keys in file order, then the z cell values;
// index(1..r + 1) the 1-based start of each row's cells (index(r + 1) = z + 1), then the z column numbers.
// `error_flag` is 1 for a problem of the line or the file that has no message of its own; the caller
// then reports its own error. Missing values are stored as missing_value.
void getmbf(error_handler &eh,                     // in/out: messages
            farray1<wp> &values,                   // out: released on entry
            farray1<i8b> &index,                   // out: released on entry
            const mbf_factor &factor,              // in/out
            std::string &line,                     // in/out: the directive line, blank-padded
            i8b &covariate_count,                  // out: c (the largest level for a "!FAC" map)
            i8b &key_count,                        // out: r
            bool quiet,                            // in: no summary note
            const qualifier_factor_tables &tables, // in/out: for the qualifier reader
            i8b &error_flag);                      // out: 0 or 1

// The order of `count` records of `length` values (key first) by key, keeping file order among equal
// keys, without every record whose key equals its predecessor's (each announced with the error
// "duplicated data in MBF file dropped, KEY: "): the row numbers (from 0) to read, in that order. The
// records are not moved; the caller reads them through the order.
std::vector<std::size_t> l_chkmbford(error_handler &eh, std::span<const wp> records, i8b length, i8b count);

// Numeric recoding of one record's covariates (every value equal to an old one becomes the new one, the
// pairs in order); then the key must not be missing (error ending the reading, status 1), and the
// running maximum of the covariates is raised.
void l_numeric_recode(error_handler &eh, std::span<wp> covariates, wp key, i8b records_accepted,
                      std::string_view factor_name, wp &running_maximum,
                      const std::vector<std::pair<i8b, i8b>> &pairs, i8b &status);

} // namespace ondrel
