// The printer record (`dnsservice`): one printer of the server, addressed by its resource
// path, advertised over DNS-SD, with the jobs it received.
//
// Owns: its DNS-SD references, its TXT record, `attrs` (and their wire form) and its jobs. A
// job stays while its printer lists it (finished jobs beyond the newest JOB_HISTORY_MAX are
// dropped) or someone holds a reference: to keep a job valid beyond a callback, take
// job_retain (service/ipp/ipp_jobs.h) and a reference to job->dnsservice, and release both.
//
// Lifetime: reference counted (dnsservice_retain/dnsservice_release). The server's list holds
// one reference; a connection bound to the printer holds one (client->dnsservice); a thread
// processing one of its jobs holds one; the poll loop holds one for a round. Removing a
// printer takes it out of the list and ends its DNS-SD advertisement at once; the record
// itself, its `attrs` and its jobs are freed by the last release, so every thread that still
// uses it keeps a valid record.
//
// Locks (order: service/ipp_service.h):
//   - dnssd_lock: `common_ref`, `ipp_ref`, `ipps_ref`, `more_refs`, `ipp_txt` and the
//     re-advertising fields once the printer is listed (the poll loop processes DNS-SD
//     replies and advertises again with it held; removal deallocates with it held).
//     DNS-SD reply callbacks therefore run with it held and must not take server.rwlock.
//   - rwlock: `jobs`, `active_job` on creation, `jobs_in_process`, the cancel decision,
//     and `dnssd_name` (replaced only with it held for writing: use set_dnssd_name,
//     and read it with copy_dnssd_name).
//   - status_lock: `status`. `state`, `refs` and `active_job` when a job ends are atomics;
//     `attrs_encoded` is published once and read without a lock.
#ifndef VELMORA_SERVICE_PRINTER_H
#define VELMORA_SERVICE_PRINTER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

#include <cups/array.h>
#include <cups/ipp.h>
#include <dns_sd.h>

#include "service/http/gzip_answer.h"
#include "service/printer_status.h"
#include "service/service_lock.h"

struct server;
struct job;

// A printer's fixed description in its wire form (RFC 8010), as libcups encodes it: the
// printer group's tag, then every attribute of `attrs` but those the queue's state overrides,
// in their order; and where each attribute lies in those bytes, so that an answer asking for
// some of them is sent from the same bytes. Immutable once published.
struct encoded_description
{
  struct attribute
  {
    std::string name;
    size_t offset; // into `bytes`
    size_t length;
  };
  std::string bytes;
  std::vector<attribute> attributes;
  // `bytes` deflated, for answers in the gzip content coding (empty when zlib failed).
  deflated_part deflated;
};

struct dnsservice
{
  struct server *server;           // back pointer (borrowed)
  DNSServiceRef common_ref;        // a separate connection to the DNS-SD daemon; none when
                                   // the registration is its own connection (always, here)
  DNSServiceRef ipp_ref;           // the IPP service registration; its socket carries replies
  DNSServiceRef ipps_ref;          // the same printer as an IPP-over-TLS service (same name
                                   // and TXT record), or none when the server has no TLS
  TXTRecordRef ipp_txt;            // the TXT record of the registration
  char *printer_name;              // name given at registration; key for removal; never changes
  char *dnssd_name;                // DNS-SD instance name; replaced when DNS-SD renames it
  char *uuid;                      // UUID text as passed by the host
  char *uri;                       // "ipp://hostname:port" + resource
  size_t urilen;                   // length of `uri`
  char *resource_name;             // `resource` without a leading "/ipp/print/"
  char *resource;                  // "/" + the resource path passed by the host
  size_t resource_len;             // length of `resource`
  ipp_t *attrs;                    // printer description attributes, built once
  std::atomic<ipp_pstate_t> state; // IPP_PSTATE_IDLE from registration on
  uint32_t state_reasons;          // printer-state-reasons bits; 0 = none
  time_t state_time;               // registration time
  char state_message[1024];        // printer-state-message (empty)
  cups_array_t *jobs;              // jobs, descending job id
  std::atomic<job *> active_job;   // the job being received or processed, or none
  int jobs_in_process;             // jobs whose document is stored and that have not ended
                                   // (converting, handed to the host, printing); under rwlock
  service_rwlock rwlock;           // guards `jobs`, cancel decisions, `dnssd_name`

