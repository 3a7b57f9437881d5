// The server side of one HTTP/1.x connection: request line and header reading, request bodies
// (length-delimited or chunked) and buffered response writing over a connected socket.
//
// libcups 2.4 keeps the state of its server-side connections private (version, keep-alive,
// body framing) and accepts only "HTTP/1.0" and "HTTP/1.1" request lines, so the service
// frames HTTP itself and leaves to libcups what it does well: accepting, addresses, URIs and
// IPP encoding (through ippReadIO/ippWriteIO with wire_ipp_read/wire_ipp_write).
//
// An http_wire belongs to one client record and is used by the single thread that serves that
// connection; nothing here locks. Every wait is bounded (WIRE_TIMEOUT_MS per read or write).
// Results: 1 success, 0 failure, unless stated otherwise.
#ifndef VELMORA_SERVICE_HTTP_WIRE_H
#define VELMORA_SERVICE_HTTP_WIRE_H

#include <cstddef>
#include <sys/types.h>
#include <sys/uio.h>

#include <cups/ipp.h>

struct tls_session;

// How long one read or write may wait for the peer.
constexpr int WIRE_TIMEOUT_MS = 30000;
// Header fields longer than this (terminating zero included) are cut.
constexpr size_t WIRE_FIELD_MAX = 256;
// The credential and cookie fields are longer: a login's user name and password, a session
// cookie and a few others; longer ones are cut (and then fail as credentials).
constexpr size_t WIRE_CREDENTIAL_FIELD_MAX = 1024;
// At most this many header lines are read for one request; more is a bad request.
constexpr int WIRE_MAX_FIELDS = 128;
// Most parts one vectored send takes (the rest go in the next).
constexpr size_t WIRE_IOV_MAX = 64;
// A line (request line, header field, chunk size or trailer) longer than this many bytes
// ends the connection: past it a peer could keep the connection's thread reading forever.
constexpr size_t WIRE_LINE_MAX = 65536;

// Bytes of the output buffer: the largest TLS record's plaintext (RFC 8446 5.1), so that
// records sent from it are full.
constexpr size_t WIRE_OUT_MAX = 16384;

// Milliseconds on the monotonic clock, which every deadline and idle time of the service is
// measured on.
long long monotonic_ms();

enum wire_body
{
  WIRE_BODY_LENGTH, // `remaining` bytes follow
  WIRE_BODY_CHUNKED // chunked transfer coding
};

struct http_wire
{
  int fd;           // the connected socket (owned by the client's http_t)
  tls_session *tls; // the TLS session every byte goes through, or none (plain HTTP); owned
                    // by the client record
  int error;        // sticky: a read, write or framing error happened
  int version;      // 100 * major + minor of the request being answered (9 for HTTP/0.9)
  int keep_alive;   // the answer advertises keep-alive and the connection stays open
  int close_after;  // the connection ends after this answer ("Connection: close")

  // Header fields of the current request ("" when absent).
  char host[WIRE_FIELD_MAX];
  char connection[WIRE_FIELD_MAX];
  char content_type[WIRE_FIELD_MAX];
  char expect[WIRE_FIELD_MAX];
  char content_length[WIRE_FIELD_MAX];
  char transfer_encoding[WIRE_FIELD_MAX];
  char upgrade[WIRE_FIELD_MAX];
  char origin[WIRE_FIELD_MAX];
  char accept_encoding[WIRE_FIELD_MAX]; // every Accept-Encoding field, joined with ", "
  char authorization[WIRE_CREDENTIAL_FIELD_MAX];
  char cookie[WIRE_CREDENTIAL_FIELD_MAX]; // every Cookie field, joined with "; "

  // When the part of the request being read (its head, or its IPP message) must be complete
  // (CLOCK_MONOTONIC milliseconds), or 0 for none: a request that trickles in a byte at a time
  // must not hold the connection forever.
  long long head_deadline;

  // Minimum progress while a body is read (wire_begin_progress): at least progress_min bytes
  // in every progress_window_ms, else reading fails. Each read's own time-out can't catch a
  // peer that sends one byte just before it runs out.
  int progress_window_ms; // 0: no rule
  long long progress_min;
  long long window_start; // CLOCK_MONOTONIC milliseconds
  long long window_bytes; // bytes received in the current window

  // Bytes wire_ipp_read may still deliver for the IPP message, or -1 for no budget.
  long long ipp_budget;
  int over_budget; // wire_ipp_read refused bytes beyond the budget (no I/O error)
  int timed_out;   // reading failed on a deadline or the progress rule (not the peer)

  // Request body framing.
  wire_body in_mode;
  long long in_remaining; // bytes left in the body (length) or in the current chunk
  int in_chunk_started;   // chunked: a chunk size line has been read
  int in_done;            // the body has been read to its end

  // Input buffer: bytes read from the socket, not yet consumed.
  unsigned char in[8192];
  size_t in_pos;
  size_t in_len;

  // Output buffer and its framing. Over TLS it is also where the start and end of a vectored
  // write are gathered into whole records: as large as a record's largest plaintext.
  unsigned char out[WIRE_OUT_MAX];
  size_t out_len;
  int out_chunked; // wire_write wraps data into chunks
  int chunk_open;  // out holds a chunk from chunk_head on whose size is not written yet
  size_t chunk_head;
};

