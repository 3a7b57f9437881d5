// CPendingDocuments: the documents that open-on-PC and app printers which ask before they
// open hold until the user answers (Open or Discard), with who sent them.
//
// Each pending document belongs to the job thread that received it: that thread waits in
// waitForAnswer until an answer comes, kPendingAnswerTime passes, or its abort flag is raised
// (Cancel-Job, the job's time limit, Quit). Their number is bounded by the host's job
// threads (kMaxJobThreads) and, per printer, by PRINTER_JOBS_IN_PROCESS_MAX: a printer whose
// documents all wait answers further ones with server-error-busy.
//
// Threads: waitForAnswer runs on job threads; list and answer on any thread (the window's,
// the instance socket's, the web administration's connection threads). m_lock guards the
// list and the answers; m_notifyLock the change notification, which is called with it held
// (never with m_lock) so that it can be cleared for good (setChanged) before its target goes.
#ifndef VELMORA_APP_CORE_PENDING_DOCUMENTS_H
#define VELMORA_APP_CORE_PENDING_DOCUMENTS_H

#include "host/ipp_host.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

// How long a pending document waits for an answer; it is discarded after it, and the
// history records it as not answered. Below the host's job time limit, which would abort it.
inline constexpr std::chrono::minutes kPendingAnswerTime{10};
static_assert(kPendingAnswerTime < kJobTimeLimit);
// How often a waiting job thread looks at its abort flag.
inline constexpr std::chrono::milliseconds kPendingAbortCheck{200};

// A document waiting for the user's answer, as the window and the commands show it.
struct PendingDocument
{
  std::string id;           // unique in this run: "1", "2", ...
  std::string printerName;  // the printer that received it
  std::string documentName; // the job's name
  std::string format;       // MIME type
  std::string senderAddress;
  std::string requestingUser;
  std::string authUser;     // the signed-in user, "" when none
  std::string receivedTime; // local time "YYYY-MM-DD hh:mm"
  std::chrono::steady_clock::time_point deadline;
};

// Who sent a pending document, as one text (like jobSenderText).
std::string pendingSenderText(const PendingDocument &document);

class CPendingDocuments
{
public:
  // Holds job's document as pending and waits for the answer: Open, Discard, or NotAnswered
  // after the answer time or once *job.abort is raised. The document is listed meanwhile;
  // the change notification is called when it is listed and when it is taken off.
  OpenAnswer waitForAnswer(const HostJob &job);
  // The documents waiting, oldest first.
  std::vector<PendingDocument> list() const;
  // Answers the pending document id: opens it or discards it. False when no document of
  // that id waits (answered meanwhile, or gone after its time).
  bool answer(const std::string &id, bool open);
  // The notification of changes of the list (none: nothing is called). Returns once no call
  // of the previous one runs any more.
  void setChanged(std::function<void()> changed);
  // How long documents wait from now on (kPendingAnswerTime unless changed).
  void setAnswerTime(std::chrono::milliseconds time);

private:
  struct Entry
  {
    PendingDocument document;
    bool answered = false;
    bool open = false;
  };
  void notifyChanged();

  mutable std::mutex m_lock; // guards m_entries, m_nextId, m_answerTime
  std::condition_variable m_answered;
  std::list<Entry> m_entries; // oldest first; each owned by its waiting job thread
  unsigned long m_nextId = 1;
  std::chrono::milliseconds m_answerTime{kPendingAnswerTime};

  std::mutex m_notifyLock; // guards m_changed and is held while it runs
  std::function<void()> m_changed;
};

} // namespace velmora

#endif
