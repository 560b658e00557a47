// The A-inverse object end to end through the C interface: an input is the request (a JSON text),
// optionally followed by a NUL byte and output identifiers, one a line. The request is given,
// processed, and every output it lists is read back in every form, as a host would.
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
  const fuzz_host::split_input in = fuzz_host::split(data, size);
  codr_handle h = nullptr;
  int32_t status = 0;
  codr_initialise(&status, &h, "AINV", 4);
  if (status != 0)
    return 0;
  codr_input_info(&status, &h, in.text.data(), fuzz_host::len(in.text));
  codr_process(&status, &h, "", 0);
  for (const std::string_view id :
       {"ERROR_INFORMATION", "AVAILABLE_OUTPUT", "AVAILABLE_OUTPUT_FULL", "TABLE_AINV_A",
        "TABLE_AINV_PEDIGREE", "TABLE_AINV_UID", "TABLE_AINV_INBREEDING", "TABLE_AINV_GENDER",
        "SCALAR_LOGDET", "SCALAR_INVERTED"})
    fuzz_host::read_outputs(&h, id);
  for (const std::string_view id : in.lines)
    fuzz_host::read_outputs(&h, id);
  codr_cleanup(&h);
  return 0;
}
