// The intake of the variable descriptions of a data set: the job's "variables" become the first
// factors of the factor table (name, levels, fields), the keyed-factor table FLLKEY, the field codes
// `field_factor_slot`, the record length LBIN, the fields read LREAD and the factor adjustments.
//
// field_factor_slot(p): k keyed factor k; -1000 - k keyed factor k whose labels were given without a
// "field_type"; -1 pedigree identifier; 0 none. It reaches LBIN (the further fields of a grouped
// variable are 0).
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct core_data;
struct model_tables;
struct job_data;
struct factor_adjustments;
class json_core;
class json_value;

// Transformation codes of the two assignments (a value, another variable's value).
inline constexpr i8b transformation_assign_value = 6;
inline constexpr i8b transformation_assign_variable = 22;

// The intake. Fills mt.NFACT, FACTOR, FLEVEL, NLEV (one factor per variable), the keyed-factor and
// label counts, LBIN, LREAD, has_pedigree_factor and level_recoding_size of `cdt` (label_width is only
// ever raised), and the variable tables of `jd`.
void new_aidtin(error_handler &eh,         // in/out: messages
                const communication &ct,   // in: the front end's symbols, for the name check
                json_core &json,           // in/out
                const json_value *dataset, // in: the data set description
                core_data &cdt,            // in/out
                model_tables &mt,          // out: the data variables' factors
                job_data &jd);             // out: field codes, FLLKEY, lists, adjustments

// The links of the data variables in the factor table, which the model reader reads: INTER(1,k) the
// level count given, INTER(2,k) -1 for a pedigree identifier else 0, INTER(3,k) the data columns of
// the variables before k, INTER(4,k) 1 for a one-column pedigree identifier else 0.
void set_data_variable_links(model_tables &mt);

// The level coding of variable i at field position p: its levels and fields, and the extra fields a
// "group" gives it.
void process_number_of_levels(error_handler &eh, json_core &json, const json_value *variable, i8b i,
                              std::string_view name, std::string_view field_type, model_tables &mt,
                              i8b &extra_fields, i8b p, farray1<i2b> &field_factor_slot);

namespace new_aidtin_mod {
// The fields read from a record: trailing fields that only assignments produce are not read.
i8b l_calculate_lread(error_handler &eh, i8b LBIN, i8b number_of_transformations,
                      const farray1<i8b> &transformation_codes, const farray1<i8b> &transformation_targets,
                      std::span<const i8b> factor_fields);
// Level maps of the variables carrying "recode_factor_labels_from".
void l_prepare_factor_level_reorder(error_handler &eh, json_core &json, const json_value *variables,
                                    factor_adjustments &set);
// One entry per field read, with its host column from "user_column_number". Columns beyond the fields
// read are refused.
void l_prepare_data_reorder(error_handler &eh, json_core &json, const json_value *variables, i8b LREAD,
                            factor_adjustments &set);
} // namespace new_aidtin_mod

// The record-key permutation: afterwards permutation(r) is the position of record r in ascending key
// order (ties in the order of the index sort). keys and permutation are 1..n.
void keynkey(std::span<const i8b> keys, std::span<i8b> permutation, i8b n);

} // namespace ondrel
