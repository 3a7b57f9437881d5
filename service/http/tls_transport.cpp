// The server's TLS credentials and sessions over GnuTLS (see tls_transport.h).
#include "service/http/tls_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "diagnostics/log.h"
#include "text/hex_text.h"

namespace {

// TLS 1.2 and 1.3 only; AEAD ciphers; ephemeral elliptic-curve key exchange; no SHA-1
// signatures. The server's order of preference wins.
constexpr const char PRIORITIES[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
    "+CHACHA20-POLY1305:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:-GROUP-ALL:"
    "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:"
    "%SERVER_PRECEDENCE";

constexpr long SECONDS_PER_DAY = 24L * 60 * 60;

// A name without its trailing dot ("pc.local." -> "pc.local").
std::string bare_name(const char *name)
{
  std::string text = name ? name : "";
  while (!text.empty() && text.back() == '.')
    text.pop_back();
  return text;
}

// Reads a small regular file; false when it is missing, unreadable, not a regular file or
// too large. *loose tells that others may read it.
bool read_small_file(const std::string &path, std::string *data, bool *loose)
{
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            st.st_size <= TLS_FILE_MAX_BYTES;
  if (ok)
  {
    if (loose)
      *loose = (st.st_mode & 077) != 0;
    data->resize((size_t)st.st_size);
    size_t done = 0;
    while (ok && done < data->size())
    {
      ssize_t n = read(fd, &(*data)[done], data->size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        ok = false;
      else
        done += (size_t)n;
    }
  }
  close(fd);
  return ok;
}

// Writes a file whole under a temporary name and renames it into place, so that a crash
// leaves either the old file or the new one; mode applies from the start.
bool write_file(const std::string &path, const void *data, size_t size, mode_t mode)
{
  std::string temporary = path + ".new";
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0)
    return false;
  bool ok = fchmod(fd, mode) == 0;
  const char *bytes = static_cast<const char *>(data);
  size_t done = 0;
  while (ok && done < size)
  {
    ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      ok = false;
    else
      done += (size_t)n;
  }
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temporary.c_str(), path.c_str()) == 0)
    return true;
  unlink(temporary.c_str());
  return false;
}

bool write_key(const std::string &path, gnutls_x509_privkey_t key)
{
  gnutls_datum_t pem = {nullptr, 0};
  if (gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &pem) < 0)
    return false;
  bool ok = write_file(path, pem.data, pem.size, 0600);
  gnutls_memset(pem.data, 0, pem.size);
  gnutls_free(pem.data);
  return ok;
}

bool write_certificate(const std::string &path, gnutls_x509_crt_t crt)
{
  gnutls_datum_t pem = {nullptr, 0};
  if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &pem) < 0)
    return false;
  bool ok = write_file(path, pem.data, pem.size, 0644);
  gnutls_free(pem.data);
  return ok;
}

gnutls_x509_privkey_t new_key()
{
  gnutls_x509_privkey_t key = nullptr;
  if (gnutls_x509_privkey_init(&key) < 0)
    return nullptr;
  // P-256: accepted by every AirPrint, Mopria and CUPS client, and cheap to sign with, which
  // keeps handshakes on the poll loop short.
  if (gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                   GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0)
  {
    gnutls_x509_privkey_deinit(key);
    return nullptr;
  }
  return key;
}

gnutls_x509_privkey_t parse_key(const std::string &pem)
{
  gnutls_x509_privkey_t key = nullptr;
  if (gnutls_x509_privkey_init(&key) < 0)
    return nullptr;
  gnutls_datum_t datum = {(unsigned char *)pem.data(), (unsigned)pem.size()};
  if (gnutls_x509_privkey_import(key, &datum, GNUTLS_X509_FMT_PEM) < 0 ||
      gnutls_x509_privkey_verify_params(key) < 0)
  {
    gnutls_x509_privkey_deinit(key);
    return nullptr;
  }
  return key;
}

gnutls_x509_crt_t parse_certificate(const std::string &pem)
{
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0)
    return nullptr;
  gnutls_datum_t datum = {(unsigned char *)pem.data(), (unsigned)pem.size()};
  if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_PEM) < 0)
  {
    gnutls_x509_crt_deinit(crt);
    return nullptr;
  }
  return crt;
}

