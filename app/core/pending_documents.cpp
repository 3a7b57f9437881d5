/*
 * Holds documents waiting for the user's Open or Discard and blocks each receiving job thread
 * until its answer comes. waitForAnswer lists an entry under m_lock, waits on m_answered until
 * answer marks the entry, its deadline passes or its abort flag is raised, and then removes the
 * entry itself. The change notification is called after each listing and each removal, outside
 * m_lock.
 */
#include "app/core/pending_documents.h"

#include "app/core/job_history.h"
#include "diagnostics/log.h"

#include <ctime>

namespace velmora {

std::string pendingSenderText(const PendingDocument &document)
{
  JobRecord record;
  record.senderAddress = document.senderAddress;
  record.requestingUser = document.requestingUser;
  record.authUser = document.authUser;
  return jobSenderText(record);
}

OpenAnswer CPendingDocuments::waitForAnswer(const HostJob &job)
{
  std::list<Entry>::iterator entry;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    Entry added;
    added.document.id = std::to_string(m_nextId++);
    added.document.printerName = job.printerName;
    added.document.documentName = job.name;
    added.document.format = job.format;
    added.document.senderAddress = job.peer;
    added.document.requestingUser = job.requestingUser;
    added.document.authUser = job.authUser;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    added.document.receivedTime = formatPrintTime(local);
    // The deadline is fixed at listing time; a later setAnswerTime affects only documents listed
    // after it.
    added.document.deadline = std::chrono::steady_clock::now() + m_answerTime;
    // std::list iterators stay valid while other entries are inserted or erased, so this thread
    // can hold its entry across the wait.
    entry = m_entries.insert(m_entries.end(), added);
    log_write(M_INF_LEVEL, "Job %d on %s waits for the user's answer (pending %s)\n", job.id,
              job.printerName.c_str(), added.document.id.c_str());
  }
  notifyChanged();

  OpenAnswer answer = OpenAnswer::NotAnswered;
  {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;)
    {
      // The answer is checked before the deadline, so one that arrives just in time still counts.
      if (entry->answered)
      {
        answer = entry->open ? OpenAnswer::Open : OpenAnswer::Discard;
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= entry->document.deadline || (job.abort && job.abort->load() != kJobNotAborted))
        break;
      // The abort flag has no notification of its own: looked at in short steps.
      m_answered.wait_until(lock, std::min(entry->document.deadline, now + kPendingAbortCheck));
    }
    m_entries.erase(entry);
  }
  notifyChanged();
  return answer;
}

std::vector<PendingDocument> CPendingDocuments::list() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<PendingDocument> documents;
  for (const Entry &entry : m_entries)
    if (!entry.answered)
      documents.push_back(entry.document);
  return documents;
}

bool CPendingDocuments::answer(const std::string &id, bool open)
{
  std::lock_guard<std::mutex> lock(m_lock);
  for (Entry &entry : m_entries)
    if (entry.document.id == id && !entry.answered)
    {
      entry.answered = true;
      entry.open = open;
      // notify_all, since several job threads wait on this one condition variable and each checks
      // only its own entry.
      m_answered.notify_all();
      return true;
    }
  return false;
}

void CPendingDocuments::setChanged(std::function<void()> changed)
{
  std::lock_guard<std::mutex> lock(m_notifyLock);
  m_changed = std::move(changed);
}

void CPendingDocuments::setAnswerTime(std::chrono::milliseconds time)
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_answerTime = time;
}

void CPendingDocuments::notifyChanged()
{
  std::lock_guard<std::mutex> lock(m_notifyLock);
  if (m_changed)
    m_changed();
}

} // namespace velmora
