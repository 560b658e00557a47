// Helpers of the relationship-matrix file tests: binary records written byte by byte and the
// messages of a handler as one text.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"
#include "json_access/user_dataset_store_type.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::grm_test {

template <class T> std::string bytes_of(const std::vector<T> &v) {
  std::string s(v.size() * sizeof(T), '\0');
  if (!v.empty())
    std::memcpy(s.data(), v.data(), s.size());
  return s;
}
template <class T> std::string bytes_of(T x) {
  return bytes_of(std::vector<T>{x});
}

// One unformatted sequential record: the data between two 4-byte little-endian byte counts.
inline std::string record(const std::string &data) {
  const std::string count = bytes_of(static_cast<std::int32_t>(data.size()));
  return count + data + count;
}

// Every message, one a line, as "<severity>: <text>".
inline std::string messages(const error_handler &eh) {
  std::string out;
  for (i8b i = 1; i <= eh.message_count; ++i)
    out += std::to_string(eh.msg(i).etype) + ": " + eh.msg(i).message + "\n";
  return out;
}

inline bool has_message(const error_handler &eh, const std::string &text) {
  return messages(eh).find(text) != std::string::npos;
}

// A data set "M" of `nobs` observations and `nvar` variables v1.. from a column-major host array.
struct host_set {
  std::vector<wp> data;
  user_dataset_store store;
  host_set(i8b nobs, i8b nvar, std::vector<wp> values) : data(std::move(values)) {
    std::string vars;
    for (i8b v = 1; v <= nvar; ++v)
      vars += std::string(v > 1 ? ", " : "") + R"({"name": "v)" + std::to_string(v) + R"("})";
    const std::string text = R"({"name": "M", "number_of_observations": )" + std::to_string(nobs) +
                             R"(, "storage_order": "so_column_major", "variables": [)" + vars + "]}";
    error_handler eh;
    store.udst_add(eh, text, data.data(), nobs, nvar);
    EXPECT_FALSE(eh.terminate) << messages(eh);
  }
};

} // namespace ondrel::grm_test
