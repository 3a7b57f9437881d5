// HTTP on one connection: the request loop, the answer to OPTIONS, the hand-over of IPP POSTs
// and of other requests to the handler of other paths (the status page and the icon among
// them), the response writer and the printer lookup.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

#include "diagnostics/log.h"
#include "service/client_access.h"
#include "service/ipp_service.h"
#include "text/percent_decoding.h"

namespace {

// Reason phrases in English whatever the process's locale (httpStatus() translates).
const char *status_text(int code)
{
  switch (code)
  {
  case 100: return "Continue";
  case 101: return "Switching Protocols";
  case 200: return "OK";
  case 201: return "Created";
  case 204: return "No Content";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 303: return "See Other";
  case 304: return "Not Modified";
  case 307: return "Temporary Redirect";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 409: return "Conflict";
  case 408: return "Request Timeout";
  case 413: return "Request Entity Too Large";
  case 415: return "Unsupported Media Type";
  case 417: return "Expectation Failed";
  case 421: return "Misdirected Request";
  case 426: return "Upgrade Required";
  case 429: return "Too Many Requests";
  case 500: return "Internal Server Error";
  case 501: return "Not Implemented";
  case 503: return "Service Unavailable";
  case 505: return "HTTP Version Not Supported";
  default: return httpStatus((http_status_t)code);
  }
}

// Percent-decodes a request target into a buffer. Fails on a bad escape, an encoded zero
// byte (it would cut the path) or when the result does not fit.
int decode_target(const char *target, char *out, size_t size)
{
  return percent_decode(target, false, out, size) >= 0;
}

// Reads "HTTP/major.minor" strictly (digits only). Returns 1 with the numbers, 0 for any
// other text; a major number too large to hold reads as 99 (HTTP 2 or later).
int parse_version(const char *text, int *major, int *minor)
{
  if (strncmp(text, "HTTP/", 5))
    return 0;
  const char *p = text + 5;
  long value = 0;
  const char *start = p;
  for (; *p >= '0' && *p <= '9'; p++)
    value = value < 1000 ? value * 10 + (*p - '0') : 1000;
  if (p == start || *p != '.')
    return 0;
  *major = value >= 1000 ? 99 : (int)value;
  start = ++p;
  value = 0;
  for (; *p >= '0' && *p <= '9'; p++)
    value = value < 1000 ? value * 10 + (*p - '0') : 1000;
  if (p == start || *p || value > 99)
    return 0;
  *minor = (int)value;
  return 1;
}

// Answers a request whose head asked for a connection upgrade the service can't make (to
// anything but TLS, without TLS credentials, or with a body): 501. The request itself is not
// served, so that it gets exactly one answer.
int refuse_upgrade(client *c)
{
  if (!respond_http(c, HTTP_STATUS_NOT_IMPLEMENTED, nullptr, 0))
    return 0;
  if (!wire_body_pending(&c->wire))
    return 1;
  // A client that waits for 100 Continue sends its body only maybe: the stream can't be
  // resynchronised, so the connection ends.
  if (c->wire.expect[0])
    return 0;
  return wire_discard_body(&c->wire);
}

// Whether the Upgrade field offers a TLS version ("TLS/1.2", "TLS/1.0, HTTP/1.1", ...).
bool offers_tls(const char *upgrade)
{
  for (const char *p = upgrade; *p;)
  {
    while (*p == ' ' || *p == '\t' || *p == ',')
      p++;
    if (!strncasecmp(p, "TLS/1.", 6))
      return true;
    while (*p && *p != ',')
      p++;
  }
  return false;
}

// Switches a plain connection to TLS for a request that asked for it (RFC 2817): the
// "101 Switching Protocols" answer, the handshake within its time, then the request is
// answered over TLS. Only a request without a body can switch, since a body would come
// before the handshake. While every handshake place is taken (or its address holds its share)
// the request is answered 503 and
// the connection ends. 1 when the connection speaks TLS now.
int upgrade_to_tls(client *c)
{
  http_wire *wire = &c->wire;
  if (!begin_handshake(c))
  {
    log_write(M_ERROR_LEVEL, "Too many TLS handshakes in progress; refusing the upgrade from %s\n",
              c->hostname);
    wire->close_after = 1;
    respond_http(c, HTTP_STATUS_SERVICE_UNAVAILABLE, nullptr, 0);
    return 0;
  }
  int started =
      wire_printf(wire, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                        "Upgrade: TLS/1.2,HTTP/1.1\r\n\r\n") &&
      wire_flush(wire) &&
      wire_start_tls(wire, c->server->tls, c->server->limits.handshake_timeout_ms, c->hostname);
  end_handshake(c);
  if (!started)
    return 0;
  log_write(M_INF_LEVEL, "%s upgrade from %s\n", tls_protocol_name(wire->tls), c->hostname);
  return 1;
}

// Hands the request to the server's handler of other paths: its result, or
// HTTP_HANDLER_DECLINED without a handler. A request whose Host does not name this machine
// is answered 421 instead (see client_host_is_ours). After an answer the connection goes on
// only when the request was read to its end.
int call_handler(client *c)
{
  server *srv = c->server;
  if (!srv->http_handler)
    return HTTP_HANDLER_DECLINED;
  if (!client_host_is_ours(c))
  {
    log_write(M_ERROR_LEVEL, "%s asked for %s under the name \"%s\": misdirected\n", c->hostname,
              c->uri, c->wire.host);
    static const char text[] = "This machine does not answer under that name.\n";
    c->wire.close_after = 1;
    client_respond(c, (http_status_t)HTTP_HOST_MISDIRECTED, "text/plain; charset=utf-8", nullptr,
                   text, sizeof(text) - 1);
    return HTTP_HANDLER_CLOSE;
  }
  int result = srv->http_handler(srv->http_handler_data, c);
  if (result == HTTP_HANDLER_KEEP && (c->wire.close_after || wire_body_pending(&c->wire)))
    return HTTP_HANDLER_CLOSE;
  return result;
}

// Waits for the next request. While it waits the connection counts as idle, and the poll
// loop may close it to make room (it then swaps idle_since to -1 and shuts the socket).
// 1 when a request begins and the connection was not chosen for closing.
int wait_for_request(client *c)
{
  long long since = monotonic_ms();
  c->idle_since = since;
  int ready = wire_wait(&c->wire, CLIENT_IDLE_MS);
  // Busy again, unless the loop chose this connection meanwhile.
  return c->idle_since.compare_exchange_strong(since, 0) && ready;
}

} // namespace

