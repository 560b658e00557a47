// Formation of variance structures: newstr forms one structure of a factor's variance model into a
// column of STRUC with its parameters appended to GAMMAS/GCON/GTYPE; setstr turns a model term into its
// chain of structures (and, for a residual term, the sort keys of the records).
//
// The reference values r hold r(1) (the first response variance, which scales starting values) and
// the packed lower triangle of the trait (co)variances; an element past the end of r reads as 0.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <array>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;
struct structure_tables;

// The share of the first response variance a section's error variance starts at (single precision).
inline constexpr wp section_variance_share = static_cast<wp>(0.35F);

// r(i), or 0 past the end of r.
inline wp reference_value(fspan1<const wp> r, i8b i) {
  return i >= r.lbound() && i <= r.ubound() ? r(i) : 0.0;
}

// STRUC(row, s), or 0 for a column the table does not hold.
i8b struc_at(const structure_tables &st, i8b row, i8b s);

// The job's settings that every former reads.
struct structure_settings {
  i8b residual_terms = 0;  // terms of the residual model
  i8b field_limit = 0;     // largest field a two-field factor may name
  i8b reference_order = 0; // order of the packed matrix in r
  i8b trait_count = 0;
  i8b small_start = 0; // 2 or more: random-term structures start at 0.05
  i8b scale_rule = 0;  // 1: a residual carrying its own variances asks for the sigma scale
};

// Forms the structure of factor f in column s of STRUC (which must exist) and appends its parameters,
// advancing NGAMMA. Reports what it formed to the results file when the callback record asks for
// files. A factor without a variance model gets class 0 (or its known matrix) and no parameters.
void newstr(error_handler &eh,                  // in/out: messages; terminates on allocation failure
            const communication &ct,            // in: model-function names, output-to-file switch
            structure_tables &st,               // in/out: STRUC column s, GAMMAS, GCON, GTYPE, NGAMMA
            i8b s,                              // in: the column
            i8b f,                              // in: the factor (INTER(2, f) may become 31 for "xfa")
            fspan1<wp> r,                       // in/out: reference values (US starts may halve them)
            i8b g0,                             // in: reference parameter, 0 for none
            i8b &ncorr,                         // out: correlation count (correlation classes only)
            i8b term,                           // in: the model term
            bool residual,                      // in: a structure of a residual section
            const structure_settings &settings, // in
            i8b &varscale,                      // in/out: variance scale of the residual (may become 2)
            model_tables &mt                    // in/out: the factor table
);

// Forms the structures of term t from column `first` on, growing STRUC. `count` receives the number
// formed, unless the term qualifies for none. With `keys` the term is a residual term and gets its
// record sort keys. `param_sizes`, when given, receives -FLEVEL(t) at g0 for a model function without
// an argument. `b` is 99 when a structure carries its own variance, otherwise the structures counted.
void setstr(error_handler &eh,                  // in/out: messages
            const communication &ct,            // in
            structure_tables &st,               // in/out: STRUC, GAMMAS, GCON, GTYPE, NGAMMA
            i8b first,                          // in: first structure number
            i8b &count,                         // out: structures formed
            fspan1<wp> r,                       // in/out: reference values
            i8b t,                              // in: the term
            i8b g0,                             // in: reference parameter
            i8b structure_count,                // in: seeds the correlation count
            farray1<i8b> *param_sizes,          // in/out: optional
            i8b &b,                             // out: scale indicator
            i8b &varscale,                      // in/out
            const structure_settings &settings, // in
            std::array<i8b, 3> *keys,           // out: optional sort keys (residual terms)
            model_tables &mt                    // in/out: the factor table
);

} // namespace ondrel
