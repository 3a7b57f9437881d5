// The memory limit of the service's cgroup and the machine's memory.
#include "host/service_memory.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

namespace velmora {

namespace {

// A limit file's number; nullopt for "max" (v2's no limit), a missing file or anything else.
std::optional<std::uint64_t> readLimit(const std::string &path)
{
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  try
  {
    return std::stoull(word);
  }
  catch (...)
  {
    return std::nullopt;
  }
}

// The smallest limit of the cgroup at `path` under `mount` and of the cgroups above it (a
// parent's limit holds its children too). Inside a cgroup namespace the path shown may not
// exist under the mount; then the folders that do exist still count, down to the mount's own.
std::optional<std::uint64_t> smallestLimit(const std::string &mount, std::string path,
                                           const char *file)
{
  std::optional<std::uint64_t> least;
  for (int depth = 0; depth < 64; ++depth)
  {
    std::string folder = mount + (path == "/" ? "" : path);
    if (std::optional<std::uint64_t> limit = readLimit(folder + "/" + file))
      least = least ? std::min(*least, *limit) : *limit;
    if (path.empty() || path == "/")
      break;
    std::size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return least;
}

std::optional<std::uint64_t> cgroupLimit(const MemoryFiles &files)
{
  std::ifstream in(files.proc + "/self/cgroup");
  std::optional<std::uint64_t> least;
  std::string line;
  for (int lines = 0; lines < 256 && std::getline(in, line); ++lines)
  {
    // hierarchy-id:controllers:path
    std::size_t first = line.find(':');
    std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos)
      continue;
    std::string id = line.substr(0, first);
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path.empty() || path[0] != '/')
      continue;
    std::optional<std::uint64_t> limit;
    if (id == "0" && controllers.empty())
    {
      // v2: the unified hierarchy, mounted at the cgroup folder itself, or beside the v1
      // hierarchies as "unified" on a hybrid machine.
      limit = smallestLimit(files.cgroup, path, "memory.max");
      if (!limit)
        limit = smallestLimit(files.cgroup + "/unified", path, "memory.max");
    }
    else
    {
      std::stringstream list(controllers);
      std::string controller;
      while (std::getline(list, controller, ','))
        if (controller == "memory")
          limit = smallestLimit(files.cgroup + "/memory", path, "memory.limit_in_bytes");
    }
    if (limit)
      least = least ? std::min(*least, *limit) : *limit;
  }
  return least;
}

std::optional<std::uint64_t> machineMemory(const MemoryFiles &files)
{
  std::ifstream in(files.proc + "/meminfo");
  std::string key, unit;
  std::uint64_t value = 0;
  for (int lines = 0; lines < 256 && in >> key >> value; ++lines)
  {
    std::getline(in, unit);
    if (key == "MemTotal:")
      return value * 1024;
  }
  return std::nullopt;
}

} // namespace

ServiceMemory serviceMemory(const MemoryFiles &files)
{
  std::optional<std::uint64_t> machine = machineMemory(files);
  std::optional<std::uint64_t> cgroup = cgroupLimit(files);
  // v1 writes "no limit" as a huge number, which the machine's memory is below.
  if (cgroup && (!machine || *cgroup < *machine))
    return {*cgroup, true};
  if (machine)
    return {*machine, false};
  return {};
}

} // namespace velmora
