// Which threads of this process would run the crash handler on their own stack (where a
// stack overflow leaves no dump): each thread is sent a signal whose handler notes whether it
// runs on an alternate signal stack. No GoogleTest here.
//
// A sanitizer build gives every thread a signal stack of its own; a test of ours runs this in
// a child started with ASAN_OPTIONS use_sigaltstack=0, as a release build has none.
#ifndef VELMORA_TESTS_SUPPORT_SIGNAL_STACKS_H
#define VELMORA_TESTS_SUPPORT_SIGNAL_STACKS_H

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmora::test {

// Threads a probe answers for at most.
inline constexpr int kSignalStackProbeThreads = 256;

struct SignalStackProbe
{
  std::atomic<int> next{0};     // the next free slot
  std::atomic<int> answered{0}; // slots written
  std::atomic<pid_t> thread[kSignalStackProbeThreads];
  std::atomic<bool> onStack[kSignalStackProbeThreads];
};

inline SignalStackProbe &signalStackProbe()
{
  static SignalStackProbe probe;
  return probe;
}

// The probe's handler: notes the thread and whether it runs on an alternate stack (only
// async-signal-safe calls).
inline void noteSignalStack(int)
{
  stack_t current;
  bool on = sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK);
  SignalStackProbe &probe = signalStackProbe();
  int slot = probe.next.fetch_add(1);
  if (slot >= kSignalStackProbeThreads)
    return;
  probe.thread[slot] = pid_t(syscall(SYS_gettid));
  probe.onStack[slot] = on;
  probe.answered++;
}

// The ids of this process's threads now.
inline std::set<pid_t> processThreads()
{
  std::set<pid_t> ids;
  if (DIR *dir = opendir("/proc/self/task"))
  {
    while (dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.')
        ids.insert(pid_t(atoi(entry->d_name)));
    closedir(dir);
  }
  return ids;
}

// The threads (all but the calling one and those in ignored) that ran the probe on their own
// stack, or did not answer within a few seconds. Serial: one probe at a time.
inline std::vector<pid_t> threadsWithoutSignalStack(const std::set<pid_t> &ignored)
{
  struct sigaction action, previous;
  memset(&action, 0, sizeof action);
  action.sa_handler = noteSignalStack;
  action.sa_flags = SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, &previous);
  SignalStackProbe &probe = signalStackProbe();
  probe.next = 0;
  probe.answered = 0;
  pid_t self = pid_t(syscall(SYS_gettid));
  std::set<pid_t> asked;
  for (pid_t id : processThreads())
    if (id != self && !ignored.count(id) && syscall(SYS_tgkill, getpid(), id, SIGUSR2) == 0)
      asked.insert(id);
  for (int i = 0; i < 50 && probe.answered.load() < int(asked.size()); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sigaction(SIGUSR2, &previous, nullptr);
  std::set<pid_t> good;
  for (int i = 0; i < probe.answered.load() && i < kSignalStackProbeThreads; i++)
    if (probe.onStack[i])
      good.insert(probe.thread[i]);
  std::vector<pid_t> without;
  for (pid_t id : asked)
    if (!good.count(id))
      without.push_back(id);
  return without;
}

} // namespace velmora::test

#endif