void *process_client(void *data)
{
  client *c = static_cast<client *>(data);
  log_write(M_DEBUG_LEVEL, "process_client---------------------------------->\n");
  while (wait_for_request(c))
  {
    if (!process_http(c) || c->wire.close_after)
      break;
    log_write(M_DEBUG_LEVEL, "Loop until we are out of requests or timeout (30 seconds)...\n");
  }
  // An answer that gave up on the rest of its request reaches the peer before the close.
  if (c->wire.close_after && !c->wire.error)
    wire_linger(&c->wire, CLOSE_LINGER_MS);
  log_write(M_DEBUG_LEVEL, "process_client: httpWait, timeout or end, %s\n", c->hostname);
  delete_client(c);
  return nullptr;
}

namespace {

// What a step of process_http returns when the request goes on to the next step; any other
// value is what process_http returns.
constexpr int REQUEST_GOES_ON = -1;

// Forgets what the previous request on this connection left.
void begin_request(client *c)
{
  wire_reset_request(&c->wire);
  ippDelete(c->request);
  ippDelete(c->response);
  c->request = nullptr;
  c->response = nullptr;
  c->operation = HTTP_STATE_WAITING;
}

// Takes the version of a request line: HTTP/0.9 when it names none. Answers one it can't
// serve; 0 then.
int take_version(client *c, const char *version)
{
  http_wire *wire = &c->wire;
  if (!version)
  {
    wire->version = 9; // HTTP/0.9
    wire->keep_alive = 0;
    return 1;
  }
  int major = 0, minor = 0;
  if (!parse_version(version, &major, &minor))
  {
    log_write(M_ERROR_LEVEL, "%s Bad HTTP version.\n", c->hostname);
    respond_http(c, HTTP_STATUS_BAD_REQUEST, nullptr, 0);
    return 0;
  }
  if (major >= 2)
  {
    respond_http(c, HTTP_STATUS_NOT_SUPPORTED, nullptr, 0);
    return 0;
  }
  wire->version = major * 100 + minor;
  wire->keep_alive = wire->version == 101;
  return 1;
}

// Takes the request target into the client's path and query. Answers a bad one; 0 then.
int take_target(client *c, char *target)
{
  // The query goes apart, as sent: only handlers above the service read it.
  c->query[0] = '\0';
  if (char *question = strchr(target, '?'))
  {
    snprintf(c->query, sizeof(c->query), "%s", question + 1);
    *question = '\0';
  }
  int uri_ok;
  if (!strncmp(target, "http:", 5) || !strncmp(target, "ipp:", 4) ||
      !strncmp(target, "https:", 6) || !strncmp(target, "ipps:", 5))
  {
    char scheme[32], user[128], host[256];
    int port;
    uri_ok =
        httpSeparateURI(HTTP_URI_CODING_MOST, target, scheme, sizeof(scheme), user, sizeof(user),
                        host, sizeof(host), &port, c->uri, sizeof(c->uri)) >= HTTP_URI_STATUS_OK;
  }
  else
    uri_ok = decode_target(target, c->uri, sizeof(c->uri));
  if (!uri_ok)
  {
    log_write(M_ERROR_LEVEL, "%s Bad URI \"%s\".\n", c->hostname, target);
    respond_http(c, HTTP_STATUS_BAD_REQUEST, nullptr, 0);
    return 0;
  }
  return 1;
}

// The state for a method the service knows; HTTP_STATE_WAITING for any other.
http_state_t method_state(const char *method)
{
  static const struct
  {
    const char *name;
    http_state_t state;
  } METHODS[] = {{"GET", HTTP_STATE_GET},         {"POST", HTTP_STATE_POST},
                 {"OPTIONS", HTTP_STATE_OPTIONS}, {"HEAD", HTTP_STATE_HEAD},
                 {"PUT", HTTP_STATE_PUT},         {"DELETE", HTTP_STATE_DELETE}};
  for (const auto &known : METHODS)
    if (!strcmp(method, known.name))
      return known.state;
  return HTTP_STATE_WAITING;
}

// Reads the request line, after any blank lines, and takes its version, target and method.
// Answers a bad one. Returns the method's state, or HTTP_STATE_WAITING when the request ends
// here.
http_state_t read_request_line(client *c)
{
  // The whole head must arrive within its time, however it is spread out.
  wire_begin_head(&c->wire, c->server->limits.head_timeout_ms);
  char line[4096];
  do
  {
    if (!wire_gets(&c->wire, line, sizeof(line)))
      return HTTP_STATE_WAITING;
  } while (!line[0]);

  char method[64] = "", target[1024] = "", version[64] = "";
  int fields = sscanf(line, "%63s%1023s%63s", method, target, version);
  if (fields < 2)
  {
    // One field, or blanks only.
    log_write(M_ERROR_LEVEL, "%s Bad request line.\n", c->hostname);
    respond_http(c, HTTP_STATUS_BAD_REQUEST, nullptr, 0);
    return HTTP_STATE_WAITING;
  }
  if (!take_version(c, fields == 2 ? nullptr : version) || !take_target(c, target))
    return HTTP_STATE_WAITING;

  http_state_t operation = method_state(method);
  if (operation == HTTP_STATE_WAITING)
  {
    log_write(M_ERROR_LEVEL, "%s Bad operation \"%s\".\n", c->hostname, method);
    respond_http(c, HTTP_STATUS_BAD_REQUEST, nullptr, 0);
    return HTTP_STATE_WAITING;
  }
  c->start = time(nullptr);
  c->operation = operation;
  return operation;
}

// Reads the header fields, ending the head's time. Answers a bad head; 0 then.
int read_header_fields(client *c)
{
  http_wire *wire = &c->wire;
  int head = wire_read_head(wire);
  wire_end_head(wire);
  if (head == 0)
    return 0;
  if (head != 200 || !wire->host[0])
  {
    respond_http(c, HTTP_STATUS_BAD_REQUEST, nullptr, 0);
    return 0;
  }

  // The client ends the connection after this answer.
  if (wire_connection_has(wire, "close"))
    wire->close_after = 1;
  // A body must keep arriving, however it is spread out.
  const server_limits &limits = c->server->limits;
  wire_begin_progress(wire, limits.progress_window_ms, limits.progress_min_bytes);
  return 1;
}

// Switches the connection to TLS when it asks for it and can have it; refuses any other
// upgrade.
int settle_upgrade(client *c)
{
  http_wire *wire = &c->wire;
  if (!wire_connection_has(wire, "Upgrade"))
    return REQUEST_GOES_ON;
  // TLS is the only protocol the service switches to; any other upgrade is refused.
  if (c->server->tls && !wire->tls && offers_tls(wire->upgrade) && wire->version == 101 &&
      !wire_body_pending(wire) && !wire->expect[0])
    return upgrade_to_tls(c) ? REQUEST_GOES_ON : 0;
  return refuse_upgrade(c);
}

// Answers a POST's Expect field: 100 Continue, or the end of the request for any other.
int settle_expectation(client *c, http_state_t operation)
{
  http_wire *wire = &c->wire;
  if (!wire->expect[0] || operation != HTTP_STATE_POST)
    return REQUEST_GOES_ON;
  if (!strcasecmp(wire->expect, "100-continue"))
    return respond_http(c, HTTP_STATUS_CONTINUE, nullptr, 0) ? REQUEST_GOES_ON : 0;
  // The expectation can't be met; whether the body follows is up to the client, so the
  // stream can't be resynchronised and the connection ends after the answer.
  respond_http(c, HTTP_STATUS_EXPECTATION_FAILED, nullptr, 0);
  return 0;
}

// Answers a GET or HEAD: what the handler of other paths answers (the status page and the
// icon among them), else 404.
int answer_page(client *c)
{
  int handled = call_handler(c);
  if (handled != HTTP_HANDLER_DECLINED)
    return handled;
  return respond_http(c, HTTP_STATUS_NOT_FOUND, nullptr, 0);
}

// Reads an IPP message's attributes into c->request, up to the document that may follow.
// Answers a message that is bad, too large or too slow, and ends the connection after it;
// 0 then.
int read_ipp_message(client *c)
{
  http_wire *wire = &c->wire;
  const server_limits &limits = c->server->limits;
  c->request = ippNew();
  ipp_state_t state;
  // The message has a size budget and a deadline; the document after it has neither
  // (its own limits are the job's).
  wire_set_ipp_budget(wire, limits.message_max_bytes);
  wire_begin_head(wire, limits.message_timeout_ms);
  // Blocking reads return once the attributes are complete or the message is bad.
  for (int round = 0;
       (state = ippReadIO(wire, wire_ipp_read, 1, nullptr, c->request)) != IPP_STATE_DATA; round++)
  {
    if (state == IPP_STATE_ERROR || round >= 8)
    {
      // The rest of the request is not read: the connection ends after the answer.
      wire->close_after = 1;
      http_status_t status = HTTP_STATUS_BAD_REQUEST;
      if (wire->over_budget)
      {
        log_write(M_ERROR_LEVEL, "%s IPP request larger than %lld bytes.\n", c->hostname,
                  limits.message_max_bytes);
        status = HTTP_STATUS_REQUEST_TOO_LARGE;
      }
      else if (wire->timed_out)
      {
        log_write(M_ERROR_LEVEL, "%s IPP request not received in time.\n", c->hostname);
        wire->error = 0; // the peer is slow, not gone: it still gets its answer
        status = HTTP_STATUS_REQUEST_TIMEOUT;
      }
      respond_http(c, status, nullptr, 0);
      return 0;
    }
  }
  wire_end_head(wire);
  wire_set_ipp_budget(wire, -1);
  return 1;
}

int answer_post(client *c)
{
  if (strcmp(c->wire.content_type, "application/ipp"))
  {
    int handled = call_handler(c);
    if (handled != HTTP_HANDLER_DECLINED)
      return handled;
    respond_http(c, HTTP_STATUS_BAD_REQUEST, nullptr, 0);
    return 0;
  }
  if (!read_ipp_message(c))
    return 0;
  // process_ipp drops what the operation left of the body, or closes the connection after
  // its answer: nothing unread is taken for the next request.
  int keep = process_ipp(c);
  if (!keep || c->wire.close_after)
    return 0;
  return keep;
}

int answer_put_or_delete(client *c)
{
  int handled = call_handler(c);
  if (handled != HTTP_HANDLER_DECLINED)
    return handled;
  // Nothing here takes them: the body is not read, so the connection ends.
  c->wire.close_after = 1;
  respond_http(c, HTTP_STATUS_METHOD_NOT_ALLOWED, nullptr, 0);
  return 0;
}

} // namespace

