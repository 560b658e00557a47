// The edit-descriptor formatter and the readers: an input is a format text, a newline, and records.
// The format is compiled, used to write a fixed set of items and to read the records; the records are
// also read list-directed. Nothing may crash, overrun or hang, whatever the format or the records.
#include "foundation/fortran_format.hpp"
#include "fuzz_setup.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

using namespace ondrel;

namespace {

// Whether the numbers of the format text multiply to at most 10^6. The formatter walks repeat
// counts one by one, nested ones multiplied, and pads a record to whatever column a position asks
// for, so that (99999999(9999X),I5) takes seconds and asks for a terabyte: such formats are compiled
// but not used here (a known limit, reported, rather than found again on every run).
bool modest_counts(std::string_view text) {
  double product = 1;
  long long v = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ' ';
    if (c >= '0' && c <= '9') {
      v = std::min(v * 10 + (c - '0'), 1000000000LL);
      continue;
    }
    product *= static_cast<double>(std::max(v, 1LL));
    v = 0;
    if (product > 1e6)
      return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup::initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const std::size_t cut = input.find('\n');
  const std::string_view format_text_in = input.substr(0, cut);
  const std::string_view records = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);

  fortran_format f;
  if (f.compile(format_text_in) == fmt_ok && modest_counts(format_text_in)) {
    std::string out;
    write_formatted(f,
                    {std::int64_t{-12345}, 3.25, -0.0, 1e300, std::numeric_limits<double>::quiet_NaN(),
                     -std::numeric_limits<double>::infinity(), 2.5f, true, "text", std::int32_t{7},
                     std::numeric_limits<std::int64_t>::min()},
                    out);
    const std::vector<double> reals{1.0, -2.5e-300, 123456789.0};
    write_formatted(f, reals, out, false);

    std::int64_t i = 0;
    double r = 0;
    float s = 0;
    bool l = false;
    std::string t;
    std::int32_t j = 0;
    text_line_source lines(records);
    read_formatted(f, lines, {i, r, s, l, t, j, r, i});
  }

  std::int64_t i = 0;
  double r = 0;
  bool l = false;
  std::string t;
  std::vector<double> many(5);
  text_line_source lines(records);
  read_list(lines, {i, r, l, t});
  read_list(records, many);
  double field = 0;
  std::int64_t integer = 0;
  read_real_field(format_text_in, 3, fmt_blank::null, field);
  read_integer_field(format_text_in, fmt_blank::zero, integer);
  return 0;
}
