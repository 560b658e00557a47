/*
 * Reads single-precision marker values out of 64-bit words.
 */
#include "json_access/marker_data_type.hpp"

#include <bit>
#include <cstdint>

namespace ondrel {

wp marker_data::get_rdata_element(i8b i, i8b j) const {
  // Narrowing drops the upper 32 bits, so sign extension there has no effect.
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(rdata(i, j)));
  return static_cast<wp>(std::bit_cast<float>(low));
}

// `vector` must already hold elements 1..ids.
void marker_data::get_rdata_vec(i8b i, farray1<wp> &vector) const {
  for (i8b j = 1; j <= ids; ++j)
    vector(j) = get_rdata_element(i, j);
}

} // namespace ondrel
