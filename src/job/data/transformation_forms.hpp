// The written transformations of a variable ("transformations" of a job's "variables" entry) and the
// numbered codes they become. Each text is an arithmetic or comparison form, a function keyword with
// its arguments, or a missing-value or drop form; each becomes one or more entries (target field,
// code, value) of the job's transformation list, and the list forms append a block (count, then
// values) to the shared argument list. `aidtrn` (aidtrn.hpp) applies the list to every record.
//
// Refused here, because the application would read something never supplied or write where no
// variable lives: a target field below 1, REPLACE and RESCALE with one value, ARCSIN or ARCSINV
// without a total, MM with a single position, and DOM, whose argument block has no written form.
#pragma once

#include "foundation/kinds.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct job_data;
struct random_streams;
class json_core;
class json_value;

// The codes that the application gives a meaning to; see `TRSTR` for their mnemonics.
inline constexpr i8b transformation_code_count = 72; // codes 0..71
inline constexpr i8b trcode_field_operand = 16;      // codes 17..32: operand from a field
inline constexpr i8b trcode_missing = 13;
inline constexpr i8b trcode_abs_mod = 14;
inline constexpr i8b trcode_drop = 15;
inline constexpr i8b trcode_set = 36;
inline constexpr i8b trcode_sub = 37;
inline constexpr i8b trcode_seq = 41;
inline constexpr i8b trcode_arc = 44;
inline constexpr i8b trcode_arc_field = 45;
inline constexpr i8b trcode_na = 51;
inline constexpr i8b trcode_normal = 52;
inline constexpr i8b trcode_uniform = 53;
inline constexpr i8b trcode_replace = 61;
inline constexpr i8b trcode_na_field = 62;
inline constexpr i8b trcode_do = 63;
inline constexpr i8b trcode_marker_map = 68;
inline constexpr i8b trcode_rescale = 69;
inline constexpr i8b trcode_dom = 70;
inline constexpr i8b trcode_split = 71;

// The four-character mnemonics, indexed by code.
extern const std::array<std::string_view, transformation_code_count> TRSTR;

// "EXP  (50)"; any code outside 0..71 gives "UNKNOWN (72)".
std::string trcode_to_string(i8b code);

// The base part of field i's code, |code| mod 1000; 0 when i is outside the array.
std::uint16_t get_trbase_nv(std::span<const i2b> field_factor_slot, i8b i);

// What a text splits into: the part before the first operator character, the operator (without the
// blanks around it) and the operand.
struct maths_op_parts {
  std::string left;
  std::string op;
  std::string operand;
};
maths_op_parts split_maths_op_string(std::string_view text, bool sign_joining = true);

// The variables known while the descriptions are read: names 1..NFACT and each one's field count.
struct transformation_variables {
  i8b NFACT = 0;
  std::span<const std::string> factor_names;
  std::span<const i8b> factor_fields;
  // The first field of variable k (fields counted over the variables before it).
  i8b field_of(i8b k) const;
  // The field count of the variable that owns field f; 1 when no variable does.
  i8b fields_at(i8b f) const;
  // The field of the variable of that name, 0 when there is none.
  i8b field_named(std::string_view name) const;
};

// Reads the array "transformations" of a variable's node and appends its entries to the lists of
// `jd` (transformation_targets, _codes, _values, _arrays and its fill count), counting them in
// `number_of_transformations`. Every text of the list is read even after an error, except that an
// unknown form ends the list. SEED re-seeds streams 1..10 of `streams`.
void process_data_transformations_from_jptr(error_handler &eh,                    // in/out: messages
                                            json_core &json,                      // in/out
                                            const json_value *variable,           // in: the variable's node
                                            i8b field,                            // in: its field number
                                            std::string_view name,                // in: its name
                                            const transformation_variables &vars, // in
                                            i8b &number_of_transformations,       // in/out
                                            job_data &jd,                         // in/out: the lists
                                            random_streams &streams);             // in/out

// One text against the current target field (in/out), appending what it gives. False when none of
// the three form readers took it (the unknown-transformation error has then been added).
bool process_transformation_text(error_handler &eh, std::string_view text, std::string_view name, i8b &target,
                                 const transformation_variables &vars, i8b &number_of_transformations,
                                 job_data &jd, random_streams &streams);

} // namespace ondrel
