// One eSCL scan job: its state as clients see it (Pending, Processing, Completed, Canceled,
// Aborted, with the reason), and the hand-over of its pages from the scan thread that fills
// it (sane_device.h) to the connections that fetch them (NextDocument).
//
// Owns the pages scanned but not yet fetched: at most SCAN_JOB_QUEUED_PAGES, so a job holds
// one finished page beside the one being scanned, whatever its length.
//
// Threads: the scan thread calls the producer side (pushPage, finish, cancelRequested); the
// connection threads call the consumer side and cancel; anyone reads the state. m_lock
// guards every member below it; m_changed is signalled on every change.
#ifndef VELMORA_SCANNING_SCAN_JOB_H
#define VELMORA_SCANNING_SCAN_JOB_H

#include "scanning/scan_types.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

// Pages a job holds that its client has not fetched yet; the scanner waits for the client.
constexpr std::size_t SCAN_JOB_QUEUED_PAGES = 1;

// A job whose client has asked nothing for this long is cancelled and its scanner freed.
constexpr std::chrono::seconds SCAN_JOB_IDLE_TIMEOUT{60};

// The job states of eSCL.
enum class ScanJobState
{
  Pending,
  Processing,
  Completed,
  Canceled,
  Aborted,
};

// Why a job ended other than completed (and what the scanner's status shows).
enum class ScanFailure
{
  None,
  FeederEmpty, // no paper in the feeder
  Jammed,      // the feeder jammed
  CoverOpen,   // the cover or the feeder's hatch is open
  Busy,        // the device is used by another program
  DeviceError, // any other failure of the device or its backend
  Canceled,    // the client cancelled (DELETE)
  TimedOut,    // the client stopped asking
};

// What a consumer gets when it asks for the next page.
enum class ScanNext
{
  Page,   // a page is handed over
  NotYet, // the page is still being scanned
  NoMore, // every page was delivered
  Failed, // the job ended without (more) pages: see failure()
};

const char *scan_job_state_name(ScanJobState state);

class ScanJob
{
public:
  // id: the job's identifier in its URI; idleTimeout: see SCAN_JOB_IDLE_TIMEOUT.
  ScanJob(std::string id, ScanSettings settings,
          std::chrono::milliseconds idleTimeout = SCAN_JOB_IDLE_TIMEOUT);

  const std::string &id() const { return m_id; }
  const ScanSettings &settings() const { return m_settings; }

  // ---- The scan thread ----
  // Marks the job as scanning.
  void started();
  // Queues a scanned page, waiting while SCAN_JOB_QUEUED_PAGES wait to be fetched. False
  // (the page dropped) once the job is cancelled or its client has been idle for the idle
  // timeout (the job then ends Canceled, TimedOut).
  bool pushPage(ScanPage &&page);
  // The scanning has ended: with None, the job completes once its pages are fetched; else it
  // ends Aborted (or Canceled for Canceled/TimedOut) after the pages already queued.
  void finish(ScanFailure failure);
  // True once the job is cancelled (by its client or for idleness).
  bool cancelRequested() const;

  // ---- The connections ----
  // The next page: waits up to wait for one. Touches the job (its client is active).
  ScanNext takePage(ScanPage *page, std::chrono::milliseconds wait);
  // Cancels the job (DELETE): the scan stops at its next read; queued pages are dropped.
  // False when the job had already ended.
  bool cancel();
  // The client is active (any request about the job).
  void touch();
  // Ends a job whose scanning has ended but whose client has gone idle with pages left;
  // true when it did (the job no longer holds its scanner).
  bool expireIfIdle();

  // ---- State ----
  ScanJobState state() const;
  ScanFailure failure() const;
  // True while the job holds its scanner: scanning, or pages waiting to be fetched.
  bool active() const;
  int imagesCompleted() const;
  int imagesToTransfer() const;
  // Seconds since the job was created.
  long ageSeconds() const;

private:
  bool idleLocked(std::chrono::steady_clock::time_point now) const;
  void endLocked(ScanJobState state, ScanFailure failure);

  const std::string m_id;
  const ScanSettings m_settings;
  const std::chrono::milliseconds m_idleTimeout;
  const std::chrono::steady_clock::time_point m_created;

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  ScanJobState m_state = ScanJobState::Pending;
  ScanFailure m_failure = ScanFailure::None;
  bool m_scanning = true; // the scan thread has not finished
  bool m_cancel = false;  // cancelled: the scan thread stops
  std::deque<ScanPage> m_pages;
  int m_scanned = 0;   // pages the scanner delivered
  int m_delivered = 0; // pages handed to the client
  std::chrono::steady_clock::time_point m_lastActivity;
};

#endif
