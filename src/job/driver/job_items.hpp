// The job members that still carry one-line directive texts or name files ("contrast", "mbf", "fam",
// "pval", "gindex", "fown", and the knot points of "spline"): each handler reads its member (nothing
// when absent), scans the line, and adds the factors and known-matrix entries the line defines. A
// member that cannot be read is reported as "issue processing the <key> information" on its node and
// stops the handler; a pending complaint of the JSON library is reported before it returns.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;
struct ainv_mtxs;
class json_core;
class json_value;

// What every handler reads and extends: the job tree, the factor table (with the scanner's trait count)
// and the known-matrix store.
struct job_item_tables {
  const communication &ct;
  json_core &json;
  const json_value *root; // the job's root object
  model_tables &mt;
  ainv_mtxs &store;
  i8b &trait_count; // the term scanner's trait count
  i8b &last_added;  // the factor the last contrast definition added (0: none)
};

// The special-term register the file items add a column to: (entry, rows, rows, -).
struct special_term_register {
  i8b &count;
  farray2<i8b> &table;
};

// Each "contrast" member, in member order: a "!CON", "!SUB" or "!GRO" definition "name base values"
// becomes a factor of kind -25, -27 or -37 on the base factor with its values in a new entry of
// storage -3; a lone "!SUB n" sets the subset number (0 on entry).
void handle_contrast_subgroup_group(error_handler &eh, const job_item_tables &t, i8b &subset_number);

// "mbf" ("!MBF factor file"): the basis-function table of the model's last mbf term into a new
// entry (-4) and a register column.
void handle_mbf(error_handler &eh, const job_item_tables &t, special_term_register reg);

// "fam" ("!FAM factor file"): the family codes of the last factor (a family term) into a new entry
// (-1, the codes in its index vector) and a register column.
void handle_fam(error_handler &eh, const job_item_tables &t, special_term_register reg);

// Each "pval" member, in member order, to the prediction-point reader (rdpval); `marks` is rebuilt
// (one word per entry that got points).
void handle_pval(error_handler &eh, const job_item_tables &t, farray1<i8b> &marks);

// "gindex" ("!GIN n values"): gindex(-1) the count, gindex(0) the "!GIN" argument (1 without one, 0
// without the qualifier), then the values; bounds 1..0 without the member.
void handle_gindex(error_handler &eh, const job_item_tables &t, farray1<wp> &gindex);

// Each "fown" member, in member order, to the reader of user-ordered Wald terms; flag -1 when any.
void handle_fown(error_handler &eh, const job_item_tables &t, i8b &fown_flag, std::string &fown_text,
                 farray1<i8b> &FOWNL, i8b &typeiii);

// The knot points ("spline" or "options" member "knot_points": {"name", "values"}): the spline factor
// spl(name,n) (appended when the covariate is in the table but not its spline) gets a knot entry.
void handle_spline(error_handler &eh, const job_item_tables &t);

} // namespace ondrel
