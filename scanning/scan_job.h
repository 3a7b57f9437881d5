// One eSCL scan job: its state as clients see it (Pending, Processing, Completed, Canceled,
// Aborted, with the reason), and the hand-over of its pages, band by band as the scanner
// reads them, from the scan thread that fills it (sane_device.h) to the connection that
// sends them (NextDocument), so a page is sent while it is still being scanned.
//
// Owns the rows scanned but not yet fetched: at most one page's pixels (the page being
// handed over), so the scanner waits for a slow client instead of the job growing.
//
// Threads: the scan thread calls the producer side (beginPage, pushRows, endPage, finish,
// cancelRequested); the connection threads call the consumer side and cancel; anyone reads
// the state. m_lock guards every member below it; m_changed is signalled on every change.
#ifndef VELMORA_SCANNING_SCAN_JOB_H
#define VELMORA_SCANNING_SCAN_JOB_H

#include "scanning/scan_types.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Bytes of rows the scanner hands over at a time: small enough that the first bytes of a
// page reach the client early, large enough that the hand-over costs nothing.
constexpr std::size_t SCAN_BAND_BYTES = 256 * 1024;

// Band buffers a job keeps for the scanner to fill again once the client has sent their rows
// (allocating fresh ones for every band costs a page fault per 4 KiB).
constexpr std::size_t SCAN_JOB_SPARE_BANDS = 2;

// A job whose client has asked nothing for this long is cancelled and its scanner freed. A
// client that scans asks again at least every SCAN_NEXT_DOCUMENT_WAIT plus the one second its
// 503 answer asks it to wait (about 3 s), or is reading a page; 15 s is five such rounds, so
// a slow client keeps its job, while a job that nobody fetches (the client went away, or
// someone holds the scanner on purpose) keeps everyone else from scanning for 15 s at most.
constexpr std::chrono::seconds SCAN_JOB_IDLE_TIMEOUT{15};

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
  Page,   // a page is handed over: its rows follow (takeRows)
  NotYet, // the page is still being scanned
  NoMore, // every page was delivered
  Failed, // the job ended without (more) pages: see failure()
};

// What a consumer gets when it asks for the next rows of the page it took.
enum class ScanRows
{
  Rows,    // a band of rows
  PageEnd, // every row of the page was handed over
  NotYet,  // no rows came within the wait
  Failed,  // the job ended before the page did: the page is incomplete
};

const char *scan_job_state_name(ScanJobState state);

class ScanJob
{
public:
  // id: the job's identifier in its URI; idleTimeout: see SCAN_JOB_IDLE_TIMEOUT; owner: who
  // may fetch and delete it (the creator's key, see escl_scanners.h).
  ScanJob(std::string id, ScanSettings settings,
          std::chrono::milliseconds idleTimeout = SCAN_JOB_IDLE_TIMEOUT, std::string owner = {});

  const std::string &id() const { return m_id; }
  const std::string &owner() const { return m_owner; }
  const ScanSettings &settings() const { return m_settings; }

  // ---- The scan thread ----
  // Marks the job as scanning.
  void started();
  // A page of this shape begins; its rows follow (exactly info.height of them), then endPage.
  // The job holds at most this page's pixels (at least one band) for its client.
  void beginPage(const ScanPageInfo &info);
  // Queues the next rows of the page (band), waiting while the job holds as many as it may;
  // band is left empty, with a spare buffer when the job has one. False (the rows dropped)
  // once the job is cancelled or its client has been idle for the idle timeout (the job then
  // ends Canceled, TimedOut).
  bool pushRows(ScanBand *band);
  // The page is complete.
  void endPage();
  // The scanning has ended: with None, the job completes once its pages are fetched; else it
  // ends Aborted (or Canceled for Canceled/TimedOut) after the whole pages already queued; a
  // page the scanner did not finish is never completed.
  void finish(ScanFailure failure);
  // True once the job is cancelled (by its client or for idleness).
  bool cancelRequested() const;

  // ---- The connections ----
  // The next page: waits up to wait for one to begin, and for another connection to finish
  // the page it is sending. On Page, info is the page's shape and the caller takes its rows
  // with takeRows until PageEnd (or cancels the job). Touches the job (its client is active).
  ScanNext takePage(ScanPageInfo *info, std::chrono::milliseconds wait);
  // The next rows of the page taken into band: waits up to wait for them. The buffer band
  // held (rows already sent) is kept as a spare while the scanner still scans. Touches the
  // job.
  ScanRows takeRows(ScanBand *band, std::chrono::milliseconds wait);
  // Cancels the job (DELETE): the scan stops at its next read; queued rows are dropped.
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
  // One step of the hand-over: a page's beginning, a band of its rows, or its end.
  struct Entry
  {
    enum Kind
    {
      Begin,
      Rows,
      End,
    } kind;
    ScanPageInfo info; // Begin
    ScanBand band;     // Rows
  };

  bool idleLocked(std::chrono::steady_clock::time_point now) const;
  void endLocked(ScanJobState state, ScanFailure failure);
  void settleLocked();
  void dropUnfinishedPageLocked();

  const std::string m_id;
  const std::string m_owner;
  const ScanSettings m_settings;
  const std::chrono::milliseconds m_idleTimeout;
  const std::chrono::steady_clock::time_point m_created;

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  ScanJobState m_state = ScanJobState::Pending;
  ScanFailure m_failure = ScanFailure::None;
  bool m_scanning = true; // the scan thread has not finished
  bool m_cancel = false;  // cancelled: the scan thread stops
  bool m_sending = false; // a connection has taken a page and not all of its rows yet
  std::deque<Entry> m_queue;
  std::size_t m_queuedBytes = 0;      // pixels in m_queue
  std::size_t m_queueLimit = 0;       // the page's pixels (at least one band)
  int m_queuedPages = 0;              // Begin entries in m_queue
  std::vector<pixel_buffer> m_spares; // at most SCAN_JOB_SPARE_BANDS, empty, for pushRows
  int m_scanned = 0;                  // pages the scanner completed
  int m_delivered = 0;                // pages handed to a client
  std::chrono::steady_clock::time_point m_lastActivity;
};

#endif
