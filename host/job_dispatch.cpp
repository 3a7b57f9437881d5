// Job dispatch: the host's handlers of the service's job events and the processing of each
// received document on a job thread of its own.
#include "host/ipp_host.h"

#include "diagnostics/crash_handler.h"
#include "diagnostics/log.h"
#include "host/desktop_session.h"
#include "host/queue_state_watcher.h"
#include "host/virtual_printers.h"
#include "persistence/job_history_file.h"
#include "printing/cups_scheduler.h"
#include "service/ipp/ipp_jobs.h"
#include "service/ipp_service.h"
#include "text/utf8_text.h"

#include <algorithm>
#include <cstdio>

#include <cups/cups.h>

#include <sys/stat.h>

namespace velmora {

// Any one printer's jobs in process leave job threads for the others.
static_assert(PRINTER_JOBS_IN_PROCESS_MAX < kMaxJobThreads);

// Stores the id after the one just given as the host's next id. Example: id 41 gives 42; INT32_MAX
// gives 1, because adding one there would overflow a signed int. The id is then passed to the
// owner so that it can carry on past it in a later run.
void QVIPPServer::job_id_taken_callback(void *user_data, job *job)
{
  auto *host = static_cast<QVIPPServer *>(user_data);
  if (!host)
    return;
  host->setNextJobId(job->id == INT32_MAX ? 1 : job->id + 1);
  if (host->slots.jobIdTaken)
    host->slots.jobIdTaken(job->id);
}

// Tells the owner that a document is about to arrive; the job itself is not read here.
void QVIPPServer::will_receive_job_callback(void *user_data, job *)
{
  log_write(M_INF_LEVEL, "will_receive_job_callback\n");
  auto *host = static_cast<QVIPPServer *>(user_data);
  if (!host)
    return;
  log_write(M_INF_LEVEL, "Begin to receive job!\n");
  if (host->slots.jobWillReceive)
    host->slots.jobWillReceive(host->m_owner);
}

// Logs the job's printer and name, then relays the abort to the jobAborted slot with the owner.
void QVIPPServer::did_abort_job_callback(void *user_data, job *job)
{
  log_write(M_INF_LEVEL, "did_abort_job_callback\n");
  auto *host = static_cast<QVIPPServer *>(user_data);
  if (!host)
    return;
  log_printer(M_INF_LEVEL, job->dnsservice->printer_name, "did abort job, %s!\n",
              job->name ? job->name : "");
  if (host->slots.jobAborted)
    host->slots.jobAborted(host->m_owner);
}

// A null host or printer is ignored. A printer without a printer_name is logged and passed to
// identifyPrinter as "".
void QVIPPServer::identify_printer_callback(void *user_data, dnsservice *printer)
{
  auto *host = static_cast<QVIPPServer *>(user_data);
  if (!host || !printer)
    return;
  log_write(M_INF_LEVEL, "Identify-Printer: %s\n",
            printer->printer_name ? printer->printer_name : "");
  if (host->slots.identifyPrinter)
    host->slots.identifyPrinter(host->m_owner, printer->printer_name ? printer->printer_name : "");
}

// Passes the request straight to the httpRequest slot and returns its result unchanged.
http_handler_result QVIPPServer::http_request_callback(void *user_data, client *request)
{
  auto *host = static_cast<QVIPPServer *>(user_data);
  return host->slots.httpRequest(request);
}

// Runs on a connection thread and returns without waiting for the document's work. It copies what
// the job thread needs into a HostJob and takes the job into processing. It then claims a
// job-thread place under m_jobsLock and starts a detached thread. That thread processes the
// document, settles the outcome, and either passes the job to the followed list or ends it. Last,
// it drops its list entry and its references.
void QVIPPServer::did_receive_job_callback(void *user_data, job *job)
{
  log_write(M_INF_LEVEL, "did_receive_job_callback\n");
  auto *host = static_cast<QVIPPServer *>(user_data);
  if (!host)
    return;
  log_printer(M_INF_LEVEL, job->dnsservice->printer_name, "did receive job, %s!\n",
              job->name ? job->name : "");
  if (host->slots.jobReceived)
    host->slots.jobReceived(host->m_owner);

  // Null C strings become "", so nothing downstream handles null names, formats or paths.
  HostJob hostJob;
  hostJob.name = job->name ? job->name : "";
  hostJob.printerName = job->dnsservice->printer_name ? job->dnsservice->printer_name : "";
  hostJob.format = job->format ? job->format : "";
  hostJob.filename = job->filename ? job->filename : "";
  hostJob.id = job->id;
  hostJob.peer = job->peer;
  hostJob.requestingUser = job->username ? job->username : "";
  hostJob.authUser = job->auth_user;
  // This copy belongs to hostJob. Each path out of this function or its thread either frees it or
  // moves it to a followed job.
  hostJob.attrs = copy_job_attrs(job);

  // A job canceled or refused on its way here is not processed; the history still hears of it.
  if (!take_job_processing(job))
  {
    log_job(M_INF_LEVEL, job->id, " ended before processing\n");
    host->notifyJobFinished(hostJob, 0);
    // Freed only after the slot has run, because the slot receives hostJob with this attrs
    // pointer.
    ippDelete(hostJob.attrs);
    return;
  }

  // Shared between m_running and the thread's capture. The abort flag that hostJob points to
  // therefore stays valid while the watcher, cancelJob or abortJobs may still reach it through the
  // list.
  auto running = std::make_shared<RunningJob>();
  running->serviceJob = job;
  {
    std::lock_guard<std::mutex> lock(host->m_jobsLock);
    // Refused when abortJobs has closed job intake or all kMaxJobThreads places are taken.
    // Example: with 32 threads running, the 33rd document fails here. A reset pointer marks the
    // refusal for the test below.
    if (host->m_jobsClosed || host->m_jobThreads >= kMaxJobThreads)
      running.reset();
    else
    {
      host->m_jobThreads++;
      // The deadline is fixed at hand-over from the current limit, so setJobTimeLimit changes only
      // later jobs.
      running->deadline = std::chrono::steady_clock::now() + host->m_jobTimeLimit;
      host->m_running.push_back(running);
      // The watcher starts with the first job thread and stays for later jobs; joinable tells
      // whether it exists yet.
      if (!host->m_watcher.joinable())
        host->m_watcher = std::thread(&QVIPPServer::watchJobs, host);
    }
  }
  if (!running)
  {
    // Waiting here would hold the client's connection; the job fails and says why.
    log_write(M_ERROR_LEVEL, "No job thread free for %s; the job fails\n",
              hostJob.filename.c_str());
    // No thread will read the spool file, so the job is ended and its file removed here before the
    // owner hears of it.
    end_job_processing(job, 0, "resources-are-not-ready", "Too many jobs at once; send it again");
    hostJob.message = "Too many jobs at once";
    spool_file_remove(hostJob.filename.c_str());
    host->notifyJobFinished(hostJob, 0);
    ippDelete(hostJob.attrs);
    return;
  }
  // The job record and its printer stay valid while the thread runs.
  job_retain(job);
  // With job_retain just above, these references keep the job and its printer alive for the
  // detached thread. Both are released at the end of that thread.
  dnsservice_retain(job->dnsservice);
  // Points into the RunningJob, which the lambda's copy of `running` keeps alive for as long as
  // the thread runs.
  hostJob.abort = &running->abort;
  // hostJob is captured by value and the lambda is mutable, so the thread owns and updates its own
  // copy. Because the thread is detached, the host must outlive it; m_jobThreads is what waiters
  // watch for that.
  std::thread([host, hostJob, job, running]() mutable {
    int result;
    {
      // Documents are decoded and drawn here: a stack overflow still leaves a crash dump.
      CrashSignalStack crashStack;
      result = host->RunProcessJobThread(hostJob);
    }
    // Read after the work is done, so any reason raised during it overrides the result. Example:
    // kJobTimedOut turns a result of 1 into 0 with the time-limit message.
    int abort = running->abort.load();
    // A job stopped on the way has not done its work, whatever its action said.
    if (abort != kJobNotAborted)
    {
      result = 0;
      hostJob.message = abort == kJobCanceled   ? "Canceled"
                        : abort == kJobTimedOut ? "The job took longer than a job may take"
                                                : "Velmora stopped before the job was done";
    }
    // A job a CUPS queue holds now ends when CUPS ends it; the watcher follows it there.
    if (result && hostJob.queueJobId > 0 && host->followQueueJob(job, hostJob))
      hostJob.attrs = nullptr;
    else
    {
      // The queue holds the document but followQueueJob refused the job, so it ends here with
      // result 1 and a message saying why. On the followed path, attrs was cleared above because
      // the followed entry now owns it, and ippDelete of null does nothing.
      if (result && hostJob.queueJobId > 0)
        hostJob.message = "Handed to the CUPS queue (too many jobs there to follow)";
      // A document the user did not let open ends aborted as canceled on this PC.
      end_job_processing(job, result, hostJob.outcome.empty() ? nullptr : "job-canceled-at-device",
                         hostJob.message.empty() ? nullptr : hostJob.message.c_str());
      // Called after end_job_processing, so the owner hears of a job whose service state is
      // already final.
      host->notifyJobFinished(hostJob, result);
    }
    ippDelete(hostJob.attrs);
    // Taken before job_release, because the release may free the job record that holds this
    // pointer.
    dnsservice *printer = job->dnsservice;
    {
      // Out of the list before the references go: the watcher and cancelJob read the job
      // (and its printer) under m_jobsLock only while it is listed.
      std::lock_guard<std::mutex> lock(host->m_jobsLock);
      host->m_running.erase(std::find(host->m_running.begin(), host->m_running.end(), running));
    }
    job_release(job);
    dnsservice_release(printer);
    // The count drops last, after every use of the job, the printer and the list. waitForJobs and
    // the destructor treat 0 as "no thread touches the host any more".
    std::lock_guard<std::mutex> lock(host->m_jobsLock);
    host->m_jobThreads--;
    // Notified under the lock: a waiter in the destructor may destroy the host once it sees 0.
    host->m_jobsChanged.notify_all();
  }).detach();
}

// Job threads and the queue watcher call jobFinished one at a time through this gate. Once
// m_slotsClosed is set under the gate, no later call reaches the slot.
void QVIPPServer::notifyJobFinished(const HostJob &job, int ok)
{
  std::lock_guard<std::mutex> gate(m_slotGate);
  if (!m_slotsClosed && slots.jobFinished)
    slots.jobFinished(job, m_owner, ok);
}

// Refuses when 64 jobs (kMaxFollowedQueueJobs) are already followed, or when intake is closed. On
// success the entry takes its own references to the job and its printer, separate from the job
// thread's own, which that thread still releases. It also takes hostJob's attrs pointer, so the
// caller must clear its copy.
bool QVIPPServer::followQueueJob(job *serviceJob, HostJob &hostJob)
{
  auto followed = std::make_unique<FollowedJob>();
  {
    std::lock_guard<std::mutex> lock(m_jobsLock);
    if (m_followed.size() >= kMaxFollowedQueueJobs || m_jobsClosed)
      return false;
    job_retain(serviceJob);
    dnsservice_retain(serviceJob->dnsservice);
    followed->serviceJob = serviceJob;
    followed->hostJob = hostJob;
    followed->until = std::chrono::steady_clock::now() + kQueueJobFollowLimit;
    m_followed.push_back(std::move(followed));
  }
  // The queue has the document: the printer may take further jobs meanwhile.
  leave_jobs_in_process(serviceJob);
  log_job(M_INF_LEVEL, serviceJob->id, " is held by CUPS queue %s as job %d\n",
          hostJob.queue.c_str(), hostJob.queueJobId);
  m_queueStates->wake();
  return true;
}

// Works in two phases. Under m_jobsLock it takes out jobs followed for 24 hours, marks jobs newly
// canceled through Cancel-Job, and lists every remaining (queue, id) to ask about. Then, with the
// lock released, it sends the cancels and ends the expired jobs, because ending a job calls the
// jobFinished slot.
std::vector<std::pair<std::string, int>> QVIPPServer::queueJobsToAsk()
{
  std::vector<std::pair<std::string, int>> ask;
  std::vector<std::unique_ptr<FollowedJob>> expired;
  std::vector<std::pair<std::string, int>> cancel;
  {
    std::lock_guard<std::mutex> lock(m_jobsLock);
    auto now = std::chrono::steady_clock::now();
    for (auto it = m_followed.begin(); it != m_followed.end();)
    {
      FollowedJob &f = **it;
      if (now >= f.until)
      {
        expired.push_back(std::move(*it));
        it = m_followed.erase(it);
        continue;
      }
      // Cancel-Job for a job the queue holds goes on to the queue.
      if (f.serviceJob->cancel.load() && !f.cancelSent)
      {
        f.cancelSent = true;
        cancel.emplace_back(f.hostJob.queue, f.hostJob.queueJobId);
      }
      ask.emplace_back(f.hostJob.queue, f.hostJob.queueJobId);
      ++it;
    }
  }
  // On a connection of its own whose waits are bounded, as the watcher's rounds are.
  http_t *http = cancel.empty() ? nullptr : connectScheduler(kQueueStateTimeoutMs);
  for (const auto &[queue, id] : cancel)
  {
    if (!http || !cupsCancelJob2(http, queue.c_str(), id, 0))
      log_write(M_ERROR_LEVEL, "Canceling CUPS job %d of %s failed: %s\n", id, queue.c_str(),
                cupsLastErrorString());
  }
  if (http)
    httpClose(http);
  // Expired jobs end completed, because their document did reach the queue.
  for (std::unique_ptr<FollowedJob> &job : expired)
    endFollowed(std::move(job), IPP_JSTATE_COMPLETED, nullptr,
                "Still in the CUPS queue; Velmora no longer follows it");
  return ask;
}

// Handles what CUPS reported for one followed job, found by both queue name and CUPS id. An
// unknown job, or one whose state is canceled or later (canceled, aborted, completed), is taken
// off the list and ended. Any other job stays followed and its progress is updated. A report for a
// job no longer followed is ignored.
void QVIPPServer::queueJobSeen(const std::string &queue, int id, const QueueJobState &state,
                               bool queuePaused)
{
  std::unique_ptr<FollowedJob> ended;
  job *serviceJob = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_jobsLock);
    auto it = std::find_if(m_followed.begin(), m_followed.end(), [&](const auto &f) {
      return f->hostJob.queueJobId == id && f->hostJob.queue == queue;
    });
    if (it == m_followed.end())
      return;
    if (!state.known || state.state >= IPP_JSTATE_CANCELED)
    {
      ended = std::move(*it);
      m_followed.erase(it);
    }
    else
    {
      serviceJob = (*it)->serviceJob;
      (*it)->message = queueJobStateText(state, queuePaused);
    }
  }
  if (serviceJob)
  {
    // The queue's reasons stand for job-printing; a paused queue's job waits for it.
    std::vector<std::string> reasons = state.reasons;
    // Example: a paused queue whose job has no reasons gives ["printer-stopped"]. An unpaused
    // queue with a processing job and no reasons gives ["job-printing"]; with a pending job it
    // gives ["job-queued"].
    if (queuePaused &&
        std::find(reasons.begin(), reasons.end(), "printer-stopped") == reasons.end())
      reasons.push_back("printer-stopped");
    if (reasons.empty())
      reasons.push_back(state.state == IPP_JSTATE_PROCESSING ? "job-printing" : "job-queued");
    set_job_progress(serviceJob, reasons, queueJobStateText(state, queuePaused));
    return;
  }
  // A job CUPS no longer lists ends completed, since the queue did take it. Completed and canceled
  // keep their state. Anything else (aborted) ends aborted with aborted-by-system and CUPS's
  // message appended when there is one.
  if (!state.known)
    endFollowed(std::move(ended), IPP_JSTATE_COMPLETED, nullptr,
                "Handed to the CUPS queue, which no longer lists it");
  else if (state.state == IPP_JSTATE_COMPLETED)
    endFollowed(std::move(ended), IPP_JSTATE_COMPLETED, nullptr, "");
  else if (state.state == IPP_JSTATE_CANCELED)
    endFollowed(std::move(ended), IPP_JSTATE_CANCELED, nullptr,
                state.message.empty() ? "Canceled in the CUPS queue" : state.message);
  else
    endFollowed(std::move(ended), IPP_JSTATE_ABORTED, "aborted-by-system",
                "The CUPS queue aborted the job" +
                    (state.message.empty() ? std::string() : ": " + state.message));
}

