#include "foundation/memory_budget.hpp"

#include "foundation/error_handler_type.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

// A byte count alone in a file ("max" or a value near 2^63 is no limit); false when absent or unreadable.
bool file_bytes(const std::string &path, std::uint64_t &bytes, bool &unlimited) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word))
    return false;
  unlimited = word == "max";
  if (unlimited)
    return true;
  unsigned long long v = 0;
  if (std::sscanf(word.c_str(), "%llu", &v) != 1)
    return false;
  bytes = static_cast<std::uint64_t>(v);
  // A v1 group without a limit shows the largest page-aligned 63-bit count; none is that large.
  unlimited = bytes >= (std::uint64_t{1} << 62);
  return true;
}

bool is_directory(const std::string &path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool exists(const std::string &path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The room under the limit file `limit` less `used` of group `group` of the hierarchy at `base` and of
// each group above it, when it is less than what `a` holds.
void group_room(const std::string &base, std::string group, const char *limit, const char *used,
                available_memory &a) {
  while (group.size() > 1 && group.back() == '/')
    group.pop_back();
  // A container's namespace may show a path its own mount does not hold, or one above its top ("/..").
  if (group.empty() || group.front() != '/' || group.find("/..") != std::string::npos ||
      !is_directory(base + group))
    group = "/";
  for (;;) {
    const std::string dir = group == "/" ? base : base + group;
    std::uint64_t cap = 0, usage = 0;
    bool unlimited = true, ignored = false;
    if (file_bytes(dir + "/" + limit, cap, unlimited) && !unlimited) {
      if (!file_bytes(dir + "/" + used, usage, ignored))
        usage = 0;
      const std::uint64_t room = cap > usage ? cap - usage : 0;
      if (room < a.bytes) {
        a.bytes = room;
        a.source = std::string("the room left under the cgroup limit ") + limit + " of " +
                   memory_size_text(static_cast<double>(cap)) + " of " + group;
      }
    }
    if (group == "/")
      return;
    const std::size_t slash = group.rfind('/');
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
}

} // namespace

available_memory cgroup_memory_room(const std::string &self_cgroup, const std::string &root) {
  available_memory a;
  std::ifstream in(self_cgroup);
  std::string line;
  while (std::getline(in, line)) {
    // "<id>:<controllers>:<path>"
    const std::size_t c1 = line.find(':');
    const std::size_t c2 = c1 == std::string::npos ? std::string::npos : line.find(':', c1 + 1);
    if (c2 == std::string::npos)
      continue;
    const std::string id = line.substr(0, c1), controllers = line.substr(c1 + 1, c2 - c1 - 1),
                      path = line.substr(c2 + 1);
    if (id == "0" && controllers.empty()) {
      // A hybrid system mounts the v2 hierarchy below the v1 ones.
      const bool unified_at_root = exists(root + "/cgroup.controllers");
      group_room(unified_at_root ? root : root + "/unified", path, "memory.max", "memory.current", a);
      continue;
    }
    for (std::size_t at = 0; at <= controllers.size();) {
      const std::size_t end = std::min(controllers.find(',', at), controllers.size());
      if (controllers.compare(at, end - at, "memory") == 0) {
        group_room(root + "/memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes", a);
        break;
      }
      at = end + 1;
    }
  }
  return a;
}

available_memory memory_available_now() {
  available_memory a;
  if (const std::uint64_t m = proc_kilobytes("/proc/meminfo", "MemAvailable"); m > 0) {
    a.bytes = m;
    a.source = "MemAvailable of the machine";
  }
  limit_room(RLIMIT_AS, proc_kilobytes("/proc/self/status", "VmSize"), "RLIMIT_AS", a);
  limit_room(RLIMIT_DATA, proc_kilobytes("/proc/self/status", "VmData"), "RLIMIT_DATA", a);
  if (const available_memory g = cgroup_memory_room("/proc/self/cgroup", "/sys/fs/cgroup"); g.bytes < a.bytes)
    a = g;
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
