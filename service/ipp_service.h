// The IPP print service: one server listening on one TCP port (IPv4 and IPv6), any number of
// printers (one dnsservice each, addressed by its resource path and advertised over DNS-SD),
// connections (each waits in the poll loop for its first request, then has a thread of its
// own), and the jobs the printers receive. Every resource a network client can make it use is
// bounded (server_limits).
//
// Records are plain structures allocated zero-filled (value-initialised with new) with
// operations that take the record first and return 1 or 0 (or a record, or nothing).
//
// Ownership
//   - The host owns the server: create_server ... delete_server.
//   - The server owns its listeners, its wake pipe and, through `dnsservics`, one reference to
//     every registered printer.
//   - A dnsservice is reference counted (dnsservice_retain/dnsservice_release). The list holds
//     one reference; a connection bound to the printer holds one (client->dnsservice); a
//     thread processing one of its jobs holds one; the poll loop holds one for a round. Removing
//     a printer takes it out of the list and ends its DNS-SD advertisement at once; the record
//     itself, its `attrs` and its jobs are freed by the last release, so every thread that
//     still uses it keeps a valid record.
//   - A dnsservice owns its DNS-SD references, its TXT record, `attrs` and its jobs. A job
//     stays while its printer lists it (finished jobs beyond the newest JOB_HISTORY_MAX are
//     dropped) or someone holds a reference: to keep a job valid beyond a callback, take
//     job_retain (service/ipp/ipp_jobs.h) and a reference to job->dnsservice, and release both.
//   - A job owns its `attrs` (the adopted request), `name`, `owner`, `filename` and `spool`;
//     `username` and `format` point into `attrs` or at constants.
//   - A client owns its connection, `request` and `response`, and one reference to its bound
//     `dnsservice` (or none); `server` is borrowed (delete_server waits for connection threads).
//
// Threads
//   - The host calls create_server, register_dnsservice, remove_dnsservice_for_name,
//     empty_jobs, stop_server and delete_server from any thread; run_server runs on the host's
//     service thread and alone touches `waiting`; process_client runs on one thread per
//     served connection; process_job (jobs)
//     runs on connection threads or on threads started with start_service_thread.
//   - Callbacks are made on connection or job threads, never under a service lock.
//
// Locks, always taken in this order when more than one is held: server.rwlock, then a
// printer's dnssd_lock, then a printer's rwlock; server.threads_lock is never held with another.
//   - server.rwlock: `dnsservics` (insert, remove, search).
//   - dnsservice.dnssd_lock: `common_ref`, `ipp_ref`, `ipps_ref`, `more_refs`, `ipp_txt` and the
//     re-advertising fields once the printer is listed (the poll loop processes DNS-SD
//     replies and advertises again with it held; removal deallocates with it held).
//     DNS-SD reply callbacks therefore run with it held and must not take server.rwlock.
//   - dnsservice.rwlock: `jobs`, `active_job` on creation, `next_job_id`, the cancel decision,
//     and `dnssd_name` (replaced only with it held for writing: use set_dnssd_name, and read
//     it with copy_dnssd_name).
//   - server.threads_lock: `threads`, `clients` and `served`.
//   - `limits` is set before run_server and only read afterwards.
//   Plain shared flags (`cancel`, states, `active_job` when a job ends) are atomics.
//   A function whose name ends in _locked expects its caller to hold the lock its comment
//   names; debug builds check the rwlocks (service/service_lock.h).
#ifndef VELMORA_SERVICE_IPP_SERVICE_H
#define VELMORA_SERVICE_IPP_SERVICE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/types.h>
#include <string>
#include <vector>

#include <cups/array.h>
#include <cups/http.h>
#include <cups/ipp.h>
#include <dns_sd.h>

#include "service/http/http_exchange.h"
#include "service/http/gzip_answer.h"
#include "service/http/http_wire.h"
#include "service/service_lock.h"
#include "service/http/tls_transport.h"
#include "service/ipp/uri_fetch.h"

struct server;
struct dnsservice;
struct job;
struct client;
struct client_access;

// The host's callbacks: (user_data, job).
typedef void (*job_callback)(void *user_data, job *job);
// Kept for the host; the service never calls it.
typedef void (*reloaded_callback)(void);
// A printer's callback: (user_data, printer).
typedef void (*printer_callback)(void *user_data, dnsservice *printer);
// The host's check of a request's credentials for a printer that asks for a login:
// (user_data, the request's Authorization field, the peer's address, printer_name) -> 1 when
// they are right, with the signed-in user name written into user (size bytes), else 0. Called
// on connection threads; it may wait (failures are slowed down per address).
typedef int (*login_callback)(void *user_data, const char *authorization, const char *peer,
                              const char *printer, char *user, size_t size);