int process_http(client *c)
{
  http_wire *wire = &c->wire;
  if (wire->error)
    return 0;

  begin_request(c);
  http_state_t operation = read_request_line(c);
  if (operation == HTTP_STATE_WAITING || !read_header_fields(c))
    return 0;

  int step = settle_upgrade(c);
  if (step == REQUEST_GOES_ON)
    step = settle_expectation(c, operation);
  if (step != REQUEST_GOES_ON)
    return step;

  // GET, HEAD and OPTIONS take no body; one that comes anyway is dropped so that the next
  // request starts where it should.
  if (operation != HTTP_STATE_POST && operation != HTTP_STATE_PUT &&
      operation != HTTP_STATE_DELETE && wire_body_pending(wire) && !wire_discard_body(wire))
    return 0;

  switch (operation)
  {
  case HTTP_STATE_OPTIONS: return respond_http(c, HTTP_STATUS_OK, nullptr, 0);
  case HTTP_STATE_HEAD:
  case HTTP_STATE_GET: return answer_page(c);
  case HTTP_STATE_POST: return answer_post(c);
  case HTTP_STATE_PUT:
  case HTTP_STATE_DELETE: return answer_put_or_delete(c);
  default: return 0;
  }
}

int drop_unread_body(client *c)
{
  if (!wire_body_pending(&c->wire))
    return 1;
  wire_begin_head(&c->wire, DISCARD_WAIT_MS);
  int dropped = wire_discard_body_max(&c->wire, DISCARD_MAX_BYTES);
  wire_end_head(&c->wire);
  if (!dropped)
  {
    if (c->wire.error && !c->wire.timed_out)
      return 0;
    c->wire.error = 0; // slow or long, not gone: it still gets its answer
    c->wire.close_after = 1;
  }
  return 1;
}

