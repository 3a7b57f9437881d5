// The memory this service may really use: the limit of its memory cgroup (and of the cgroups
// above it) when one is set, else the machine's memory. Fixed bounds that would not fit a
// small machine or container (the printing memory budget) are taken as shares of it.
//
// Reads /proc/self/cgroup, the cgroup files it names (v2 memory.max, v1
// memory.limit_in_bytes) and /proc/meminfo; no state. Any thread.
#ifndef VELMORA_HOST_SERVICE_MEMORY_H
#define VELMORA_HOST_SERVICE_MEMORY_H

#include <cstdint>
#include <string>

namespace velmora {

// Where the files are read from; tests point them at a folder of their own.
struct MemoryFiles
{
  std::string proc = "/proc";
  std::string cgroup = "/sys/fs/cgroup";
};

struct ServiceMemory
{
  // The bytes the service may use: the smaller of the cgroup limit and the machine's memory.
  std::uint64_t bytes = 0;
  // True when a cgroup limit is the smaller one.
  bool fromCgroup = false;
};

// The memory the service may use, or {0, false} when neither a cgroup limit nor the
// machine's memory can be read.
ServiceMemory serviceMemory(const MemoryFiles &files = {});

} // namespace velmora

#endif
