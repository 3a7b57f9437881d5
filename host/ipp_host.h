// QVIPPServer: the host through which the application owns the IPP service. It creates the
// service on a thread of its own, registers the shared printers with it, keeps the list of
// what it registered, relays the service's job events to its owner, processes every received
// document on a job thread of its own (dispatch to a virtual printer or to the print slots)
// and stops the service on request.
//
// Ownership: the host owns the service (create_server ... delete_server), its registered list,
// the threads that start the service, the job threads and the job watcher; it borrows `owner`.
// The destructor stops the service and waits for its threads (shutdown).
//
// Jobs: a handed-over job is taken (state processing) and ended by the job thread with the
// outcome of its saving or opening (completed, aborted with the reason in its
// job-state-message, or canceled by Cancel-Job). A job handed to a CUPS queue is followed
// there instead (the queue state watcher asks for its CUPS job each round): it stays
// processing, with the queue's reasons, until CUPS completes, cancels or aborts it, and ends
// the same way; Cancel-Job cancels the CUPS job.
//
// Threads
//   - Setters, slots, stopIPPServer, unregisterFirst, addToRegisterPrinter and
//     unregisterPrinter: any thread (the application's command thread, the service thread's
//     serverState handler). Slots are set before the first start and not changed afterwards.
//   - startServiceThread runs RunThreadStartIPPServer on a new thread; createIPPHost, and the
//     serverState / serverStopping / serverStopped notifications it gives, run there.
//   - The service's callbacks run on connection and job threads; each received document is
//     processed by one job thread (RunProcessJobThread), which calls jobFinished, printPdf and
//     printImage. Several job threads may run at once, also for one printer.
//
// Locks
//   - m_lock guards the registered list, `_ippServer` (never used after it is cleared), the
//     work directory, the print formats and the port. It is never held while a slot runs.
//     A caller may hold its own lock (the registry's list lock) when it calls in; the host
//     never calls back into its owner with m_lock held.
//   - m_jobsLock guards the job threads' count and records (abort flags, deadlines); the job
//     watcher thread raises a job's abort flag on Cancel-Job, on its time limit and on stop.
//   - m_slotGate is held while a job thread calls jobFinished (see shutdown).
//   - The queue state watcher (host/queue_state_watcher.h) runs on a thread of its own; it
//     takes m_lock to read the registered list and to hand a state to the service.
#ifndef VELMORA_HOST_IPP_HOST_H
#define VELMORA_HOST_IPP_HOST_H

#include "host/child_processes.h"
#include "host/pam_login.h"
#include "host/printer_setting.h"
#include "host/virtual_printers.h"
#include "service/client_access.h"
#include "service/http/http_exchange.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cups/ipp.h>

struct server;
struct client;
struct printer_status;
struct job;
struct dnsservice;