// The caller has already taken the entry off the list and released m_jobsLock. This sets the
// service job's final state and reports to the owner, with ok 1 only for completed. It then frees
// the attrs and releases the references followQueueJob took; the printer pointer is read before
// the job is released.
void QVIPPServer::endFollowed(std::unique_ptr<FollowedJob> followed, ipp_jstate_t state,
                              const char *reason, const std::string &message)
{
  job *serviceJob = followed->serviceJob;
  HostJob &hostJob = followed->hostJob;
  log_job(M_INF_LEVEL, serviceJob->id, " ended in CUPS queue %s (state %d)\n",
          hostJob.queue.c_str(), int(state));
  end_job_as(serviceJob, state, reason, message);
  hostJob.message = message;
  notifyJobFinished(hostJob, state == IPP_JSTATE_COMPLETED ? 1 : 0);
  ippDelete(hostJob.attrs);
  dnsservice *printer = serviceJob->dnsservice;
  job_release(serviceJob);
  dnsservice_release(printer);
}

std::size_t QVIPPServer::followedJobs() const
{
  std::lock_guard<std::mutex> lock(m_jobsLock);
  return m_followed.size();
}

// Holds m_jobsLock except while it waits. Each pass, made every kJobWatchPeriod (200 ms) or when
// m_jobsChanged is notified, looks at every running job. A flag already raised is left alone, so
// the first reason stays. A service cancel comes before a passed deadline. The loop ends once
// m_watchStop is set.
void QVIPPServer::watchJobs()
{
  // A crash on this thread (a stack overflow too) still leaves its dump.
  CrashSignalStack crashStack;
  std::unique_lock<std::mutex> lock(m_jobsLock);
  while (!m_watchStop)
  {
    auto now = std::chrono::steady_clock::now();
    for (const std::shared_ptr<RunningJob> &running : m_running)
    {
      if (running->abort.load() != kJobNotAborted)
        continue;
      if (running->serviceJob->cancel.load())
      {
        log_job(M_INF_LEVEL, running->serviceJob->id, " canceled, stopping it\n");
        running->abort = kJobCanceled;
      }
      else if (now >= running->deadline)
      {
        log_job(M_ERROR_LEVEL, running->serviceJob->id, " passed its time limit, stopping it\n");
        running->abort = kJobTimedOut;
      }
    }
    m_jobsChanged.wait_for(lock, kJobWatchPeriod);
  }
}

