#include "diagnostics/program_dir.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace velmora {

std::string programDirectory()
{
  const char *home = getenv("VELMORA_HOME");
  if (home && *home) {
    std::string dir(home);
    while (dir.size() > 1 && dir.back() == '/')
      dir.pop_back();
    return dir;
  }
  char exe[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (len <= 0)
    return ".";
  std::string path(exe, static_cast<size_t>(len));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string programFile(const std::string &name)
{
  std::string dir = programDirectory();
  return dir == "/" ? dir + name : dir + "/" + name;
}

} // namespace velmora
