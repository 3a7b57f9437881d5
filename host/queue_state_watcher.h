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
// Threads: start, stop and the destructor from the owner's thread; `queues` and `report` run
// on the watcher's thread (never with the watcher's own lock held).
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

#include <cups/ipp.h>

namespace velmora {

// How often the scheduler is asked.
inline constexpr std::chrono::milliseconds kQueueStatePeriod{2000};
// How long one round may wait for the scheduler (connecting and answering).
inline constexpr int kQueueStateTimeoutMs = 5000;

class QueueStateWatcher
{
public:
  // What to watch, asked each round: (queue name, printer name) pairs; a queue may stand
  // behind several printers.
  using Watched = std::vector<std::pair<std::string, std::string>>;
  using Queues = std::function<Watched()>;
  // The state of a watched printer's queue.
  using Report = std::function<void(const std::string &printer, const printer_status &status)>;

  QueueStateWatcher(Queues queues, Report report,
                    std::chrono::milliseconds period = kQueueStatePeriod);
  ~QueueStateWatcher();
  QueueStateWatcher(const QueueStateWatcher &) = delete;
  QueueStateWatcher &operator=(const QueueStateWatcher &) = delete;

  // Starts the thread (once; later calls do nothing).
  void start();
  // Ends the thread and waits for it (at most one round's timeout).
  void stop();

  // One round on the calling thread: asks the scheduler and reports the printers whose
  // queues it knows. False when the scheduler could not be asked.
  bool pollOnce();

private:
  void run();

  Queues m_queues;
  Report m_report;
  std::chrono::milliseconds m_period;
  std::mutex m_lock; // guards m_stop and m_started
  std::condition_variable m_wake;
  bool m_stop = false;
  bool m_started = false;
  bool m_unreachableLogged = false; // watcher thread only
  std::thread m_thread;
};

// A queue's state from its CUPS-Get-Printers group (printer-state, printer-is-accepting-jobs,
// printer-state-reasons, printer-state-message and the marker-* attributes): supplies in the
// PWG form ("index=1;class=...;type=...;unit=percent;maxcapacity=100;level=N;colorantname=...;").
printer_status queueStatusFromAttributes(ipp_t *group);

} // namespace velmora

#endif