// Closes intake so that later documents fail at once. compare_exchange raises kJobStopping only on
// jobs not already stopping, so an earlier Cancel-Job or time-out stays the reason they report.
void QVIPPServer::abortJobs()
{
  std::lock_guard<std::mutex> lock(m_jobsLock);
  m_jobsClosed = true;
  for (const std::shared_ptr<RunningJob> &running : m_running)
  {
    int none = kJobNotAborted;
    running->abort.compare_exchange_strong(none, kJobStopping);
  }
}

// Used for deadlines set at later hand-overs; jobs already running keep theirs.
void QVIPPServer::setJobTimeLimit(std::chrono::milliseconds limit)
{
  std::lock_guard<std::mutex> lock(m_jobsLock);
  m_jobTimeLimit = limit;
}

// Job threads come first, in m_running order, which is the order of push_back at hand-over.
// Followed jobs come after, in their own hand-over order, and keep the default processing state. A
// job thread's entry counts as canceling once either the service cancel flag or its abort flag is
// raised.
std::vector<ProcessingJob> QVIPPServer::processingJobs() const
{
  std::vector<ProcessingJob> jobs;
  std::lock_guard<std::mutex> lock(m_jobsLock);
  for (const std::shared_ptr<RunningJob> &running : m_running)
  {
    const job *serviceJob = running->serviceJob;
    ProcessingJob entry;
    entry.printerName =
        serviceJob->dnsservice->printer_name ? serviceJob->dnsservice->printer_name : "";
    entry.id = serviceJob->id;
    entry.name = serviceJob->name ? serviceJob->name : "";
    entry.state = serviceJob->state.load();
    entry.canceling = serviceJob->cancel.load() != 0 || running->abort.load() != kJobNotAborted;
    jobs.push_back(std::move(entry));
  }
  for (const std::unique_ptr<FollowedJob> &followed : m_followed)
  {
    ProcessingJob entry;
    entry.printerName = followed->hostJob.printerName;
    entry.id = followed->hostJob.id;
    entry.name = followed->hostJob.name;
    entry.canceling = followed->serviceJob->cancel.load() != 0;
    entry.message = followed->message.empty() ? "Waiting in the CUPS queue" : followed->message;
    jobs.push_back(std::move(entry));
  }
  return jobs;
}