namespace velmora {

class QueueStateWatcher;
struct QueueJobState;

// The port the service uses when none (or one below 1) is set.
inline constexpr int kDefaultServicePort = 8868;
// The work folder's mode: received documents wait there, for this account only.
inline constexpr mode_t kWorkFolderMode = 0700;
// How long a new start waits for the previous service to end: this many one-second sleeps.
inline constexpr int kStartWaitSeconds = 99;
// Job threads that may process documents at once. A document that arrives while every one
// is taken fails at once (its job aborted, Print-Job answered server-error-busy) instead of
// holding its connection; the service keeps any one printer below this (at most
// PRINTER_JOBS_IN_PROCESS_MAX jobs in process), so one printer's jobs never take the threads
// of the others.
inline constexpr int kMaxJobThreads = 32;
// Longest time one job may take from its hand-over to the end of its printing, saving or
// opening; past it the job's abort flag is raised and the job ends aborted.
inline constexpr std::chrono::seconds kJobTimeLimit{900};
// How often the job watcher looks at the running jobs (Cancel-Job, time limit).
inline constexpr std::chrono::milliseconds kJobWatchPeriod{200};
// How long stopping the host waits for job threads once their abort flags are raised. Job
// threads that run on past it are left running, and nothing they use is freed.
inline constexpr std::chrono::seconds kJobDrainTimeout{10};
// CUPS jobs followed at once, at most: a job handed to a queue while this many are followed
// ends completed at the hand-over (its document is in the queue) with a message saying so.
inline constexpr std::size_t kMaxFollowedQueueJobs = 64;
// How long a CUPS job is followed, at most. CUPS gives a job three hours (MaxJobTime) once it
// prints; a paused queue holds its jobs for as long as it stays paused, so a job still held
// after this long ends completed ("still in the CUPS queue") and is followed no more.
inline constexpr std::chrono::hours kQueueJobFollowLimit{24};

// Why a job's abort flag was raised (0: it was not): the value the print slots and the
// virtual printers see through HostJob::abort.
enum JobAbort : int
{
  kJobNotAborted = 0,
  kJobCanceled = 1, // Cancel-Job
  kJobTimedOut = 2, // kJobTimeLimit passed
  kJobStopping = 3, // the host stops (Quit, a stop signal)
};

// A received document as the job thread and the slots see it: taken from the service's job
// when the document is complete. `attrs` is the host's own copy of the job's attributes.
struct HostJob
{
  std::string name;        // job name
  std::string printerName; // printer_name of the job's printer (UTF-8)
  std::string format;      // MIME type of the stored file
  std::string filename;    // path of the stored file
  ipp_t *attrs = nullptr;  // the job's attributes (owned by the job thread)
  int id = 0;              // job-id within its printer
  std::string savedPath;   // the copy a save-in-folder printer wrote; empty for none
  // Who sent it: the client's address, its requesting-user-name, the signed-in user ("" for
  // none).
  std::string peer;
  std::string requestingUser;
  std::string authUser;
  // Raised (JobAbort) when the job must stop: the work in progress ends at its next check,
  // a print job sent to a CUPS queue is withdrawn from it. Valid while the job thread runs.
  const std::atomic<int> *abort = nullptr;
  // Why a document of a printer that asks before it opens was not opened (the history's
  // outcome, persistence/job_history_file.h): kJobOutcomeDiscarded, kJobOutcomeNotAnswered;
  // "" otherwise.
  std::string outcome;
  // Why the job failed, or what became of it, in words for the sender and the owner (its
  // job-state-message and the history's); "" when nothing needs saying.
  std::string message;
  // The CUPS queue and CUPS job that hold its document (0: none).
  std::string queue;
  int queueJobId = 0;
};

// What printing one document reports besides its success: why it failed, and the CUPS job
// that holds it once the queue has it.
struct PrintReport
{
  std::string failure; // "" unless it failed
  std::string queue;   // the CUPS queue
  int queueJobId = 0;  // the CUPS job (0: none)
};

// The answer to a document that a printer which asks before opening has received.
enum class OpenAnswer
{
  Open,       // open it as the printer would have
  Discard,    // the user refused it
  NotAnswered // nobody answered in time, or the host stops
};

// A job that a job thread is processing (printing, saving or opening), as the web
// administration lists it.
struct ProcessingJob
{
  std::string printerName; // printer_name of the job's printer (UTF-8)
  int id = 0;              // job-id within its printer
  std::string name;        // job name
  ipp_jstate_t state = IPP_JSTATE_PROCESSING;
  bool canceling = false; // a cancel or an abort was requested; the job is stopping
  // What it waits for ("Waiting: the queue is paused") while a CUPS queue holds it; "".
  std::string message;
};

// The host's notification and handler slots. Every slot may be empty.
struct HostSlots
{
  std::function<void(const HostJob &job, void *owner, int ok)> jobFinished;
  std::function<void(void *owner)> jobAborted;
  std::function<void(void *owner)> jobWillReceive;
  std::function<void(void *owner)> jobReceived;
  // (owner, printer title, file path, job attributes, abort flag, report) -> non-zero on
  // success. The slot stops early (and fails) once *abort is raised. It fills the report
  // (never none): why it failed, the CUPS job that holds the document.
  using PrintSlot =
      std::function<int(void *owner, const std::string &title, const std::string &path,
                        ipp_t *attrs, const std::atomic<int> *abort, PrintReport *report)>;
  PrintSlot printImage;
  PrintSlot printPdf;
  // The CUPS queue behind a shared PC printer (by its registered name), none when unknown;
  // without the slot the printer's name is the queue's. Called on the queue state watcher's
  // thread.
  std::function<std::optional<std::string>(const std::string &printer)> queueName;
  // A client asked a printer to identify itself (Identify-Printer), by its registered name.
  // Called on a connection thread.
  std::function<void(void *owner, const std::string &printer)> identifyPrinter;
  // A request for a path the service does not serve itself (service/http/http_exchange.h):
  // returns an http_handler_result. Called on connection threads, for every service run.
  std::function<http_handler_result(client *request)> httpRequest;
  // An open-on-PC or app printer that asks before it opens has received job's document:
  // returns the user's answer once there is one. Called on the job thread, which waits for
  // it; the slot watches job.abort and answers NotAnswered once it is raised. Without the
  // slot such documents are discarded (nobody can be asked).
  std::function<OpenAnswer(const HostJob &job)> askBeforeOpen;
  // A job id was given (on a connection thread): the owner keeps the last one, so that ids
  // keep growing across runs (setNextJobId).
  std::function<void(int id)> jobIdTaken;
  std::function<void(void *owner, int state)> serverState; // 0 created, 2 creation failed
  std::function<void(void *owner)> serverStopping;
  std::function<void(void *owner)> serverStopped;
};

// The number of a network interface by its name, 0 when there is none (if_nametoindex).
using InterfaceLookup = std::function<unsigned(const std::string &name)>;
unsigned systemInterfaceIndex(const std::string &name);

// Reads a printer's list of advertised interfaces ("eth0, wlan0": names separated by commas,
// blanks around them ignored, a repeated name kept once) into names ("eth0,wlan0", the form
// settings_interface keeps) and, when given, their numbers in that order. False with the
// reason in error for an empty list or name, or a name lookup knows no interface of.
bool parseInterfaceList(const std::string &text, std::string *names, std::string *error,
                        std::vector<std::uint32_t> *indexes = nullptr,
                        const InterfaceLookup &lookup = systemInterfaceIndex);

// A setting as the host registers it: its empty fields filled with the registration defaults.
// What the multicast advertisement and the exported records (zone, profile) are made from.
PrinterSetting advertisedSetting(PrinterSetting setting);

class QVIPPServer
{
public:
  explicit QVIPPServer(void *owner);
  ~QVIPPServer();
  QVIPPServer(const QVIPPServer &) = delete;
  QVIPPServer &operator=(const QVIPPServer &) = delete;

