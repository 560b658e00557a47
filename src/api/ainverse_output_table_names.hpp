// The names of the A-inverse object's tables and scalars, as the host reads them.
#pragma once

#include <string_view>

namespace ondrel::ainverse_output_table_names {

inline constexpr std::string_view table_ainv_inbreeding = "TABLE_AINV_INBREEDING";
inline constexpr std::string_view table_ainv_gender = "TABLE_AINV_GENDER";
inline constexpr std::string_view table_ainv_pedigree = "TABLE_AINV_PEDIGREE";
inline constexpr std::string_view table_ainv_a = "TABLE_AINV_A";
inline constexpr std::string_view table_ainv_uid = "TABLE_AINV_UID";
inline constexpr std::string_view scalar_logdet = "SCALAR_LOGDET";
inline constexpr std::string_view scalar_inverted = "SCALAR_INVERTED";

} // namespace ondrel::ainverse_output_table_names
