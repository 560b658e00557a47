/*
 * Rewrites a code string in place, turning each repeat count into repeated letters: "*3P2F" loses
 * its star, then 3 with P gives PPP and 2 with F gives FF.
 */
#include "model_description/directives/expand_constraints.hpp"

#include <algorithm>
#include <cctype>

namespace ondrel {

void expand_constraints(std::string &code, bool &error, bool expand_always, i8b limit, bool *over_limit) {
  error = false;
  if (over_limit != nullptr)
    *over_limit = false;
  std::transform(code.begin(), code.end(), code.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const bool blank = code.find_first_not_of(' ') == std::string::npos;
  // The blank test must come first, because front() needs a non-empty string. A star after leading
  // spaces is not recognised.
  if (!blank && code.front() == '*')
    code.erase(0, 1);
  else if (!expand_always)
    return;

  std::string out;
  out.reserve(code.size());
  const std::size_t n = code.size();
  for (std::size_t i = 0; i < n;) {
    if (!std::isdigit(static_cast<unsigned char>(code[i]))) {
      out.push_back(code[i++]);
      continue;
    }
    i8b count = 0;
    bool too_many = false;
    for (; i < n && std::isdigit(static_cast<unsigned char>(code[i])); ++i) {
      count = std::min<i8b>(count * 10 + (code[i] - '0'), limit + 1); // saturates: never overflows
      too_many = too_many || count > limit;
    }
    // The break still leads to the assignment at the end, so "*2P3" comes back as "PP" with the
    // error set.
    if (i == n) {
      error = true;
      break;
    }
    if (too_many) {
      if (over_limit != nullptr)
        *over_limit = true;
      else
        error = true;
      return; // the string is left upper-cased only
    }
    out.append(static_cast<std::size_t>(std::max<i8b>(count, 1)), code[i++]);
  }
  code = std::move(out);
}

} // namespace ondrel
