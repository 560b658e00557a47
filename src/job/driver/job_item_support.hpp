// What the job-item handlers share: the report of an item that cannot be read, and the walk over the
// repeatable members of the job.
#pragma once

#include "foundation/json_core.hpp"
#include "foundation/kinds.hpp"
#include "json_access/report_json_error_ib.hpp"

#include <string>
#include <string_view>

namespace ondrel {

// "issue processing <what>" on a member node (repeatable items) or on the job node under its key.
inline void report_item_issue(error_handler &eh, json_core &json, const json_value *node, std::string_view what,
                              std::string_view key = {}) {
  const std::string message = "issue processing " + std::string(what);
  report_json_error(eh, {.message = message,
                         .key = key.empty() ? std::optional<std::string_view>() : key,
                         .etype = ehs_error,
                         .terminate = true,
                         .json = &json,
                         .jptr = node,
                         .jptr_is_value = key.empty()});
}

// Calls `visit(member)` for each direct member of `root` named `key` exactly, in member order, while it
// returns true.
template <class Visit>
void for_each_member_named(const json_value *root, std::string_view key, Visit visit) {
  for (const json_value *m = root != nullptr ? root->first_child() : nullptr; m != nullptr; m = m->next())
    if (m->name() == key && !visit(m))
      return;
}

} // namespace ondrel
