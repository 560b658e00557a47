/*
 * Takes one real-valued qualifier out of a line: it finds the earlier of two spellings, passes
 * over the rest of the word, lets the number reader parse what follows and blanks the span used.
 * Positions are 1-based, and the line is restored if the reader leaves the error handler in its
 * terminating state.
 */
#include "model_description/directives/ox_dpoptn.hpp"

#include "foundation/error_handler_type.hpp"
#include "model_description/directives/inintr.hpp"

#include <algorithm>

namespace ondrel {

wp ox_dpoptn(error_handler &eh, std::string &line, std::string_view forms, i8b n, wp default_value,
             i8b line_length) {
  eht_scope scope(eh, "OX_DPOPTN");
  const i8b size = static_cast<i8b>(line.size());
  const i8b L = line_length > 0 ? std::min(line_length, size) : size;
  if (n < 1 || static_cast<i8b>(forms.size()) < 2 * n)
    return 0.0;
  const std::string_view in_use = std::string_view(line).substr(0, static_cast<std::size_t>(L));
  std::size_t found = std::string_view::npos;
  // npos is the largest size_t, so a spelling that does not occur cannot win the minimum over one
  // that does.
  for (int k = 0; k < 2; ++k)
    found = std::min(found, in_use.find(forms.substr(static_cast<std::size_t>(k * n), static_cast<std::size_t>(n))));
  if (found == std::string_view::npos)
    return 0.0;
  const i8b p = static_cast<i8b>(found) + 1;
  const auto at = [&](i8b q) { return q >= 1 && q <= L ? line[static_cast<std::size_t>(q - 1)] : ' '; };
  const auto blank = [&](i8b last) {
    for (i8b q = p; q <= std::min(last, L); ++q)
      line[static_cast<std::size_t>(q - 1)] = ' ';
  };
  i8b q = p + n;
  // The rest of the qualifier word; a line that ends inside it has no value.
  while (q <= L && at(q) >= 'A' && at(q) != '~')
    ++q;
  if (q > L || at(q) == '!' || at(q) == '~') {
    blank(q - 1);
    return default_value;
  }
  const std::string kept = line;
  i8b position = q, integer_value = 0;
  wp value = 0.0;
  ox_inintr(eh, line, position, integer_value, value);
  if (eh.terminate) {
    line = kept;
    return default_value;
  }
  // Step back from a ! or ~ where the reader halted, so that a following qualifier keeps its
  // marker.
  i8b last = std::min(position, L);
  while (last > p && (at(last) == '!' || at(last) == '~'))
    --last;
  blank(last);
  return value != 0.0 && value != missing_value ? value : default_value;
}

} // namespace ondrel
