// The server record: one listening TCP port (IPv4 and IPv6), the list of its printers and the
// bounds of everything a network client can make it use (server_limits).
//
// Owns: its listeners, its wake pipe and, through `dnsservics`, one reference to every
// registered printer. The host owns the server: create_server ... delete_server
// (service/ipp_service.h).
//
// Threads: run_server (the host's service thread) alone touches `waiting`; connection and job
// threads are counted in `threads` so that delete_server can wait for them.
//
// Locks (order: service/ipp_service.h):
//   - rwlock: `dnsservics` (insert, remove, search).
//   - threads_lock: `threads`, `clients`, `served`, `peer_handshakes` and `peer_served`;
//     never held with another lock.
//   - `limits`, `tls`, `http_handler`, `access` and `check_login` are set before run_server and
//     only read afterwards; `cancel`, `handshakes` and `accept_failures` are atomics.
#ifndef VELMORA_SERVICE_SERVER_H
#define VELMORA_SERVICE_SERVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <pthread.h>
#include <string>
#include <sys/types.h>

#include <cups/array.h>

#include "service/http/http_exchange.h"
#include "service/http/tls_transport.h"
#include "service/ipp/uri_fetch.h"
#include "service/service_lock.h"

struct server;
struct dnsservice;
struct job;
struct client_access;

// The host's callbacks: (user_data, job).
typedef void (*job_callback)(void *user_data, job *job);
// A printer's callback: (user_data, printer).
typedef void (*printer_callback)(void *user_data, dnsservice *printer);
// The host's check of a request's credentials for a printer that asks for a login:
// (user_data, the request's Authorization field, the peer's address, printer_name) -> 1 when
// they are right, with the signed-in user name written into user (size bytes), 0 when not, -1
// when they were not checked because too many attempts wait already. Called on connection
// threads; it may wait (attempts take turns, failures are slowed down).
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
// Of those threads, one peer address holds at most this many at once (the benchmarks' 16
// keep-alive clients from one address still fit). A request from a peer that holds its share
// waits in the poll loop like one of a full server: one of the peer's own idle keep-alive
// connections is closed for it, or it is served when one of the peer's threads is free. A
// peer that trickles request bodies (each within IPP_MESSAGE_TIMEOUT_MS and then at
// UPLOAD_MIN_BYTES per UPLOAD_PROGRESS_WINDOW_MS) so holds only its own threads, not everyone's.
constexpr int MAX_SERVED_PER_HOST = 16;
// Open connections in all, served or waiting, at most (and never more than the process's
// descriptor limit less CLIENT_FD_RESERVE). When full, the one that has waited longest
// without sending anything is closed for a new peer; when none waits, the listeners are not
// polled and further peers wait in the kernel's backlog.
constexpr int MAX_CONNECTIONS = 4096;
constexpr int CLIENT_FD_RESERVE = 64;
// Open connections from one peer address (cupsd's MaxClientsPerHost), and never more than
// 1/HOST_CONNECTION_SHARE of the connections in all (create_server lowers it with a low
// descriptor limit), so that one address can't hold everyone's. One more is answered
// 503 Service Unavailable and closed at once, without a thread.
constexpr int MAX_CLIENTS_PER_HOST = 32;
constexpr int HOST_CONNECTION_SHARE = 16;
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
// Of those, one peer address holds at most this many (an eighth): a peer that stalls its
// handshakes only holds its own share, and TLS clients from other addresses still get one.
// A browser opens up to six connections to a site at once, each with its handshake, so the
// share leaves room for one. Past it the same answer as past MAX_HANDSHAKES.
constexpr int MAX_HANDSHAKES_PER_HOST = 8;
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
  int max_served_per_host;      // MAX_SERVED_PER_HOST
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
  int max_handshakes_per_host;  // MAX_HANDSHAKES_PER_HOST
};

struct server
{
  void *user_data;                       // the host object, first argument of every callback
  job_callback did_receive_job;          // a job's document is complete
  job_callback did_abort_job;            // a document announced by will_receive_job was not stored
                                         // whole, could not be converted, or was canceled first
  job_callback will_receive_job;         // a job's spool file is open, its document follows
  printer_callback did_identify_printer; // Identify-Printer: show which printer this is
                                         // (identify-actions "display"); may be none
  // Job ids are the server's, unique across its printers and, seeded by the host, across
  // runs: the next id given (1 up to INT32_MAX, then 1 again); job_id_taken (may be none)
  // hears of each id given, after the job is listed, so the host can keep the last one.
  std::atomic<int32_t> next_job_id;
  job_callback job_id_taken;
  int ipv4;                 // IPv4 listener, -1 when absent
  int ipv6;                 // IPv6 listener, -1 when absent
  cups_array_t *dnsservics; // registered printers, descending byte order of `resource`
  char *name;               // as passed to create_server; not used by the service
  char *icon;               // name of the built-in icon ("icon.png")
  char *directory;          // spool directory, "\" replaced by "/"
  char *pdl;                // comma-separated accepted MIME types
  char *hostname;           // mDNS host name: first label of the host name + ".local."
  char *uri;                // "http://hostname:port/"
  uint32_t port;            // the TCP port
  size_t urilen;            // length of `uri`
  std::atomic<int> cancel;  // non-zero: run_server returns (see stop_server)
  uri_fetch_policy fetch;   // what Print-URI may fetch from, how much, how long
  service_rwlock rwlock;    // guards `dnsservics`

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

  // TLS handshakes in progress and connections with a thread, per peer address
  // (threads_lock).
  std::map<std::string, int> peer_handshakes;
  std::map<std::string, int> peer_served;
};

// Wakes the poll loop (a printer was added or removed, or `cancel` was set).
void wake_server(server *server);

// Starts a detached thread running fn(arg) that delete_server waits for. 1 when started.
int start_service_thread(server *server, void *(*fn)(void *), void *arg);

#endif
