// The job record: one job a printer received, from its creation to its end.
//
// Owns: `attrs` (the adopted request), `name`, `owner`, `filename` and `spool`; `username` and
// `format` point into `attrs` or at constants. The job lives inside its printer
// (service/printer.h): its printer's list and each thread using it hold a reference
// (job_retain and job_release, service/ipp/ipp_jobs.h).
//
// Locks: its printer's rwlock guards `receiving` and `in_process`; `state`, `cancel`,
// `abort_reason`, `refs` and `progress_time` are atomics; `peer` and `auth_user` are set at
// creation and never change.
#ifndef VELMORA_SERVICE_JOB_H
#define VELMORA_SERVICE_JOB_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <cups/ipp.h>

struct server;
struct dnsservice;

struct job
{
  int32_t id;                             // job-id, unique within the printer
  char *name;                             // job name, cleaned for a file name
  const char *username;                   // job-originating-user-name (into `attrs` or constant)
  char *owner;                            // who may end the job besides a local administrator:
                                          // the requesting-user-name it was created with
                                          // (UTF-8, "anonymous" when none); an authenticated
                                          // user's name takes its place once the printer asks
                                          // for a login
  const char *format;                     // document MIME type (into `attrs` or constant)
  std::atomic<ipp_jstate_t> state;        // IPP job state 3..9
  time_t processing_time;                 // time-at-processing: when the host took the job
  time_t completed_time;                  // time-at-completed
  ipp_t *attrs;                           // the creating request, adopted, plus job attributes
  std::atomic<int> cancel;                // a cancel was requested while the job was busy; a
                                          // running conversion watches it and stops
  std::atomic<const char *> abort_reason; // job-state-reasons keyword of an aborted job
                                          // (a constant), none for "aborted-by-system"
  char *filename;                         // spool file path, or none
  FILE *spool;                            // open spool file while the document is written
  struct dnsservice *dnsservice;          // the job's printer (the job lives inside it)
  struct server *server;                  // the job's server (borrowed)

  // Lifetime and receiving bookkeeping (see service/ipp/ipp_jobs.h).
  std::atomic<int> refs;             // references: the printer's list and each user thread
  int receiving;                     // a document is being stored (set under the lock)
  std::atomic<time_t> progress_time; // creation or the last block of its document
  int from_create_job;               // made by Create-Job: the only kind Send-Document
                                     // may give a document (set at creation, never changed)
  int in_process;                    // counted in its printer's jobs_in_process (rwlock)

  // Who sent it, set at creation and never changed: the peer's address and the user who
  // signed in for it ("" without a login).
  std::string peer;
  std::string auth_user;

  // What the host says of the job (under the printer's rwlock): its job-state-message (why it
  // failed, what it waits for), and while it is processing the job-state-reasons that take
  // the place of job-printing (a CUPS queue's, such as printer-stopped); empty for none.
  std::string state_message;
  std::vector<std::string> processing_reasons;
};

// Frees a job and what it owns (spool stream, name, file name, attrs). Jobs are allocated
// with new job() and freed by their printer's last release.
void delete_job(job *job);

#endif