// A self-signed server certificate for the key, naming every name (the first is the
// subject's common name).
gnutls_x509_crt_t new_certificate(gnutls_x509_privkey_t key, const std::vector<std::string> &names)
{
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0)
    return nullptr;
  unsigned char serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof(serial));
  serial[0] &= 0x7f; // a positive number
  time_t now = time(nullptr);
  const std::string &common = names.empty() ? std::string("localhost") : names.front();
  bool ok =
      gnutls_x509_crt_set_version(crt, 3) >= 0 &&
      gnutls_x509_crt_set_serial(crt, serial, sizeof(serial)) >= 0 &&
      gnutls_x509_crt_set_activation_time(crt, now - SECONDS_PER_DAY) >= 0 &&
      gnutls_x509_crt_set_expiration_time(crt, now + TLS_CERTIFICATE_DAYS * SECONDS_PER_DAY) >= 0 &&
      gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, common.data(),
                                    (unsigned)common.size()) >= 0 &&
      gnutls_x509_crt_set_key(crt, key) >= 0 &&
      gnutls_x509_crt_set_basic_constraints(crt, 0, -1) >= 0 &&
      gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE) >= 0 &&
      gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0) >= 0;
  for (const std::string &name : names)
    ok = ok && gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                    (unsigned)name.size(), GNUTLS_FSAN_APPEND) >= 0;
  if (ok)
  {
    unsigned char id[64];
    size_t id_size = sizeof(id);
    ok = gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA1, id, &id_size) >= 0 &&
         gnutls_x509_crt_set_subject_key_id(crt, id, id_size) >= 0 &&
         gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) >= 0;
  }
  if (!ok)
  {
    gnutls_x509_crt_deinit(crt);
    return nullptr;
  }
  return crt;
}

// Whether the certificate belongs to the key.
bool certificate_matches_key(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key)
{
  unsigned char a[64], b[64];
  size_t a_size = sizeof(a), b_size = sizeof(b);
  return gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, a, &a_size) >= 0 &&
         gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, b, &b_size) >= 0 &&
         a_size == b_size && !memcmp(a, b, a_size);
}

// The first name the certificate does not cover, or "" when it covers them all.
std::string missing_name(gnutls_x509_crt_t crt, const std::vector<std::string> &names)
{
  for (const std::string &name : names)
    if (!gnutls_x509_crt_check_hostname2(crt, name.c_str(), GNUTLS_VERIFY_DO_NOT_ALLOW_WILDCARDS))
      return name;
  return "";
}

} // namespace

struct tls_credentials
{
  gnutls_certificate_credentials_t certificate;
  gnutls_priority_t priorities;
  std::string fingerprint;
};

struct tls_session
{
  gnutls_session_t session;
  int fd;
  bool established;       // the handshake is done
  size_t handshake_bytes; // bytes read from the peer before then (TLS_HANDSHAKE_INPUT_MAX)
  bool gathering;         // records are gathered into `gathered` (tls_gather_begin)
  std::string gathered;   // records written but not yet sent, at most TLS_GATHER_MAX bytes;
                          // its capacity is kept for the session's next answer
};