// Matches the printer name exactly, with case, and the job id. A job found but no longer
// processing gives false without setting anything. For a followed job only the cancel flag is set
// here; the CUPS cancel itself is sent by the watcher's next queueJobsToAsk, which the wake below
// brings forward.
bool QVIPPServer::cancelJob(const std::string &printerName, int id)
{
  std::lock_guard<std::mutex> lock(m_jobsLock);
  for (const std::shared_ptr<RunningJob> &running : m_running)
  {
    job *serviceJob = running->serviceJob;
    const char *name = serviceJob->dnsservice->printer_name;
    if (serviceJob->id != id || printerName != (name ? name : ""))
      continue;
    // The same decision as Cancel-Job's for a processing job, under the same lock.
    bool processing;
    {
      // Taking the printer's write lock makes this check-and-set atomic with the service's own
      // Cancel-Job handling.
      service_write_guard guard(serviceJob->dnsservice->rwlock);
      processing = serviceJob->state.load() == IPP_JSTATE_PROCESSING;
      if (processing)
        serviceJob->cancel = 1;
    }
    if (!processing)
      return false;
    log_job(M_INF_LEVEL, id, " canceled by the administration, stopping it\n");
    int none = kJobNotAborted;
    // Does not overwrite a reason raised earlier, such as a time-out.
    running->abort.compare_exchange_strong(none, kJobCanceled);
    return true;
  }
  for (const std::unique_ptr<FollowedJob> &followed : m_followed)
  {
    job *serviceJob = followed->serviceJob;
    if (followed->hostJob.id != id || followed->hostJob.printerName != printerName)
      continue;
    {
      service_write_guard guard(serviceJob->dnsservice->rwlock);
      if (serviceJob->state.load() != IPP_JSTATE_PROCESSING)
        return false;
      serviceJob->cancel = 1;
    }
    log_job(M_INF_LEVEL, id, " canceled by the administration, canceling its CUPS job\n");
    m_queueStates->wake();
    return true;
  }
  return false;
}

