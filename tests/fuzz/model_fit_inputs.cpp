// The model-fit object's inputs and output identifiers through the C interface: an input is a job
// text given with codr_input_info, then (after a NUL byte) identifiers one a line, such as
// INPUT_JSON:MODEL:RESPONSE:2, each read back in every form. A small data set is given first, so
// that its description takes part in the merged job.
#include "fuzz_host.hpp"
#include "fuzz_setup.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_setup::initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const double values[6] = {1.0, 2.0, 3.0, 4.5, -1.0, 0.0};
  const fuzz_host::split_input in = fuzz_host::split(data, size);
  codr_handle h = nullptr;
  int32_t status = 0;
  codr_initialise(&status, &h, "ODR", 3);
  if (status != 0)
    return 0;
  const std::string_view dataset = R"({"name": "d", "number_of_observations": 3, "number_of_variables": 2})";
  codr_input_real_2d(&status, &h, dataset.data(), fuzz_host::len(dataset), values, 3, 2);
  codr_input_info(&status, &h, in.text.data(), fuzz_host::len(in.text));
  // The job text also goes in as a data set description, whose reader is stricter.
  codr_input_real_2d(&status, &h, in.text.data(), fuzz_host::len(in.text), values, 3, 2);
  for (const std::string_view id : {"INPUT_JSON", "OPTIONAL:INPUT_JSON:MODEL", "ERROR_INFORMATION"})
    fuzz_host::read_outputs(&h, id);
  for (const std::string_view id : in.lines)
    fuzz_host::read_outputs(&h, id);
  char buffer[256];
  int32_t n = sizeof buffer;
  codr_check(&status, &h, buffer, &n);
  codr_cleanup(&h);
  return 0;
}
