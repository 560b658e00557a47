// The keywords of output identifiers.
#pragma once

#include <string_view>

namespace ondrel::output_jsn_names {

// aot_get_info_from_json looks for it in part 1 only; in "OPTIONAL:INPUT_JSON" the request itself
// is then part 2.
inline constexpr std::string_view optional = "OPTIONAL";
inline constexpr std::string_view available_output = "AVAILABLE_OUTPUT";
inline constexpr std::string_view available_output_full = "AVAILABLE_OUTPUT_FULL";
inline constexpr std::string_view error_information = "ERROR_INFORMATION";
inline constexpr std::string_view current_options = "CURRENT_OPTIONS";
// Answered from a job tree that the object merges anew for the request; the parts after it are a
// path into that tree.
inline constexpr std::string_view input_json = "INPUT_JSON";
inline constexpr std::string_view version_information = "VERSION_INFORMATION";
inline constexpr std::string_view titles = "TITLES";
inline constexpr std::string_view footnotes = "FOOTNOTES";
inline constexpr std::string_view separator = ":";

} // namespace ondrel::output_jsn_names
