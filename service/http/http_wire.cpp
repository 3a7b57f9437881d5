// Server-side HTTP/1.x framing over a connected socket (see http_wire.h).
#include "service/http/http_wire.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include "diagnostics/log.h"
#include "service/http/tls_transport.h"

namespace {

// A chunk's head: eight hex digits and CR LF; its tail: CR LF.
constexpr size_t CHUNK_HEAD = 10;
constexpr size_t CHUNK_TAIL = 2;

void close_chunk(http_wire *wire);

// Waits until fd is ready for events; 1 ready, 0 time-out or error.
int wait_fd(int fd, short events, int timeout_ms)
{
  for (;;)
  {
    pollfd pfd = {fd, events, 0};
    int n = poll(&pfd, 1, timeout_ms);
    if (n < 0 && errno == EINTR)
      continue;
    return n > 0;
  }
}

// Waits at most timeout_ms for input, within the current deadline and the progress rule.
// 1 when input is ready; 0 (wire error set) on time-out, a missed deadline or too little
// progress.
int wait_input(http_wire *wire, int timeout_ms)
{
  long long give_up = monotonic_ms() + timeout_ms;
  for (;;)
  {
    long long now = monotonic_ms();
    long long until = give_up;
    if (wire->head_deadline)
    {
      if (now >= wire->head_deadline)
      {
        wire->timed_out = 1;
        break;
      }
      if (wire->head_deadline < until)
        until = wire->head_deadline;
    }
    if (wire->progress_window_ms > 0)
    {
      long long end = wire->window_start + wire->progress_window_ms;
      if (now >= end)
      {
        if (wire->window_bytes < wire->progress_min)
        {
          wire->timed_out = 1;
          break;
        }
        wire->window_start = now;
        wire->window_bytes = 0;
        end = now + wire->progress_window_ms;
      }
      if (end < until)
        until = end;
    }
    // Records TLS has already decrypted are input that poll can't see.
    if (wire->tls && tls_pending(wire->tls) > 0)
      return 1;
    if (now >= give_up)
      break;
    short events = wire->tls && tls_wants_write(wire->tls) ? POLLOUT : POLLIN;
    pollfd pfd = {wire->fd, events, 0};
    int n = poll(&pfd, 1, (int)(until - now));
    if (n > 0)
      return 1;
    if (n < 0 && errno != EINTR)
      break;
  }
  wire->error = 1;
  return 0;
}

// Receives what the peer sent, through TLS when the connection has it, after wait_input said
// input is ready: the count, or 0 (wire error set) at its end, on error or on time-out.
ssize_t transport_recv(http_wire *wire, void *buffer, size_t size, int timeout_ms)
{
  for (;;)
  {
    ssize_t n;
    if (wire->tls)
      n = tls_recv(wire->tls, buffer, size);
    else
      n = recv(wire->fd, buffer, size, 0);
    if (n > 0)
      return n;
    if (n < 0 && !wire->tls && errno == EINTR)
      continue;
    // A TLS record is still incomplete: wait for the rest within the same bounds.
    if (n == TLS_AGAIN && wire->tls && wait_input(wire, timeout_ms))
      continue;
    wire->error = 1;
    return 0;
  }
}

// Counts received body bytes for the progress rule.
void count_progress(http_wire *wire, ssize_t n)
{
  if (wire->progress_window_ms > 0 && n > 0)
    wire->window_bytes += n;
}

// Reads more input into the buffer (compacting it first). 1 when bytes arrived.
int fill(http_wire *wire, int timeout_ms)
{
  if (wire->error)
    return 0;
  if (wire->in_pos > 0)
  {
    memmove(wire->in, wire->in + wire->in_pos, wire->in_len - wire->in_pos);
    wire->in_len -= wire->in_pos;
    wire->in_pos = 0;
  }
  if (wire->in_len == sizeof(wire->in))
    return 1;
  if (!wait_input(wire, timeout_ms))
    return 0;
  ssize_t n =
      transport_recv(wire, wire->in + wire->in_len, sizeof(wire->in) - wire->in_len, timeout_ms);
  if (n <= 0)
    return 0;
  count_progress(wire, n);
  wire->in_len += (size_t)n;
  return 1;
}

size_t buffered(const http_wire *wire)
{
  return wire->in_len - wire->in_pos;
}

// Sends the count parts (a copy the caller lets us change) over plain TCP, as many per
// vectored send as it takes, waiting for room within WIRE_TIMEOUT_MS each time.
int send_parts_plain(http_wire *wire, iovec *parts, size_t count)
{
  while (count > 0)
  {
    if (wire->error)
      return 0;
    if (parts->iov_len == 0)
    {
      parts++;
      count--;
      continue;
    }
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = count < WIRE_IOV_MAX ? count : WIRE_IOV_MAX;
    ssize_t n = sendmsg(wire->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    {
      if (!wait_fd(wire->fd, POLLOUT, WIRE_TIMEOUT_MS))
        wire->error = 1;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
    {
      wire->error = 1;
      return 0;
    }
    // Past what went out.
    for (size_t sent = (size_t)n; sent > 0;)
    {
      size_t take = sent < parts->iov_len ? sent : parts->iov_len;
      parts->iov_base = static_cast<char *>(parts->iov_base) + take;
      parts->iov_len -= take;
      sent -= take;
      if (parts->iov_len == 0)
      {
        parts++;
        count--;
      }
    }
  }
  return 1;
}

// Sends size bytes over the connection (TLS or plain), waiting within WIRE_TIMEOUT_MS each
// time it must.
int send_all(http_wire *wire, const unsigned char *data, size_t size)
{
  if (!wire->tls)
  {
    if (!size)
      return 1;
    iovec part = {const_cast<unsigned char *>(data), size};
    return send_parts_plain(wire, &part, 1);
  }
  while (size > 0)
  {
    if (wire->error)
      return 0;
    ssize_t n = tls_send(wire->tls, data, size);
    if (n == TLS_AGAIN)
    {
      short events = tls_wants_write(wire->tls) ? POLLOUT : POLLIN;
      if (!wait_fd(wire->fd, events, WIRE_TIMEOUT_MS))
        wire->error = 1;
      continue;
    }
    if (n <= 0)
    {
      wire->error = 1;
      return 0;
    }
    data += n;
    size -= (size_t)n;
  }
  return 1;
}

int append_raw(http_wire *wire, const void *data, size_t size)
{
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  if (size >= sizeof(wire->out))
    return wire_flush(wire) && send_all(wire, bytes, size);
  if (wire->out_len + size > sizeof(wire->out) && !wire_flush(wire))
    return 0;
  memcpy(wire->out + wire->out_len, bytes, size);
  wire->out_len += size;
  return !wire->error;
}

// Copies a field value without its surrounding blanks, cut to the field size.
void store_field(char *field, const char *value, size_t size = WIRE_FIELD_MAX)
{
  while (*value == ' ' || *value == '\t')
    value++;
  size_t len = strlen(value);
  while (len > 0 && (value[len - 1] == ' ' || value[len - 1] == '\t'))
    len--;
  if (len >= size)
    len = size - 1;
  memcpy(field, value, len);
  field[len] = '\0';
}

// Adds a value to a list field of size bytes that may already hold some (a field sent more
// than once), joined by separator; what does not fit is cut.
void append_field(char *field, size_t size, const char *separator, const char *value)
{
  size_t used = strlen(field);
  size_t gap = strlen(separator);
  if (!used)
    store_field(field, value, size);
  else if (used + gap + 1 < size)
  {
    memcpy(field + used, separator, gap + 1);
    store_field(field + used + gap, value, size - used - gap);
  }
}

// Reads the next chunk size line (and, after the last chunk, the trailer). 1 on success.
int start_chunk(http_wire *wire)
{
  char line[256];
  if (wire->in_chunk_started)
  {
    // The CR LF that ends the previous chunk's data.
    if (!wire_gets(wire, line, sizeof(line)) || line[0])
    {
      wire->error = 1;
      return 0;
    }
  }
  if (!wire_gets(wire, line, sizeof(line)))
    return 0;
  char *end = nullptr;
  errno = 0;
  long long size = strtoll(line, &end, 16);
  if (end == line || errno || size < 0 || (*end && *end != ';' && *end != ' ' && *end != '\t'))
  {
    wire->error = 1;
    return 0;
  }
  wire->in_chunk_started = 1;
  wire->in_remaining = size;
  if (size == 0)
  {
    // Trailer fields up to the empty line, bounded like a head.
    for (int i = 0; i < WIRE_MAX_FIELDS; i++)
    {
      if (!wire_gets(wire, line, sizeof(line)))
        return 0;
      if (!line[0])
      {
        wire->in_done = 1;
        return 1;
      }
    }
    wire->error = 1;
    return 0;
  }
  return 1;
}

// Makes sure body bytes are available in the current chunk or length: 1 when some are,
// 0 at the end of the body, -1 on error.
int body_ready(http_wire *wire)
{
  if (wire->in_done)
    return 0;
  if (wire->error)
    return -1;
  if (wire->in_mode == WIRE_BODY_CHUNKED)
  {
    if (wire->in_remaining == 0)
    {
      if (!start_chunk(wire))
        return -1;
      if (wire->in_done)
        return 0;
    }
  }
  else if (wire->in_remaining == 0)
  {
    wire->in_done = 1;
    return 0;
  }
  if (buffered(wire) == 0 && !fill(wire, WIRE_TIMEOUT_MS))
    return -1;
  return 1;
}

// Writes the open chunk's size into its head (fixed width, so it could be reserved) and ends
// the chunk; an empty chunk is dropped, since a zero size would end the body.
void close_chunk(http_wire *wire)
{
  if (!wire->chunk_open)
    return;
  wire->chunk_open = 0;
  size_t size = wire->out_len - wire->chunk_head - CHUNK_HEAD;
  if (size == 0)
  {
    wire->out_len = wire->chunk_head;
    return;
  }
  char head[32]; // a chunk is smaller than the buffer: eight digits always suffice
  snprintf(head, sizeof(head), "%08x\r\n", (unsigned)size);
  memcpy(wire->out + wire->chunk_head, head, CHUNK_HEAD);
  memcpy(wire->out + wire->out_len, "\r\n", CHUNK_TAIL);
  wire->out_len += CHUNK_TAIL;
}

} // namespace

long long monotonic_ms()
{
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void wire_init(http_wire *wire, int fd)
{
  memset(wire, 0, sizeof(*wire));
  wire->fd = fd;
  wire_reset_request(wire);
}

void wire_reset_request(http_wire *wire)
{
  wire->host[0] = wire->connection[0] = wire->content_type[0] = '\0';
  wire->expect[0] = wire->content_length[0] = wire->transfer_encoding[0] = '\0';
  wire->upgrade[0] = wire->authorization[0] = wire->cookie[0] = wire->origin[0] = '\0';
  wire->accept_encoding[0] = '\0';
  wire->version = 101;
  wire->keep_alive = 0;
  wire->close_after = 0;
  wire->in_mode = WIRE_BODY_LENGTH;
  wire->in_remaining = 0;
  wire->in_chunk_started = 0;
  wire->in_done = 1;
  wire->out_chunked = 0;
  wire->head_deadline = 0;
  wire->progress_window_ms = 0;
  wire->ipp_budget = -1;
  wire->over_budget = 0;
}

void wire_begin_head(http_wire *wire, int timeout_ms)
{
  wire->head_deadline = monotonic_ms() + timeout_ms;
}

void wire_end_head(http_wire *wire)
{
  wire->head_deadline = 0;
}

void wire_begin_progress(http_wire *wire, int window_ms, long long min_bytes)
{
  wire->progress_window_ms = window_ms > 0 ? window_ms : 0;
  wire->progress_min = min_bytes;
  wire->window_start = monotonic_ms();
  wire->window_bytes = 0;
}

void wire_set_ipp_budget(http_wire *wire, long long budget)
{
  wire->ipp_budget = budget < 0 ? -1 : budget;
  wire->over_budget = 0;
}

int wire_connection_has(const http_wire *wire, const char *token)
{
  size_t len = strlen(token);
  for (const char *p = wire->connection; *p;)
  {
    while (*p == ' ' || *p == '\t' || *p == ',')
      p++;
    const char *start = p;
    while (*p && *p != ',')
      p++;
    const char *end = p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t'))
      end--;
    if ((size_t)(end - start) == len && !strncasecmp(start, token, len))
      return 1;
  }
  return 0;
}

int wire_accepts_gzip(const http_wire *wire)
{
  // Each member: a coding, then parameters of which only q matters. A weight is a number
  // from 0 to 1 with up to three decimals; one that can't be read counts as 1, as leniency
  // only ever picks a coding the client named.
  int gzip = -1, any = -1; // -1: not named; else 1 when its weight is above 0
  for (const char *p = wire->accept_encoding; *p;)
  {
    while (*p == ' ' || *p == '\t' || *p == ',')
      p++;
    const char *start = p;
    while (*p && *p != ',' && *p != ';' && *p != ' ' && *p != '\t')
      p++;
    const size_t len = (size_t)(p - start);
    int weighted = 1;
    while (*p && *p != ',')
    {
      while (*p == ';' || *p == ' ' || *p == '\t')
        p++;
      if ((*p == 'q' || *p == 'Q') && p[1] == '=')
      {
        // q=0, q=0., q=0.0, q=0.00 and q=0.000 are zero; anything else is above it.
        const char *w = p + 2;
        if (*w == '0')
        {
          w++;
          if (*w == '.')
            w++;
          while (*w == '0')
            w++;
          weighted = !(*w == '\0' || *w == ',' || *w == ';' || *w == ' ' || *w == '\t');
        }
      }
      while (*p && *p != ',' && *p != ';')
        p++;
    }
    if ((len == 4 && !strncasecmp(start, "gzip", 4)) ||
        (len == 6 && !strncasecmp(start, "x-gzip", 6)))
      gzip = gzip == 1 ? 1 : weighted;
    else if (len == 1 && *start == '*')
      any = weighted;
  }
  return gzip >= 0 ? gzip : any == 1;
}

int wire_wait(http_wire *wire, int timeout_ms)
{
  if (wire->error)
    return 0;
  if (buffered(wire) > 0 || (wire->tls && tls_pending(wire->tls) > 0))
    return 1;
  return wait_fd(wire->fd, POLLIN, timeout_ms);
}

int wire_start_tls(http_wire *wire, tls_credentials *credentials, int timeout_ms, const char *peer)
{
  if (!wire_flush(wire))
    return 0;
  // What came in clear after the request that asked for TLS is not the peer's to send before
  // the handshake: taken as sent over TLS, it would let whoever sits on the path inject
  // requests into the encrypted connection. It is dropped.
  if (buffered(wire) > 0)
  {
    log_write(M_ERROR_LEVEL, "Dropped %zu bytes that %s sent in clear before its TLS handshake\n",
              buffered(wire), peer);
    wire->in_pos = wire->in_len = 0;
  }
  tls_session *session = tls_session_new(credentials, wire->fd);
  if (!session)
  {
    log_write(M_ERROR_LEVEL, "Unable to start TLS with %s\n", peer);
    return 0;
  }
  long long deadline = monotonic_ms() + timeout_ms;
  const char *error = "timed out";
  int rc;
  while ((rc = tls_handshake(session, &error)) == (int)TLS_AGAIN)
  {
    long long left = deadline - monotonic_ms();
    if (left <= 0 || !wait_fd(wire->fd, tls_wants_write(session) ? POLLOUT : POLLIN, (int)left))
    {
      error = "timed out";
      rc = -1;
      break;
    }
  }
  if (rc != 1)
  {
    log_write(M_ERROR_LEVEL, "TLS handshake with %s failed: %s\n", peer, error);
    tls_session_free(session);
    wire->error = 1;
    return 0;
  }
  wire->tls = session;
  return 1;
}

int wire_gets(http_wire *wire, char *line, size_t size)
{
  size_t len = 0;
  size_t taken = 0; // bytes of the line read so far, dropped ones included
  for (;;)
  {
    while (wire->in_pos < wire->in_len)
    {
      unsigned char c = wire->in[wire->in_pos++];
      if (c == '\n')
      {
        if (len > 0 && line[len - 1] == '\r')
          len--;
        line[len] = '\0';
        return 1;
      }
      if (++taken > WIRE_LINE_MAX)
      {
        wire->error = 1;
        line[len] = '\0';
        return 0;
      }
      // Bytes beyond the buffer are dropped up to the end of the line.
      if (len + 1 < size)
        line[len++] = (char)c;
    }
    if (!fill(wire, WIRE_TIMEOUT_MS))
      return 0;
  }
}

int wire_read_head(http_wire *wire)
{
  char line[4096];
  int status = 200;
  int lengths = 0, codings = 0; // Content-Length and Transfer-Encoding fields seen
  for (int count = 0;; count++)
  {
    if (!wire_gets(wire, line, sizeof(line)))
      return 0;
    if (!line[0])
      break;
    if (count >= WIRE_MAX_FIELDS)
    {
      status = 400;
      break;
    }
    char *colon = strchr(line, ':');
    if (!colon || colon == line)
    {
      status = 400;
      continue;
    }
    *colon = '\0';
    const char *name = line;
    const char *value = colon + 1;
    if (!strcasecmp(name, "Host"))
      store_field(wire->host, value);
    else if (!strcasecmp(name, "Connection"))
      store_field(wire->connection, value);
    else if (!strcasecmp(name, "Content-Type"))
      store_field(wire->content_type, value);
    else if (!strcasecmp(name, "Expect"))
      store_field(wire->expect, value);
    else if (!strcasecmp(name, "Upgrade"))
      store_field(wire->upgrade, value);
    else if (!strcasecmp(name, "Authorization"))
      store_field(wire->authorization, value, sizeof(wire->authorization));
    else if (!strcasecmp(name, "Cookie"))
      // Several Cookie fields are one list (RFC 6265 5.4 sends one; be lenient).
      append_field(wire->cookie, sizeof(wire->cookie), "; ", value);
    else if (!strcasecmp(name, "Origin"))
      store_field(wire->origin, value);
    else if (!strcasecmp(name, "Accept-Encoding"))
      // A list field: several of them are one list (RFC 9110 5.3).
      append_field(wire->accept_encoding, sizeof(wire->accept_encoding), ", ", value);
    else if (!strcasecmp(name, "Content-Length"))
    {
      // The same length repeated is one length; two different ones are a bad request.
      char previous[WIRE_FIELD_MAX];
      memcpy(previous, wire->content_length, sizeof(previous));
      store_field(wire->content_length, value);
      if (lengths++ && strcmp(previous, wire->content_length))
        status = 400;
    }
    else if (!strcasecmp(name, "Transfer-Encoding"))
    {
      store_field(wire->transfer_encoding, value);
      if (codings++)
        status = 400;
    }
  }
  if (lengths && codings)
    status = 400;
  if (status != 200)
    return status;

  // Body framing: chunked or a length (never both); a length must be a plain decimal number.
  wire->in_chunk_started = 0;
  if (wire->transfer_encoding[0])
  {
    if (strcasecmp(wire->transfer_encoding, "chunked"))
      return 400;
    wire->in_mode = WIRE_BODY_CHUNKED;
    wire->in_remaining = 0;
    wire->in_done = 0;
  }
  else if (wire->content_length[0])
  {
    const char *p = wire->content_length;
    long long length = 0;
    for (; *p >= '0' && *p <= '9'; p++)
    {
      if (length > (1LL << 50))
        return 400;
      length = length * 10 + (*p - '0');
    }
    if (*p || p == wire->content_length)
      return 400;
    wire->in_mode = WIRE_BODY_LENGTH;
    wire->in_remaining = length;
    wire->in_done = length == 0;
  }
  else
  {
    wire->in_mode = WIRE_BODY_LENGTH;
    wire->in_remaining = 0;
    wire->in_done = 1;
  }
  return 200;
}

ssize_t wire_read(http_wire *wire, void *buffer, size_t size)
{
  if (size == 0)
    return 0;
  // A large read with nothing buffered goes from the socket straight into the caller's
  // buffer: documents then cost one copy less and far fewer calls.
  if (buffered(wire) == 0 && size >= sizeof(wire->in) && !wire->in_done && !wire->error &&
      wire->in_remaining > 0)
  {
    size_t want = (long long)size < wire->in_remaining ? size : (size_t)wire->in_remaining;
    if (!wait_input(wire, WIRE_TIMEOUT_MS))
      return -1;
    ssize_t n = transport_recv(wire, buffer, want, WIRE_TIMEOUT_MS);
    if (n <= 0)
      return -1;
    count_progress(wire, n);
    wire->in_remaining -= n;
    if (wire->in_mode == WIRE_BODY_LENGTH && wire->in_remaining == 0)
      wire->in_done = 1;
    return n;
  }
  int ready = body_ready(wire);
  if (ready <= 0)
    return ready;
  size_t n = buffered(wire);
  if (n > size)
    n = size;
  if ((long long)n > wire->in_remaining)
    n = (size_t)wire->in_remaining;
  memcpy(buffer, wire->in + wire->in_pos, n);
  wire->in_pos += n;
  wire->in_remaining -= (long long)n;
  if (wire->in_mode == WIRE_BODY_LENGTH && wire->in_remaining == 0)
    wire->in_done = 1;
  return (ssize_t)n;
}

ssize_t wire_peek(http_wire *wire, void *buffer, size_t size)
{
  if (size == 0)
    return 0;
  int ready = body_ready(wire);
  if (ready <= 0)
    return ready;
  // Gather as many of the wanted bytes as the input buffer can hold.
  long long want = (long long)size < wire->in_remaining ? (long long)size : wire->in_remaining;
  if (want > (long long)sizeof(wire->in))
    want = sizeof(wire->in);
  while ((long long)buffered(wire) < want && fill(wire, WIRE_TIMEOUT_MS))
    ;
  size_t n = buffered(wire);
  if (n == 0)
    return -1;
  if ((long long)n > want)
    n = (size_t)want;
  memcpy(buffer, wire->in + wire->in_pos, n);
  return (ssize_t)n;
}

int wire_body_pending(http_wire *wire)
{
  return !wire->in_done && !wire->error;
}

int wire_discard_body(http_wire *wire)
{
  return wire_discard_body_max(wire, LLONG_MAX);
}

int wire_discard_body_max(http_wire *wire, long long max)
{
  unsigned char scratch[4096];
  long long dropped = 0;
  while (dropped <= max)
  {
    ssize_t n = wire_read(wire, scratch, sizeof(scratch));
    if (n == 0)
      return 1;
    if (n < 0)
      return 0;
    dropped += n;
  }
  return 0;
}

void wire_linger(http_wire *wire, int timeout_ms)
{
  if (!wire_flush(wire))
    return;
  if (wire->tls)
    tls_close_notify(wire->tls);
  shutdown(wire->fd, SHUT_WR);
  long long deadline = monotonic_ms() + timeout_ms;
  unsigned char scratch[4096];
  for (;;)
  {
    long long left = deadline - monotonic_ms();
    if (left <= 0)
      return;
    pollfd pfd = {wire->fd, POLLIN, 0};
    int n = poll(&pfd, 1, (int)left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0 || recv(wire->fd, scratch, sizeof(scratch), 0) <= 0)
      return;
  }
}

int wire_write(http_wire *wire, const void *data, size_t size)
{
  if (wire->error)
    return 0;
  if (size == 0)
    return 1;
  if (!wire->out_chunked)
    return append_raw(wire, data, size);
  // Chunked: data gathers in one open chunk per buffer-full, sized when it is sent.
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  while (size > 0)
  {
    if (!wire->chunk_open || wire->out_len + CHUNK_TAIL >= sizeof(wire->out))
    {
      if (wire->out_len + CHUNK_HEAD + CHUNK_TAIL + 1 > sizeof(wire->out) && !wire_flush(wire))
        return 0;
      if (!wire->chunk_open)
      {
        wire->chunk_head = wire->out_len;
        wire->out_len += CHUNK_HEAD;
        wire->chunk_open = 1;
      }
    }
    size_t room = sizeof(wire->out) - CHUNK_TAIL - wire->out_len;
    size_t n = size < room ? size : room;
    memcpy(wire->out + wire->out_len, bytes, n);
    wire->out_len += n;
    bytes += n;
    size -= n;
  }
  return 1;
}

int wire_printf(http_wire *wire, const char *format, ...)
{
  char buffer[4096];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buffer, sizeof(buffer), format, ap);
  va_end(ap);
  if (n < 0)
    return 0;
  if ((size_t)n >= sizeof(buffer))
    n = (int)sizeof(buffer) - 1;
  return wire_write(wire, buffer, (size_t)n);
}

int wire_flush(http_wire *wire)
{
  close_chunk(wire);
  if (wire->out_len == 0)
    return !wire->error;
  int ok = send_all(wire, wire->out, wire->out_len);
  wire->out_len = 0;
  return ok;
}

static int send_records(http_wire *wire, const iovec *parts, size_t count, size_t record);

int wire_write_vector(http_wire *wire, const iovec *parts, size_t count)
{
  if (wire->error || wire->out_chunked)
    return 0;
  if (!wire->tls)
  {
    // The buffered head and the parts, in vectored sends of WIRE_IOV_MAX parts.
    iovec batch[WIRE_IOV_MAX];
    size_t used = 0;
    if (wire->out_len)
      batch[used++] = {wire->out, wire->out_len};
    for (size_t i = 0; i < count; i++)
    {
      if (used == WIRE_IOV_MAX)
      {
        if (!send_parts_plain(wire, batch, used))
          return 0;
        used = 0;
      }
      batch[used++] = parts[i];
    }
    wire->out_len = 0;
    return send_parts_plain(wire, batch, used);
  }
  // Over TLS every record but the last is full: a record's worth lying whole in a part is sent
  // from it, the bytes around the parts' edges gather in the output buffer.
  size_t record = tls_record_max(wire->tls);
  if (record > sizeof(wire->out))
    record = sizeof(wire->out);
  // The records go to the socket together rather than one send each.
  tls_gather_begin(wire->tls);
  const int sent = send_records(wire, parts, count, record);
  if (!tls_gather_end(wire->tls, WIRE_TIMEOUT_MS))
    wire->error = 1;
  return sent && !wire->error;
}

// wire_write_vector's records over TLS, each of record bytes but the last.
int send_records(http_wire *wire, const iovec *parts, size_t count, size_t record)
{
  if (wire->out_len >= record && !wire_flush(wire))
    return 0;
  for (size_t i = 0; i < count; i++)
  {
    const unsigned char *bytes = static_cast<const unsigned char *>(parts[i].iov_base);
    size_t size = parts[i].iov_len;
    while (size > 0)
    {
      if (wire->out_len == 0 && size >= record)
      {
        if (!send_all(wire, bytes, record))
          return 0;
        bytes += record;
        size -= record;
        continue;
      }
      size_t n = record - wire->out_len < size ? record - wire->out_len : size;
      memcpy(wire->out + wire->out_len, bytes, n);
      wire->out_len += n;
      bytes += n;
      size -= n;
      if (wire->out_len >= record && !wire_flush(wire))
        return 0;
    }
  }
  return wire_flush(wire);
}

void wire_set_chunked(http_wire *wire, int chunked)
{
  close_chunk(wire);
  wire->out_chunked = chunked;
}

int wire_end_chunked(http_wire *wire)
{
  wire_set_chunked(wire, 0);
  return append_raw(wire, "0\r\n\r\n", 5) && wire_flush(wire);
}

ssize_t wire_ipp_read(void *context, ipp_uchar_t *buffer, size_t size)
{
  // libcups asks for each field whole and treats a short count as the end of the message,
  // so the bytes are gathered across chunk and buffer boundaries.
  http_wire *wire = static_cast<http_wire *>(context);
  if (wire->ipp_budget >= 0)
  {
    // Past its budget the message is refused, not read: an endless stream of attributes
    // would otherwise grow the heap without end.
    if ((long long)size > wire->ipp_budget)
    {
      wire->over_budget = 1;
      return -1;
    }
    wire->ipp_budget -= (long long)size;
  }
  size_t done = 0;
  while (done < size)
  {
    ssize_t n = wire_read(wire, buffer + done, size - done);
    if (n < 0)
      return done ? (ssize_t)done : -1;
    if (n == 0)
      break;
    done += (size_t)n;
  }
  return (ssize_t)done;
}

ssize_t wire_ipp_write(void *context, ipp_uchar_t *buffer, size_t size)
{
  http_wire *wire = static_cast<http_wire *>(context);
  return wire_write(wire, buffer, size) ? (ssize_t)size : -1;
}
