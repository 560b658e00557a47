// The JSON texts of the monitor messages a running fit sends to the host: "trace" after every
// iteration, "einfo" with the handler's messages before the first. The fit hands over typed values;
// the JSON tree stays in the output layer.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;

// The values of one "trace" message; the optional members appear only when given, "gammas" only when
// the parameters are given (as [] for an empty range).
struct trace_message_values {
  i8b iteration = 0;
  wp logl = 0.0;
  wp sigma2 = 0.0;
  i8b df = 0;
  wp seconds = 0.0;
  std::optional<wp> conflb{};
  std::optional<i8b> nconstrained{};
  std::optional<std::string_view> flag{};
  std::optional<std::span<const wp>> gammas{};
};

// {"moninfo_type": "trace", ...} in the JSON tree's default layout.
std::string trace_message_text(const trace_message_values &v);
// {"moninfo_type": "einfo", ...} followed by the members the handler writes for itself.
std::string einfo_message_text(const error_handler &eh);

} // namespace ondrel
