// What the fuzzers of the C interface share: a host that reads every kind of output the way
// codr.h documents it (length first, then exactly that room), so that the sanitizers see every
// write into a buffer of the documented size.
#pragma once

#include "ondrel/codr.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_host {

inline int32_t len(std::string_view s) {
  return static_cast<int32_t>(s.size());
}

// The forms in which an identifier is read.
enum class output_form { json, table, reals, integers, real_scalar, integer_scalar };
inline constexpr output_form output_forms[] = {output_form::json,        output_form::table,
                                               output_form::reals,       output_form::integers,
                                               output_form::real_scalar, output_form::integer_scalar};

// Reads one identifier in one form: the lengths first, then the values into exactly that room.
inline void read_output(codr_handle *h, std::string_view id, output_form form) {
  int32_t status = 0;
  int32_t n = 0;
  switch (form) {
  case output_form::json:
    codr_output_json(&status, h, id.data(), len(id), nullptr, &n);
    if (status == 4 && n > 0 && n < (1 << 26)) {
      std::vector<char> text(static_cast<std::size_t>(n));
      codr_output_json(&status, h, id.data(), len(id), text.data(), &n);
    }
    break;
  case output_form::table: {
    int32_t lrv = 0, liv = 0, lcv = 0;
    codr_output_table_data(&status, h, id.data(), len(id), nullptr, &lrv, nullptr, &liv, nullptr, &lcv);
    if (lrv >= 0 && liv >= 0 && lcv >= 0 && lrv < (1 << 24) && liv < (1 << 24) && lcv < (1 << 26)) {
      std::vector<double> rv(static_cast<std::size_t>(lrv));
      std::vector<int32_t> iv(static_cast<std::size_t>(liv));
      std::vector<char> cv(static_cast<std::size_t>(lcv));
      codr_output_table_data(&status, h, id.data(), len(id), rv.data(), &lrv, iv.data(), &liv, cv.data(),
                             &lcv);
    }
    break;
  }
  case output_form::reals:
    codr_output_real(&status, h, id.data(), len(id), nullptr, &n);
    if (n > 0 && n < (1 << 24)) {
      std::vector<double> rv(static_cast<std::size_t>(n));
      codr_output_real(&status, h, id.data(), len(id), rv.data(), &n);
    }
    break;
  case output_form::integers:
    codr_output_integer(&status, h, id.data(), len(id), nullptr, &n);
    if (n > 0 && n < (1 << 24)) {
      std::vector<int32_t> iv(static_cast<std::size_t>(n));
      codr_output_integer(&status, h, id.data(), len(id), iv.data(), &n);
    }
    break;
  case output_form::real_scalar: {
    double r = 0;
    codr_output_real_scalar(&status, h, id.data(), len(id), &r);
    break;
  }
  case output_form::integer_scalar: {
    int32_t i = 0;
    codr_output_integer_scalar(&status, h, id.data(), len(id), &i);
    break;
  }
  }
}

// Reads one identifier as JSON, as a table, as arrays and as scalars.
inline void read_outputs(codr_handle *h, std::string_view id) {
  for (const output_form form : output_forms)
    read_output(h, id, form);
}

// The input split at its first NUL byte: the text before it, and the lines after it (identifiers).
struct split_input {
  std::string_view text;
  std::vector<std::string_view> lines;
};

inline split_input split(const std::uint8_t *data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char *>(data), size);
  split_input s;
  const std::size_t cut = all.find('\0');
  s.text = all.substr(0, cut);
  if (cut == std::string_view::npos)
    return s;
  std::string_view rest = all.substr(cut + 1);
  while (!rest.empty() && s.lines.size() < 16) {
    const std::size_t eol = rest.find('\n');
    s.lines.push_back(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
  }
  return s;
}

} // namespace fuzz_host