// The port used when create_server is given 0.
constexpr unsigned DEFAULT_LISTEN_PORT = 8868;
// Upper bound of one poll wait in run_server, in milliseconds.
constexpr int POLL_PERIOD_MS = 10000;
// How long a connection waits for its next request, in milliseconds.
constexpr int CLIENT_IDLE_MS = 30000;
// How long delete_server waits for connection and job threads to end, in milliseconds.
constexpr int SERVER_DRAIN_MS = 60000;

// ---- Limits a network client can reach ---------------------------------------------------
// Anyone on the local network can talk to the port, so every resource a client can make the
// service use is bounded. The values below are the defaults of server_limits.

// Connections being served at once (each has a thread), as cupsd's MaxClients. A connection
// waits for its first request in the poll loop, without a thread; while this many are served,
// a connection whose request has come waits there, and an idle keep-alive connection is
// closed to make room for it (see CLIENT_EVICT_IDLE_MS).
constexpr int MAX_CLIENTS = 100;
// Open connections in all, served or waiting, at most (and never more than the process's
// descriptor limit less CLIENT_FD_RESERVE). When full, the one that has waited longest
// without sending anything is closed for a new peer; when none waits, the listeners are not
// polled and further peers wait in the kernel's backlog.
constexpr int MAX_CONNECTIONS = 4096;
constexpr int CLIENT_FD_RESERVE = 64;
// Open connections from one peer address (cupsd's MaxClientsPerHost). One more is answered
// 503 Service Unavailable and closed at once, without a thread.
constexpr int MAX_CLIENTS_PER_HOST = 32;
// While every thread is taken, a connection that has waited this long for its next request
// is closed when a request waits for a thread, in milliseconds.
constexpr int CLIENT_EVICT_IDLE_MS = 1000;
// After accept fails for want of resources (no file descriptors, no memory) the listeners
// rest this long, in milliseconds: a listener that stays readable must not spin the loop.
constexpr int ACCEPT_RETRY_MS = 250;
// A request head (request line and header fields) must be complete this long after its
// first line began, in milliseconds.
constexpr int REQUEST_HEAD_TIMEOUT_MS = CLIENT_IDLE_MS;
// The IPP message (operation and attributes, before the document) must be read within this
// time after the head, in milliseconds; else 408 Request Timeout and the connection closes.
constexpr int IPP_MESSAGE_TIMEOUT_MS = 30000;
// Largest IPP message (header and attributes, before the document), in bytes, as cupsd's
// MaxRequestSize bounds a request: more is answered 413 Request Entity Too Large.
constexpr long long IPP_MESSAGE_MAX_BYTES = 256 * 1024;
// A request body must arrive at UPLOAD_MIN_BYTES per UPLOAD_PROGRESS_WINDOW_MS at least; a
// slower upload ends (its job aborted) and so can't hold a printer or a thread for long.
constexpr int UPLOAD_PROGRESS_WINDOW_MS = 30000;
constexpr long long UPLOAD_MIN_BYTES = 4096;
// TLS handshakes in progress at once, from the first byte or through an upgrade: each holds a
// session and its buffers (it takes at most TLS_HANDSHAKE_INPUT_MAX bytes from the peer)
// until it ends. A connection that would begin one more is closed at once (an upgrade request
// is answered 503 Service Unavailable first), so that stalled handshakes can't take the
// service's memory.
constexpr int MAX_HANDSHAKES = 64;
// Most bytes of an unread request body dropped to keep a connection open after an answer,
// and how long they may take, in milliseconds; past either the answer says
// "Connection: close" and the connection ends (a refused upload that trickles on must not
// hold its connection).
constexpr long long DISCARD_MAX_BYTES = 1024 * 1024;
constexpr int DISCARD_WAIT_MS = 2000;
// A connection closed with part of a request unread first stops sending and drops what still
// arrives for at most this long, in milliseconds, so that the peer reads its answer before
// the close resets the connection.
constexpr int CLOSE_LINGER_MS = 1000;

