// The engine of the A-inverse object: a pedigree given as parallel arrays of identities (from a JSON
// object or already read) is checked and recoded (chkped), ordered so that parents precede their
// progeny (sortped) and inverted by the kernel k7vaig; everything lands in one tainverse record.
//
// Codes: the base parents (identities seen only as parents) take 1..B in ascending text order, the
// input rows B+1..B+m in input order; sortped may then renumber. Texts compare byte by byte with
// trailing blanks ignored; "0", "nan", "NA", a blank text and the user's missing-value codes stand
// for an unknown parent.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "foundation/string_array_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ondrel {

class json_core;
class json_value;

struct tainverse {
  i8b n = 0;                   // identities: base parents plus input rows
  bool selfing_levels = false; // level_or_sex holds selfing levels ("fgen" given)
  bool gender = false;         // level_or_sex holds sex codes, 1 male 2 female ("sex" given)
  bool inverted = false;       // SMTX, inbreeding and logdet were formed
  string_array uid;            // identity of code k
  farray2<i8b> pedigree;       // n x 3: (k, male parent code, female parent code), 0 unknown
  farray1<wp> level_or_sex;    // per code, allocated only with one of the two flags
  sparse_mtx_llist SMTX;       // the A-inverse, lower triangle: linked list, or coordinate form
  farray1<wp> inbreeding;      // 0..n: -1 for an unknown parent and for groups
  wp logdet = 0;               // ln det A

  // Releases the arrays; n and inverted back to 0 and false. The two flags and logdet stay.
  void tainv_reset();
};

// From the JSON object `jptr` holding the keys "id", "male", "female", "mv", "sex", "fgen", "fgen2",
// "groups", "groupoffset", "selfing", "inbreed", "mgs" and "psort". With convert the A-inverse is
// left in coordinate form. Errors terminate the handler.
void call_ainverse_with_jptr(error_handler &eh,
                             json_core &json,                   // in/out: its pending error is reported
                             const json_value *jptr,            // in
                             tainverse &record,                 // out
                             std::optional<bool> convert = {}); // in: default false

// The same from a JSON text.
void call_ainverse_with_json(error_handler &eh, std::string_view json_text, tainverse &record,
                             std::optional<bool> convert = {});

// The computation proper, from arrays already read. fgen and sex are unallocated when not given.
void calc_ainverse(error_handler &eh,
                   const string_array &id,     // in: m identities
                   const string_array &male,   // in: m male parents
                   const string_array &female, // in: m female parents
                   i8b m,                      // in
                   const farray1<wp> &fgen,    // in: selfing levels, 1..m
                   wp fgen2,                   // in: selfing level of base parents
                   const farray1<i8b> &sex,    // in: 0 male, 1 female, 1..m
                   i8b groups,                 // in: the first rows are genetic groups
                   wp groupoffset,             // in: diagonal of the group rows when > 0
                   wp selfing,                 // in: selfing proportion (negative acts as 0)
                   wp inbreed,                 // in: base inbreeding; > 0 inbred lines
                   i8b mgs,                    // in: not 0: female parents are maternal grandsires
                   const string_array &mv,     // in: further missing-value codes
                   bool psort,                 // in: stop after checking, recoding and ordering
                   tainverse &record);         // out

// Checks and recodes the pedigree into the record, then orders it (sortped).
void chkped(error_handler &eh,
            const string_array &id,     // in
            const string_array &male,   // in
            const string_array &female, // in
            const farray1<wp> &fgen,    // in: allocated when given
            const farray1<i8b> &sex,    // in: allocated when given
            i8b m,                      // in
            const string_array &mv,     // in
            wp fgen2,                   // in
            bool bee,                   // in: the "mgs" indicator is set
            i8b G,                      // in: genetic groups, rows 1..G
            tainverse &record);         // out

namespace ainverse_detail {

// A column of identity texts, element i for row i: a string array's elements, or views of texts held
// elsewhere (the strings of a parsed JSON array, which the A-inverse object then need not copy).
class text_column {
public:
  // Implicit: a string array serves wherever a column is asked for.
  text_column(const string_array &a) : strings_(&a), size_(a.sat_size()) {}
  explicit text_column(std::span<const std::string_view> v) : views_(v), size_(static_cast<i8b>(v.size())) {}

  i8b size() const { return size_; }
  std::string_view operator()(i8b i) const {
    if (strings_ == nullptr)
      return views_[static_cast<std::size_t>(i - 1)];
    const auto &t = strings_->elements(i).text;
    return t ? std::string_view(*t) : std::string_view();
  }
  // The column as a string array: the one viewed, or a copy of the texts made into `copy`.
  const string_array &strings(error_handler &eh, string_array &copy) const;

private:
  const string_array *strings_ = nullptr;
  std::span<const std::string_view> views_;
  i8b size_ = 0;
};

// calc_ainverse and chkped on identity columns; the string-array forms view their arrays this way.
void calc_ainverse(error_handler &eh, const text_column &id, const text_column &male,
                   const text_column &female, i8b m, const farray1<wp> &fgen, wp fgen2,
                   const farray1<i8b> &sex, i8b groups, wp groupoffset, wp selfing, wp inbreed, i8b mgs,
                   const string_array &mv, bool psort, tainverse &record);
void chkped(error_handler &eh, const text_column &id, const text_column &male, const text_column &female,
            const farray1<wp> &fgen, const farray1<i8b> &sex, i8b m, const string_array &mv, wp fgen2,
            bool bee, i8b G, tainverse &record);

} // namespace ainverse_detail

// True when the text stands for an unknown identity.
bool ismissing(std::string_view text, const string_array &mv);

// The distinct known values of the first k texts, in ascending order (the first of each run of equal
// texts after sat_sort is kept).
void get_unique_sorted_vals(error_handler &eh, i8b k, const string_array &values,
                            i8b &count,           // out
                            string_array &unique, // out
                            const string_array &mv);

// Renumbers the pedigree in passes, each moving the parents found after one of their progeny to the
// front, until every parent precedes its progeny (at most 1000 passes).
void sortped(error_handler &eh,
             string_array &uid,          // in/out: n identities
             farray2<i8b> &pedigree,     // in/out: n x 3
             farray1<wp> &level_or_sex); // in/out: moved along when allocated

// The warning that lists the identities that had to be moved.
void report_moved_parents(error_handler &eh, i8b n, i8b moved,
                          const farray1<std::uint8_t> &marks, // in: 1..n, non-zero for a moved identity
                          const string_array &uid);

} // namespace ondrel