// Returns true at once when no job thread runs; otherwise waits for m_jobThreads to reach 0,
// waking on each thread's final notify.
bool QVIPPServer::waitForJobs(std::chrono::milliseconds timeout)
{
  std::unique_lock<std::mutex> lock(m_jobsLock);
  return m_jobsChanged.wait_for(lock, timeout, [this] { return m_jobThreads == 0; });
}

int QVIPPServer::runningJobs() const
{
  std::lock_guard<std::mutex> lock(m_jobsLock);
  return m_jobThreads;
}

// Gives 0 with a message when the printer is no longer registered or the stored file is gone. It
// also gives 0 when the user did not let the document open, in which case mayOpen has set the
// outcome and message. Otherwise the result is processJob's, and the CUPS queue and job it reports
// are kept for following.
int QVIPPServer::RunProcessJobThread(HostJob &job)
{
  log_write(M_INF_LEVEL, "RunProcessJobThread\n");
  log_write(M_INF_LEVEL, "Try to locate ipp printer1: %s\n", job.printerName.c_str());
  log_write(M_INF_LEVEL, "Try to locate ipp printer2: %s\n", job.printerName.c_str());
  std::optional<PrinterSetting> setting = findPrinter(job.printerName);
  int result = 0;
  if (!setting)
  {
    log_write(M_ERROR_LEVEL,
              "Error, can't locate ipp the printer: %s, so we can't process the job too.\n",
              job.printerName.c_str());
    job.message = "The printer is no longer shared";
  }
  else
  {
    log_write(M_INF_LEVEL, "Find ipp printer: %s\n", job.printerName.c_str());
    struct stat info;
    if (job.filename.empty() || stat(job.filename.c_str(), &info) != 0)
      job.message = "The received document is gone";
    else if (mayOpen(*setting, job))
    {
      PrintReport report;
      result = processJob(*setting, job.filename, job.format, job.attrs, &job.savedPath, job.abort,
                          &report);
      job.queue = report.queue;
      job.queueJobId = report.queueJobId;
      // A message already set on the job is kept in preference to the report's failure.
      if (!result && job.message.empty())
        job.message = report.failure;
    }
    log_write(M_INF_LEVEL,
              result ? "Process the job, success, %s\n" : "Process the job, error, %s\n",
              job.filename.c_str());
  }
  return result;
}

