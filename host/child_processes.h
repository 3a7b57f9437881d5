// ChildProcesses: programs the host starts for received documents (the desktop's opener, a
// chosen application). Programs are started directly with posix_spawn, never through a shell,
// with standard input from /dev/null and no other descriptor of ours; every started program
// is reaped when it ends, so none is left as a zombie.
//
// Owns one reaper thread, started with the first adopted child and ended by the destructor
// (children still running are left running: they belong to the user's desktop). Any thread
// may call in; m_lock guards the list of children and the reaper's state.
#ifndef VELMORA_HOST_CHILD_PROCESSES_H
#define VELMORA_HOST_CHILD_PROCESSES_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace velmora {

// How often the reaper looks for ended children.
inline constexpr std::chrono::milliseconds kReapPeriod{500};

class ChildProcesses {
public:
  ChildProcesses() = default;
  ~ChildProcesses();
  ChildProcesses(const ChildProcesses &) = delete;
  ChildProcesses &operator=(const ChildProcesses &) = delete;

  // Starts program with the arguments that follow argv[0]; with searchPath a bare name is
  // looked up in PATH. Returns the process id, or -1 with errno set when it cannot be started
  // (missing, not executable).
  pid_t spawn(const std::string &program, const std::vector<std::string> &arguments,
              bool searchPath);
  // Waits at most timeout for the child to end. Its exit status (0-255, or 128 + signal), or
  // nullopt when it still runs; a child still running is then adopted.
  std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout);
  // Reaps the child whenever it ends.
  void adopt(pid_t pid);
  // Children adopted and not yet reaped.
  std::size_t pending() const;

private:
  void reapLoop();

  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  std::vector<pid_t> m_children;
  std::thread m_reaper;
  bool m_stopping = false;
};

} // namespace velmora

#endif
