#include "api/sa_utilities_ib.hpp"

#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"

#include <array>
#include <string>

namespace ondrel {

namespace {

// A file the library holds open is left alone; one that cannot be opened is not ours to remove.
void delete_file(std::string_view name) {
  io_inquiry q;
  if (io_inquire_file(name, q) != io_ok || q.opened || !q.exists)
    return;
  i4b unit = -1;
  io_settings existing;
  existing.action = io_action::read;
  existing.status = io_file_status::old;
  if (io_open_new_unit(unit, name, existing) != io_ok)
    return;
  io_close(unit, true);
}

} // namespace

void sa_cleanup_files(std::string_view base_name) {
  static constexpr std::array<std::string_view, 15> extensions = {
      "csv", "ox", "oxk", "odr", "res", "rsv", "sln", "tmp", "tsv", "veo", "vvp", "xml", "yht", "log", "aov"};
  const std::string stem(rtrim_view(base_name));
  for (const std::string_view extension : extensions)
    delete_file(stem + "." + std::string(extension));
  delete_file("fort.19");
  delete_file("fort.7");
}

} // namespace ondrel
