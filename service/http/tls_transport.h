// TLS for the service's connections (GnuTLS): the server's lasting key and self-signed
// certificate, and one TLS session per encrypted connection.
//
// Credentials: tls_credentials_load reads the key and certificate from a folder (the
// configuration folder), or makes them there at the first start, and makes a new certificate
// when the names it must cover changed or it runs out; a broken key is replaced. Whatever
// fails, it still returns working credentials when it can (held in memory for this run) and
// logs why; none only when GnuTLS itself fails. Loaded once per server, then only read by
// every connection thread and the poll loop (GnuTLS credentials are safe to share so).
//
// Sessions: one per connection, used by one thread at a time (the poll loop while it shakes
// hands, then the connection's thread). Every call is non-blocking: TLS_AGAIN asks the
// caller to wait for the socket (tls_wants_write tells which way) within its own deadline.
// Only TLS 1.2 and 1.3 with AEAD ciphers and forward-secret key exchange are offered.
#ifndef VELMORA_SERVICE_TLS_TRANSPORT_H
#define VELMORA_SERVICE_TLS_TRANSPORT_H

#include <cstddef>
#include <string>
#include <sys/types.h>

// The first byte of a TLS record carrying a handshake: a connection that begins with it is
// served over TLS on the same port.
constexpr unsigned char TLS_HANDSHAKE_RECORD = 0x16;
// A TLS handshake must be complete this long after the connection (or its upgrade) began it,
// in milliseconds; a stalled one is closed.
constexpr int TLS_HANDSHAKE_TIMEOUT_MS = 10000;
// Most bytes a peer may send before its handshake is done (its records, headers included).
// A client's part of a handshake is a few kilobytes (a ClientHello is under 2 KB even with
// post-quantum key shares, twice that after a retry request). GnuTLS itself gathers a
// handshake message of any announced length (up to 16 MB) over as many records as come, and
// holds it until the handshake ends: past this bound the handshake fails at once instead.
constexpr size_t TLS_HANDSHAKE_INPUT_MAX = 32 * 1024;
// Files of the server's key (readable by the user only) and certificate.
constexpr const char TLS_KEY_FILE_NAME[] = "ServerKey.pem";
constexpr const char TLS_CERTIFICATE_FILE_NAME[] = "ServerCertificate.pem";
// Validity of a new certificate in days (clients limit server certificates to 825 days), and
// how many days before its end it is replaced by a new one for the same key.
constexpr int TLS_CERTIFICATE_DAYS = 825;
constexpr int TLS_CERTIFICATE_RENEW_DAYS = 30;
// Largest key or certificate file read, in bytes (both are a few hundred bytes).
constexpr long TLS_FILE_MAX_BYTES = 64 * 1024;

// Most bytes of encrypted records gathered before they are sent (tls_gather_begin): five
// full records with their overhead. Kept by each encrypted connection between answers, so
// bounded in all by the cap on connections.
constexpr size_t TLS_GATHER_MAX = 80 * 1024;

// Results of the non-blocking calls besides a byte count.
constexpr ssize_t TLS_AGAIN = -2;

struct tls_credentials;
struct tls_session;

// Loads or makes the key and certificate in directory for the names (the mDNS host name, with
// or without its trailing dot, and the system host name; empty ones are skipped).
tls_credentials *tls_credentials_load(const char *directory, const char *mdns_host,
                                      const char *host_name);
void tls_credentials_free(tls_credentials *credentials);
// The SHA-256 fingerprint of the certificate in use, as hex text.
std::string tls_credentials_fingerprint(const tls_credentials *credentials);

// A server session on the connected socket fd (not owned); none on failure.
tls_session *tls_session_new(tls_credentials *credentials, int fd);
void tls_session_free(tls_session *session);

// One step of the handshake: 1 done, TLS_AGAIN to wait for the socket, -1 failed (the
// reason in *error, for the one log line of a failed handshake).
int tls_handshake(tls_session *session, const char **error);

// Reads up to size bytes: the count, 0 at the peer's end, TLS_AGAIN, or -1 on error.
ssize_t tls_recv(tls_session *session, void *buffer, size_t size);
// Writes up to size bytes: the count, TLS_AGAIN, or -1 on error. After TLS_AGAIN the same
// bytes must be offered again.
ssize_t tls_send(tls_session *session, const void *buffer, size_t size);
// Records written between tls_gather_begin and tls_gather_end are gathered (up to
// TLS_GATHER_MAX bytes) and handed to the socket together, in one send each time the bound
// is reached and one at the end, rather than one send each: an answer of several records
// costs the network stack one pass. tls_gather_end sends the rest, waiting at most
// timeout_ms for room; 1 when all of it went, 0 on failure.
void tls_gather_begin(tls_session *session);
int tls_gather_end(tls_session *session, int timeout_ms);
// Most plaintext bytes one record carries (16384 unless the peer asked for less): tls_send
// of that many bytes writes one full record.
size_t tls_record_max(tls_session *session);
// Bytes already decrypted and waiting to be read (poll can't see them).
size_t tls_pending(tls_session *session);
// 1 when the last call that returned TLS_AGAIN waits to write, 0 to read.
int tls_wants_write(tls_session *session);
// Sends the closing alert when the socket takes it at once; never waits.
void tls_close_notify(tls_session *session);
// The negotiated protocol ("TLS1.3"), for the log.
const char *tls_protocol_name(tls_session *session);

#endif
