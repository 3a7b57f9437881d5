// The client record: one accepted connection and the request it is serving.
//
// Owns: its connection (`http` and `wire`), `request` and `response`, and one reference to its
// bound `dnsservice` (or none); `server` is borrowed (delete_server waits for connection
// threads).
//
// Threads: the poll loop until its first request, then one connection thread of its own
// (process_client); no lock guards its fields but `idle_since`, an atomic the poll loop
// changes only by compare-and-swap.
#ifndef VELMORA_SERVICE_CLIENT_H
#define VELMORA_SERVICE_CLIENT_H

#include <atomic>
#include <cstddef>
#include <ctime>

#include <cups/http.h>
#include <cups/ipp.h>

#include "service/http/http_wire.h"

struct server;
struct dnsservice;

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

// Replaces the client's bound printer (releasing the old reference, retaining the new one).
void bind_client_dnsservice(client *client, dnsservice *printer);

// Accepts the pending connection on a listener; none on failure (errno tells why).
client *create_client(server *server, int listener);

// Flushes and closes the connection, frees the request, response and the client.
void delete_client(client *client);

// Takes one of the server's handshake places (limits.max_handshakes) for a TLS handshake about
// to begin on the client's connection: 1 when taken, 0 when every place is in use or its peer
// address holds its share (limits.max_handshakes_per_host; the connection is then closed).
// end_handshake gives it back when the handshake has ended, whichever way. Takes
// threads_lock.
int begin_handshake(client *client);
void end_handshake(client *client);

// 1 when the client is a local administrator: its peer counts as this machine
// (client_peer_is_local) and is a socket of the server's administrator_uid (the service's own
// user), as the kernel's tables of TCP sockets tell (/proc/net/tcp and /proc/net/tcp6). Reads
// those tables: call it only when the answer is needed.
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
//   - a type with length 0 announces a chunked body, which the caller writes (wire_write)
//     and ends with wire_end_chunked;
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

// Answers the IPP request in client->request. Document data that follows it is read from
// client->wire (wire_read, wire_peek); what is left unread is dropped by process_http.
// Returns the result of its final respond_http.
int process_ipp(client *client);

#endif
