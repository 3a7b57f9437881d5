// One scan job's state and page hand-over (see scan_job.h).
#include "scanning/scan_job.h"

#include <cstring>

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

ScanJob::ScanJob(std::string id, ScanSettings settings, std::chrono::milliseconds idleTimeout)
    : m_id(std::move(id)), m_settings(settings), m_idleTimeout(idleTimeout),
      m_created(std::chrono::steady_clock::now()), m_lastActivity(m_created)
{}

bool ScanJob::idleLocked(std::chrono::steady_clock::time_point now) const
{
  return now - m_lastActivity >= m_idleTimeout;
}

void ScanJob::endLocked(ScanJobState state, ScanFailure failure)
{
  m_state = state;
  m_failure = failure;
  m_pages.clear();
  m_changed.notify_all();
}

void ScanJob::started()
{
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_state == ScanJobState::Pending)
    m_state = ScanJobState::Processing;
  m_changed.notify_all();
}

bool ScanJob::pushPage(ScanPage &&page)
{
  std::unique_lock<std::mutex> lock(m_lock);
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
    if (m_pages.size() < SCAN_JOB_QUEUED_PAGES)
      break;
    m_changed.wait_until(lock, m_lastActivity + m_idleTimeout);
  }
  m_pages.push_back(std::move(page));
  m_scanned++;
  m_changed.notify_all();
  return true;
}

void ScanJob::finish(ScanFailure failure)
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_scanning = false;
  if (m_state == ScanJobState::Canceled || m_state == ScanJobState::Aborted)
  {
    m_changed.notify_all();
    return;
  }
  if (failure == ScanFailure::Canceled || failure == ScanFailure::TimedOut)
    endLocked(ScanJobState::Canceled, failure);
  else if (failure != ScanFailure::None)
  {
    // Pages already scanned stay fetchable; the job reads as aborted once they are gone.
    m_failure = failure;
    if (m_pages.empty())
      m_state = ScanJobState::Aborted;
  }
  else if (m_pages.empty())
    m_state = ScanJobState::Completed;
  m_changed.notify_all();
}

bool ScanJob::cancelRequested() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return m_cancel;
}

ScanNext ScanJob::takePage(ScanPage *page, std::chrono::milliseconds wait)
{
  std::unique_lock<std::mutex> lock(m_lock);
  m_lastActivity = std::chrono::steady_clock::now();
  auto deadline = m_lastActivity + wait;
  for (;;)
  {
    if (!m_pages.empty())
    {
      *page = std::move(m_pages.front());
      m_pages.pop_front();
      m_delivered++;
      m_lastActivity = std::chrono::steady_clock::now();
      if (!m_scanning && m_pages.empty() && m_state == ScanJobState::Processing)
        m_state = m_failure == ScanFailure::None ? ScanJobState::Completed : ScanJobState::Aborted;
      m_changed.notify_all();
      return ScanNext::Page;
    }
    if (m_state == ScanJobState::Completed)
      return ScanNext::NoMore;
    if (m_state == ScanJobState::Canceled || m_state == ScanJobState::Aborted)
      return ScanNext::Failed;
    if (!m_scanning)
    {
      // Scanning ended with nothing left (a failure after the last page was fetched).
      m_state = m_failure == ScanFailure::None ? ScanJobState::Completed : ScanJobState::Aborted;
      continue;
    }
    if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout && m_pages.empty() &&
        m_scanning)
      return ScanNext::NotYet;
  }
}

bool ScanJob::cancel()
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_lastActivity = std::chrono::steady_clock::now();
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
  return int(m_pages.size());
}

long ScanJob::ageSeconds() const
{
  return long(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_created)
          .count());
}
