// The messages a handler holds, as plain values that tests compare.
#pragma once

#include "foundation/error_handler_type.hpp"

#include <string>
#include <vector>

namespace ondrel::testing_support {

struct msg_view {
  std::string text;
  i8b etype;
  i8b ecode;
  std::string routine;
  i8b id;
};

inline std::vector<msg_view> messages_of(const error_handler &eh) {
  std::vector<msg_view> out;
  for (i8b i = 1; i <= eh.message_count; ++i)
    out.push_back({eh.msg(i).message, eh.msg(i).etype, eh.msg(i).ecode, eh.msg(i).routine, eh.msg(i).id});
  return out;
}

} // namespace ondrel::testing_support
