// ChildProcesses: programs the host starts for received documents (the desktop's opener, a
// chosen application). Programs are started directly with posix_spawn, never through a shell,
// with standard input from /dev/null and no other descriptor of ours; every started program
// is reaped when it ends, so none is left as a zombie.
//
// Owns one reaper thread, started with the first adopted child and ended by the destructor
// (children still running are left running: they belong to the user's desktop). Any thread
// may call in; m_lock guards the list of children, the turns of each group and the reaper's
// state.
//
// Groups: a caller that bounds how many programs of one kind run at once takes a turn in a
// named group (waitForTurn), then hands the started child to the group (adopt with the group)
// or gives the turn back (leaveTurn); the turn ends when the child is reaped.
#ifndef VELMORA_HOST_CHILD_PROCESSES_H
#define VELMORA_HOST_CHILD_PROCESSES_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace velmora {

// How often the reaper looks for ended children.
inline constexpr std::chrono::milliseconds kReapPeriod{500};

class ChildProcesses
{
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
  // Waits at most timeout (less when *abort is raised) for the child to end. Its exit status
  // (0-255, or 128 + signal), or nullopt when it still runs; a child still running is then
  // adopted (into group, whose turn it holds). A child that ended leaves its group's turn to
  // the caller (leaveTurn).
  std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout,
                             const std::atomic<int> *abort = nullptr,
                             const std::string &group = std::string());
  // Reaps the child whenever it ends; with a group, its turn in the group ends then.
  void adopt(pid_t pid, const std::string &group = std::string());
  // Takes a turn in group once fewer than max turns are taken, waiting at most timeout (less
  // when *abort is raised). False when no turn came.
  bool waitForTurn(const std::string &group, std::size_t max, std::chrono::milliseconds timeout,
                   const std::atomic<int> *abort = nullptr);
  // Gives back a turn taken with waitForTurn whose child was never started.
  void leaveTurn(const std::string &group);
  // Turns taken in group (children running and turns not yet handed a child).
  std::size_t turns(const std::string &group) const;
  // Children adopted and not yet reaped.
  std::size_t pending() const;

private:
  void reapLoop();

  struct Child
  {
    pid_t pid;
    std::string group;
  };
  void leaveTurnNoLock(const std::string &group);

  mutable std::mutex m_lock;
  std::condition_variable m_wake;  // the reaper's period, new children
  std::condition_variable m_ended; // a turn ended
  std::vector<Child> m_children;
  std::map<std::string, std::size_t> m_turns;
  std::thread m_reaper;
  bool m_stopping = false;
};

} // namespace velmora

#endif
