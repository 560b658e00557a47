// The default residual sections of a job that gives no residual model: not_autoar creates STRUC and
// NRSECT afresh and forms, per section, the section structure with its error variance and, for
// several traits, the I x US trait structure; the checks give the sections their starting variances
// and report them; the section sizes must add up to the data cells.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct structure_tables;

// The display names of the structure classes 0 to 15 (class + 1 indexes them from 1).
std::span<const std::string_view> structure_class_names();

// What the job driver hands to the default sections.
struct default_section_inputs {
  i8b cells = 0;                         // M: data cells (records x traits)
  i8b structure_columns = 0;             // columns of STRUC to allocate
  fspan1<const i8b> level_codes{};       // per section
  std::span<const std::string> labels{}; // per section
  fspan1<const wp> r{};                  // reference values: r(1) and the packed trait (co)variances
  i8b dimension_count = 1;               // residual dimension count
  bool switch_a = false;                 // the job's error variance is free
  fspan1<const wp> responses{};          // response value of each record
  fspan1<const i8b> record_order{};      // record numbers in section order
  wp s0 = 0.0;                           // starting value of a section variance (-1e-37: none given)
  wp c0 = 0.0;                           // centring value of the data-based start
  i8b switch_b = 0;
  i8b switch_c = 0;           // 1: a free scale replaces a given fixed variance; 2: two-way report
  i8b Ka = 0, Kb = 0, Kc = 0; // the weights field, the second totals field, a generalised model:
                              // any > 0 makes the section structure the weights structure
  i8b q0 = 0;                 // reference order; equal to T fixes the trait structure at I
  i8b T = 1;                  // traits
  i8b label_limit = 0;
  i8b label_length = 0;
  std::span<const std::string_view> class_names = structure_class_names();
};

// Forms the default sections. Only one default section is supported: the sections' cells cannot be
// told apart here, so more than one is refused as an internal error.
void not_autoar(error_handler &eh,                // in/out: messages
                const communication &ct,          // in: output-to-file switch
                const default_section_inputs &in, // in
                structure_tables &st,             // in/out: NSECT (read), NRSECT, STRUC, NSTRUC,
                                                  //         GAMMAS, GCON, NGAMMA
                bool &two_way_report,             // out
                wp &scratch                       // out: the last response read
);

// The checks and starting variance of section h, whose error variance is GAMMAS(j); adds the section's
// cells to `total`.
void not_autoar_model_checks(error_handler &eh, const communication &ct, const default_section_inputs &in,
                             structure_tables &st, i8b h, i8b j, bool &two_way_report, wp &scratch,
                             i8b &total);

// The one-line summary of a two-dimensional section from its structures s1 and s2.
std::string prarar(const structure_tables &st, i8b s1, i8b s2, i8b h, i8b j,
                   std::span<const std::string_view> class_names);

} // namespace ondrel