// The limits of one server: create_server sets the defaults above (and those of documents
// and the spool folder from service/ipp/ipp_jobs.h); a host or test may change them before
// run_server, never after.
struct server_limits
{
  int max_clients;              // MAX_CLIENTS
  int max_connections;          // MAX_CONNECTIONS, lowered to the descriptor limit
  int max_clients_per_host;     // MAX_CLIENTS_PER_HOST
  int evict_idle_ms;            // CLIENT_EVICT_IDLE_MS
  int head_timeout_ms;          // REQUEST_HEAD_TIMEOUT_MS
  int message_timeout_ms;       // IPP_MESSAGE_TIMEOUT_MS
  long long message_max_bytes;  // IPP_MESSAGE_MAX_BYTES
  int progress_window_ms;       // UPLOAD_PROGRESS_WINDOW_MS
  long long progress_min_bytes; // UPLOAD_MIN_BYTES
  long long document_max_bytes; // DOCUMENT_MAX_BYTES
  long long spool_min_free;     // SPOOL_MIN_FREE_BYTES
  int job_stall_timeout_s;      // JOB_STALL_TIMEOUT_S
  int printer_jobs_in_process;  // PRINTER_JOBS_IN_PROCESS_MAX
  int handshake_timeout_ms;     // TLS_HANDSHAKE_TIMEOUT_MS
  int max_handshakes;           // MAX_HANDSHAKES
};

struct server
{
  void *user_data;                       // the host object, first argument of every callback
  job_callback did_receive_job;          // a job's document is complete
  job_callback did_abort_job;            // a document announced by will_receive_job was not stored
                                         // whole, could not be converted, or was canceled first
  job_callback will_receive_job;         // a job's spool file is open, its document follows
  reloaded_callback reloaded_server;     // set by the host, never called
  printer_callback did_identify_printer; // Identify-Printer: show which printer this is
                                         // (identify-actions "display"); may be none
  int ipv4;                              // IPv4 listener, -1 when absent
  int ipv6;                              // IPv6 listener, -1 when absent
  cups_array_t *dnsservics;              // registered printers, descending byte order of `resource`
  char *name;                            // as passed to create_server; not used by the service
  char *icon;                            // name of the built-in icon ("icon.png")
  char *directory;                       // spool directory, "\" replaced by "/"
  char *pdl;                             // comma-separated accepted MIME types
  char *hostname;                        // mDNS host name: first label of the host name + ".local."
  char *uri;                             // "http://hostname:port/"
  uint32_t port;                         // the TCP port
  size_t urilen;                         // length of `uri`
  std::atomic<int> cancel;               // non-zero: run_server returns (see stop_server)
  std::atomic<int> running;              // set by the host before run_server; not read here
  uri_fetch_policy fetch;                // what Print-URI may fetch from, how much, how long
  service_rwlock rwlock;                 // guards `dnsservics`

  // Wake-up of the poll loop: a byte written to wake_pipe[1] ends the current wait, so that
  // stops and printer changes take effect at once rather than at the next poll period.
  int wake_pipe[2];
  // Connection and job threads still running, and the open clients (for delete_server).
  pthread_mutex_t threads_lock;
  pthread_cond_t threads_done;
  int threads;
  cups_array_t *clients;

  server_limits limits;                   // see server_limits
  std::atomic<long long> accept_failures; // accept calls that failed (for diagnostics)
  int served;                             // clients with a thread (threads_lock)
  cups_array_t *waiting;                  // accepted clients waiting for their first
                                          // request, without a thread (poll loop only)
  tls_credentials *tls;                   // key and certificate of encrypted connections, or
                                          // none (plain HTTP only); set before run_server
  http_path_handler http_handler;         // paths the service does not serve (see
  void *http_handler_data;                // service/http/http_exchange.h); set before run_server
  std::atomic<int> handshakes;            // TLS handshakes in progress (begin_handshake)
  uid_t administrator_uid;                // a loopback client of this user is a local
                                          // administrator: the service's own user (set by
                                          // create_server; a test may change it before
                                          // run_server)
  client_access *access;                  // who may connect (service/client_access.h)
  login_callback check_login;             // credentials of printers that ask for a login
                                          // (service/client_login.h); set before run_server
};

