// The fit path through the C interface: a model-fit object gets a small fixed data set (nine plots of
// three treatments in three blocks, a covariate, a missing yield and one at the library's missing-value
// code), the fuzzer's text as the job of codr_process, and then one of the results is read back, as a
// host would. A first line "@ row column value" changes one value of the data set first (so that the
// corpus can hold hostile data too); text after a NUL byte: further output identifiers, one a line, of
// which the first four are read.
//
// Speed is coverage here: the fit runs on one thread (small models never reach the threaded kernels,
// and a team costs more than the fit), the monitor asks the fit to finish after its first iteration
// (one more, then the whole results phase), and one output in one form, chosen by the input, is read.
#include "fuzz_host.hpp"
#include "fuzz_setup.hpp"

#include <omp.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int plots = 9;

// Column-major: yield, treatment, block, x. The blocks and treatments make a 3 x 3 grid, so that
// spatial structures of blk:trt have something to work on.
std::vector<double> field_trial() {
  std::vector<double> d(4 * plots);
  const double yield[plots] = {10.9, 12.1, 9.4, 11.5, 12.8, std::nan(""), 14.6, -1e-37, 13.7};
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
    R"({"name": "trial", "number_of_observations": 9, "number_of_variables": 4, "variables": [)"
    R"({"name": "y"}, {"name": "trt", "field_type": "vt_integer_factor", "number_of_levels": 3},)"
    R"({"name": "blk", "field_type": "vt_integer_factor", "number_of_levels": 3}, {"name": "x"}]})";

// The monitor answers "finish" (below 0) to every iteration's trace, which ends the fit one iteration
// later; the messages before the first iteration are let through.
void monitor(int32_t *status, const char *text, int32_t length) {
  const std::string_view t(text != nullptr && length > 0 ? text : "",
                           text != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0);
  *status = t.find("\"trace\"") != std::string_view::npos ? -1 : 0;
}

// The outputs a host reads most, the messages first; one of them per input, in one form, both chosen
// by the input's bytes.
constexpr std::array<std::string_view, 9> outputs{"ERROR_INFORMATION", "AVAILABLE_OUTPUT", "SCALAR_LOGLIK",
                                                  "TABLE_VARCOMP",     "TABLE_SLN",        "TABLE_WALD",
                                                  "TABLE_TRACE",       "TABLE_YHT",        "INPUT_JSON"};
constexpr std::size_t forms = std::size(fuzz_host::output_forms);

// A formula of k factors joined by "*" or "/" writes out up to 2^k terms: the expansion of such
// formulas, up to the library's limit of terms, is the inputs fuzzer's work; here a few of them would
// take most of the time. A job with more than 8 such operators is skipped.
bool amplifies(std::string_view text) {
  std::size_t operators = 0;
  for (const char c : text)
    operators += c == '*' || c == '/' ? 1 : 0;
  return operators > 8;
}

std::size_t choice(std::string_view text) {
  std::uint32_t h = 2166136261u; // FNV-1a
  for (const char c : text)
    h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup::initialise();
  omp_set_num_threads(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const fuzz_host::split_input in = fuzz_host::split(data, size);
  if (amplifies(in.text))
    return -1; // not added to the corpus
  codr_handle h = nullptr;
  int32_t status = 0;
  codr_initialise(&status, &h, "ODR", 3);
  if (status != 0)
    return 0;
  std::vector<double> values = field_trial();
  const std::string_view job = change_value(in.text, values);
  codr_input_real_2d(&status, &h, description.data(), fuzz_host::len(description), values.data(), plots, 4);
  codr_register_function(&status, &h, monitor, "MONITOR_FUNCTION", 16);
  codr_process(&status, &h, job.data(), fuzz_host::len(job));
  const std::size_t c = choice(in.text);
  fuzz_host::read_output(&h, outputs[c % outputs.size()],
                         fuzz_host::output_forms[c / outputs.size() % forms]);
  // The identifiers the input names: the first four, each in a form of its own.
  for (std::size_t k = 0; k < in.lines.size() && k < 4; ++k)
    fuzz_host::read_output(&h, in.lines[k], fuzz_host::output_forms[(c + k) % forms]);
  codr_cleanup(&h);
  return 0;
}
