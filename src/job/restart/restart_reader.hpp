// aidcon_retrieve: the starting values of the variance parameters taken back from the job's restart
// file (open on `restart_file_unit`), and the equation order from the .veo file (on
// `equation_order_unit`) when it holds the order of the same model. Nothing is taken on trust: the
// response, the residual layout and every stored structure's order and class are checked, and
// parameters are placed by section, structure, term label and place within the structure, never by the
// numbers in the file. A structure whose form changed is carried over by restart_carry.hpp.
#pragma once

#include "job/restart/restart_file.hpp"

#include <string>
#include <string_view>

namespace ondrel {

// The job settings the carry-over rules read and raise.
struct restart_settings {
  i8b aipenalty = 0;        // in/out: the job's "aipenalty"
  i8b maxiterations = -999; // in: the job's "maxiterations", -999 while not given
  i8b aiopt38 = 0;          // in/out: AIOPT(38)
};

// What the reader compares with and where it starts.
struct restart_read_inputs {
  bool use_files = false;            // false: an internal error, nothing read
  i8b E = 0;                         // equations of the current model
  i8b relationship_switch = 1;       // 0 with a negative RP_GN: the file's relationship fields are ignored
  i8b first_term = 1;                // stored terms are matched with terms first_term..NT
  fspan1<const i8b> term_equations{};// (NT) equations of each term, for the retrieved order
  std::string_view file_name{};      // for the closing notice
};

//   in      in, m           (m.STRUC row 8 set for structures stored in their own factor form)
//   in/out  par             values, constraint codes and relationships taken from the file
//   out     IORD            (2, max(E, 0)) the retrieved order: row 1 the term of each equation, row 2 the
//                           equation at each position; released and made afresh
//   in/out  order_saved     AIOPT(27): E when the order was taken back, 0 when a .veo file was rejected
//   in/out  settings
// Messages as notices and warnings; only the internal error and a memory failure terminate.
void aidcon_retrieve(error_handler &eh, const restart_read_inputs &in, const restart_model &m,
                     const restart_parameters &par, farray2<i8b> &IORD, i8b &order_saved,
                     restart_settings &settings);

// The parts of a stored term label: "xfa(Site,2).Variety" gives "Site" and "Variety".
struct restart_label_parts {
  std::string a, b, c;
};
restart_label_parts l_parsestrg(std::string_view label);
// One part without its function wrapper and arguments after the first ("fa(Site,2)" gives "Site").
std::string l_strpstrg(std::string_view part);

} // namespace ondrel