// The state of the queue behind a printer, as its host last saw it (set_printer_status):
// Get-Printer-Attributes shows it; a printer without one (a virtual printer) is idle or
// processing and accepts jobs. The bounds keep a queue's report from growing the answers.
constexpr std::size_t PRINTER_STATUS_MAX_REASONS = 32;
constexpr std::size_t PRINTER_STATUS_MAX_SUPPLIES = 32;
constexpr std::size_t PRINTER_STATUS_KEYWORD_MAX = 255; // bytes of one reason
constexpr std::size_t PRINTER_STATUS_TEXT_MAX = 1023;   // bytes of a message, supply text
struct printer_status
{
  bool stopped = false;                         // printer-state 5 (the queue is paused)
  bool accepting = true;                        // printer-is-accepting-jobs
  std::vector<std::string> reasons;             // printer-state-reasons keywords ("none" and
                                                // what is no keyword dropped)
  std::string message;                          // printer-state-message; empty: the printer's own
  std::vector<std::string> supplies;            // printer-supply values (PWG 5100.13 octetStrings)
  std::vector<std::string> supply_descriptions; // printer-supply-description, one each
  time_t changed = 0;                           // when stopped, accepting or reasons last changed
};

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
  int32_t next_job_id;             // id of the next job; starts at 1
  int jobs_in_process;             // jobs whose document is stored and that have not ended
                                   // (converting, handed to the host, printing); under rwlock
  service_rwlock rwlock;           // guards `jobs`, `next_job_id`, cancel decisions, `dnssd_name`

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
};

struct client
{
  http_t *http;                  // the accepted connection (addresses, closing)
  ipp_t *request;                // the IPP request being processed, or none
  ipp_t *response;               // the IPP response being built, or none
  time_t start;                  // when the current request line was read
  http_state_t operation;        // GET, HEAD, OPTIONS or POST of the current request
  int operation_id;              // operation code of the current IPP request (any
                                 // 16-bit value a client sends, so not an ipp_op_t)
  char uri[1024];                // resource path of the current request (decoded, no query)
  char query[1024];              // its query after "?", as sent ("" for none)
  struct server *server;         // the accepting server (borrowed)
  struct dnsservice *dnsservice; // bound printer (a reference), or none
  char hostname[256];            // the peer's address as text
  char peer[64];                 // the peer's numeric address (key of the per-peer
                                 // limit: libcups names every loopback peer alike)
  // CLOCK_MONOTONIC milliseconds since when the connection has waited for its next request,
  // 0 while a request is served, -1 once the poll loop chose to close it (changed only by
  // compare-and-swap, so a connection is never closed under a request it began to read).
  std::atomic<long long> idle_since;
  long long accepted_at; // CLOCK_MONOTONIC milliseconds of the accept
  int served;            // has a thread (counted in server.served)
  // TLS on a connection that began with a handshake record: decided once its first byte
  // came; the poll loop shakes hands without a thread, within the handshake time from
  // handshake_started (CLOCK_MONOTONIC milliseconds).
  int tls_decided;
  int handshaking;
  long long handshake_started;
  char auth_user[256]; // who signed in with the current request ("" for none)

  // HTTP framing of the connection: all reads and writes of requests, bodies and answers
  // go through it (never through libcups's own I/O on `http`).
  http_wire wire;
};

// ---- Host interface ---------------------------------------------------------------------

// Creates the server with listeners on port (0 means DEFAULT_LISTEN_PORT) for IPv4 and IPv6;
// both are required. Returns none on failure.
server *create_server(void *user_data, const char *name, const char *directory, const char *pdl,
                      unsigned port);

// Registers one printer: builds its record and attributes, advertises it over DNS-SD and
// lists it. 1 on success, 0 on failure (nothing is listed then). The advertisement and its
// instance names: service/dnssd/dnssd_registration.h.
int register_dnsservice(server *server, const char *name, const char *uuid, const char *rp,
                        const char *location, const char *make, const char *model, const char *icon,
                        int color, int duplex, int trays, const char *regtype);

// Runs the poll loop on the calling thread: accepts connections, gives each a thread once its
// first request arrives, and processes DNS-SD replies of every listed printer. Returns when
// `cancel` is set (within one poll period when set directly, at once through stop_server) or
// polling fails.
void run_server(server *server);

// Serves connections that begin with a TLS handshake (and HTTP upgrades to TLS) with the key
// and certificate kept in directory (made there at the first start; see tls_transport.h),
// for the server's mDNS host name and the system host name. Call before registering
// printers, which are then also advertised as IPP over TLS. 1 when TLS is on; 0 when it
// could not be (logged), and the server goes on with plain HTTP.
int server_use_tls(server *server, const char *directory);

// The URI scheme of the connection the client's request came on: "ipps" over TLS, else "ipp".
const char *client_uri_scheme(const client *client);