namespace {

long long monotonic_now_ms()
{
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Sends what is gathered without waiting: true once all of it went, false when the socket
// is full (EAGAIN) or failed (errno tells). What went is dropped from `gathered`.
bool send_gathered(tls_session *s)
{
  size_t done = 0;
  while (done < s->gathered.size())
  {
    ssize_t n = send(s->fd, s->gathered.data() + done, s->gathered.size() - done,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
    {
      if (n == 0)
        errno = EPIPE;
      s->gathered.erase(0, done);
      return false;
    }
    done += (size_t)n;
  }
  s->gathered.clear();
  return true;
}

// While gathering: takes the count buffers (size bytes in all) into `gathered`, sending
// what was gathered first when they would not fit. size when taken, 0 when they are too
// large to gather (the caller sends them itself), -1 with errno set when the socket has no
// room yet for what was gathered.
ssize_t gather(tls_session *s, const giovec_t *iov, int count, size_t size)
{
  if (s->gathered.size() + size > TLS_GATHER_MAX && !send_gathered(s))
  {
    gnutls_transport_set_errno(s->session, errno == EWOULDBLOCK ? EAGAIN : errno);
    return -1;
  }
  if (s->gathered.size() + size > TLS_GATHER_MAX)
    return 0;
  for (int i = 0; i < count; i++)
    s->gathered.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
  return (ssize_t)size;
}

ssize_t push(gnutls_transport_ptr_t context, const void *data, size_t size)
{
  tls_session *s = static_cast<tls_session *>(context);
  if (s->gathering)
  {
    giovec_t one = {const_cast<void *>(data), size};
    if (ssize_t taken = gather(s, &one, 1, size))
      return taken;
  }
  ssize_t n;
  do
    n = send(s->fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    gnutls_transport_set_errno(s->session, errno == EWOULDBLOCK ? EAGAIN : errno);
  return n;
}

// A whole flight of records goes out in one call, so that the handshake's messages travel
// together rather than wait for each other's acknowledgement.
ssize_t push_vector(gnutls_transport_ptr_t context, const giovec_t *iov, int count)
{
  tls_session *s = static_cast<tls_session *>(context);
  if (s->gathering)
  {
    size_t size = 0;
    for (int i = 0; i < count; i++)
      size += iov[i].iov_len;
    if (ssize_t taken = gather(s, iov, count, size))
      return taken;
  }
  msghdr message = {};
  message.msg_iov = const_cast<iovec *>(reinterpret_cast<const iovec *>(iov));
  message.msg_iovlen = (size_t)count;
  ssize_t n;
  do
    n = sendmsg(s->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    gnutls_transport_set_errno(s->session, errno == EWOULDBLOCK ? EAGAIN : errno);
  return n;
}

ssize_t pull(gnutls_transport_ptr_t context, void *data, size_t size)
{
  tls_session *s = static_cast<tls_session *>(context);
  if (!s->established)
  {
    // A handshake takes no more than its bound: GnuTLS would buffer whatever comes.
    size_t left = TLS_HANDSHAKE_INPUT_MAX - s->handshake_bytes;
    if (left == 0)
    {
      gnutls_transport_set_errno(s->session, EMSGSIZE);
      errno = EMSGSIZE;
      return -1;
    }
    size = std::min(size, left);
  }
  ssize_t n;
  do
    n = recv(s->fd, data, size, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    gnutls_transport_set_errno(s->session, errno == EWOULDBLOCK ? EAGAIN : errno);
  else if (!s->established)
    s->handshake_bytes += (size_t)n;
  return n;
}

int pull_timeout(gnutls_transport_ptr_t context, unsigned int ms)
{
  tls_session *s = static_cast<tls_session *>(context);
  pollfd pfd = {s->fd, POLLIN, 0};
  int n = poll(&pfd, 1, (int)ms);
  return n < 0 ? -1 : n;
}

// Loads the key and certificate from the folder, replacing what is broken, stale or missing;
// falls back to credentials held in memory when the folder can't keep them.
bool prepare(const std::string &directory, const std::vector<std::string> &names,
             gnutls_x509_privkey_t *key_out, gnutls_x509_crt_t *crt_out)
{
  std::string key_path = directory + "/" + TLS_KEY_FILE_NAME;
  std::string crt_path = directory + "/" + TLS_CERTIFICATE_FILE_NAME;
  std::string pem;
  bool loose = false;
  gnutls_x509_privkey_t key = nullptr;
  bool key_read = read_small_file(key_path, &pem, &loose);
  if (key_read)
    key = parse_key(pem);
  if (!pem.empty())
    gnutls_memset(&pem[0], 0, pem.size());
  bool save_key = false;
  if (!key)
  {
    if (key_read || access(key_path.c_str(), F_OK) == 0)
      log_write(M_ERROR_LEVEL, "The server key %s is unreadable or broken: a new key is made\n",
                key_path.c_str());
    else
      log_write(M_INF_LEVEL, "Making the server key %s\n", key_path.c_str());
    key = new_key();
    if (!key)
      return false;
    save_key = true;
  }
  else if (loose)
  {
    log_write(M_ERROR_LEVEL, "The server key %s was readable by others: now by the user only\n",
              key_path.c_str());
    chmod(key_path.c_str(), 0600);
  }

  gnutls_x509_crt_t crt = nullptr;
  if (!save_key && read_small_file(crt_path, &pem, nullptr))
    crt = parse_certificate(pem);
  if (crt)
  {
    std::string missing = missing_name(crt, names);
    time_t ends = gnutls_x509_crt_get_expiration_time(crt);
    const char *why = nullptr;
    if (!certificate_matches_key(crt, key))
      why = "does not belong to the server key";
    else if (!missing.empty())
    {
      log_write(M_INF_LEVEL, "The host name is now %s: a new certificate is made for it\n",
                missing.c_str());
      why = "";
    }
    else if (ends == (time_t)-1 ||
             ends - time(nullptr) < TLS_CERTIFICATE_RENEW_DAYS * SECONDS_PER_DAY)
      why = "runs out";
    if (why)
    {
      if (*why)
        log_write(M_INF_LEVEL, "The server certificate %s %s: a new one is made\n",
                  crt_path.c_str(), why);
      gnutls_x509_crt_deinit(crt);
      crt = nullptr;
    }
  }
  else if (!save_key)
    log_write(M_INF_LEVEL, "Making the server certificate %s\n", crt_path.c_str());
  bool save_crt = !crt;
  if (!crt)
    crt = new_certificate(key, names);
  if (!crt)
  {
    gnutls_x509_privkey_deinit(key);
    return false;
  }
  // The certificate is written only after the key it belongs to is in place.
  bool kept = true;
  if (save_key || save_crt)
    kept = mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST;
  if (kept && save_key)
    kept = write_key(key_path, key);
  if (kept && save_crt)
    kept = write_certificate(crt_path, crt);
  if (!kept)
    log_write(M_ERROR_LEVEL,
              "Unable to keep the server key and certificate in %s (%s): clients will see new "
              "credentials after a restart\n",
              directory.c_str(), strerror(errno));
  *key_out = key;
  *crt_out = crt;
  return true;
}

} // namespace

tls_credentials *tls_credentials_load(const char *directory, const char *mdns_host,
                                      const char *host_name)
{
  std::vector<std::string> names;
  for (const char *name : {mdns_host, host_name})
  {
    std::string bare = bare_name(name);
    bool known = false;
    for (const std::string &n : names)
      known = known || n == bare;
    if (!bare.empty() && !known)
      names.push_back(bare);
  }
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  if (!prepare(directory ? directory : ".", names, &key, &crt))
  {
    log_write(M_ERROR_LEVEL, "Unable to make a server key: encrypted printing is off\n");
    return nullptr;
  }
  tls_credentials *credentials = new tls_credentials();
  const char *error_at = nullptr;
  bool ok = gnutls_certificate_allocate_credentials(&credentials->certificate) >= 0;
  if (ok)
    ok = gnutls_certificate_set_x509_key(credentials->certificate, &crt, 1, key) >= 0;
  else
    credentials->certificate = nullptr;
  if (ok)
    ok = gnutls_priority_init(&credentials->priorities, PRIORITIES, &error_at) >= 0;
  else
    credentials->priorities = nullptr;
  unsigned char digest[32];
  size_t digest_size = sizeof(digest);
  if (ok && gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA256, digest, &digest_size) >= 0)
  {
    for (size_t i = 0; i < digest_size; i++)
      append_hex(credentials->fingerprint, digest[i]);
  }
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  if (!ok)
  {
    log_write(M_ERROR_LEVEL, "Unable to use the server key: encrypted printing is off\n");
    tls_credentials_free(credentials);
    return nullptr;
  }
  log_write(M_INF_LEVEL, "Encrypted printing uses the certificate SHA-256 %s\n",
            credentials->fingerprint.c_str());
  return credentials;
}

void tls_credentials_free(tls_credentials *credentials)
{
  if (!credentials)
    return;
  if (credentials->priorities)
    gnutls_priority_deinit(credentials->priorities);
  if (credentials->certificate)
    gnutls_certificate_free_credentials(credentials->certificate);
  delete credentials;
}

std::string tls_credentials_fingerprint(const tls_credentials *credentials)
{
  return credentials ? credentials->fingerprint : std::string();
}

tls_session *tls_session_new(tls_credentials *credentials, int fd)
{
  if (!credentials)
    return nullptr;
  tls_session *s = new (std::nothrow) tls_session();
  if (!s)
    return nullptr;
  s->fd = fd;
  if (gnutls_init(&s->session, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL) < 0)
  {
    delete s;
    return nullptr;
  }
  if (gnutls_priority_set(s->session, credentials->priorities) < 0 ||
      gnutls_credentials_set(s->session, GNUTLS_CRD_CERTIFICATE, credentials->certificate) < 0)
  {
    tls_session_free(s);
    return nullptr;
  }
  gnutls_certificate_server_set_request(s->session, GNUTLS_CERT_IGNORE);
  gnutls_transport_set_ptr(s->session, s);
  gnutls_transport_set_push_function(s->session, push);
  gnutls_transport_set_vec_push_function(s->session, push_vector);
  // Records are written whole, each when it is complete: waiting to merge them with later
  // ones (Nagle) would only delay the peer.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  gnutls_transport_set_pull_function(s->session, pull);
  gnutls_transport_set_pull_timeout_function(s->session, pull_timeout);
  return s;
}

void tls_session_free(tls_session *s)
{
  if (!s)
    return;
  gnutls_deinit(s->session);
  delete s;
}

int tls_handshake(tls_session *s, const char **error)
{
  for (;;)
  {
    int rc = gnutls_handshake(s->session);
    if (rc == GNUTLS_E_SUCCESS)
    {
      s->established = true;
      return 1;
    }
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED)
      return (int)TLS_AGAIN;
    if (gnutls_error_is_fatal(rc))
    {
      if (error)
        *error = s->handshake_bytes >= TLS_HANDSHAKE_INPUT_MAX
                     ? "the peer sent more than a handshake takes"
                     : gnutls_strerror(rc);
      // Tells the peer why (an old protocol version, no common cipher), when the socket
      // takes it at once.
      gnutls_alert_send_appropriate(s->session, rc);
      return -1;
    }
  }
}

ssize_t tls_recv(tls_session *s, void *buffer, size_t size)
{
  for (;;)
  {
    ssize_t n = gnutls_record_recv(s->session, buffer, size);
    if (n >= 0)
      return n;
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
      return TLS_AGAIN;
    // A peer that closes without the closing alert has still ended its side.
    if (n == GNUTLS_E_PREMATURE_TERMINATION)
      return 0;
    if (gnutls_error_is_fatal((int)n))
      return -1;
  }
}

ssize_t tls_send(tls_session *s, const void *buffer, size_t size)
{
  ssize_t n = gnutls_record_send(s->session, buffer, size);
  if (n >= 0)
    return n;
  if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
    return TLS_AGAIN;
  return -1;
}

void tls_gather_begin(tls_session *s)
{
  s->gathering = true;
}

int tls_gather_end(tls_session *s, int timeout_ms)
{
  s->gathering = false;
  const long long deadline = monotonic_now_ms() + timeout_ms;
  while (!send_gathered(s))
  {
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      break;
    long long left = deadline - monotonic_now_ms();
    pollfd p = {s->fd, POLLOUT, 0};
    if (left <= 0 || poll(&p, 1, (int)left) <= 0)
      break;
  }
  const bool sent = s->gathered.empty();
  s->gathered.clear();
  return sent ? 1 : 0;
}

size_t tls_record_max(tls_session *s)
{
  size_t max = gnutls_record_get_max_size(s->session);
  return max ? max : 1;
}

size_t tls_pending(tls_session *s)
{
  return gnutls_record_check_pending(s->session);
}

int tls_wants_write(tls_session *s)
{
  return gnutls_record_get_direction(s->session);
}

void tls_close_notify(tls_session *s)
{
  gnutls_bye(s->session, GNUTLS_SHUT_WR);
}

const char *tls_protocol_name(tls_session *s)
{
  const char *name = gnutls_protocol_get_name(gnutls_protocol_get_version(s->session));
  return name ? name : "TLS";
}
