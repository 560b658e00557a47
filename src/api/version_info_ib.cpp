/*
 * Supplies the library's version as dotted text and as a JSON object. Major, minor and patch come
 * from macros set by the build; the date is cut out of __DATE__ at fixed columns, so it tells when
 * this source was last compiled. The JSON text wraps the object that version_info_to_jptr writes,
 * and that object takes its "number" from version_string, so the forms agree.
 */
#include "api/version_info_ib.hpp"

#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"

#include <string_view>

namespace ondrel {

namespace {

// __DATE__ reads "Mmm dd yyyy" ("Dec  3 2026").
constexpr std::string_view build_date = __DATE__;

// Characters other than digits are skipped, which copes with the blank that pads a one-digit day:
// " 3" gives 3.
constexpr i4b digits(std::string_view s) {
  i4b v = 0;
  for (char c : s)
    if (c >= '0' && c <= '9')
      v = 10 * v + (c - '0');
  return v;
}

// Compares three letters at a time: "Mar" matches at offset 6, where m is 2, and gives 3. A name
// that matches nothing gives 1.
constexpr i4b month_of(std::string_view mmm) {
  constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (i4b m = 0; m < 12; ++m)
    if (months.substr(static_cast<std::size_t>(3 * m), 3) == mmm)
      return m + 1;
  return 1;
}

} // namespace

// The build passes the project's version; a library without it would report a wrong one.
#if !defined(ONDREL_VERSION_MAJOR) || !defined(ONDREL_VERSION_MINOR) || !defined(ONDREL_VERSION_PATCH)
#error "ONDREL_VERSION_MAJOR, ONDREL_VERSION_MINOR and ONDREL_VERSION_PATCH must be defined by the build"
#endif

namespace ondrel_version {
const i4b major = ONDREL_VERSION_MAJOR;
const i4b minor = ONDREL_VERSION_MINOR;
const i4b patch = ONDREL_VERSION_PATCH;
const i4b year = digits(build_date.substr(7, 4));
const i4b month = month_of(build_date.substr(0, 3));
const i4b day = digits(build_date.substr(4, 2));
} // namespace ondrel_version

namespace version_info_ib {

std::string version_string(std::optional<i8b> parts) {
  const i8b k = parts.value_or(99);
  std::string text = to_string_integer_i4b(ondrel_version::major);
  if (k <= 1)
    return text;
  text += '.';
  text += to_string_integer_i4b(ondrel_version::minor);
  if (k == 2)
    return text;
  text += '.';
  text += to_string_integer_i4b(ondrel_version::patch);
  if (k == 3)
    return text;
  text += '.';
  text += to_string_integer_i4b(ondrel_version::build);
  if (k == 4)
    return text;
  text += rtrim_view(ondrel_version::tag);
  return text;
}

void version_info_to_jptr(json_core &json, json_value *parent, std::string_view name) {
  json_value *v = json.add_object(parent, name);
  // Called without a count, so "number" includes the tag that "tagstr" also gives separately.
  json.add(v, "number", version_string());
  json.add(v, "major", ondrel_version::major);
  json.add(v, "minor", ondrel_version::minor);
  json.add(v, "patch", ondrel_version::patch);
  json.add(v, "build", ondrel_version::build);
  json.add(v, "tagstr", rtrim_view(ondrel_version::tag));
  json.add(v, "year", ondrel_version::year);
  json.add(v, "month", ondrel_version::month);
  json.add(v, "day", ondrel_version::day);
}

std::string version_info_to_jstr() {
  json_core json;
  json.initialize();
  json_tree root(json.create_object("TOP_LEVEL"));
  version_info_to_jptr(json, root.get(), "version_information");
  return json.serialize(root.get());
}

} // namespace version_info_ib

} // namespace ondrel
