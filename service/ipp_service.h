// The IPP print service: one server listening on one TCP port (IPv4 and IPv6), any number of
// printers (one dnsservice each, addressed by its resource path and advertised over DNS-SD),
// connections (each waits in the poll loop for its first request, then has a thread of its
// own), and the jobs the printers receive. Every resource a network client can make it use is
// bounded (server_limits).
//
// Records are plain structures allocated zero-filled (value-initialised with new) with
// operations that take the record first and return 1 or 0 (or a record, or nothing). Each has
// a header saying what it owns and which lock guards what: service/server.h (server),
// service/printer.h (dnsservice), service/job.h (job), service/client.h (client). Inside
// service/, http/ frames connections, ipp/ answers IPP and dnssd/ advertises printers.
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
//   Plain shared flags (`cancel`, states, `active_job` when a job ends) are atomics.
//   A function whose name ends in _locked expects its caller to hold the lock its comment
//   names; debug builds check the rwlocks (service/service_lock.h).
#ifndef VELMORA_SERVICE_IPP_SERVICE_H
#define VELMORA_SERVICE_IPP_SERVICE_H

#include <cstddef>

#include "service/client.h"
#include "service/job.h"
#include "service/printer.h"
#include "service/printer_status.h"
#include "service/server.h"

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

#endif