  // Lifetime and DNS-SD bookkeeping.
  std::atomic<int> refs;      // references held; the last release frees the record
  int ipp_txt_created;        // `ipp_txt` was created and must be deallocated
  pthread_mutex_t dnssd_lock; // guards `common_ref`, `ipp_ref`, `ipps_ref` and `more_refs`

  // Advertising again after the DNS-SD daemon was lost (service/dnssd/dnssd_registration.h), under
  // dnssd_lock: the registration type, the loss reported by the daemon's library, and when
  // the next attempt is due (steady clock, ms; 0 = none) after how long a wait.
  char *regtype;
  int dnssd_lost;
  int64_t readvertise_at_ms;
  int readvertise_delay_ms;

  // `attrs` in their wire form, built on the first Get-Printer-Attributes (under `rwlock`
  // held for writing, once) and published here; from then on read without any lock and
  // freed with the record.
  std::atomic<const encoded_description *> attrs_encoded;

  // The queue's state (none for a virtual printer), replaced whole by set_printer_status
  // and read by taking a reference under status_lock: readers never wait on the watcher.
  std::mutex status_lock;
  std::shared_ptr<const printer_status> status;

  int require_login; // asks for a login (service/client_login.h); set before listing
  // The interfaces DNS-SD advertises it on (none: all): `ipp_ref` and `ipps_ref` are its
  // registrations on the first, `more_refs` those on the others (IPP, then IPP over TLS when
  // the server has TLS, for each further interface in order); under dnssd_lock.
  std::vector<uint32_t> interface_indexes;
  std::vector<DNSServiceRef> more_refs;
};

// Builds an unlisted printer record (one reference, held by the caller): names, resource,
// resource_name, uri, empty jobs, idle state. `attrs` and the DNS-SD fields stay empty for
// the caller to fill (set ipp_txt_created once ipp_txt is created). rp is the resource path
// without its leading "/". A record that is never listed is freed by dnsservice_release,
// together with whatever DNS-SD references and TXT record it holds.
dnsservice *create_dnsservice(server *server, const char *name, const char *uuid, const char *rp);

// Lists a built printer (the list takes over the caller's reference) and wakes the poll loop
// so that it watches the printer's DNS-SD socket. 1 on success, 0 when the server has no list.
int add_dnsservice(server *server, dnsservice *printer);

// References. dnsservice_release frees the record (DNS-SD refs, TXT record, attrs, jobs) when
// the last reference goes. Both accept none.
void dnsservice_retain(dnsservice *printer);
void dnsservice_release(dnsservice *printer);

// Sets the queue state shown by every listed printer whose printer_name is name (values
// beyond the PRINTER_STATUS bounds are cut off; a reason goes on only as an IPP keyword
// (RFC 8011 5.1.4), ASCII capitals made small, once, and any other is dropped; `changed` is
// kept from the previous state when stopped, accepting and reasons are the same). 1 when a
// printer matched, else 0.
int set_printer_status(server *server, const char *name, const printer_status &status);

// The printer's queue state (a shared, immutable copy), or none for a virtual printer.
std::shared_ptr<const printer_status> get_printer_status(dnsservice *printer);

// Copies dnssd_name (read under the printer's lock, since DNS-SD may rename it meanwhile).
void copy_dnssd_name(dnsservice *printer, char *buffer, size_t size);

// Replaces dnssd_name under the printer's lock (DNS-SD rename).
void set_dnssd_name(dnsservice *printer, const char *name);

// The printer that a URI or request path belongs to (longest matching resource first, then
// "/printers/" or "/ipp/print/" + resource_name), as a new reference, or none.
dnsservice *find_dnsservice(server *server, const char *uri);

#endif
