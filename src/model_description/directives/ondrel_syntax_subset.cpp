/*
 * Tells a file's family by comparing its extension with short lists of names, through one shared
 * helper.
 */
#include "model_description/directives/ondrel_syntax_subset.hpp"

#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"

#include <initializer_list>
#include <string>

namespace ondrel {

namespace {

// The extension is copied and upper-cased before the comparison, so the names in a family list
// must be in upper case or they cannot match.
bool in_family(std::string_view extension, std::initializer_list<std::string_view> family) {
  std::string upper(extension);
  to_upper_case(upper);
  for (std::string_view name : family)
    if (equal_trimmed(upper, name))
      return true;
  return false;
}

} // namespace

bool is_grr_extension(std::string_view extension) {
  return in_family(extension, {"GRR"});
}

bool is_grm_extension(std::string_view extension) {
  return in_family(extension, {"GRM", "BGRM", "DGRM", "SGRM", "RGRM"});
}

bool is_giv_extension(std::string_view extension) {
  return in_family(extension, {"GIV", "BGIV", "SGIV", "DGIV"});
}

bool is_marker_extension(std::string_view extension) {
  return in_family(extension, {"MKR", "MAT"});
}

} // namespace ondrel
