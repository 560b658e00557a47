// What the statement families of the VPREDICT evaluator share: the statement being evaluated, its
// reading position, its messages and its result rows. Internal to src/prediction.
#pragma once

#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct output_table;
struct vpredict_parameters;
struct vpredict_kvectors;
struct vcfunc_state;

// Positions are 1-based columns of `line`; a column past its end reads as a blank.
struct vcfunc_statement {
  error_handler &eh;
  output_table &pvc;
  vpredict_parameters &w;
  std::string &line;
  vcfunc_state &state;
  vpredict_kvectors &kv;
  i8b diagonal = 0; // the statement's "!DI" value
  i8b p = 0;        // the blank that ends the label: expressions are read from here

  char at(i8b column) const;
  bool blank_from(i8b column, i8b count) const; // `count` columns from `column` on are blank
  bool rest_blank(i8b column) const;            // everything from `column` on is blank
  std::string label() const;                    // the statement label, trimmed
  std::string label_of(i8b i) const;            // parameter i's label, trimmed ("" outside the set)
  // Columns 41..48 of parameter i's label: its place in a structure, blank for most parameters.
  std::string code_of(i8b i) const;

  // Messages with location 2, errors not terminating.
  void message(std::string_view text, i8b etype, i8b ecode = not_given);
  void parse_failure(); // "failed to parse VPREDICT statement: " and the trimmed statement

  // One number by the directive number reader from `next` on; `next` becomes the next character to
  // examine. False when no number stands there or it cannot be read (the reader's message stays).
  bool read_number(i8b &next, i8b &integer_value, wp &real_value);
  // I[:II]: II = I unless a ":" is the next character to examine after I. Unreadable numbers read as
  // 0; false then.
  bool read_range(i8b &next, i8b &first, i8b &last);
  // Whole numbers as a free-format list from `column` on (blanks between them); false when too few
  // stand there or one is not a whole number.
  bool read_list(i8b column, std::span<i8b> values) const;

  // Room for labels 1..n (kept); false after a failed growth (code -999).
  bool grow_labels(i8b n);
  // One TABLE_PVC row: ID, LABEL, FLG, then VALUE, SE.
  void row(std::string_view id, std::string_view label, std::string_view flag, wp value, wp se);
};

// sqrt(|v|) with the sign of v.
wp signed_root(wp v);

// The statement families, called after the common preparation.
void vcfunc_linear(vcfunc_statement &s);                      // F, P
void vcfunc_copy(vcfunc_statement &s);                        // C
void vcfunc_ratio(vcfunc_statement &s);                       // H
void vcfunc_correlation(vcfunc_statement &s);                 // R
void vcfunc_product(vcfunc_statement &s);                     // X
void vcfunc_write_vvp(vcfunc_statement &s, bool write_files); // W
void vcfunc_kvector(vcfunc_statement &s);                     // K
void vcfunc_ksigmak(vcfunc_statement &s);                     // M
void vcfunc_sqrt(vcfunc_statement &s);                        // S
void vcfunc_variance(vcfunc_statement &s);                    // V
// X without a multiplier: the range I..II expanded as a factor-analytic structure.
void vcfunc_xfa_expansion(vcfunc_statement &s, i8b first, i8b last);

} // namespace ondrel
