// The file families of relationship-matrix and marker files, told by the extension of the file name
// (without its dot; letter case and trailing blanks do not matter, leading blanks do).
#pragma once

#include <string_view>

namespace ondrel {

bool is_grr_extension(std::string_view extension);    // GRR
bool is_grm_extension(std::string_view extension);    // GRM BGRM DGRM SGRM RGRM: matrices to be inverted
bool is_giv_extension(std::string_view extension);    // GIV BGIV SGIV DGIV: matrices given as inverses
bool is_marker_extension(std::string_view extension); // MKR MAT

} // namespace ondrel
