/*
 * Builds an indexed name in the caller's string, replacing its contents and adding the second
 * index only if given.
 */
#include "fit/reports/ondrel_output_table_names.hpp"

#include "foundation/to_string_utilities.hpp"

namespace ondrel {

void index_ctag(std::string &result, std::string_view tag, i8b i, std::optional<i8b> j) {
  result.assign(tag);
  result += '_';
  result += to_string_integer_i8b(i);
  if (j) {
    result += '_';
    result += to_string_integer_i8b(*j);
  }
}

} // namespace ondrel
