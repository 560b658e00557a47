#include "foundation/memory_budget.hpp"

#include "foundation/error_handler_type.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace ondrel {

namespace {

// A "<key>: <n> kB" line of a /proc file, in bytes; 0 when absent.
std::uint64_t proc_kilobytes(const char *path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      unsigned long long kb = 0;
      if (std::sscanf(line.c_str() + key.size() + 1, "%llu", &kb) == 1)
        return static_cast<std::uint64_t>(kb) * 1024u;
      return 0;
    }
  return 0;
}

// The room left under a soft limit of the process, given what it already uses.
void limit_room(int resource, std::uint64_t used, const char *name, available_memory &a) {
  rlimit r{};
  if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
    return;
  const std::uint64_t room = r.rlim_cur > used ? r.rlim_cur - used : 0;
  if (room < a.bytes) {
    a.bytes = room;
    a.source = std::string("the room left under the process limit ") + name + " of " +
               memory_size_text(static_cast<double>(r.rlim_cur));
  }
}

} // namespace

available_memory memory_available_now() {
  available_memory a;
  if (const std::uint64_t m = proc_kilobytes("/proc/meminfo", "MemAvailable"); m > 0) {
    a.bytes = m;
    a.source = "MemAvailable of the machine";
  }
  limit_room(RLIMIT_AS, proc_kilobytes("/proc/self/status", "VmSize"), "RLIMIT_AS", a);
  limit_room(RLIMIT_DATA, proc_kilobytes("/proc/self/status", "VmData"), "RLIMIT_DATA", a);
  return a;
}

std::string memory_size_text(double bytes) {
  const char *unit[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
  int u = 0;
  while (bytes >= 1024.0 && u < 5) {
    bytes /= 1024.0;
    ++u;
  }
  char text[48];
  std::snprintf(text, sizeof text, u == 0 || bytes >= 10.0 ? "%.0f %s" : "%.1f %s", bytes, unit[u]);
  return text;
}

bool memory_for(error_handler &eh, double need_bytes, std::string_view what) {
  const available_memory a = memory_available_now();
  if (!(need_bytes > static_cast<double>(a.bytes)))
    return true;
  eh.eht_add({.message = "the fit needs at least " + memory_size_text(need_bytes) + " of memory for " +
                         std::string(what) + ", but only " + memory_size_text(static_cast<double>(a.bytes)) +
                         " are available (" + a.source + ")",
              .ecode = ehc_alloc_fail,
              .iv = static_cast<std::int64_t>(std::min(need_bytes, 9.0e18))});
  return false;
}

double fit_memory_estimate(double records, double design_entries, double equations, double dense_equations) {
  const double design = 16.0 * design_entries + 24.0 * records;
  const double per_equation = 160.0 * equations;
  const double dense = 2.0 * 8.0 * dense_equations * (dense_equations + 1.0) / 2.0;
  return design + per_equation + dense;
}

} // namespace ondrel
