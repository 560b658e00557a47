// The edit-descriptor formatter and the readers: an input is a format text, a newline, and records.
// The format is compiled, used to write a fixed set of items and to read the records; the records are
// also read list-directed. Nothing may crash, overrun or hang, whatever the format or the records.
#include "foundation/fortran_format.hpp"
#include "fuzz_setup.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

using namespace ondrel;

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
  if (f.compile(format_text_in) == fmt_ok) {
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
