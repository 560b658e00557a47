// What a host does with nothing but codr.h: read a JSON output with the buffer protocol; and, for the
// tests, the texts of the messages in it, read with the library's JSON tree.
#pragma once

#include "ondrel/codr.h"

#include "foundation/json_core.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace codr_testing {

struct json_answer {
  int32_t status = -12345;
  int32_t length = -1; // the returned length: 0 no text, 1 the empty text
  std::string text;
};

// The length first, then the text with exactly that room. Status 4 with a length is the short
// buffer; without one it is an error of severity 4.
inline json_answer output_json(codr_handle *h, const std::string &id) {
  json_answer a;
  int32_t n = 0;
  codr_output_json(&a.status, h, id.data(), static_cast<int32_t>(id.size()), nullptr, &n);
  a.length = n;
  if (a.status != 4 || n <= 0)
    return a;
  std::vector<char> buffer(static_cast<std::size_t>(n), 'x');
  codr_output_json(&a.status, h, id.data(), static_cast<int32_t>(id.size()), buffer.data(), &n);
  a.length = n;
  a.text.assign(buffer.data(), static_cast<std::size_t>(n - 1));
  return a;
}

// The texts of the messages under "ERROR_INFORMATION", in order.
inline std::vector<std::string> message_texts(codr_handle *h) {
  std::vector<std::string> out;
  ondrel::json_core json;
  ondrel::json_tree root(json.parse(output_json(h, "ERROR_INFORMATION").text));
  const ondrel::json_value *list = root ? json.get(root.get(), "error_information.messages") : nullptr;
  for (const ondrel::json_value *m = list ? list->first_child() : nullptr; m != nullptr; m = m->next()) {
    std::string text;
    if (const ondrel::json_value *t = m->member("message"))
      json.get_text(t, text);
    out.push_back(text);
  }
  return out;
}

} // namespace codr_testing