// Only printers that both ask before opening and open documents are asked. Without an
// askBeforeOpen slot the answer is NotAnswered, so such a document is deleted unopened.
bool QVIPPServer::mayOpen(const PrinterSetting &setting, HostJob &job)
{
  if (!setting.settings_askBeforeOpen || !opensDocuments(setting))
    return true;
  OpenAnswer answer = slots.askBeforeOpen ? slots.askBeforeOpen(job) : OpenAnswer::NotAnswered;
  if (answer == OpenAnswer::Open)
    return true;
  // A document nobody opens is not kept: the history records that it was discarded.
  job.outcome = answer == OpenAnswer::Discard ? kJobOutcomeDiscarded : kJobOutcomeNotAnswered;
  job.message = answer == OpenAnswer::Discard ? "Refused on this PC"
                                              : "Nobody answered on this PC; not opened";
  std::remove(job.filename.c_str());
  log_job(M_INF_LEVEL, job.id,
          answer == OpenAnswer::Discard ? " discarded on this PC\n" : " not answered, discarded\n");
  return false;
}

// Scans the list once. An exact match stops the scan; otherwise the first ASCII case-insensitive
// match is kept. Example: with "Office" and "office" registered, "office" finds the second and
// "OFFICE" finds the first. The result is a copy, so the caller may use it after m_lock is
// released and the list changes.
std::optional<PrinterSetting> QVIPPServer::findPrinter(const std::string &name)
{
  log_write(M_INF_LEVEL, "Try to find this ipp Printer: %s\n", name.c_str());
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The exact name first: two printers whose names differ only in ASCII case are two
    // printers, and a job must reach the one it was sent to.
    const PrinterSetting *found = nullptr;
    for (const PrinterSetting &entry : m_registered)
    {
      if (entry.settings_printerName == name)
      {
        found = &entry;
        break;
      }
      if (!found && ascii_equal_ignoring_case(entry.settings_printerName, name))
        found = &entry;
    }
    if (found)
    {
      log_write(M_INF_LEVEL, "We found this IPP Printer(%s)!\n", name.c_str());
      return *found;
    }
  }
  log_write(M_ERROR_LEVEL, "Sorry, We not found this ipp Printer(%s)!\n", name.c_str());
  return std::nullopt;
}

