// Shared pieces of the model-description tests: the two syntax flavours, message texts, JSON fixtures.
#pragma once

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::md_testing {

inline communication api_syntax() {
  communication ct;
  ct.ct_reset(false);
  return ct;
}

inline communication sa_syntax() {
  communication ct;
  ct.ct_reset(true);
  return ct;
}

inline std::vector<std::string> texts(const error_handler &eh) {
  std::vector<std::string> out;
  for (i8b i = 1; i <= eh.message_count; ++i)
    out.push_back(eh.msg(i).message);
  return out;
}

// A tree parsed from `text`, owned by the fixture that holds it.
inline json_tree parse(json_core &json, const std::string &text) {
  json_tree root(json.parse(text, "TOP_LEVEL"));
  EXPECT_FALSE(json.failed()) << json.error_message() << " in " << text;
  return root;
}

inline std::string compact(const json_core &json, const json_value *node) {
  return json.serialize(node, {.compact = true});
}

} // namespace ondrel::md_testing