  HostSlots slots;

  // Stores path + "/" (always one more) as the work directory, creates the whole folder chain,
  // makes the folder private (kWorkFolderMode) when it is this account's and not a shared
  // sticky one, and, with a service, makes it the service's spool folder. False when it
  // can't be created.
  bool setWorkDirectory(const std::string &path);
  std::string workDirectory() const;
  // Stores the accepted MIME types (comma-separated); with a service, replaces its list.
  void setPrintFormats(const std::string &list);
  std::string printFormats() const;
  // The id the next job gets (at least 1; ids given before stay below it): the service of
  // every later start goes on from the highest id given.
  void setNextJobId(int id);
  // Stores the port; with a service, sets its port value (it listens on the old one until
  // the next start).
  void setPort(int port);
  int port() const;

  // Starts RunThreadStartIPPServer on a new thread (joined by shutdown). Nothing after
  // shutdown.
  void startServiceThread();
  // Stops the service for good and waits for its threads: the start threads, and the job
  // threads (their abort flags raised) at most kJobDrainTimeout, once. True when no job
  // thread runs any more; false when some run on: from then on they call no slot, and the
  // owner must keep the host (and what the print slots use) alive. The owner calls it while
  // everything the slots use is still alive; the destructor calls it too and, for job threads
  // that still run, waits until they end.
  bool shutdown();
  // Raises the abort flag of every running job (kJobStopping) and takes no new job.
  void abortJobs();
  // The time limit of jobs handed over from now on (kJobTimeLimit unless changed).
  void setJobTimeLimit(std::chrono::milliseconds limit);
  // How long a job waits for the app an open-with-app printer started (kAppWait unless
  // changed).
  void setAppWait(std::chrono::milliseconds wait) { m_appWait = wait; }
  // Waits for a previous service to end (kStartWaitSeconds), then runs createIPPHost.
  // 1, or 0 when the wait timed out.
  int RunThreadStartIPPServer();
  // Creates, runs and destroys the service; returns when it has ended.
  void createIPPHost();
  // Requests the end of the service; returns at once.
  void stopIPPServer();

