// Whole files read and written in one call, bytes as they are. No GoogleTest here: service
// test helpers without it use these too.
#ifndef VELMORA_TESTS_SUPPORT_FILES_H
#define VELMORA_TESTS_SUPPORT_FILES_H

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::test {

// The file's bytes ("" when it can't be read).
inline std::string readFile(const std::filesystem::path &p)
{
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file with bytes, making its folder first.
inline void writeFile(const std::filesystem::path &p, const std::string &bytes)
{
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs write in a child process whose files may not grow past limit bytes (a write past it
// fails with EFBIG, as a full disk fails one with ENOSPC): 1 when write reported success,
// 0 when it reported failure, -1 when the child did not end normally.
template <typename Write> int resultWithFileSizeLimit(rlim_t limit, Write write)
{
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0)
    return -1;
  if (child == 0)
  {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit size_limit = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &size_limit) != 0)
      _exit(3);
    _exit(write() ? 1 : 0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
    return -1;
  return WEXITSTATUS(status);
}

} // namespace velmora::test

#endif