// Chooses the handling from settings_rp.
int QVIPPServer::processJob(const PrinterSetting &setting, const std::string &filePath,
                            const std::string &format, ipp_t *attributes, std::string *savedPath,
                            const std::atomic<int> *abort, PrintReport *report)
{
  PrintReport own;
  if (!report)
    report = &own;
  // Keeps the text before the first '_', or the whole string when there is none (find gives npos).
  // Example: "printers/open-on-pc_x" gives "printers/open-on-pc", which matches under either
  // prefix whatever its ASCII case.
  std::string kept = setting.settings_rp.substr(0, setting.settings_rp.find('_'));
  log_write(M_INF_LEVEL, "settings_rp_left:%s\n", kept.c_str());

  auto is = [&kept](const char *kind) {
    return ascii_equal_ignoring_case(kept, std::string("ipp/print/") + kind) ||
           ascii_equal_ignoring_case(kept, std::string("printers/") + kind);
  };
  if (is("save-in-folder"))
  {
    // The saved copy is the one the user sees; the received one would be a second copy. A
    // document that could not be saved stays, so nothing is lost.
    int saved = virtualSaveInFolder(setting, filePath, savedPath, abort, &report->failure);
    if (saved)
      std::remove(filePath.c_str());
    return saved;
  }
  if ((is("open-on-pc") || is("open-with-app")) && !desktopSessionAvailable())
  {
    // Nothing would show it: the job fails and says why instead of seeming to work.
    log_write(M_ERROR_LEVEL, "%s: no desktop session, %s is not opened\n",
              setting.settings_printerName.c_str(), filePath.c_str());
    report->failure = kNoDesktopText;
    return 0;
  }
  // Reached only when a desktop session exists, because the check above already failed open kinds
  // without one.
  if (is("open-on-pc"))
    return virtualOpenOnPC(m_children, filePath, abort, &report->failure);
  if (is("open-with-app"))
    return virtualOpenWithApp(m_children, setting, filePath, abort, kAppTurnWait, &report->failure,
                              m_appWait.load());

  log_write(M_INF_LEVEL, "Send document to real printer....\n");
  // PDF goes to printPdf and every other format to printImage.
  const auto *slot = &slots.printImage;
  if (format == "application/pdf")
  {
    log_write(M_INF_LEVEL, "Received a PDF file, Print to a PC printer: %s\n",
              setting.settings_printerName.c_str());
    slot = &slots.printPdf;
  }
  else
    log_write(M_INF_LEVEL, "Received a Image file, Print to a PC printer: %s\n",
              setting.settings_printerName.c_str());
  // With no slot set, the job counts as done; nothing prints and the received file stays in place.
  if (!*slot)
    return 1;
  // Any non-zero return from the slot counts as 1. The slot fills the report, including the CUPS
  // job that holds the document.
  int printed =
      (*slot)(m_owner, setting.settings_printerName, filePath, attributes, abort, report) != 0 ? 1
                                                                                               : 0;
  if (!printed && report->failure.empty())
    report->failure = "The CUPS queue did not take the job";
  // A document sent to a PC printer is never shown again, printed or not.
  std::remove(filePath.c_str());
  return printed;
}

} // namespace velmora