  // 1 when registered (or already registered under that name), 0 on failure or for none.
  int addToRegisterPrinter(const PrinterSetting *setting);
  // Withdraws the registered printer of that name; 0 only for none.
  int unregisterPrinter(const PrinterSetting *setting);
  // Withdraws the first entry of the registered list that the service lets go; 1.
  int unregisterFirst();

  // The registered printer of exactly that name, else the first whose name matches with
  // ASCII letters regardless of case; copied.
  std::optional<PrinterSetting> findPrinter(const std::string &name);
  // Hands a stored document to its virtual printer or to a print slot. 1 success, 0 failure.
  // savedPath (may be none) receives the path of the copy a save-in-folder printer wrote;
  // report (may be none) why it failed and the CUPS job that holds the document.
  int processJob(const PrinterSetting &setting, const std::string &filePath,
                 const std::string &format, ipp_t *attributes, std::string *savedPath = nullptr,
                 const std::atomic<int> *abort = nullptr, PrintReport *report = nullptr);

  bool isRunning() const { return m_isRunning.load() != 0; }
  // The one throttle of password checks (guards itself): the printers' logins and the web
  // administration's sign-in take their turns in it together.
  LoginThrottle &loginThrottle() { return m_throttle; }
  // True when the running service also speaks TLS on its port.
  bool usesTls() const { return m_usesTls.load(); }
  // The port the running service listens on (0 without a service).
  unsigned listeningPort() const;
  // The port the service listens on, or without one the port it will listen on (the stored
  // port, kDefaultServicePort when none is set).
  unsigned servicePort() const;
  // A copy of the registered list.
  std::vector<PrinterSetting> registeredPrinters() const;

  // Who may connect (service/client_access.h); applied to the running service at once and
  // to every later one.
  void setAccessPolicy(const access_policy &policy);
  access_policy accessPolicy() const;
  // Who may sign in for printers that ask for a login, besides the account running Velmora.
  void setLoginPolicy(const LoginPolicy &policy);
  // Replaces the registered printer of setting's name by setting (registered again when it
  // changed, so that its advertisement and login follow). 1 when done or not registered.
  int updateRegisteredPrinter(const PrinterSetting &setting);
  // The state of the CUPS queue behind the registered printer of that name, as the queue
  // state watcher last handed it to the service; none without a service, for a virtual
  // printer, or before the watcher's first report.
  std::shared_ptr<const printer_status> queueStatus(const std::string &printerName) const;
  // Asks the CUPS scheduler for the queues' states now and waits for the answer (at most two
  // rounds' time-outs): a queue just paused shows paused at once. False when not done.
  bool refreshQueueStates();
  // Waits until no job thread runs, at most timeout. True when none runs.
  bool waitForJobs(std::chrono::milliseconds timeout);
  // Job threads running now.
  int runningJobs() const;
  // The jobs the job threads process now, in the order they were handed over, then the jobs
  // CUPS queues hold (followed), with what they wait for.
  std::vector<ProcessingJob> processingJobs() const;
  // CUPS jobs followed now.
  std::size_t followedJobs() const;
  // Cancels a job being processed as Cancel-Job does: the service job's cancel flag is set
  // (under its printer's lock, while the job is still processing) and the job's abort flag
  // raised (kJobCanceled), so its work stops and it ends canceled, reported through
  // jobFinished. A job a CUPS queue holds is canceled there too. False when no job thread
  // processes that job and no queue holds it (it ended, or never came).
  bool cancelJob(const std::string &printerName, int id);

