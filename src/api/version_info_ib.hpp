// The library's version, and its JSON form for the output identifier "VERSION_INFORMATION".
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

class json_core;
class json_value;

// The version constants, fixed when the library is built. Major, minor and patch are the project's
// version, the same numbers that name the installed library file.
namespace ondrel_version {
extern const i4b major;
extern const i4b minor;
extern const i4b patch;
inline constexpr i4b build = 1;
inline constexpr std::string_view tag = "                    "; // 20 characters, blank: no tag
// The build date, from the compiler's date of the translation unit that defines them.
extern const i4b year;
extern const i4b month;
extern const i4b day;
} // namespace ondrel_version

namespace version_info_ib {
// "major.minor.patch.build" followed by the tag, cut after `parts` numbers (default 99: all and the
// tag); 1 or fewer gives the major number alone.
std::string version_string(std::optional<i8b> parts = {});
// Appends an object `name` with "number", "major", "minor", "patch", "build", "tagstr", "year",
// "month", "day" to `parent`.
void version_info_to_jptr(json_core &json, json_value *parent, std::string_view name);
// {"version_information": {...}}
std::string version_info_to_jstr();
} // namespace version_info_ib

} // namespace ondrel
