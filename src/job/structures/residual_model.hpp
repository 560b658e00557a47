// The residual model a job gives ("residual" of the model): new_getrcov reads its terms into the
// factor table and RTERMS and checks them; have_rcov (after the data) forms the residual sections
// through setrcov and setstr, completes them and checks them against the data.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"
#include "job/structures/structure_formation.hpp"

#include <span>
#include <string>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;
struct structure_tables;
struct ainv_mtxs;
struct record_layout;
class json_core;
class json_value;

// Reads "residual" of the model node: RGIVEN, RTERMS (1: last used, 2: count, then the terms in
// section order), NRTERM and RWAY of `st`. A residual term the rules refuse is reported (terminating),
// every offending term by name.
void new_getrcov(error_handler &eh,       // in/out: messages
                 const communication &ct, // in
                 json_core &json,         // in/out: pending errors
                 const json_value *model, // in: the "model" node
                 structure_tables &st,    // out: RTERMS, NRTERM, RGIVEN, RWAY
                 i8b NDATA,               // in: data records
                 model_tables &mt,        // in/out: the residual terms are appended
                 i8b NTRAIT,              // in
                 i8b &trait_count,        // in/out: handed to the formula reader
                 i8b passthrough,         // in: handed to the formula reader
                 i8b &varscale,           // in/out
                 i8b &ASUVFLAG            // in/out: -1 once a residual is given (when it was 0)
);

// What setrcov and have_rcov read besides the tables.
struct residual_inputs {
  i8b NDATA = 0;
  i8b NTRAIT = 1;
  i8b family = 1;                     // family code (9 multinomial; 2 and above non-normal)
  i8b link = 1;                       // link code
  std::array<i8b, 2> weight_fields{}; // weights fields (0 or less: none)
  std::array<i8b, 4> weight_codes{};  // family and link codes of both families
  wp fixed_value = 1.0;               // the error variance under the sigma scale
  wp initial_value = 0.0;             // the job's error variance (used when positive)
  i8b section_cells = 0;              // NRSECT(1, s) before the section is formed
  fspan1<wp> r{};                     // reference values: r(1) the first response variance, then the
                                      // packed trait (co)variances
  structure_settings settings{};
};

// The residual sections from the section terms `terms` (NSECT of them): error variances, structures,
// section table, factor consistency, multinomial and sigma rules. Returns the cells the sections cover.
void setrcov(error_handler &eh, const communication &ct, structure_tables &st, std::span<const i8b> terms,
             model_tables &mt, i8b &varscale, const residual_inputs &in, i8b &total);

// The switches and tables have_rcov reads or sets.
struct rcov_completion {
  i8b mv_switch = 0;                          // in/out: 2 or more for a multivariate residual
  i8b asmv = 0;                               // in/out: the ASMV switch
  i8b ASUVFLAG = 0;                           // in
  std::span<const i2b> label_flags{};         // per factor: positive when its levels are labels
  ainv_mtxs *known = nullptr;                 // the known-matrix store (several one-way sections)
  i8b *known_count = nullptr;                 // in/out: its count of registered matrices
  std::span<const std::string> known_names{}; // names of new matrices by count (from 1)
  bool sigma_completion = false;              // allows step "single section" of the sigma scale
  bool section_completion = false;            // allows the known matrices of several one-way sections
  wp default_variance = 0.0;                  // the start of a section's single free parameter
  i8b structure_capacity = 0;                 // columns of the fresh STRUC
  // The records, read and moved by the sort into the residual's layout (its key fields are set here
  // from the section, row and column factors); absent: a residual that needs the sort is refused.
  record_layout *layout = nullptr;
};

// Forms and checks the residual the job gave (NSECT sections on the terms of RTERMS). `failure` is 1
// when it or setrcov added an error (severity 4 or more), else 0.
void have_rcov(error_handler &eh, const communication &ct, structure_tables &st, model_tables &mt,
               i8b &varscale, const residual_inputs &in, rcov_completion &more, i8b &failure);

} // namespace ondrel
