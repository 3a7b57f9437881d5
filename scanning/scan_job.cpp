// One scan job's state and page hand-over (see scan_job.h).
#include "scanning/scan_job.h"

#include <algorithm>
#include <cstring>

// ScanFormat::Jpeg breaks out of the switch to the final return, so Jpeg and any value outside the
// three enumerators both map to "image/jpeg".
const char *scan_format_type(ScanFormat format)
{
  switch (format)
  {
  case ScanFormat::Pdf: return "application/pdf";
  case ScanFormat::Png: return "image/png";
  case ScanFormat::Jpeg: break;
  }
  return "image/jpeg";
}

// Compares case-insensitively with strcasecmp, so "IMAGE/PNG" matches, and "image/jpg" is taken as
// Jpeg. On false, *format is left untouched.
bool scan_format_from_type(const std::string &type, ScanFormat *format)
{
  static const struct
  {
    const char *type;
    ScanFormat format;
  } kTypes[] = {{"application/pdf", ScanFormat::Pdf},
                {"image/jpeg", ScanFormat::Jpeg},
                {"image/jpg", ScanFormat::Jpeg},
                {"image/png", ScanFormat::Png}};
  for (const auto &entry : kTypes)
    if (!strcasecmp(type.c_str(), entry.type))
    {
      *format = entry.format;
      return true;
    }
  return false;
}

// A value outside the enumerators reads as "Aborted".
const char *scan_job_state_name(ScanJobState state)
{
  switch (state)
  {
  case ScanJobState::Pending: return "Pending";
  case ScanJobState::Processing: return "Processing";
  case ScanJobState::Completed: return "Completed";
  case ScanJobState::Canceled: return "Canceled";
  case ScanJobState::Aborted: return "Aborted";
  }
  return "Aborted";
}

ScanJob::ScanJob(std::string id, ScanSettings settings, std::chrono::milliseconds idleTimeout,
                 std::string owner)
    : m_id(std::move(id)), m_owner(std::move(owner)), m_settings(settings),
      m_idleTimeout(idleTimeout), m_created(std::chrono::steady_clock::now()),
      m_lastActivity(m_created)
{}

// The caller holds m_lock. The comparison is >=, so the job counts as idle at the timeout exactly.
// For example, with a 15 s timeout and last activity at 100 s, the job is idle at 115 s.
bool ScanJob::idleLocked(std::chrono::steady_clock::time_point now) const
{
  return now - m_lastActivity >= m_idleTimeout;
}

// Clearing m_sending makes a connection inside takeRows return Failed on its next pass. Callers
// that must stop the scan thread set m_cancel before calling this.
void ScanJob::endLocked(ScanJobState state, ScanFailure failure)
{
  m_state = state;
  m_failure = failure;
  m_queue.clear();
  m_queuedBytes = 0;
  m_queuedPages = 0;
  m_sending = false;
  m_spares.clear();
  m_changed.notify_all();
}

// Once the scanning has ended and nothing is left to hand over, the job ends completed or
// aborted (by the failure that ended the scanning).
void ScanJob::settleLocked()
{
  // The job stays open while the scan thread runs, a connection is mid-page, or entries wait.
  // States already ended are not rewritten, but waiters are still woken.
  if (m_scanning || m_sending || !m_queue.empty())
    return;
  if (m_state == ScanJobState::Pending || m_state == ScanJobState::Processing)
    m_state = m_failure == ScanFailure::None ? ScanJobState::Completed : ScanJobState::Aborted;
  m_changed.notify_all();
}

// Drops the entries of a page the scanner began and never ended: the queue's tail after its
// last End.
void ScanJob::dropUnfinishedPageLocked()
{
  // Walks back from the tail. For example, the queue [Begin A, Rows, End, Begin B, Rows] loses its
  // last Rows (their bytes) and Begin B (one queued page), leaving page A whole. If B's Begin was
  // already taken, only its Rows go.
  while (!m_queue.empty() && m_queue.back().kind != Entry::End)
  {
    Entry &last = m_queue.back();
    if (last.kind == Entry::Rows)
      m_queuedBytes -= last.band.pixels.size();
    else
      m_queuedPages--;
    m_queue.pop_back();
  }
}

void ScanJob::started()
{
  std::lock_guard<std::mutex> lock(m_lock);
  // Only Pending advances; a job already cancelled keeps its state.
  if (m_state == ScanJobState::Pending)
    m_state = ScanJobState::Processing;
  m_changed.notify_all();
}

