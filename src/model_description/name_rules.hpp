// Rules shared by the model description, the readers of the job and the reports: the one-letter codes
// of parameter constraints, what makes a variable name valid, the label of one level of a term, and
// the names users write for a few model functions against the names the engine uses.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;

// The code of the constraint letter that starts `text` (".PZUFCSBH" from 0); anything else gives 0.
i8b get_constraint_id(std::string_view text);
// The letter of a constraint code; codes below 1 give ".", codes above 7 give "H".
std::string get_constraint_flag(i8b code);

// Whether `name` (taken at the length given, trailing blanks included) may name a variable. The first
// rule broken decides the reason; only when `eh` is given is the reason recorded (code 6).
void check_variable_name_validity(const communication &ct,     // in: the front end's symbols
                                  std::string_view name,       // in
                                  bool *valid = nullptr,       // out
                                  error_handler *eh = nullptr, // in/out: gets the reason
                                  bool check_reserved = true); // in: refuse the reserved names

// The label of one level of a term: the term label alone in the stand-alone-like syntax or when the
// term has fewer than two levels, else term label, level separator, level label.
std::string combine_term_and_level_labels(const communication &ct, std::string_view term_label,
                                          std::string_view level_label, std::optional<i8b> nlevels = {});

// The engine's name of a model function users write under another name ("cor" is "coru"), or with
// `reverse` the name users write for an engine name; other names come back unchanged (trimmed).
std::string get_recoded_model_fun_name(std::string_view name, bool reverse = false);

} // namespace ondrel