static int write_answer(client *c, http_status_t code, const char *type, size_t length,
                        const char *headers, int body_follows);

int respond_http(client *c, http_status_t code, const char *type, size_t length)
{
  return respond_http_headers(c, code, type, length, nullptr);
}

int respond_http_headers(client *c, http_status_t code, const char *type, size_t length,
                         const char *headers)
{
  return write_answer(c, code, type, length, headers, 0);
}

int respond_http_head(client *c, http_status_t code, const char *type, size_t length,
                      const char *headers)
{
  return write_answer(c, code, type, length, headers, 1);
}

// respond_http_headers; with body_follows the head of an answer of length bytes that the
// caller sends is only buffered.
static int write_answer(client *c, http_status_t code, const char *type, size_t length,
                        const char *headers, int body_follows)
{
  http_wire *wire = &c->wire;
  int major = wire->version / 100, minor = wire->version % 100;
  if (code == HTTP_STATUS_CONTINUE)
    return wire_printf(wire, "HTTP/%d.%d 100 Continue\r\n\r\n", major, minor) && wire_flush(wire);

  char message[1024] = "";
  if (!type && length == 0 && code != HTTP_STATUS_OK && code != HTTP_STATUS_NO_CONTENT &&
      code != HTTP_STATUS_NOT_MODIFIED)
  {
    snprintf(message, sizeof(message), "%d - %s\n", (int)code, status_text(code));
    type = "text/plain";
    length = strlen(message);
  }

  if (!wire_flush(wire))
    return 0;
  wire_set_chunked(wire, 0);

  char date[256];
  if (!wire_printf(wire, "HTTP/%d.%d %d %s\r\n", major, minor, (int)code, status_text(code)) ||
      !wire_printf(wire, "Date: %s\r\n", httpGetDateString2(time(nullptr), date, sizeof(date))))
    return 0;
  if (wire->close_after)
  {
    if (wire->version >= 100 && !wire_printf(wire, "Connection: close\r\n"))
      return 0;
  }
  else if (wire->keep_alive && wire->version >= 100 &&
           !wire_printf(wire, "Connection: Keep-Alive\r\nKeep-Alive: timeout=10\r\n"))
    return 0;
  if ((code == HTTP_STATUS_METHOD_NOT_ALLOWED || c->operation == HTTP_STATE_OPTIONS) &&
      !wire_printf(wire, "Allow: GET, HEAD, OPTIONS, POST\r\n"))
    return 0;
  if (headers && headers[0] && !wire_write(wire, headers, strlen(headers)))
    return 0;
  if (type)
  {
    if (!strcmp(type, "text/html")
            ? !wire_printf(wire, "Content-Type: text/html; charset=utf-8\r\n")
            : !wire_printf(wire, "Content-Type: %s\r\n", type))
      return 0;
  }

  // Without a type there is no body at all (OPTIONS): say so rather than announce chunks
  // that never come. A HEAD answer carries the head only.
  bool head_only = c->operation == HTTP_STATE_HEAD;
  bool chunked = length == 0 && !message[0] && type;
  if (chunked)
  {
    if (!wire_printf(wire, "Transfer-Encoding: chunked\r\n\r\n"))
      return 0;
  }
  else if (!wire_printf(wire, "Content-Length: %ld\r\n\r\n", (long)length))
    return 0;
  // The head stays in the buffer and goes out with the start of the body (one send, and
  // over TLS one record): the final flush below sends whatever is left.
  if (body_follows)
    return head_only ? (wire_flush(wire), 0) : 1;

  if (!head_only)
  {
    if (message[0])
    {
      if (!wire_write(wire, message, strlen(message)))
        return 0;
    }
    else if (c->response)
    {
      ippSetState(c->response, IPP_STATE_IDLE);
      ipp_state_t state;
      int round = 0;
      while ((state = ippWriteIO(wire, wire_ipp_write, 1, nullptr, c->response)) !=
                 IPP_STATE_DATA &&
             state != IPP_STATE_ERROR && ++round < 8)
        ;
      if (state != IPP_STATE_DATA)
        return 0;
    }
    else if (chunked)
      wire_set_chunked(wire, 1);
  }

  log_write(M_DEBUG_LEVEL, "Flush the data and return...\n");
  return wire_flush(wire);
}

