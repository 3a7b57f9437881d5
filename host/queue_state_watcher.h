// QueueStateWatcher: tells the shared printers what state the CUPS queues behind them are in,
// so that a phone sees "stopped", "not accepting", "offline", "media-empty" or low toner
// instead of "printing" while the real printer can't.
//
// Owns one thread. Every kQueueStatePeriod it asks the scheduler (the one libcups finds, as
// for every CUPS client) once, with one CUPS-Get-Printers request for every queue, and hands
// the state of each queue the host shares to `report`. Client requests never reach the
// scheduler: they read what was reported last. Between rounds the thread sleeps; stop() wakes
// and joins it. A scheduler that can't be reached is logged once and asked again next round;
// queues keep their last reported state meanwhile.
//
// It also follows CUPS jobs (followJobs): each round, after the queues, it asks the scheduler
// for every job `jobs` names (Get-Job-Attributes, one connection) and hands what it saw to
// `seen`; the owner bounds how many jobs it names.
//
// Threads: start, stop and the destructor from the owner's thread; `queues`, `report`, `jobs`
// and `seen` run on the watcher's thread (never with the watcher's own lock held).
#ifndef VELMORA_HOST_QUEUE_STATE_WATCHER_H
#define VELMORA_HOST_QUEUE_STATE_WATCHER_H

#include "service/printer_status.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cups/http.h>
#include <cups/ipp.h>

namespace velmora {

// How often the scheduler is asked.
inline constexpr std::chrono::milliseconds kQueueStatePeriod{2000};
// How long one round may wait for the scheduler (connecting and answering).
inline constexpr int kQueueStateTimeoutMs = 5000;

// A CUPS job as the watcher last saw it.
struct QueueJobState
{
  ipp_jstate_t state = IPP_JSTATE_PENDING;
  std::vector<std::string> reasons; // job-state-reasons, "none" left out
  std::string message;              // job-state-message
  bool known = true;                // false: the scheduler knows no such job any more
};

// Words for a CUPS job that has not ended, as its sender and the Jobs page see it: "Waiting:
// the queue is paused" while its queue is stopped, "Held in the CUPS queue", "Waiting in the
// CUPS queue" or "Printing".
std::string queueJobStateText(const QueueJobState &state, bool queuePaused);

class QueueStateWatcher
{
public:
  // What to watch, asked each round: (queue name, printer name) pairs; a queue may stand
  // behind several printers.
  using Watched = std::vector<std::pair<std::string, std::string>>;
  using Queues = std::function<Watched()>;
  // The state of a watched printer's queue.
  using Report = std::function<void(const std::string &printer, const printer_status &status)>;

  // The CUPS jobs to follow, asked each round: (queue, CUPS job-id) pairs.
  using Jobs = std::function<std::vector<std::pair<std::string, int>>()>;
  // What CUPS said of one of them; queuePaused: its queue was stopped this round.
  using JobSeen = std::function<void(const std::string &queue, int id, const QueueJobState &state,
                                     bool queuePaused)>;

  QueueStateWatcher(Queues queues, Report report,
                    std::chrono::milliseconds period = kQueueStatePeriod);
  ~QueueStateWatcher();
  QueueStateWatcher(const QueueStateWatcher &) = delete;
  QueueStateWatcher &operator=(const QueueStateWatcher &) = delete;

  // Sets how jobs are followed; before start.
  void followJobs(Jobs jobs, JobSeen seen);
  // Starts the thread (once; later calls do nothing).
  void start();
  // Asks for a round now (a job was handed to a queue).
  void wake();
  // Asks for a round now and waits until one has ended (a queue was just changed), at most
  // timeout. False when none ended in time or the thread does not run.
  bool refreshNow(std::chrono::milliseconds timeout);
  // Ends the thread and waits for it (at most one round's timeout).
  void stop();

  // One round on the calling thread: asks the scheduler and reports the printers whose
  // queues it knows. False when the scheduler could not be asked.
  bool pollOnce();

private:
  void run();

  // The followed jobs' round, on the connection of the queues' round; stopped: the queues
  // found stopped in it.
  void pollJobs(http_t *http, const std::vector<std::pair<std::string, int>> &jobs,
                const std::vector<std::string> &stopped);

  Queues m_queues;
  Report m_report;
  Jobs m_jobs;
  JobSeen m_jobSeen;
  std::chrono::milliseconds m_period;
  std::mutex m_lock; // guards m_stop and m_started
  std::condition_variable m_wake;
  bool m_stop = false;
  bool m_started = false;
  bool m_woken = false;
  unsigned long m_rounds = 0; // rounds ended (m_lock)
  std::condition_variable m_roundEnded;
  bool m_unreachableLogged = false; // watcher thread only
  std::thread m_thread;
};

// A queue's state from its CUPS-Get-Printers group (printer-state, printer-is-accepting-jobs,
// printer-state-reasons, printer-state-message and the marker-* attributes): supplies in the
// PWG form ("index=1;class=...;type=...;unit=percent;maxcapacity=100;level=N;colorantname=...;").
printer_status queueStatusFromAttributes(ipp_t *group);

} // namespace velmora

#endif
