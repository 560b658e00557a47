// The A-inverse object: the API object behind a handle of kind 222. It keeps one pedigree request
// (a JSON text), runs the A-inverse engine on it when processed and moves the engine's results into
// its output store as tables and scalars.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"
#include "output/output_table_store_type.hpp"
#include "pedigree/ainverse.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct ainv_object {
  error_handler eht;               // the messages of the latest call on the object that left any
  tainverse ainv;                  // the engine's state; empty between calls
  std::optional<std::string> jstr; // the pedigree request; absent until the first input
  i8b debug_level = 0;             // debug sections, read from "options.debug" at each process
  output_table_store otst;         // the results of the last process

  // The request when one is held, else the output store, else a line saying there is nothing.
  void ainvt_dump(std::optional<std::string_view> title = {}) const;
  bool ainvt_debug_dump(std::string_view section) const;
  // Moves the engine's results into the store, releasing each as soon as it is copied.
  void ainvt_populate_table_store(error_handler &eh);
};

// Creates an emptied object; null when it cannot be had (code -999).
void allocate_ainv_object(error_handler &eh, ainv_object *&object);
void deallocate_ainv_object(ainv_object &object);
// Says, without terminating, that no pedigree request is held.
void ainv_check(error_handler &eh, ainv_object &object);
// Runs the request held; a text given with the process call is not used.
void ainv_process(error_handler &eh, ainv_object &object);

} // namespace ondrel