void ScanJob::beginPage(const ScanPageInfo &info)
{
  std::lock_guard<std::mutex> lock(m_lock);
  // After a cancel, endLocked has emptied the queue, so a late Begin is ignored rather than
  // queued.
  if (m_cancel)
    return;
  // For example, 2550 × 3 × 3508 gives a limit of 26,836,200 bytes. A 100 × 1 × 100 grey page
  // (10,000 bytes) gets SCAN_BAND_BYTES instead. Each page replaces the limit of the one before.
  std::size_t bytes =
      std::size_t(info.width) * std::size_t(info.components) * std::size_t(info.height);
  m_queueLimit = std::max(bytes, SCAN_BAND_BYTES);
  m_queue.push_back({Entry::Begin, info, {}});
  m_queuedPages++;
  m_changed.notify_all();
}

bool ScanJob::pushRows(ScanBand *band)
{
  std::unique_lock<std::mutex> lock(m_lock);
  const std::size_t bytes = band->pixels.size();
  // The checks are repeated after every wake, since the wait ends on a notify, at the idle
  // deadline, or spuriously.
  for (;;)
  {
    if (m_cancel)
      return false;
    auto now = std::chrono::steady_clock::now();
    if (idleLocked(now))
    {
      m_cancel = true;
      endLocked(ScanJobState::Canceled, ScanFailure::TimedOut);
      return false;
    }
    // An empty queue always takes a band, so a band larger than the limit cannot stall.
    if (m_queuedBytes == 0 || m_queuedBytes + bytes <= m_queueLimit)
      break;
    // The scan thread waits until the moment the client would turn idle. Any takePage, takeRows or
    // touch moves m_lastActivity and notifies, so the next pass computes a later deadline.
    m_changed.wait_until(lock, m_lastActivity + m_idleTimeout);
  }
  m_queuedBytes += bytes;
  // The band is moved into the queue. The caller's band is then reset and, where possible,
  // refilled with an empty spare vector that keeps its capacity, so the scan thread reuses that
  // memory.
  m_queue.push_back({Entry::Rows, {}, std::move(*band)});
  *band = ScanBand();
  if (!m_spares.empty())
  {
    band->pixels = std::move(m_spares.back());
    m_spares.pop_back();
  }
  m_changed.notify_all();
  return true;
}

void ScanJob::endPage()
{
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_cancel)
    return;
  m_queue.push_back({Entry::End, {}, {}});
  m_scanned++;
  m_changed.notify_all();
}

void ScanJob::finish(ScanFailure failure)
{
  std::lock_guard<std::mutex> lock(m_lock);
  // Clearing m_scanning lets settleLocked finish the job and lets takeRows detect a page cut
  // short.
  m_scanning = false;
  m_spares.clear(); // nothing more to fill: a kept job holds no buffers
  // A job already ended by a cancel or by idleness only wakes its waiters here.
  if (m_state == ScanJobState::Canceled || m_state == ScanJobState::Aborted)
  {
    m_changed.notify_all();
    return;
  }
  if (failure == ScanFailure::Canceled || failure == ScanFailure::TimedOut)
  {
    endLocked(ScanJobState::Canceled, failure);
    return;
  }
  // Whole pages already scanned stay fetchable; the job reads as aborted once they are gone.
  m_failure = failure;
  dropUnfinishedPageLocked();
  settleLocked();
  m_changed.notify_all();
}

bool ScanJob::cancelRequested() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return m_cancel;
}

ScanNext ScanJob::takePage(ScanPageInfo *info, std::chrono::milliseconds wait)
{
  std::unique_lock<std::mutex> lock(m_lock);
  // Asking counts as client activity, and the wait is measured from this moment.
  m_lastActivity = std::chrono::steady_clock::now();
  auto deadline = m_lastActivity + wait;
  bool timedOut = false; // the conditions are checked once more after the wait
  for (;;)
  {
    // Only one connection sends at a time. A Begin at the front means the previous page's End has
    // already been taken.
    if (!m_sending && !m_queue.empty() && m_queue.front().kind == Entry::Begin)
    {
      *info = m_queue.front().info;
      m_queue.pop_front();
      m_queuedPages--;
      m_sending = true;
      m_delivered++;
      m_lastActivity = std::chrono::steady_clock::now();
      m_changed.notify_all();
      return ScanNext::Page;
    }
    if (!m_sending && !m_queue.empty())
    {
      // Rows of a page nobody sends (cannot happen: a broken-off page cancels the job).
      m_queue.clear();
      m_queuedBytes = 0;
      m_queuedPages = 0;
      m_changed.notify_all();
    }
    // This can turn the job Completed once scanning has ended and the last page has been sent.
    settleLocked();
    if (m_state == ScanJobState::Completed)
      return ScanNext::NoMore;
    if (m_state == ScanJobState::Canceled || m_state == ScanJobState::Aborted)
      return ScanNext::Failed;
    // After a timeout the loop makes one more pass, so a page that arrives at the deadline is
    // still handed out.
    if (timedOut)
      return ScanNext::NotYet;
    timedOut = m_changed.wait_until(lock, deadline) == std::cv_status::timeout;
  }
}

