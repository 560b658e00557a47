// K-fold cross-validation: crossvala maps each level of the "kcv" factor to the fold its records carry
// in the "filter" field and prepares the table of effects the fits fill; crossvalc turns that table
// into "TABLE_KCV" and reports the correlation of the left-out and the full-data effects.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

namespace ondrel {

struct error_handler;
struct data_store;
struct model_tables;
struct output_table;

// What crossvala reads of the record store besides the records.
struct crossval_records {
  data_store *records = nullptr;             // in: the stored records
  const farray2<i8b> *level_order = nullptr; // in: handed to the row read
  i8b number_of_keyed_factors = 0;
  const farray2<i8b> *FLLKEY = nullptr;
  i8b level_recoding_size = 0;
  i8b count = 0; // records stored
  i8b LBIN = 0;  // fields per record
};

// level_fold(1..L) starts at 1 and cv_effects(2, L) at the missing value; a level met with a second
// fold is an error (not terminating) and after ten such records "kcv" becomes 0. Without a "filter"
// field, or for a "kcv" factor not read from one data field, cross-validation is switched off with a
// warning. The row read's failures stop the routine.
void crossvala(error_handler &eh,          // in/out: messages
               i8b run_number,             // in: 0 or 1
               const crossval_records &in, // in
               farray1<i8b> &level_fold,   // out
               farray2<wp> &cv_effects,    // out
               const model_tables &mt,     // in: FACTOR, FLEVEL, NLEV, INTER
               i8b filter,                 // in: the data field of "filter", 0 none
               i8b exclude,                // in: "exclude", 0 none
               i8b &kcv                    // in/out: the factor; 0 switches cross-validation off
);

// Fills `table` (registered by the caller) as "TABLE_KCV", one row per level with a left-out effect,
// and notes the correlation of the two effects over more than ten levels.
void crossvalc(error_handler &eh, output_table &table, const farray2<wp> &cv_effects,
               const farray1<i8b> &level_fold, const model_tables &mt, i8b filter, i8b kcv);

} // namespace ondrel
