// The names of the model functions and variance models, with the codes the factor table stores for
// them. The JSON model reader and the directive scanner both read terms through these tables.
#pragma once

#include "foundation/kinds.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace ondrel {

struct variance_model_name {
  std::string_view name;
  i8b structure_code;
};

// Tried in this order, the first match winning: "arma" before "ar", "mat" before "ma", "facv" before
// "fa". Code 30 has no name.
inline constexpr std::array<variance_model_name, 36> variance_model_names{{
    {"arma", 3},  {"coru", 4},  {"corb", 5},  {"corg", 6},  {"iexp", 12}, {"igau", 13},
    {"ieuc", 14}, {"aexp", 16}, {"agau", 17}, {"ainv", 20}, {"diag", 24}, {"chol", 27},
    {"ante", 28}, {"facv", 29}, {"mthr", 25}, {"own", 7},   {"sar", 8},   {"euc", 9},
    {"exp", 10},  {"gau", 11},  {"sph", 15},  {"lin", 18},  {"lvr", 19},  {"giv", 21},
    {"grm", 21},  {"cir", 22},  {"mat", 23},  {"xfa", 31},  {"nrm", 20},  {"ped", 20},
    {"id", 0},    {"ar", 1},    {"ma", 2},    {"us", 25},   {"fa", 26},   {"rr", 31},
}};

// What a letter after a variance model's name and order adds to its variant ("ar1v": 1 + 1000);
// -1 for any other character.
i8b variance_model_letter(char c);

// Function names that begin like a variance model but are model functions.
bool never_a_variance_model(std::string_view name);

// The code of a model function named `name` (the three-letter names, their one-letter forms and the
// others: "at", "@", "gt", "ge", "lt", "le", "hs", "sqrt", "vect", "vecp", "satv"), none when unknown.
// "ma1", "exp" and "xfa" are here as well: a reader that tries the variance models first never meets
// them as functions.
std::optional<i8b> model_function_code(std::string_view name);

} // namespace ondrel
