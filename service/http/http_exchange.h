// Requests for paths the service does not serve itself (anything but IPP, the status page and
// the icon) go to one handler that a layer above installs: the web administration, the
// scanners. Only requests whose Host names this machine reach it (client_host_is_ours in
// service/client_access.h); others are answered HTTP_HOST_MISDIRECTED. The service knows nothing of
// their pages; it keeps its own bounds (head size and deadline, connection caps, per-peer limits)
// and adds one for the body it reads for a handler. A handler sees the request and answers it only
// through the functions below.
//
// Threads: the handler is set before run_server and never changed while the server runs; it
// is called on the connection's thread, once per request, and must answer within bounded
// time (it may write a long answer, which the peer must keep reading).
#ifndef VELMORA_SERVICE_HTTP_EXCHANGE_H
#define VELMORA_SERVICE_HTTP_EXCHANGE_H

#include <cstddef>
#include <string>

#include <cups/http.h>
#include <sys/types.h>

struct server;
struct client;

// Largest request body client_read_body reads for a handler, in bytes (forms, scan settings):
// more is answered 413 Request Entity Too Large.
constexpr size_t HTTP_HANDLER_BODY_MAX = 64 * 1024;
// A handler's body must be read within this time, in milliseconds; else 408.
constexpr int HTTP_HANDLER_BODY_TIMEOUT_MS = 30000;

// The answer to a request for a handled path whose Host names another machine (the
// connection then ends): 421 Misdirected Request.
constexpr int HTTP_HOST_MISDIRECTED = 421;

// What a handler returns.
enum http_handler_result
{
  HTTP_HANDLER_DECLINED = -1, // not its path: the service answers as it would without one
  HTTP_HANDLER_CLOSE = 0,     // answered (or failed); the connection ends
  HTTP_HANDLER_KEEP = 1,      // answered; the connection may serve the next request
};

// The result of a handler that answered: whether its answer went out whole (ok).
inline http_handler_result http_answered(int ok)
{
  return ok ? HTTP_HANDLER_KEEP : HTTP_HANDLER_CLOSE;
}

typedef http_handler_result (*http_path_handler)(void *data, client *client);

// Installs the handler (none removes it). Call before run_server.
void server_set_http_handler(server *server, http_path_handler handler, void *data);

// ---- The request -------------------------------------------------------------------------

// HTTP_STATE_GET, _HEAD, _POST, _PUT or _DELETE.
http_state_t client_method(const client *client);
// The request's path, percent-decoded, without its query.
const char *client_path(const client *client);
// The query after "?", as sent (not decoded); "" when none.
const char *client_query(const client *client);
// A header field of the request by name (ASCII case ignored): Host, Content-Type,
// Content-Length, Authorization, Cookie and Origin are kept; "" when absent or not kept.
const char *client_field(const client *client, const char *name);
// The peer's numeric address ("127.0.0.1", "::1", "fe80::1", ...).
const char *client_peer_address(const client *client);
// 1 when the request came over TLS.
int client_is_tls(const client *client);
// (Whether the peer counts as this machine itself is client_peer_is_local in
// service/client_access.h, the one answer that follows the access policy.)

// The request's origin as this machine answers under it, "http://host:port" or
// "https://host:port": host:port is the request's Host (already checked to name this machine)
// when it holds only a name or address and a port, else this machine's host name and the port.
std::string client_base_uri(const client *client);
// The port the server listens on.
unsigned client_server_port(const client *client);
// The user id that owns the peer's socket, when the peer is a socket of this machine (the
// kernel's tables of TCP sockets, /proc/net/tcp and tcp6, tell): 1 with *uid set, 0 for a
// peer on another machine or when the tables can't be read. Reads the tables: call it only
// when the answer is needed.
int client_peer_uid(const client *client, uid_t *uid);

// Reads the whole request body into body, at most max bytes (and never more than
// HTTP_HANDLER_BODY_MAX) within HTTP_HANDLER_BODY_TIMEOUT_MS. Returns the HTTP status to go
// on with: 200 (read), 413 (longer; the rest stays unread and the connection ends after the
// answer), 408 (too slow) or 400 (broken framing, the peer went away).
int client_read_body(client *client, size_t max, std::string *body);

// ---- The answer ----------------------------------------------------------------------------
// headers holds extra header lines, each "Name: value\r\n", written by the handler's own code
// (never from request text without checking it); none for no extra lines. Unread body bytes
// are dropped first (a long rest closes the connection after the answer). 1 on success.

// A whole answer: the head, then length bytes of body (none for HEAD requests).
int client_respond(client *client, http_status_t code, const char *type, const char *headers,
                   const void *body, size_t length);
// The head of an answer whose body follows in chunks (client_write ... client_end); for a
// HEAD request only the head is sent and client_write writes nothing.
int client_begin(client *client, http_status_t code, const char *type, const char *headers);
int client_write(client *client, const void *data, size_t length);
int client_end(client *client);

#endif
