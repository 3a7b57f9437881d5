#include "host/child_processes.h"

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
  int error = searchPath ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                         : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
  {
    errno = error;
    return -1;
  }
  return pid;
}

std::optional<int> ChildProcesses::waitFor(pid_t pid, std::chrono::milliseconds timeout)
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;)
  {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR)
      return 255; // not our child any more: nothing to wait for
    if (std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  adopt(pid);
  return std::nullopt;
}

void ChildProcesses::adopt(pid_t pid)
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_children.push_back(pid);
  if (!m_reaper.joinable())
    m_reaper = std::thread(&ChildProcesses::reapLoop, this);
  m_wake.notify_all();
}

std::size_t ChildProcesses::pending() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return m_children.size();
}

void ChildProcesses::reapLoop()
{
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_stopping)
  {
    m_children.erase(std::remove_if(m_children.begin(), m_children.end(),
                                    [](pid_t pid) {
                                      int status = 0;
                                      pid_t done = waitpid(pid, &status, WNOHANG);
                                      return done == pid || (done < 0 && errno == ECHILD);
                                    }),
                     m_children.end());
    m_wake.wait_for(lock, kReapPeriod);
  }
}

} // namespace velmora
