/*
 * Starts helper programs, waits for them for a limited time, and hands those still running to a
 * reaper thread that collects them later. Turns per group cap how many run together: waitForTurn
 * takes one, and the reaper gives it back when an adopted child with a non-empty group ends.
 * m_lock guards the children list, turn counts and stopping flag; m_wake wakes the reaper, m_ended
 * wakes turn waiters. The reaper starts with the first adopted child and the destructor stops and
 * joins it.
 */
#include "host/child_processes.h"

#include "diagnostics/crash_handler.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace velmora {

ChildProcesses::~ChildProcesses()
{
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Set under the lock so the reaper cannot miss it between its check and its wait.
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_reaper.joinable())
    m_reaper.join();
}

pid_t ChildProcesses::spawn(const std::string &program, const std::vector<std::string> &arguments,
                            bool searchPath)
{
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &argument : arguments)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads end of file from standard input; standard output and error stay this
  // process's.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Connections, listeners and spool files stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The program starts with default signal handling and nothing blocked, whatever this
  // thread has blocked (the headless program blocks its stop signals).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int error = searchPath
                  ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                  : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
  {
    // posix_spawn reports failure as its result, not through errno, so it is copied there for
    // callers.
    errno = error;
    return -1;
  }
  return pid;
}

std::optional<int> ChildProcesses::waitFor(pid_t pid, std::chrono::milliseconds timeout,
                                           const std::atomic<int> *abort, const std::string &group)
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;)
  {
    int status = 0;
    // WNOHANG polls; between polls the thread sleeps 20 ms until the deadline or abort.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR)
      return 255; // not our child any more: nothing to wait for
    if (std::chrono::steady_clock::now() >= deadline || (abort && abort->load() != 0))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child still running after the deadline or abort goes to the reaper; a child reaped here does
  // not give back its turn.
  adopt(pid, group);
  return std::nullopt;
}

void ChildProcesses::adopt(pid_t pid, const std::string &group)
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_children.push_back({pid, group});
  if (!m_reaper.joinable())
    m_reaper = std::thread(&ChildProcesses::reapLoop, this);
  m_wake.notify_all();
}

bool ChildProcesses::waitForTurn(const std::string &group, std::size_t max,
                                 std::chrono::milliseconds timeout, const std::atomic<int> *abort)
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(m_lock);
  // operator[] inserts a zero count for a new group; with max 2 and two turns taken, a third
  // caller waits.
  while (m_turns[group] >= max)
  {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (abort && abort->load() != 0))
      return false;
    // Woken when a turn ends; the abort flag is looked at every reaper period.
    m_ended.wait_for(lock,
                     std::min<std::chrono::steady_clock::duration>(deadline - now, kReapPeriod));
  }
  m_turns[group]++;
  return true;
}

void ChildProcesses::leaveTurnNoLock(const std::string &group)
{
  auto it = m_turns.find(group);
  if (it == m_turns.end())
    return;
  // A group back at zero is erased so the map holds only groups in use.
  if (--it->second == 0)
    m_turns.erase(it);
  m_ended.notify_all();
}

void ChildProcesses::leaveTurn(const std::string &group)
{
  std::lock_guard<std::mutex> lock(m_lock);
  leaveTurnNoLock(group);
}

std::size_t ChildProcesses::turns(const std::string &group) const
{
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_turns.find(group);
  return it == m_turns.end() ? 0 : it->second;
}

std::size_t ChildProcesses::pending() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return m_children.size();
}

void ChildProcesses::reapLoop()
{
  // A crash on this thread (a stack overflow too) still leaves its dump.
  CrashSignalStack crashStack;
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_stopping)
  {
    for (auto it = m_children.begin(); it != m_children.end();)
    {
      int status = 0;
      // Runs under m_lock, which is released only while waiting, so a turn ends here under the
      // same lock waitForTurn uses.
      pid_t done = waitpid(it->pid, &status, WNOHANG);
      // ECHILD means the child is no longer this process's to wait for, so it is dropped too.
      if (done == it->pid || (done < 0 && errno == ECHILD))
      {
        if (!it->group.empty())
          leaveTurnNoLock(it->group);
        it = m_children.erase(it);
      }
      else
        ++it;
    }
    m_wake.wait_for(lock, kReapPeriod);
  }
}

} // namespace velmora
