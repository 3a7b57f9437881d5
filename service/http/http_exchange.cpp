// The request and answer of a path handled above the service (see http_exchange.h).
#include "service/http/http_exchange.h"

#include <cstring>
#include <strings.h>

#include "service/ipp_service.h"

// Stored without any lock, so it must be set before the server's connection threads run.
void server_set_http_handler(server *srv, http_path_handler handler, void *data)
{
  srv->http_handler = handler;
  srv->http_handler_data = data;
}

http_state_t client_method(const client *c)
{
  return c->operation;
}

const char *client_path(const client *c)
{
  return c->uri;
}

const char *client_query(const client *c)
{
  return c->query;
}

// Only these six fields are kept on the wire; names are compared with strcasecmp, and any other
// name yields "".
const char *client_field(const client *c, const char *name)
{
  const http_wire &w = c->wire;
  if (!strcasecmp(name, "Host"))
    return w.host;
  if (!strcasecmp(name, "Content-Type"))
    return w.content_type;
  if (!strcasecmp(name, "Content-Length"))
    return w.content_length;
  if (!strcasecmp(name, "Authorization"))
    return w.authorization;
  if (!strcasecmp(name, "Cookie"))
    return w.cookie;
  if (!strcasecmp(name, "Origin"))
    return w.origin;
  return "";
}

const char *client_peer_address(const client *c)
{
  return c->peer;
}

int client_is_tls(const client *c)
{
  return c->wire.tls != nullptr;
}

std::string client_base_uri(const client *c)
{
  // Only characters of a name, an address and a port: the text goes into Location fields
  // and documents.
  std::string host = c->wire.host;
  // The Host is used only when it is 1 to 255 characters from this set. For example,
  // "printer.local:631" is kept as it is, while a Host holding a space falls back to the server's
  // host name. A host name of "pc." with port 631 becomes "pc:631".
  bool plain = !host.empty() && host.size() <= 255 &&
               host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789.-:[]") == std::string::npos;
  if (!plain)
  {
    host = c->server->hostname ? c->server->hostname : "localhost";
    if (!host.empty() && host.back() == '.')
      host.pop_back();
    host += ":" + std::to_string(c->server->port);
  }
  return std::string(client_is_tls(c) ? "https://" : "http://") + host;
}

unsigned client_server_port(const client *c)
{
  return c->server->port;
}

int client_read_body(client *c, size_t max, std::string *body)
{
  body->clear();
  // A max of 100 KiB is lowered to HTTP_HANDLER_BODY_MAX, so at most 64 KiB is read.
  if (max > HTTP_HANDLER_BODY_MAX)
    max = HTTP_HANDLER_BODY_MAX;
  http_wire *wire = &c->wire;
  wire_begin_head(wire, HTTP_HANDLER_BODY_TIMEOUT_MS);
  char buffer[4096];
  int status = 200;
  while (wire_body_pending(wire))
  {
    ssize_t n = wire_read(wire, buffer, sizeof(buffer));
    // A read of 0 stops the loop with status 200 and whatever body has arrived so far.
    if (n == 0)
      break;
    if (n < 0)
    {
      status = wire->timed_out ? 408 : 400;
      break;
    }
    // The check runs before appending, so the body never grows past max. Reading stops at the
    // first piece that would overflow it.
    if (body->size() + (size_t)n > max)
    {
      status = 413;
      break;
    }
    body->append(buffer, (size_t)n);
  }
  wire_end_head(wire);
  if (status != 200)
  {
    // The rest is not read: the answer ends the connection. A slow peer still gets it.
    wire->close_after = 1;
    // Only a 400 leaves the wire's error set; 408 and 413 clear it.
    if (status != 400)
      wire->error = 0;
    body->clear();
  }
  return status;
}

int client_respond(client *c, http_status_t code, const char *type, const char *headers,
                   const void *body, size_t length)
{
  if (!drop_unread_body(c))
    return 0;
  // With no type and no body, only the head is sent.
  if (!type && length == 0)
    return respond_http_headers(c, code, nullptr, 0, headers);
  // A body of length 0 with a type would read as chunked: send it framed as such.
  if (length == 0)
  {
    if (!respond_http_headers(c, code, type, 0, headers))
      return 0;
    // A HEAD request gets the head alone, with no chunked terminator.
    return c->operation == HTTP_STATE_HEAD || wire_end_chunked(&c->wire);
  }
  if (!respond_http_headers(c, code, type, length, headers))
    return 0;
  if (c->operation == HTTP_STATE_HEAD)
    return 1;
  // The body is flushed at once, so the whole answer is out before the function returns.
  return wire_write(&c->wire, body, length) && wire_flush(&c->wire);
}

int client_begin(client *c, http_status_t code, const char *type, const char *headers)
{
  if (!drop_unread_body(c))
    return 0;
  // The head is sent with length 0, so the body that follows is framed in chunks.
  return respond_http_headers(c, code, type ? type : "application/octet-stream", 0, headers);
}

int client_write(client *c, const void *data, size_t length)
{
  // HEAD requests and empty writes succeed without touching the wire.
  if (c->operation == HTTP_STATE_HEAD || length == 0)
    return 1;
  return wire_write(&c->wire, data, length);
}

int client_end(client *c)
{
  // A HEAD answer has only its head, so only a flush is needed.
  if (c->operation == HTTP_STATE_HEAD)
    return wire_flush(&c->wire);
  return wire_end_chunked(&c->wire);
}