ScanRows ScanJob::takeRows(ScanBand *band, std::chrono::milliseconds wait)
{
  std::unique_lock<std::mutex> lock(m_lock);
  // The sent buffer is kept only while scanning continues, there is no cancel, and fewer than
  // SCAN_JOB_SPARE_BANDS spares exist; otherwise it is freed by the reset below.
  if (band->pixels.capacity() > 0 && m_spares.size() < SCAN_JOB_SPARE_BANDS && m_scanning &&
      !m_cancel)
  {
    band->pixels.clear();
    m_spares.push_back(std::move(band->pixels));
  }
  *band = ScanBand();
  m_lastActivity = std::chrono::steady_clock::now();
  auto deadline = m_lastActivity + wait;
  bool timedOut = false; // the conditions are checked once more after the wait
  for (;;)
  {
    // A caller holding no page gets Failed, as does any caller after endLocked, which cleared
    // m_sending.
    if (!m_sending || m_state == ScanJobState::Canceled || m_state == ScanJobState::Aborted)
      return ScanRows::Failed;
    if (!m_queue.empty())
    {
      Entry &next = m_queue.front();
      if (next.kind == Entry::Rows)
      {
        *band = std::move(next.band);
        m_queuedBytes -= band->pixels.size();
        m_queue.pop_front();
        m_changed.notify_all();
        return ScanRows::Rows;
      }
      // An End (a Begin cannot come before its page's End).
      m_queue.pop_front();
      // Clearing m_sending lets the next takePage take the following Begin. If this was the last
      // page and scanning has ended, settleLocked completes the job.
      m_sending = false;
      m_lastActivity = std::chrono::steady_clock::now();
      settleLocked();
      m_changed.notify_all();
      return ScanRows::PageEnd;
    }
    if (!m_scanning)
    {
      // The scanning ended and dropped the rest of this page.
      m_sending = false;
      // A page cut off with no recorded failure is recorded as DeviceError, so settleLocked ends
      // the job Aborted, not Completed.
      if (m_failure == ScanFailure::None)
        m_failure = ScanFailure::DeviceError;
      settleLocked();
      return ScanRows::Failed;
    }
    if (timedOut)
      return ScanRows::NotYet;
    timedOut = m_changed.wait_until(lock, deadline) == std::cv_status::timeout;
  }
}

bool ScanJob::cancel()
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_lastActivity = std::chrono::steady_clock::now();
  // The client's activity is recorded even when the cancel is refused.
  if (m_state == ScanJobState::Completed || m_state == ScanJobState::Canceled ||
      m_state == ScanJobState::Aborted)
    return false;
  m_cancel = true;
  endLocked(ScanJobState::Canceled, ScanFailure::Canceled);
  return true;
}

void ScanJob::touch()
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_lastActivity = std::chrono::steady_clock::now();
  m_changed.notify_all();
}

bool ScanJob::expireIfIdle()
{
  std::lock_guard<std::mutex> lock(m_lock);
  // Only a job that has not ended can expire; m_scanning is not consulted here.
  if (m_state != ScanJobState::Pending && m_state != ScanJobState::Processing)
    return false;
  if (!idleLocked(std::chrono::steady_clock::now()))
    return false;
  m_cancel = true;
  endLocked(ScanJobState::Canceled, ScanFailure::TimedOut);
  return true;
}

ScanJobState ScanJob::state() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return m_state;
}

ScanFailure ScanJob::failure() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return m_failure;
}

bool ScanJob::active() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  // A cancelled job still reports active until finish clears m_scanning, because its thread still
  // holds the device.
  return m_scanning || m_state == ScanJobState::Pending || m_state == ScanJobState::Processing;
}

int ScanJob::imagesCompleted() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return m_scanned;
}

int ScanJob::imagesToTransfer() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return m_queuedPages;
}

// Uses steady_clock, and the cast truncates, so 2.9 s reads as 2.
long ScanJob::ageSeconds() const
{
  return long(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_created)
          .count());
}