dnsservice *find_dnsservice(server *srv, const char *uri)
{
  if (!srv || !uri)
    return nullptr;
  log_write(M_INF_LEVEL, "Try to find_dnsservice by:%s\n", uri);
  char path[256] = "";
  if (uri[0] == '/')
    snprintf(path, sizeof(path), "%s", uri);
  else
  {
    char scheme[32], user[128], host[256];
    int port;
    if (httpSeparateURI(HTTP_URI_CODING_NONE, uri, scheme, sizeof(scheme), user, sizeof(user), host,
                        sizeof(host), &port, path, sizeof(path)) < HTTP_URI_STATUS_OK)
      path[0] = '\0';
  }
  log_write(M_INF_LEVEL, "Target printer resource:%s\n", path);
  if (!path[0] || !srv->dnsservics)
    return nullptr;

  dnsservice *found = nullptr;
  service_rwlock_write(&srv->rwlock);
  for (void *p = cupsArrayFirst(srv->dnsservics); p && !found; p = cupsArrayNext(srv->dnsservics))
  {
    dnsservice *printer = static_cast<dnsservice *>(p);
    char name[1024];
    copy_dnssd_name(printer, name, sizeof(name));
    log_write(M_INF_LEVEL, "--- Is this printer (%s) ? ---\n", name);
    if (!strncasecmp(path, printer->resource, printer->resource_len))
    {
      log_write(M_INF_LEVEL, "Found this printer:%s\n", name);
      found = printer;
      break;
    }
    for (const char *prefix : {"/printers/", "/ipp/print/"})
    {
      std::string alias = std::string(prefix) + printer->resource_name;
      if (!strncasecmp(path, alias.c_str(), alias.size()))
      {
        log_write(M_INF_LEVEL, "Found this printer by resource_name(%s): %s\n",
                  printer->resource_name, name);
        found = printer;
        break;
      }
    }
  }
  dnsservice_retain(found);
  service_rwlock_unlock(&srv->rwlock);
  return found;
}