// Sets `cancel` and wakes the poll loop so that run_server returns at once.
void stop_server(server *server);

// Removes every printer whose printer_name equals name byte for byte. 1 when at least one was
// removed or there is no server or printer list; 0 when none matched.
int remove_dnsservice_for_name(server *server, const char *name);

// Removes every printer.
void empty_jobs(server *server);

// Closes the listeners, ends the open connections, waits (at most SERVER_DRAIN_MS) for the
// connection and job threads and frees the server. Call after run_server has returned.
void delete_server(server *server);

// ---- Printers -------------------------------------------------------------------------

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

// Frees a job and what it owns (spool stream, name, file name, attrs). Jobs are allocated
// with new job() and freed by their printer's last release.
void delete_job(job *job);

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

// Replaces the client's bound printer (releasing the old reference, retaining the new one).
void bind_client_dnsservice(client *client, dnsservice *printer);

// Wakes the poll loop (a printer was added or removed, or `cancel` was set).
void wake_server(server *server);

// Starts a detached thread running fn(arg) that delete_server waits for. 1 when started.
int start_service_thread(server *server, void *(*fn)(void *), void *arg);

// ---- Connections ------------------------------------------------------------------------

// Accepts the pending connection on a listener; none on failure (errno tells why).
client *create_client(server *server, int listener);

// Flushes and closes the connection, frees the request, response and the client.
void delete_client(client *client);

// Takes one of the server's handshake places (limits.max_handshakes) for a TLS handshake about
// to begin: 1 when taken, 0 when every place is in use (the connection is then closed).
// end_handshake gives it back when the handshake has ended, whichever way.
int begin_handshake(server *server);
void end_handshake(server *server);

// 1 when the client is a local administrator: its connection comes over loopback from a
// socket of the server's administrator_uid (the service's own user), as the kernel's tables
// of TCP sockets tell (/proc/net/tcp and /proc/net/tcp6). Reads those tables: call it only
// when the answer is needed.
int client_is_local_administrator(const client *client);

// The connection thread's body: serves requests until the peer is idle for CLIENT_IDLE_MS,
// an answer closes the connection, or it fails; then deletes the client.
void *process_client(void *client);

// Reads and answers one HTTP request. 1 to keep the connection, 0 to close it.
int process_http(client *client);

// Writes an answer's head and, where due, its body; 1 on success, 0 when writing failed.
//   - code 100 writes the interim "100 Continue" only;
//   - an error code without type and length gets the plain-text body "<code> - <reason>\n";
//   - with client->response set, the body is that IPP message (length: its ippLength);
//   - a type with length 0 announces a chunked body, which the caller writes (wire_write,
//     html_printf) and ends with wire_end_chunked;
//   - no type and no length (OPTIONS) is "Content-Length: 0"; answers to HEAD carry no body.
int respond_http(client *client, http_status_t code, const char *type, size_t length);
// The same with extra header lines ("Name: value\r\n" each, or none) before the framing.
int respond_http_headers(client *client, http_status_t code, const char *type, size_t length,
                         const char *headers);

// Only the head of a 200-like answer whose length bytes of body the caller sends next
// (wire_write_vector), left in the wire's buffer so that both go out together. 0 when
// writing failed, or for a HEAD request (its head is sent; the caller sends no body).
int respond_http_head(client *client, http_status_t code, const char *type, size_t length,
                      const char *headers = nullptr);

// Drops what is left unread of the request body before an answer: a short rest (at most
// DISCARD_MAX_BYTES within DISCARD_WAIT_MS) keeps the connection, a longer one is not read
// and the answer closes the connection. 0 when the peer is gone.
int drop_unread_body(client *client);

// Writes text to the connection, "&" as "&amp;" and "<" as "&lt;"; length 0 means all.
void html_escape(client *client, const char *text, size_t length);

// printf-like HTML writer: strings and characters go through html_escape.
void html_printf(client *client, const char *format, ...);

// Answers the IPP request in client->request. Document data that follows it is read from
// client->wire (wire_read, wire_peek); what is left unread is dropped by process_http.
// Returns the result of its final respond_http.
int process_ipp(client *client);

// ---- Resources built into the program ---------------------------------------------------

// The printer icon served at "/icon.png" and "<resource>/icon.png" (a PNG image).
extern const unsigned char velmora_icon_png[];
extern const size_t velmora_icon_png_size;

#endif
