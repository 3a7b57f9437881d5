// The memory the service may use, read from a folder of cgroup and proc files made for each
// case: v1 and v2 limits, "max" and v1's "no limit" number, a parent's smaller limit, a path
// that does not exist under the mount (a cgroup namespace), and the machine's memory.
#include "host/service_memory.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using velmora::MemoryFiles;
using velmora::ServiceMemory;

// One mebibyte, 2^20 bytes, so 400 * MiB is 419430400, the exact number written into the first
// case's memory.max.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

TEST(ServiceMemory, CgroupLimitOrTheMachine)
{
  // The same meminfo text is used by every case but the last; only its MemTotal figure in kB feeds
  // the expected machine size below.
  const std::string meminfo = "MemTotal:        2048000 kB\nMemFree:          100000 kB\n";
  // 2048000 kB * 1024 = 2097152000 bytes, expected whenever no cgroup limit applies or a limit
  // exceeds it, as in the case whose 8589934592 is above this figure and so gives the machine with
  // fromCgroup false.
  const std::uint64_t machine = std::uint64_t{2048000} * 1024;
  struct Case
  {
    const char *name;
    // Keys are relative paths joined to the case's root; the proc/ and cgroup/ prefixes must match
    // the two folders handed to MemoryFiles below.
    std::map<std::string, std::string> files; // path under the case's folder -> contents
    // Written as {bytes, fromCgroup} in each case; both fields are compared separately after the
    // call.
    ServiceMemory expected;
  } cases[] = {
      {"v2 limit",
       {{"proc/self/cgroup", "0::/system.slice/velmora.service\n"},
        {"proc/meminfo", meminfo},
        {"cgroup/system.slice/velmora.service/memory.max", "419430400\n"}},
       {400 * MiB, true}},
      {"v2 max, the parent's limit counts",
       {{"proc/self/cgroup", "0::/system.slice/velmora.service\n"},
        {"proc/meminfo", meminfo},
        {"cgroup/system.slice/velmora.service/memory.max", "max\n"},
        {"cgroup/system.slice/memory.max", "314572800\n"}},
       {300 * MiB, true}},
      {"v2 max everywhere",
       {{"proc/self/cgroup", "0::/user.slice\n"},
        {"proc/meminfo", meminfo},
        {"cgroup/user.slice/memory.max", "max\n"}},
       {machine, false}},
      {"v1 limit",
       {{"proc/self/cgroup", "5:cpu,cpuacct:/\n4:memory:/box/job\n0::/\n"},
        {"proc/meminfo", meminfo},
        {"cgroup/memory/box/job/memory.limit_in_bytes", "419430400\n"},
        {"cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       {400 * MiB, true}},
      {"v1 no limit",
       {{"proc/self/cgroup", "4:memory:/\n"},
        {"proc/meminfo", meminfo},
        {"cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       {machine, false}},
      {"v1 path not under the mount (cgroup namespace): the mount's own limit",
       {{"proc/self/cgroup", "4:memory:/process_api/abc\n"},
        {"proc/meminfo", meminfo},
        {"cgroup/memory/memory.limit_in_bytes", "536870912\n"}},
       {512 * MiB, true}},
      {"hybrid: the v2 limit under unified/",
       {{"proc/self/cgroup", "4:memory:/\n0::/app\n"},
        {"proc/meminfo", meminfo},
        {"cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"cgroup/unified/app/memory.max", "209715200\n"}},
       {200 * MiB, true}},
      {"a limit above the machine's memory",
       {{"proc/self/cgroup", "0::/a\n"},
        {"proc/meminfo", meminfo},
        {"cgroup/a/memory.max", "8589934592\n"}},
       {machine, false}},
      {"no cgroup file", {{"proc/meminfo", meminfo}}, {machine, false}},
      {"garbage",
       {{"proc/self/cgroup", "nonsense\n0::relative\n"}, {"proc/meminfo", "MemTotal: lots\n"}},
       {0, false}},
  };
  // The process id in the folder name keeps two test runs on one machine from writing into the
  // same tree.
  fs::path root = fs::temp_directory_path() / ("velmora-memory-" + std::to_string(getpid()));
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Clearing the tree before each case keeps an earlier case's files, such as a parent's
    // memory.max, from being read by a later one; the "no cgroup file" case depends on it.
    fs::remove_all(root);
    for (const auto &[path, contents] : c.files)
      velmora::test::writeFile(root / path, contents);
    ServiceMemory got =
        velmora::serviceMemory(MemoryFiles{(root / "proc").string(), (root / "cgroup").string()});
    EXPECT_EQ(got.bytes, c.expected.bytes);
    EXPECT_EQ(got.fromCgroup, c.expected.fromCgroup);
  }
  // After the last case the tree is removed, and the call with no arguments then reads the real
  // machine's files, whose values are unknown, so only a non-zero result is checked.
  fs::remove_all(root);
  // This machine: something is read.
  EXPECT_GT(velmora::serviceMemory().bytes, 0u);
}

} // namespace