  // The service's callbacks (user data: the host).
  static void will_receive_job_callback(void *host, job *job);
  static void did_receive_job_callback(void *host, job *job);
  static void did_abort_job_callback(void *host, job *job);
  static void identify_printer_callback(void *host, dnsservice *printer);
  static http_handler_result http_request_callback(void *host, client *request);
  static void job_id_taken_callback(void *host, job *job);
  static int check_login_callback(void *host, const char *authorization, const char *peer,
                                  const char *printer, char *user, size_t size);

private:
  // A job thread as the watcher sees it.
  struct RunningJob
  {
    job *serviceJob = nullptr; // retained by the job thread
    std::atomic<int> abort{kJobNotAborted};
    std::chrono::steady_clock::time_point deadline;
  };

  // A job whose document a CUPS queue holds, followed until CUPS ends it.
  struct FollowedJob
  {
    job *serviceJob = nullptr; // retained, with its printer
    HostJob hostJob;           // its attrs owned here
    std::chrono::steady_clock::time_point until;
    bool cancelSent = false;
    std::string message; // what it waits for, as last seen
  };

  bool registerSetting(const PrinterSetting &setting); // expects m_lock
  // Takes a job the queue now holds into the followed list (false: the list is full).
  bool followQueueJob(job *serviceJob, HostJob &hostJob);
  // The watcher's round for the followed jobs: what to ask, and what CUPS answered.
  std::vector<std::pair<std::string, int>> queueJobsToAsk();
  void queueJobSeen(const std::string &queue, int id, const QueueJobState &state, bool queuePaused);
  // Ends a followed job (taken off the list by the caller) and tells the owner.
  void endFollowed(std::unique_ptr<FollowedJob> followed, ipp_jstate_t state, const char *reason,
                   const std::string &message);
  int RunProcessJobThread(HostJob &job);
  // For a printer that asks before it opens: asks (askBeforeOpen) and says whether the job's
  // document may be opened; one that may not is deleted and job.outcome says why. True for
  // every other printer. On the job thread.
  bool mayOpen(const PrinterSetting &setting, HostJob &job);
  void watchJobs();
  void notifyJobFinished(const HostJob &job, int ok);

  void *m_owner;
  mutable std::mutex m_lock;
  std::atomic<std::uint32_t> m_isRunning{0};
  std::atomic<bool> m_usesTls{false};
  std::vector<PrinterSetting> m_registered;
  server *_ippServer = nullptr;
  std::string m_workDirectory;
  std::string m_printFormats;
  int m_port = kDefaultServicePort;
  std::atomic<int> m_nextJobId{1};        // the id after the highest given
  access_policy m_access;                 // who may connect
  LoginPolicy m_loginPolicy;              // who may sign in
  LoginThrottle m_throttle;               // slows failed sign-ins per address (its own lock)
  bool m_creating = false;                // a start thread is creating or running a service
  bool m_shuttingDown = false;            // shutdown ran: no new start; waiting starts, and a
                                          // start about to create the service, give up
  std::condition_variable m_startChanged; // with m_lock: the service ended, a start finished

  std::mutex m_threadsLock; // guards m_startThreads and m_finishedStarts
  std::vector<std::thread> m_startThreads;
  std::set<std::thread::id> m_finishedStarts;

  mutable std::mutex m_jobsLock; // guards the fields below up to m_slotGate
  std::condition_variable m_jobsChanged;
  int m_jobThreads = 0;
  std::vector<std::shared_ptr<RunningJob>> m_running;
  bool m_jobsClosed = false;  // abortJobs ran: new documents fail at once
  bool m_drainFailed = false; // a bounded wait for job threads ended with some running
  bool m_watchStop = false;
  std::chrono::milliseconds m_jobTimeLimit{kJobTimeLimit};
  std::atomic<std::chrono::milliseconds> m_appWait{kAppWait}; // read by job threads
  std::thread m_watcher; // watchJobs, started with the first job thread
  std::vector<std::unique_ptr<FollowedJob>> m_followed; // in the order they were handed over

  // Held by a job thread while it calls jobFinished; once m_slotsClosed is set (a drain that
  // timed out) no job thread calls a slot again.
  std::mutex m_slotGate;
  bool m_slotsClosed = false;

  ChildProcesses m_children;

  // Reports the state of the shared CUPS queues to the service; started with the first
  // service, stopped by shutdown.
  std::unique_ptr<QueueStateWatcher> m_queueStates;
};

} // namespace velmora

#endif