// Starts using fd; the wire does not close it.
void wire_init(http_wire *wire, int fd);

// Clears the header fields and the body state for the next request; HTTP/1.1, keep-alive off.
void wire_reset_request(http_wire *wire);

// Reading the head of a request (its request line and header fields) must be done within
// timeout_ms from now: later reads of it fail. wire_end_head lifts the limit.
void wire_begin_head(http_wire *wire, int timeout_ms);
void wire_end_head(http_wire *wire);

// The body that follows must keep arriving at min_bytes per window_ms at least (see
// progress_window_ms); window_ms 0 switches the rule off. Reset by wire_reset_request.
void wire_begin_progress(http_wire *wire, int window_ms, long long min_bytes);

// wire_ipp_read delivers at most budget bytes from now on (over_budget tells when it
// refused more); a negative budget lifts the limit.
void wire_set_ipp_budget(http_wire *wire, long long budget);

// 1 when input is buffered or arrives within timeout_ms, 0 on time-out, end or error.
int wire_wait(http_wire *wire, int timeout_ms);

// Shakes hands over TLS as the server on the wire's socket (after an HTTP upgrade), within
// timeout_ms; input already buffered (sent in clear after the upgrade request) is dropped
// first, never served as if it had come over TLS. 1 when done (the session is set as wire->tls), 0
// on failure (the reason is logged once, for peer).
struct tls_credentials;
int wire_start_tls(http_wire *wire, tls_credentials *credentials, int timeout_ms, const char *peer);

// Reads one line (CR LF or LF ended) into line without its end; a longer line is cut at
// size - 1 bytes and the rest of it dropped. 0 at end of input, on error, or (an error then)
// when the line runs past WIRE_LINE_MAX bytes.
int wire_gets(http_wire *wire, char *line, size_t size);

// Reads the header fields up to the empty line and sets the body framing from them.
// Returns the HTTP status of the head: 200, or 400 for a malformed head (a line without a
// colon, too many lines, a bad Content-Length, Content-Length fields that disagree, both
// Content-Length and Transfer-Encoding, an unknown transfer coding), or 0 when the
// connection ended or failed first. A body framed two ways could be read differently by a
// proxy in front of us, so it is refused rather than resolved.
int wire_read_head(http_wire *wire);

// Reads up to size body bytes: the count, 0 at the end of the body, -1 on error.
ssize_t wire_read(http_wire *wire, void *buffer, size_t size);

// Copies up to size body bytes without consuming them (at most what one chunk or the input
// buffer holds): the count, 0 at the end of the body, -1 on error.
ssize_t wire_peek(http_wire *wire, void *buffer, size_t size);

// 1 until the request body has been read to its end (a chunked body may still turn out to
// hold no more data: wire_peek tells for sure).
int wire_body_pending(http_wire *wire);

// Reads and drops the rest of the request body.
int wire_discard_body(http_wire *wire);

// Reads and drops the rest of the request body when it ends within max bytes: 1 when it did,
// 0 when it is longer (the rest stays unread) or reading failed.
int wire_discard_body_max(http_wire *wire, long long max);

// Ends the connection gracefully: flushes, stops sending and reads and drops what the peer
// still sends, until it closes or timeout_ms pass (a close with unread input would reset the
// connection and could destroy the answer before the peer reads it).
void wire_linger(http_wire *wire, int timeout_ms);

// 1 when the Connection field holds the token (ASCII case ignored), e.g. "close".
int wire_connection_has(const http_wire *wire, const char *token);

// 1 when the request's Accept-Encoding admits an answer in the gzip content coding
// (RFC 9110 12.5.3): gzip or x-gzip with a weight above 0, or "*" with a weight above 0 when
// gzip is not named. libcups sends "deflate, gzip, identity" with every request.
int wire_accepts_gzip(const http_wire *wire);

// Appends bytes to the output (as a chunk when out_chunked is set); flushes as needed.
int wire_write(http_wire *wire, const void *data, size_t size);
int wire_printf(http_wire *wire, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Sends everything buffered.
int wire_flush(http_wire *wire);

// Sends what is buffered, then the count parts, and flushes: over plain TCP in vectored
// writes straight from the parts (one for an answer of up to WIRE_IOV_MAX parts, unless the
// socket is full), over TLS in records as full as a record may be, sent from the parts
// where a whole record lies in one and gathered in the output buffer elsewhere. Neither
// chunked nor measured output (see wire_write for those).
int wire_write_vector(http_wire *wire, const iovec *parts, size_t count);

// Switches the chunked framing of what wire_write writes on or off.
void wire_set_chunked(http_wire *wire, int chunked);

// Ends a chunked body (the zero-length chunk) and flushes; chunked framing is then off.
int wire_end_chunked(http_wire *wire);

// ippReadIO/ippWriteIO callbacks; the context is the http_wire.
ssize_t wire_ipp_read(void *wire, ipp_uchar_t *buffer, size_t size);
ssize_t wire_ipp_write(void *wire, ipp_uchar_t *buffer, size_t size);

#endif
