// Names as the user of the front end writes them: directives and options, model terms and level
// labels, worded for the stand-alone-like syntax ("!DENSE", "Trait.Site") or the API syntax ("the dense
// option", "trait:Site") as the host callback record says.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct communication;
struct error_handler;

// A directive or option name for a message: "!ASMV qualifier" (with the kind word "qualifier") in the
// stand-alone-like syntax, "the asmv option" in the API syntax. Names shorter than 2 characters are
// returned as they are.
void alt_directive_text(std::string &text, const communication &ct, std::string_view name,
                        std::optional<std::string_view> kind_word = {});

// A model-term name for a message: in the API syntax "." becomes the interaction symbol and "Trait" the
// trait variable's name.
void alt_model_term_text(std::string &text, const communication &ct, std::string_view term_name);

// The entries of the data summary's tables that level labels are made from. Per term (from term 1): its
// kind code and its label source; per label source (from 1): its label kind (1 text labels, 2 numeric
// level values, -1 pedigree-coded), label offset and recoding offset (negative: none); the level labels,
// recodings and numeric level values (from 1, at an offset plus the level); and per term the values
// stored with a special term (kinds -37, -33, -27).
struct flname_tables {
  std::span<const i8b> term_kind;
  std::span<const i8b> term_label_source;
  std::span<const i8b> label_kind;
  std::span<const i8b> label_offset;
  std::span<const i8b> recode_offset;
  std::span<const std::string> level_labels;
  std::span<const i8b> level_recodings;
  std::span<const wp> level_values;
  std::span<const std::span<const wp>> term_values;
};

// The display label of level `level` of term `term`. An entry the tables do not hold is an internal
// error (blank label); a pedigree-coded factor's labels are not available yet ("not implemented").
void flname(error_handler &eh, std::string &label, i8b term, i8b level, const flname_tables &tables);

} // namespace ondrel
