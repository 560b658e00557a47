// The memory a fit may still take, and the refusal of a need beyond it before anything is asked for.
//
// A fit's large stores (design, equations, dense block, factor) grow with what the data and the model
// declare; asked for one after another, a need beyond the machine would end with the process killed
// by the system rather than with an error. Each is therefore weighed first against what is available:
// the least of the system's available memory (MemAvailable), the room left under the process's
// address-space and data-size limits (RLIMIT_AS, RLIMIT_DATA) and, inside a container, the room left
// under the memory limits of the process's control group and of each group above it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;

struct available_memory {
  std::uint64_t bytes = UINT64_MAX; // UINT64_MAX: nothing known limits it
  std::string source;              // what limits it, for the message
};

// Read afresh on each call (a few small reads of /proc and /sys): call it before large allocations only.
available_memory memory_available_now();

// The room under the memory limits of the process's control group, found from `self_cgroup` (the
// format of /proc/self/cgroup) in the hierarchy mounted at `root` (/sys/fs/cgroup): for cgroup v2
// ("0::<path>", at `root` or `root`/unified) memory.max less memory.current, for v1 (the "memory"
// controller's line, at `root`/memory) memory.limit_in_bytes less memory.usage_in_bytes, the least over
// the group and its ancestors. "max", a v1 limit near 2^63 and a missing file mean no limit. A group
// not found under `root` is taken as its top, as a container's own namespace shows it.
available_memory cgroup_memory_room(const std::string &self_cgroup, const std::string &root);

// "1.9 GB", "512 MB", "40 KB".
std::string memory_size_text(double bytes);

// False, with code -999 and a message naming the need and what is available, when `need_bytes` (a
// lower-bound estimate of the memory `what` will hold at once) exceeds what is available now.
bool memory_for(error_handler &eh, double need_bytes, std::string_view what);

// The least memory a fit holds at once, in bytes, from what is known once the equations are laid out:
// the design entries (a value and a column each) and the rows' own arrays, about 160 bytes per
// equation (equation store, order and position tables, working row starts, solutions, pivots), and
// the dense block's packed triangle twice (the equations' and its factor). The factor's fill comes on
// top and is weighed when the ordering has found it.
double fit_memory_estimate(double records, double design_entries, double equations, double dense_equations);

} // namespace ondrel
