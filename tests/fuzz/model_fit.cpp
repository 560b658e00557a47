// The fit path through the C interface: a model-fit object gets a small fixed data set (twelve
// plots of three treatments in four blocks, a covariate, two missing yields), the fuzzer's text as
// the job of codr_process, and then the results are read back in every form, as a host would.
// A first line "@ row column value" changes one value of the data set first (so that the corpus can
// hold hostile data too); text after a NUL byte: further output identifiers, one a line.
#include "fuzz_host.hpp"
#include "fuzz_setup.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup::initialise();
  return 0;
}

namespace {

constexpr int plots = 12;

// Column-major: yield, treatment, block, x.
std::vector<double> field_trial() {
  std::vector<double> d(4 * plots);
  const double yield[plots] = {10.9, 12.1, 9.4, 11.5, 12.8, 13.5, std::nan(""), 14.6, 13.0, 13.7, -1e-37, 14.5};
  for (int r = 0; r < plots; ++r) {
    d[r] = yield[r];
    d[plots + r] = r % 3 + 1;
    d[2 * plots + r] = r / 3 + 1;
    d[3 * plots + r] = 0.5 * r - 2.0;
  }
  return d;
}

// "@ row column value" at the start of the text: that value replaces one of the data set.
std::string_view change_value(std::string_view text, std::vector<double> &d) {
  if (text.empty() || text.front() != '@')
    return text;
  const std::size_t eol = text.find('\n');
  const std::string line(text.substr(1, eol == std::string_view::npos ? std::string_view::npos : eol - 1));
  int row = 0, column = 0;
  double value = 0.0;
  if (std::sscanf(line.c_str(), "%d %d %lf", &row, &column, &value) == 3 && row >= 1 && row <= plots &&
      column >= 1 && column <= 4)
    d[static_cast<std::size_t>((column - 1) * plots + row - 1)] = value;
  return eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
}

constexpr std::string_view description =
    R"({"name": "trial", "number_of_observations": 12, "number_of_variables": 4, "variables": [)"
    R"({"name": "y"}, {"name": "trt", "field_type": "vt_integer_factor", "number_of_levels": 3},)"
    R"({"name": "blk", "field_type": "vt_integer_factor", "number_of_levels": 4}, {"name": "x"}]})";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const fuzz_host::split_input in = fuzz_host::split(data, size);
  codr_handle h = nullptr;
  int32_t status = 0;
  codr_initialise(&status, &h, "ODR", 3);
  if (status != 0)
    return 0;
  std::vector<double> values = field_trial();
  const std::string_view job = change_value(in.text, values);
  codr_input_real_2d(&status, &h, description.data(), fuzz_host::len(description), values.data(), plots, 4);
  codr_process(&status, &h, job.data(), fuzz_host::len(job));
  for (const std::string_view id :
       {"AVAILABLE_OUTPUT", "ERROR_INFORMATION", "SCALAR_LOGLIK", "TABLE_VARCOMP", "TABLE_SLN", "TABLE_WALD"})
    fuzz_host::read_outputs(&h, id);
  for (const std::string_view id : in.lines)
    fuzz_host::read_outputs(&h, id);
  codr_cleanup(&h);
  return 0;
}
