// The weighing of a need against the memory available: sizes in words, a need beyond the machine
// refused with code -999 and both sizes, a small one let through, and the room under the limits of a
// control group read from a scratch tree laid out as /sys/fs/cgroup.
#include "foundation/error_handler_type.hpp"
#include "foundation/memory_budget.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {
namespace memory_budget_test {
namespace {

// Units step by 1024, so 1536 bytes are 1.5 KB. A small count shows one decimal, while 40 MB and
// 298 GB show none; the cgroup cases below rely on the same form, as in "1.0 GB" and "768 MB".
TEST(memory_budget, SizesAreWrittenInTheirLargestWholeUnit) {
  EXPECT_EQ(memory_size_text(512.0), "512 bytes");
  EXPECT_EQ(memory_size_text(1536.0), "1.5 KB");
  EXPECT_EQ(memory_size_text(40.0 * 1024 * 1024), "40 MB");
  EXPECT_EQ(memory_size_text(298.0 * 1024 * 1024 * 1024), "298 GB");
}

// A need of 4096 bytes must pass without touching the handler; one of 1e30 bytes, far beyond what
// 64 bits can count, is refused on every machine, so the test does not depend on the memory of its
// host.
TEST(memory_budget, ANeedBeyondWhatIsAvailableIsRefusedWithBothSizes) {
  const available_memory now = memory_available_now();
  ASSERT_GT(now.bytes, 0u);
  ASSERT_FALSE(now.source.empty());

  error_handler small;
  EXPECT_TRUE(memory_for(small, 4096.0, "a test"));
  EXPECT_FALSE(small.terminate);
  EXPECT_EQ(small.message_count, 0);

  error_handler huge;
  EXPECT_FALSE(memory_for(huge, 1.0e30, "a test"));
  EXPECT_TRUE(huge.terminate);
  ASSERT_EQ(huge.message_count, 1);
  const std::string text = huge.messages[0].message;
  // A match of rfind at position 0 pins the start of the text. The available amount is not
  // compared, since it can change between the two readings; only the source named by the first
  // reading is looked for, so both readings must name the same one.
  EXPECT_EQ(text.rfind("the fit needs at least ", 0), 0u) << text;
  EXPECT_NE(text.find(" of memory for a test, but only "), std::string::npos) << text;
  EXPECT_NE(text.find(" are available (" + now.source), std::string::npos) << text;
  EXPECT_EQ(huge.messages[0].ecode, ehc_alloc_fail);
}

constexpr std::uint64_t MiB = 1024 * 1024;

// Gives the suite its name; the scratch directory dir_ and the writer file() come from the base.
class cgroup_room : public ScratchDir {};

// The room of one group is its limit less its usage, and the smallest along the path to the top
// wins. In the second case /a/b has 1024 - 512 = 512 MiB left but its parent 768 - 700 = 68 MiB,
// so 68 MiB and the name /a are expected.
TEST_F(cgroup_room, TheLeastRoomOfTheGroupAndItsAncestors) {
  struct tree_case {
    std::string name;
    std::string self;                                       // /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files; // below the root
    // No limit goes together with an empty source.
    std::uint64_t bytes;                                    // UINT64_MAX: no limit
    std::string source;
  };
  // Put at the root of each v2 tree; the v1 trees lack it and hold memory/ and unified/
  // directories instead.
  const std::string v2 = "cgroup.controllers";
  // Usage above the limit must give 0, not an unsigned difference wrapped round to a huge room.
  // The limit under ../outside lies beside the tree and must not be read, whereas /not/here falls
  // back to the root's own files: 1024 - 256 = 768 MiB. In v1 a limit of 2^63 - 4096 counts as
  // none.
  const std::vector<tree_case> cases = {
      {"v2: 1 GiB with 512 MiB used",
       "0::/a/b\n",
       {{v2, ""}, {"a/b/memory.max", "1073741824\n"}, {"a/b/memory.current", "536870912\n"}},
       512 * MiB,
       "the room left under the cgroup limit memory.max of 1.0 GB of /a/b"},
      {"v2: a lower limit of the parent wins",
       "0::/a/b\n",
       {{v2, ""},
        {"a/memory.max", "805306368\n"},
        {"a/memory.current", "734003200\n"},
        {"a/b/memory.max", "1073741824\n"},
        {"a/b/memory.current", "536870912\n"}},
       68 * MiB,
       "the room left under the cgroup limit memory.max of 768 MB of /a"},
      {"v2: max everywhere",
       "0::/a/b\n",
       {{v2, ""}, {"a/memory.max", "max\n"}, {"a/b/memory.max", "max\n"}},
       UINT64_MAX,
       ""},
      {"v2: more used than the limit",
       "0::/a\n",
       {{v2, ""}, {"a/memory.max", "1048576\n"}, {"a/memory.current", "2097152\n"}},
       0,
       "the room left under the cgroup limit memory.max of 1.0 MB of /a"},
      {"v2: a group above the top of the mount is its top",
       "0::/../outside\n",
       {{v2, ""}, {"../outside/memory.max", "1048576\n"}},
       UINT64_MAX,
       ""},
      {"v2: a group the namespace does not show is its top",
       "0::/not/here\n",
       {{v2, ""}, {"memory.max", "1073741824\n"}, {"memory.current", "268435456\n"}},
       768 * MiB,
       "the room left under the cgroup limit memory.max of 1.0 GB of /"},
      {"v1 beside an empty v2 hierarchy: no limit",
       "5:cpuacct,memory:/c\n0::/c\n",
       {{"unified/c/cgroup.procs", ""},
        {"memory/c/memory.limit_in_bytes", "9223372036854771712\n"},
        {"memory/c/memory.usage_in_bytes", "1000\n"}},
       UINT64_MAX,
       ""},
      {"v1: 2 GiB with 1.5 GiB used",
       "5:cpuacct,memory:/c\n0::/c\n",
       {{"unified/c/cgroup.procs", ""},
        {"memory/c/memory.limit_in_bytes", "2147483648\n"},
        {"memory/c/memory.usage_in_bytes", "1610612736\n"}},
       512 * MiB,
       "the room left under the cgroup limit memory.limit_in_bytes of 2.0 GB of /c"},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const tree_case &c = cases[k];
    SCOPED_TRACE(c.name);
    // A tree for each case, numbered by k, keeps the limits of one case from being found by the
    // next.
    const std::string root = dir_ + "/tree" + std::to_string(k);
    for (const auto &[path, contents] : c.files) {
      const std::filesystem::path p = root + "/" + path;
      std::filesystem::create_directories(p.parent_path());
      // Takes the path relative to dir_, so it names the same place as p above.
      file("tree" + std::to_string(k) + "/" + path, contents);
    }
    // The self file stands beside the tree, not in it, and file() hands back its path.
    const available_memory a = cgroup_memory_room(file("self" + std::to_string(k), c.self), root);
    EXPECT_EQ(a.bytes, c.bytes);
    EXPECT_EQ(a.source, c.source);
  }
  // Without the files nothing is limited.
  const available_memory none = cgroup_memory_room(dir_ + "/no_such_file", dir_ + "/no_such_tree");
  EXPECT_EQ(none.bytes, UINT64_MAX);
}

} // namespace
} // namespace memory_budget_test
} // namespace ondrel
