/*
 * Resets two logical switches that are held as integers and prints them for debugging, where a
 * nonzero value counts as true.
 */
#include "job/fit_options_type.hpp"

#include "foundation/debug_utilities.hpp"

namespace ondrel {

void fit_options::fopt_initialise() {
  *this = fit_options{};
  drop_small_variance = 1;
  k7vxxail_tol_42 = 0;
}

void fit_options::fopt_dump(std::string_view title) const {
  dump_title(title, true, false);
  pp_dump_logical_scalar("drop_small_variance", drop_small_variance != 0);
  pp_dump_logical_scalar("k7vxxail_tol_42", k7vxxail_tol_42 != 0);
  dump_title(title, true, true);
}

} // namespace ondrel
