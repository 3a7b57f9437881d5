// The server: listeners, the poll loop, connection and job threads, and the printer list.
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <algorithm>
#include <set>
#include <unistd.h>
#include <vector>

#include "diagnostics/crash_handler.h"
#include "diagnostics/log.h"
#include "service/client_access.h"
#include "service/dnssd/dnssd_registration.h"
#include "service/ipp/ipp_jobs.h"
#include "service/http/http_exchange.h"
#include "service/ipp_service.h"
#include "text/utf8_text.h"

namespace {

char *copy_string(const char *text)
{
  return strdup(text ? text : "");
}

// A reason a queue reported as an IPP keyword (RFC 8011 5.1.4: US-ASCII, a lowercase letter,
// then lowercase letters, digits, '-', '_' or '.', at most PRINTER_STATUS_KEYWORD_MAX bytes),
// with ASCII capitals made small; "" when it can't be one (spaces, other characters, non-ASCII
// text, too long), and such a reason is dropped.
std::string reason_keyword(const std::string &reason)
{
  if (reason.empty() || reason.size() > PRINTER_STATUS_KEYWORD_MAX)
    return "";
  std::string keyword;
  for (char c : reason)
  {
    if (c >= 'A' && c <= 'Z')
      c = (char)(c - 'A' + 'a');
    bool letter = c >= 'a' && c <= 'z';
    bool more = (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!letter && (keyword.empty() || !more))
      return "";
    keyword += c;
  }
  return keyword;
}

// The form in which the kernel's tables of TCP sockets (/proc/net/tcp, /proc/net/tcp6) show
// an address and port: each 32-bit word of the address as the machine stores it, in
// hexadecimal, then the port. IPv4-mapped IPv6 addresses are shown as their IPv4 address (the
// socket at the other end is an IPv4 one). Sets *v6 to tell which table holds it; "" for
// another family.
std::string kernel_socket_address(const sockaddr_storage &addr, bool *v6)
{
  char text[64] = "";
  if (addr.ss_family == AF_INET)
  {
    const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(&addr);
    uint32_t word;
    memcpy(&word, &in->sin_addr, 4);
    snprintf(text, sizeof(text), "%08X:%04X", word, ntohs(in->sin_port));
    *v6 = false;
  }
  else if (addr.ss_family == AF_INET6)
  {
    const sockaddr_in6 *in6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
    uint32_t words[4];
    memcpy(words, &in6->sin6_addr, 16);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
    {
      snprintf(text, sizeof(text), "%08X:%04X", words[3], ntohs(in6->sin6_port));
      *v6 = false;
    }
    else
    {
      snprintf(text, sizeof(text), "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
               ntohs(in6->sin6_port));
      *v6 = true;
    }
  }
  return text;
}

// Printers in descending byte order of their resource: of two paths where one is a prefix of
// the other, the longer one is tested first.
int compare_dnsservices(void *a, void *b, void *)
{
  return -strcmp(static_cast<dnsservice *>(a)->resource, static_cast<dnsservice *>(b)->resource);
}

// Jobs newest first.
int compare_jobs(void *a, void *b, void *)
{
  int32_t ida = static_cast<job *>(a)->id, idb = static_cast<job *>(b)->id;
  return (idb > ida) - (idb < ida);
}

// Creates a listener for one address family; -1 on failure.
int create_listener(int family, unsigned port)
{
  char service[16];
  snprintf(service, sizeof(service), "%u", port);
  http_addrlist_t *list = httpAddrGetList(nullptr, family, service);
  if (!list)
    return -1;
  int fd = httpAddrListen(&list->addr, (int)port);
  httpAddrFreeList(list);
  if (fd >= 0)
  {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A connection that is reset between poll and accept must not block the loop.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return fd;
}

// Ends a printer's advertisement: the registration, then the connection, then the TXT record.
void stop_advertising(dnsservice *printer)
{
  pthread_mutex_lock(&printer->dnssd_lock);
  dnssd_release_refs_locked(printer);
  if (printer->ipp_txt_created)
  {
    TXTRecordDeallocate(&printer->ipp_txt);
    printer->ipp_txt_created = 0;
  }
  pthread_mutex_unlock(&printer->dnssd_lock);
}

struct thread_start
{
  server *srv;
  void *(*fn)(void *);
  void *arg;
};

void *service_thread_main(void *data)
{
  thread_start start = *static_cast<thread_start *>(data);
  delete static_cast<thread_start *>(data);
  {
    // Connection and job threads: a stack overflow here still leaves a crash dump.
    velmora::CrashSignalStack crash_stack;
    start.fn(start.arg);
  }
  pthread_mutex_lock(&start.srv->threads_lock);
  start.srv->threads--;
  pthread_cond_broadcast(&start.srv->threads_done);
  pthread_mutex_unlock(&start.srv->threads_lock);
  return nullptr;
}

// Open connections, and those with a thread.
void count_clients(server *srv, int *open, int *served)
{
  pthread_mutex_lock(&srv->threads_lock);
  *open = cupsArrayCount(srv->clients);
  *served = srv->served;
  pthread_mutex_unlock(&srv->threads_lock);
}

// Open connections from the peer address of c, c included.
int clients_from(server *srv, const client *c)
{
  int count = 0;
  pthread_mutex_lock(&srv->threads_lock);
  for (void *p = cupsArrayFirst(srv->clients); p; p = cupsArrayNext(srv->clients))
    if (!strcmp(static_cast<client *>(p)->peer, c->peer))
      count++;
  pthread_mutex_unlock(&srv->threads_lock);
  return count;
}

// Closes the served connection that has waited longest for its next request (of the peer
// address peer, or of any when none), when it has waited at least the eviction time, so that
// its thread can serve a request that waits. 1 when one was chosen (its thread ends it), 0
// when every thread is busy or its wait is fresh.
int evict_idle_client(server *srv, const char *peer = nullptr)
{
  long long now = monotonic_ms();
  int evicted = 0;
  pthread_mutex_lock(&srv->threads_lock);
  client *oldest = nullptr;
  long long oldest_since = 0;
  for (void *p = cupsArrayFirst(srv->clients); p; p = cupsArrayNext(srv->clients))
  {
    client *c = static_cast<client *>(p);
    if (peer && strcmp(c->peer, peer))
      continue;
    long long since = c->idle_since;
    if (since > 0 && now - since >= srv->limits.evict_idle_ms && (!oldest || since < oldest_since))
    {
      oldest = c;
      oldest_since = since;
    }
  }
  // Chosen only if it is still idle at this moment: a connection whose thread began to read
  // a request keeps it.
  if (oldest && oldest->idle_since.compare_exchange_strong(oldest_since, -1))
  {
    log_write(M_DEBUG_LEVEL, "Closing idle connection from %s to make room\n", oldest->hostname);
    shutdown(oldest->wire.fd, SHUT_RDWR);
    evicted = 1;
  }
  pthread_mutex_unlock(&srv->threads_lock);
  return evicted;
}

// Closes the waiting connection that was accepted first and has sent nothing, for a new peer
// (one whose request has come waits for a thread and is kept). 1 when one was closed.
int drop_oldest_waiting(server *srv)
{
  client *oldest = nullptr;
  for (void *p = cupsArrayFirst(srv->waiting); p && !oldest; p = cupsArrayNext(srv->waiting))
  {
    client *c = static_cast<client *>(p);
    int pending = 0;
    if (ioctl(c->wire.fd, FIONREAD, &pending) == 0 && pending == 0)
      oldest = c;
  }
  if (!oldest)
    return 0;
  cupsArrayRemove(srv->waiting, oldest);
  log_write(M_DEBUG_LEVEL, "Closing waiting connection from %s to make room\n", oldest->hostname);
  delete_client(oldest);
  return 1;
}

// Answers a connection that is over its peer's limit with 503 and closes it, without a
// thread (the write does not wait: the answer is a courtesy).
void refuse_client(client *c)
{
  static const char answer[] = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                               "Retry-After: 5\r\nContent-Length: 0\r\n\r\n";
  ssize_t n = send(c->wire.fd, answer, sizeof(answer) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)n;
  shutdown(c->wire.fd, SHUT_WR);
  delete_client(c);
}

// Accepts on a ready listener; the connection waits in the loop for its first request. 0 when
// no connection could be taken for want of resources or room (the caller then rests the
// listeners), else 1.
int accept_on(server *srv, int listener)
{
  int open, served;
  count_clients(srv, &open, &served);
  // Full, and no silent connection to close: the peer waits in the backlog while the
  // listeners rest.
  if (open >= srv->limits.max_connections && !drop_oldest_waiting(srv))
    return 0;
  client *c = create_client(srv, listener);
  if (c && !admit_peer(srv, c->wire.fd))
  {
    // Not an allowed client: closed before it gets a thread, TLS or a request read.
    delete_client(c);
    return 1;
  }
  if (!c)
  {
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR ||
        error == EPROTO)
      return 1; // the peer went away before accept: nothing to wait for
    srv->accept_failures.fetch_add(1);
    log_write(M_ERROR_LEVEL, "Unable to accept a connection: %s\n", strerror(error));
    return 0;
  }
  if (srv->limits.max_clients_per_host > 0 &&
      clients_from(srv, c) > srv->limits.max_clients_per_host)
  {
    log_write(M_ERROR_LEVEL, "Too many connections from %s, refused\n", c->hostname);
    refuse_client(c);
    return 1;
  }
  c->accepted_at = monotonic_ms();
  cupsArrayAdd(srv->waiting, c);
  return 1;
}

// Whether the peer address holds its share of the threads (threads_lock held).
bool peer_served_full_locked(server *srv, const char *peer)
{
  if (srv->limits.max_served_per_host <= 0)
    return false;
  auto it = srv->peer_served.find(peer);
  return it != srv->peer_served.end() && it->second >= srv->limits.max_served_per_host;
}

// The peer addresses that hold their share of the threads.
std::set<std::string> peers_served_full(server *srv)
{
  std::set<std::string> full;
  pthread_mutex_lock(&srv->threads_lock);
  for (const auto &entry : srv->peer_served)
    if (peer_served_full_locked(srv, entry.first.c_str()))
      full.insert(entry.first);
  pthread_mutex_unlock(&srv->threads_lock);
  return full;
}

// Gives a waiting connection whose request has come its thread. 0 when every thread is taken
// (it keeps waiting); 1 when it was served, or keeps waiting since its peer holds its share.
int serve_client(server *srv, client *c)
{
  pthread_mutex_lock(&srv->threads_lock);
  bool room = srv->limits.max_clients <= 0 || srv->served < srv->limits.max_clients;
  bool peer_full = peer_served_full_locked(srv, c->peer);
  if (room && !peer_full)
  {
    srv->served++;
    srv->peer_served[c->peer]++;
    c->served = 1;
  }
  pthread_mutex_unlock(&srv->threads_lock);
  if (!room)
    return 0;
  if (peer_full)
    return 1;
  cupsArrayRemove(srv->waiting, c);
  if (!start_service_thread(srv, process_client, c))
  {
    log_write(M_ERROR_LEVEL, "Unable to create client thread\n");
    delete_client(c);
  }
  return 1;
}

// Closes waiting connections that sent nothing within the idle time; the time until the next
// one runs out, in milliseconds.
int expire_waiting(server *srv, long long now)
{
  int next = POLL_PERIOD_MS;
  std::vector<client *> expired;
  for (void *p = cupsArrayFirst(srv->waiting); p; p = cupsArrayNext(srv->waiting))
  {
    client *c = static_cast<client *>(p);
    long long left = c->accepted_at + CLIENT_IDLE_MS - now;
    if (c->handshaking)
      left = std::min(left, c->handshake_started + srv->limits.handshake_timeout_ms - now);
    if (left <= 0)
      expired.push_back(c);
    else if (left < next)
      next = (int)left;
  }
  for (client *c : expired)
  {
    if (c->handshaking)
      log_write(M_ERROR_LEVEL, "TLS handshake with %s failed: timed out\n", c->hostname);
    cupsArrayRemove(srv->waiting, c);
    delete_client(c);
  }
  return next;
}

// A waiting connection has sent something: when the server speaks TLS and it began with a
// handshake record, shakes hands one step further (without a thread: each step only takes
// what has arrived). 1 when the connection still waits for TLS (or was closed), 0 when it is
// ready to be served.
int continue_tls(server *srv, client *c)
{
  if (!srv->tls || (c->tls_decided && !c->handshaking))
    return 0;
  if (!c->tls_decided)
  {
    c->tls_decided = 1;
    unsigned char first = 0;
    ssize_t n = recv(c->wire.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n != 1 || first != TLS_HANDSHAKE_RECORD)
      return 0; // plain HTTP (or the peer left: its thread finds out)
    if (!begin_handshake(c))
    {
      log_write(M_ERROR_LEVEL,
                "Too many TLS handshakes in progress; closing the connection from %s\n",
                c->hostname);
      cupsArrayRemove(srv->waiting, c);
      delete_client(c);
      return 1;
    }
    c->wire.tls = tls_session_new(srv->tls, c->wire.fd);
    if (!c->wire.tls)
    {
      end_handshake(c);
      log_write(M_ERROR_LEVEL, "Unable to start TLS with %s\n", c->hostname);
      cupsArrayRemove(srv->waiting, c);
      delete_client(c);
      return 1;
    }
    // From here the place is given back when the handshake ends: below, or by delete_client.
    c->handshaking = 1;
    c->handshake_started = monotonic_ms();
  }
  const char *error = "";
  int rc = tls_handshake(c->wire.tls, &error);
  if (rc == (int)TLS_AGAIN)
    return 1;
  if (rc != 1)
  {
    // One line per failed handshake, whatever the peer sent.
    log_write(M_ERROR_LEVEL, "TLS handshake with %s failed: %s\n", c->hostname, error);
    cupsArrayRemove(srv->waiting, c);
    delete_client(c);
    return 1;
  }
  c->handshaking = 0;
  end_handshake(c);
  log_write(M_INF_LEVEL, "%s connection from %s\n", tls_protocol_name(c->wire.tls), c->hostname);
  // Its first request may already be decrypted; else the loop waits for it.
  return tls_pending(c->wire.tls) > 0 ? 0 : 1;
}

// Whether a waiting connection has input the poll can't see (decrypted TLS records).
bool has_pending_input(const client *c)
{
  return c->wire.tls && !c->handshaking && tls_pending(c->wire.tls) > 0;
}

void free_server(server *srv)
{
  if (srv->ipv4 >= 0)
    close(srv->ipv4);
  if (srv->ipv6 >= 0)
    close(srv->ipv6);
  if (srv->dnsservics)
  {
    for (void *p = cupsArrayFirst(srv->dnsservics); p; p = cupsArrayNext(srv->dnsservics))
    {
      stop_advertising(static_cast<dnsservice *>(p));
      dnsservice_release(static_cast<dnsservice *>(p));
    }
    cupsArrayDelete(srv->dnsservics);
  }
  cupsArrayDelete(srv->clients);
  cupsArrayDelete(srv->waiting);
  for (int fd : srv->wake_pipe)
    if (fd >= 0)
      close(fd);
  service_rwlock_destroy(&srv->rwlock);
  pthread_mutex_destroy(&srv->threads_lock);
  pthread_cond_destroy(&srv->threads_done);
  free(srv->name);
  free(srv->icon);
  free(srv->directory);
  free(srv->pdl);
  free(srv->hostname);
  free(srv->uri);
  delete srv->access;
  tls_credentials_free(srv->tls);
  delete srv;
}

// Takes the printers that match out of the list (all when name is none); the caller holds
// the list's lock for writing.
std::vector<dnsservice *> take_printers_locked(server *srv, const char *name)
{
  SERVICE_ASSERT_WRITE_HELD(&srv->rwlock);
  std::vector<dnsservice *> taken, kept;
  for (void *p = cupsArrayFirst(srv->dnsservics); p; p = cupsArrayNext(srv->dnsservics))
  {
    dnsservice *printer = static_cast<dnsservice *>(p);
    if (name)
    {
      log_write(M_INF_LEVEL, "dnsservice->printer_name:%s ==>\n", printer->printer_name);
      if (!strcmp(printer->printer_name, name))
      {
        log_write(M_INF_LEVEL, "Remove this one ==> %s\n", printer->printer_name);
        taken.push_back(printer);
        continue;
      }
    }
    else
    {
      taken.push_back(printer);
      continue;
    }
    kept.push_back(printer);
  }
  // Rebuilt rather than removed one by one: cupsArrayRemove finds by comparison, which
  // can't tell apart two printers sharing a resource.
  cupsArrayClear(srv->dnsservics);
  for (dnsservice *printer : kept)
    cupsArrayAdd(srv->dnsservics, printer);
  return taken;
}

void drop_printers(server *srv, const std::vector<dnsservice *> &printers)
{
  for (dnsservice *printer : printers)
  {
    stop_advertising(printer);
    dnsservice_release(printer);
  }
  if (!printers.empty())
    wake_server(srv);
}

} // namespace

server *create_server(void *user_data, const char *name, const char *directory, const char *pdl,
                      unsigned port)
{
  server *srv = new (std::nothrow) server();
  if (!srv)
  {
    log_write(M_ERROR_LEVEL, "Unable to allocate memory for printer");
    return nullptr;
  }
  srv->directory = copy_string(directory);
  for (char *p = srv->directory; *p; p++)
    if (*p == '\\')
      *p = '/';
  srv->ipv4 = srv->ipv6 = -1;
  srv->wake_pipe[0] = srv->wake_pipe[1] = -1;
  srv->user_data = user_data;
  srv->next_job_id = 1;
  srv->name = copy_string(name);
  srv->icon = copy_string("icon.png");
  srv->pdl = copy_string(pdl);

  char host[256];
  if (gethostname(host, sizeof(host)) == 0)
  {
    // Clients reach the printer by the name the DNS-SD daemon answers for: the first label
    // in the .local domain, whatever domain the system's host name has.
    host[sizeof(host) - 1] = '\0';
    srv->hostname = copy_string(mdns_host_name(host).c_str());
  }
  else
  {
    // Without a host name the service goes on; its URIs then have an empty host.
    log_write(M_ERROR_LEVEL, "gethostname failed\n");
    srv->hostname = copy_string("");
  }
  srv->port = port;
  srv->limits.max_clients = MAX_CLIENTS;
  // Each connection holds a descriptor: stay below the process's limit, with a reserve for
  // spool files, DNS-SD and the log.
  srv->limits.max_connections = MAX_CONNECTIONS;
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      (long long)files.rlim_cur - CLIENT_FD_RESERVE < MAX_CONNECTIONS)
    srv->limits.max_connections = files.rlim_cur > (rlim_t)CLIENT_FD_RESERVE * 2
                                      ? (int)files.rlim_cur - CLIENT_FD_RESERVE
                                      : CLIENT_FD_RESERVE;
  srv->limits.max_clients_per_host = std::max(
      1, std::min(MAX_CLIENTS_PER_HOST, srv->limits.max_connections / HOST_CONNECTION_SHARE));
  srv->limits.evict_idle_ms = CLIENT_EVICT_IDLE_MS;
  srv->limits.head_timeout_ms = REQUEST_HEAD_TIMEOUT_MS;
  srv->limits.message_timeout_ms = IPP_MESSAGE_TIMEOUT_MS;
  srv->limits.message_max_bytes = IPP_MESSAGE_MAX_BYTES;
  srv->limits.progress_window_ms = UPLOAD_PROGRESS_WINDOW_MS;
  srv->limits.progress_min_bytes = UPLOAD_MIN_BYTES;
  srv->limits.document_max_bytes = DOCUMENT_MAX_BYTES;
  srv->limits.spool_min_free = SPOOL_MIN_FREE_BYTES;
  srv->limits.job_stall_timeout_s = (int)JOB_STALL_TIMEOUT_S;
  srv->limits.printer_jobs_in_process = PRINTER_JOBS_IN_PROCESS_MAX;
  srv->limits.handshake_timeout_ms = TLS_HANDSHAKE_TIMEOUT_MS;
  srv->limits.max_handshakes = MAX_HANDSHAKES;
  srv->limits.max_handshakes_per_host = MAX_HANDSHAKES_PER_HOST;
  srv->limits.max_served_per_host = MAX_SERVED_PER_HOST;
  srv->administrator_uid = geteuid();
  srv->access = new client_access();
  srv->access->policy = std::make_shared<const access_policy>();
  srv->dnsservics = cupsArrayNew(compare_dnsservices, nullptr);
  srv->clients = cupsArrayNew(nullptr, nullptr);
  srv->waiting = cupsArrayNew(nullptr, nullptr);

  char uri[1024];
  if (httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof(uri), "http", nullptr, srv->hostname,
                      (int)port, "/") < HTTP_URI_STATUS_OK)
    snprintf(uri, sizeof(uri), "http://%s:%u/", srv->hostname, port);
  srv->uri = copy_string(uri);
  srv->urilen = strlen(srv->uri);

  service_rwlock_init(&srv->rwlock);
  pthread_mutex_init(&srv->threads_lock, nullptr);
  pthread_cond_init(&srv->threads_done, nullptr);

  if (pipe2(srv->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
  {
    log_write(M_ERROR_LEVEL, "Unable to create the wake-up pipe: %s\n", strerror(errno));
    free_server(srv);
    return nullptr;
  }

  if (port == 0)
  {
    // The listeners use the default port; `uri` keeps the port as given.
    srv->port = port = DEFAULT_LISTEN_PORT;
    fprintf(stderr, "DEBUG:[ippserver] Listening on port %d.\n", (int)port);
  }
  srv->ipv4 = create_listener(AF_INET, port);
  if (srv->ipv4 < 0)
  {
    log_write(M_ERROR_LEVEL, "Unable to create IPv4 listener\n");
    free_server(srv);
    return nullptr;
  }
  srv->ipv6 = create_listener(AF_INET6, port);
  if (srv->ipv6 < 0)
  {
    log_write(M_ERROR_LEVEL, "Unable to create IPv6 listener");
    free_server(srv);
    return nullptr;
  }
  return srv;
}

void wake_server(server *srv)
{
  if (!srv || srv->wake_pipe[1] < 0)
    return;
  char byte = 1;
  // A full pipe already holds a wake-up; nothing else to do.
  ssize_t n = write(srv->wake_pipe[1], &byte, 1);
  (void)n;
}

void stop_server(server *srv)
{
  if (!srv)
    return;
  srv->cancel = 1;
  wake_server(srv);
}

int start_service_thread(server *srv, void *(*fn)(void *), void *arg)
{
  thread_start *start = new thread_start{srv, fn, arg};
  pthread_mutex_lock(&srv->threads_lock);
  srv->threads++;
  pthread_mutex_unlock(&srv->threads_lock);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, service_thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0)
  {
    delete start;
    pthread_mutex_lock(&srv->threads_lock);
    srv->threads--;
    pthread_cond_broadcast(&srv->threads_done);
    pthread_mutex_unlock(&srv->threads_lock);
    return 0;
  }
  return 1;
}

namespace {

// Who can have a thread this round.
struct thread_room
{
  bool threads_full; // the server's served connections are at their bound
  // Peers that hold their share of the threads: their requests wait as if the server were
  // full, and only their own idle connections are closed for them.
  std::set<std::string> peers_full;

  // A request that must wait for a thread (a handshake goes on without one).
  bool blocks(const client *c) const
  {
    return !c->handshaking && (threads_full || peers_full.count(c->peer));
  }
};

// The sockets one round of the server loop polls. The set changes as connections and
// printers come and go: it is rebuilt every round.
struct poll_set
{
  std::vector<pollfd> fds;      // listeners and wake-up pipe at [0..2], then the ones below
  std::vector<client *> polled; // waiting connections behind fds[3...]
  // Printers' DNS-SD sockets after them (every registration of each printer: per interface,
  // plain and over TLS), one printer reference each, with the socket watched.
  std::vector<std::pair<dnsservice *, int>> watched;
  size_t first_printer = 0; // fds index of watched[0]
  bool ready_now = false;   // a polled connection has input buffered already
};

// Whether the listeners are polled this round: only while a connection can be taken. When
// the server is full of served connections further peers wait in the kernel's backlog, and
// after accept failed for want of descriptors or memory they rest a moment, since a listener
// that stays readable would spin the loop.
bool listen_now(server *srv, long long now, int open, long long rest_until, int *timeout)
{
  if (now < rest_until)
  {
    *timeout = std::min(*timeout, (int)(rest_until - now));
    return false;
  }
  return !(open >= srv->limits.max_connections && cupsArrayCount(srv->waiting) == 0);
}

// Waiting connections are polled while a thread can be had; while none can, an idle
// keep-alive connection is closed for one whose request has come.
void evict_for_waiting_requests(server *srv, const thread_room &room, int *timeout)
{
  if ((!room.threads_full && room.peers_full.empty()) || cupsArrayCount(srv->waiting) == 0)
    return;
  std::vector<pollfd> peek;
  std::vector<client *> peeked;
  for (void *p = cupsArrayFirst(srv->waiting); p; p = cupsArrayNext(srv->waiting))
  {
    client *c = static_cast<client *>(p);
    // Only those that can't have a thread now (a handshake goes on without one).
    if (!room.blocks(c))
      continue;
    peeked.push_back(c);
    peek.push_back({c->wire.fd, POLLIN, 0});
  }
  if (!peek.empty())
  {
    if (poll(peek.data(), peek.size(), 0) < 0)
      for (pollfd &entry : peek)
        entry.revents = 0;
    bool any = false;
    std::set<std::string> evicted_for;
    for (size_t i = 0; i < peeked.size(); i++)
    {
      client *c = peeked[i];
      if (!peek[i].revents && !has_pending_input(c))
        continue;
      if (room.peers_full.count(c->peer))
      {
        if (evicted_for.insert(c->peer).second)
          evict_idle_client(srv, c->peer);
      }
      else
        any = true;
    }
    if (any)
      evict_idle_client(srv);
  }
  int retry = srv->limits.evict_idle_ms > 0 && srv->limits.evict_idle_ms < 250
                  ? srv->limits.evict_idle_ms
                  : 250;
  *timeout = std::min(*timeout, retry);
}

const short POLL_IN = POLLIN | POLLRDNORM | POLLRDBAND;

// Fills the round's poll set: listeners (when `listen`), wake-up pipe, the waiting
// connections that may go on, and every printer's DNS-SD sockets.
void fill_poll_set(server *srv, bool listen, const thread_room &room, poll_set *set)
{
  set->fds.push_back({listen ? srv->ipv4 : -1, POLL_IN, 0});
  set->fds.push_back({listen ? srv->ipv6 : -1, POLL_IN, 0});
  set->fds.push_back({srv->wake_pipe[0], POLL_IN, 0});
  // Handshakes go on while every thread is taken; requests wait for a thread.
  set->ready_now = false;
  for (void *p = cupsArrayFirst(srv->waiting); p; p = cupsArrayNext(srv->waiting))
  {
    client *c = static_cast<client *>(p);
    if (room.blocks(c))
      continue;
    short events = c->handshaking && tls_wants_write(c->wire.tls) ? POLLOUT : POLL_IN;
    set->ready_now = set->ready_now || has_pending_input(c);
    set->polled.push_back(c);
    set->fds.push_back({c->wire.fd, events, 0});
  }
  set->first_printer = set->fds.size();
  service_rwlock_read(&srv->rwlock);
  for (void *p = cupsArrayFirst(srv->dnsservics); p; p = cupsArrayNext(srv->dnsservics))
  {
    dnsservice *printer = static_cast<dnsservice *>(p);
    // Every registration: one per chosen interface, plain and over TLS.
    pthread_mutex_lock(&printer->dnssd_lock);
    std::vector<DNSServiceRef> refs = dnssd_watched_refs_locked(printer);
    for (DNSServiceRef ref : refs)
    {
      int fd = DNSServiceRefSockFD(ref);
      if (fd < 0)
        continue;
      dnsservice_retain(printer);
      set->watched.push_back({printer, fd});
      set->fds.push_back({fd, POLL_IN, 0});
    }
    pthread_mutex_unlock(&printer->dnssd_lock);
  }
  service_rwlock_unlock(&srv->rwlock);
}

// Empties the poll set, releasing its printer references.
void clear_poll_set(poll_set *set)
{
  for (auto &entry : set->watched)
    dnsservice_release(entry.first);
  set->fds.clear();
  set->polled.clear();
  set->watched.clear();
}

// Handshakes go one step further; requests that came (or peers that left) get a thread,
// while one can be had.
void serve_waiting(server *srv, const poll_set &set, bool threads_full)
{
  bool room = true;
  for (size_t i = 0; i < set.polled.size(); i++)
  {
    client *c = set.polled[i];
    if (!set.fds[3 + i].revents && !has_pending_input(c))
      continue;
    if (continue_tls(srv, c))
      continue;
    if (room && !threads_full)
      room = serve_client(srv, c);
  }
}

// Takes new connections; when accept ran out of resources the listeners rest a moment.
void accept_new(server *srv, const poll_set &set, long long *rest_until)
{
  bool accepted = true;
  if (set.fds[0].revents & POLL_IN)
    accepted = accept_on(srv, srv->ipv4) && accepted;
  if (set.fds[1].revents & POLL_IN)
    accepted = accept_on(srv, srv->ipv6) && accepted;
  if (!accepted)
    *rest_until = monotonic_ms() + ACCEPT_RETRY_MS;
}

// Processes what the DNS-SD daemon sent about the printers' registrations.
void process_dnssd_results(const poll_set &set)
{
  for (size_t i = 0; i < set.watched.size(); i++)
  {
    if (!set.fds[set.first_printer + i].revents)
      continue;
    dnsservice *printer = set.watched[i].first;
    // The printer may have been removed meanwhile: process only a still-living reference
    // that owns this very socket.
    pthread_mutex_lock(&printer->dnssd_lock);
    for (DNSServiceRef ref : dnssd_watched_refs_locked(printer))
      if (DNSServiceRefSockFD(ref) == set.watched[i].second)
      {
        DNSServiceProcessResult(ref);
        dnssd_end_lost_registration_locked(printer);
        break;
      }
    pthread_mutex_unlock(&printer->dnssd_lock);
  }
}

} // namespace

void run_server(server *srv)
{
  log_write(M_INF_LEVEL, "run_server-printer1:%p\n", (void *)srv);
  if (!srv)
  {
    log_write(M_ERROR_LEVEL, "run_server->printer == NULL\n");
    return;
  }
  if (!srv->dnsservics)
  {
    log_write(M_ERROR_LEVEL, "server->dnsservics == NULL\n");
    return;
  }

  poll_set set;
  bool failed = false;
  long long rest_until = 0; // listeners rest until then after accept ran out of resources
  while (!srv->cancel)
  {
    long long now = monotonic_ms();
    int timeout = expire_waiting(srv, now);
    int open, served;
    count_clients(srv, &open, &served);
    thread_room room;
    room.threads_full = srv->limits.max_clients > 0 && served >= srv->limits.max_clients;
    bool listen = listen_now(srv, now, open, rest_until, &timeout);
    room.peers_full = peers_served_full(srv);
    evict_for_waiting_requests(srv, room, &timeout);

    // Printers whose daemon was lost are advertised again once their next attempt is due.
    int readvertise_ms = dnssd_readvertise_due(srv);
    fill_poll_set(srv, listen, room, &set);
    if (set.ready_now)
      timeout = 0;

    // A lost DNS-SD registration due again sooner shortens the wait.
    int wait_ms = readvertise_ms >= 0 && readvertise_ms < timeout ? readvertise_ms : timeout;
    int n = poll(set.fds.data(), set.fds.size(), wait_ms);
    if (n < 0 && errno != EINTR)
    {
      log_write(M_ERROR_LEVEL, "WSAPoll() failed\n");
      failed = true;
    }
    else if (n > 0 || set.ready_now)
    {
      if (set.fds[2].revents)
      {
        char drain[64];
        while (read(srv->wake_pipe[0], drain, sizeof(drain)) > 0)
          ;
      }
      serve_waiting(srv, set, room.threads_full);
      accept_new(srv, set, &rest_until);
      process_dnssd_results(set);
    }
    clear_poll_set(&set);
    if (failed)
      break;
  }
  // Connections still waiting for a request have no thread to end them.
  while (client *c = static_cast<client *>(cupsArrayFirst(srv->waiting)))
  {
    cupsArrayRemove(srv->waiting, c);
    delete_client(c);
  }
  if (!failed)
    log_write(M_INF_LEVEL, "You selected cancel server==>\n");
  log_write(M_INF_LEVEL, "end server \n");
}

client *create_client(server *srv, int listener)
{
  client *c = new (std::nothrow) client();
  if (!c)
    return nullptr;
  c->server = srv;
  c->http = httpAcceptConnection(listener, 1);
  if (!c->http)
  {
    int error = errno;
    delete c;
    errno = error;
    return nullptr;
  }
  int fd = httpGetFd(c->http);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  wire_init(&c->wire, fd);
  httpGetHostname(c->http, c->hostname, sizeof(c->hostname));
  sockaddr_storage addr;
  socklen_t addr_len = sizeof(addr);
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &addr_len) == 0)
  {
    const void *bytes = addr.ss_family == AF_INET6
                            ? (const void *)&reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_addr
                            : (const void *)&reinterpret_cast<sockaddr_in *>(&addr)->sin_addr;
    inet_ntop(addr.ss_family, bytes, c->peer, sizeof(c->peer));
  }
  pthread_mutex_lock(&srv->threads_lock);
  cupsArrayAdd(srv->clients, c);
  pthread_mutex_unlock(&srv->threads_lock);
  log_write(M_DEBUG_LEVEL, "Accepted connection from %s\n", c->hostname);
  return c;
}

void delete_client(client *c)
{
  if (!c)
    return;
  if (c->server)
  {
    server *srv = c->server;
    pthread_mutex_lock(&srv->threads_lock);
    bool was_full = (srv->limits.max_clients > 0 && srv->served >= srv->limits.max_clients) ||
                    cupsArrayCount(srv->clients) >= srv->limits.max_connections ||
                    (c->served && peer_served_full_locked(srv, c->peer));
    if (c->served)
    {
      srv->served--;
      auto it = srv->peer_served.find(c->peer);
      if (it != srv->peer_served.end() && --it->second <= 0)
        srv->peer_served.erase(it);
    }
    cupsArrayRemove(srv->clients, c);
    pthread_mutex_unlock(&srv->threads_lock);
    // A thread or a connection is free again: the poll loop uses it at once.
    if (was_full)
      wake_server(srv);
  }
  if (c->http)
  {
    http_addr_t *addr = httpGetAddress(c->http);
    if (addr)
    {
      char name[256];
      log_write(M_DEBUG_LEVEL, "Closing connection from %s (%s)\n",
                httpGetHostname(c->http, name, sizeof(name)),
                httpAddrFamily(addr) == AF_INET ? "IPv4" : "IPv6");
    }
    wire_flush(&c->wire);
    if (c->wire.tls)
    {
      if (!c->handshaking && !c->wire.error)
        tls_close_notify(c->wire.tls);
      tls_session_free(c->wire.tls);
      c->wire.tls = nullptr;
    }
    httpClose(c->http);
  }
  // A handshake that never ended gives its place back.
  if (c->handshaking && c->server)
  {
    c->handshaking = 0;
    end_handshake(c);
  }
  ippDelete(c->request);
  ippDelete(c->response);
  dnsservice_release(c->dnsservice);
  delete c;
  log_write(M_DEBUG_LEVEL, "delete_client---------------------------------->End\n");
}

int begin_handshake(client *c)
{
  server *srv = c->server;
  int limit = srv->limits.max_handshakes, per_host = srv->limits.max_handshakes_per_host;
  pthread_mutex_lock(&srv->threads_lock);
  int &mine = srv->peer_handshakes[c->peer];
  bool room = (limit <= 0 || srv->handshakes < limit) && (per_host <= 0 || mine < per_host);
  if (room)
  {
    mine++;
    srv->handshakes++;
  }
  else if (mine == 0)
    srv->peer_handshakes.erase(c->peer);
  pthread_mutex_unlock(&srv->threads_lock);
  return room;
}

void end_handshake(client *c)
{
  server *srv = c->server;
  pthread_mutex_lock(&srv->threads_lock);
  auto it = srv->peer_handshakes.find(c->peer);
  if (it != srv->peer_handshakes.end() && --it->second <= 0)
    srv->peer_handshakes.erase(it);
  srv->handshakes--;
  pthread_mutex_unlock(&srv->threads_lock);
}

int client_peer_uid(const client *c, uid_t *owner)
{
  if (!c || !c->server || !c->http)
    return 0;
  sockaddr_storage local, peer;
  socklen_t local_len = sizeof(local), peer_len = sizeof(peer);
  int fd = c->wire.fd;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0)
    return 0;
  // The peer's socket is the one whose own address is our peer's and whose remote address is
  // ours; the table tells its owner. A peer on another machine has no such line.
  bool v6 = false, local_v6 = false;
  std::string peer_key = kernel_socket_address(peer, &v6);
  std::string local_key = kernel_socket_address(local, &local_v6);
  if (peer_key.empty() || local_key.empty() || v6 != local_v6)
    return 0;
  FILE *table = fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
  if (!table)
    return 0;
  int found = 0;
  char line[512];
  while (fgets(line, sizeof(line), table))
  {
    char own[64], remote[64];
    unsigned uid;
    if (sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %u", own, remote, &uid) != 3)
      continue;
    if (!strcasecmp(own, peer_key.c_str()) && !strcasecmp(remote, local_key.c_str()))
    {
      *owner = (uid_t)uid;
      found = 1;
      break;
    }
  }
  fclose(table);
  return found;
}

int client_is_local_administrator(const client *c)
{
  if (!c || !c->server || !c->http || !client_peer_is_local(c))
    return 0;
  uid_t owner;
  return client_peer_uid(c, &owner) && owner == c->server->administrator_uid;
}

dnsservice *create_dnsservice(server *srv, const char *name, const char *uuid, const char *rp)
{
  if (!srv)
    return nullptr;
  dnsservice *printer = new (std::nothrow) dnsservice();
  if (!printer)
    return nullptr;
  printer->refs = 1;
  printer->state_time = time(nullptr);
  printer->state = IPP_PSTATE_IDLE;
  printer->state_reasons = 0;
  printer->jobs = cupsArrayNew(compare_jobs, nullptr);
  service_rwlock_init(&printer->rwlock);
  pthread_mutex_init(&printer->dnssd_lock, nullptr);
  printer->server = srv;
  printer->printer_name = copy_string(name);
  printer->dnssd_name = copy_string(name);
  printer->uuid = copy_string(uuid);

  char resource[1024];
  snprintf(resource, sizeof(resource), "/%s", rp ? rp : "");
  printer->resource = copy_string(resource);
  printer->resource_len = strlen(resource);
  printer->resource_name =
      copy_string(!strncmp(resource, "/ipp/print/", 11) ? resource + 11 : resource);
  if (!printer->resource_name)
    abort(); // out of memory is fatal
  log_write(M_INF_LEVEL, "Get resource_name: %s -> %s\n", printer->resource,
            printer->resource_name);

  char uri[1024];
  if (httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, srv->hostname,
                      (int)srv->port, printer->resource) < HTTP_URI_STATUS_OK)
    snprintf(uri, sizeof(uri), "ipp://%s:%u%s", srv->hostname, srv->port, printer->resource);
  printer->uri = copy_string(uri);
  printer->urilen = strlen(uri);
  return printer;
}

int add_dnsservice(server *srv, dnsservice *printer)
{
  if (!srv || !printer)
    return 0;
  if (!srv->dnsservics)
  {
    log_write(M_ERROR_LEVEL, "dnsservice == NULL\n");
    return 0;
  }
  {
    service_write_guard guard(srv->rwlock);
    cupsArrayAdd(srv->dnsservics, printer);
  }
  wake_server(srv);
  return 1;
}

void dnsservice_retain(dnsservice *printer)
{
  if (printer)
    printer->refs.fetch_add(1);
}

void delete_job(job *j)
{
  if (!j)
    return;
  if (j->spool)
    fclose(j->spool);
  free(j->name);
  free(j->owner);
  free(j->filename);
  ippDelete(j->attrs);
  delete j;
}

void dnsservice_release(dnsservice *printer)
{
  if (!printer || printer->refs.fetch_sub(1) != 1)
    return;
  stop_advertising(printer);
  ippDelete(printer->attrs);
  delete printer->attrs_encoded.load();
  for (void *p = cupsArrayFirst(printer->jobs); p; p = cupsArrayNext(printer->jobs))
    delete_job(static_cast<job *>(p));
  cupsArrayDelete(printer->jobs);
  service_rwlock_destroy(&printer->rwlock);
  pthread_mutex_destroy(&printer->dnssd_lock);
  free(printer->printer_name);
  free(printer->regtype);
  free(printer->dnssd_name);
  free(printer->uuid);
  free(printer->uri);
  free(printer->resource_name);
  free(printer->resource);
  delete printer;
}

int set_printer_status(server *srv, const char *name, const printer_status &status)
{
  if (!srv || !name || !srv->dnsservics)
    return 0;
  auto bounded = std::make_shared<printer_status>();
  bounded->stopped = status.stopped;
  bounded->accepting = status.accepting;
  for (const std::string &reason : status.reasons)
  {
    std::string keyword = reason_keyword(reason);
    if (bounded->reasons.size() < PRINTER_STATUS_MAX_REASONS && !keyword.empty() &&
        keyword != "none" &&
        std::find(bounded->reasons.begin(), bounded->reasons.end(), keyword) ==
            bounded->reasons.end())
      bounded->reasons.push_back(keyword);
  }
  bounded->message = utf8_cut(utf8_repair(status.message.c_str()), PRINTER_STATUS_TEXT_MAX);
  const std::size_t supplies = std::min(
      {status.supplies.size(), status.supply_descriptions.size(), PRINTER_STATUS_MAX_SUPPLIES});
  for (std::size_t i = 0; i < supplies; i++)
  {
    bounded->supplies.push_back(status.supplies[i].substr(0, PRINTER_STATUS_TEXT_MAX));
    bounded->supply_descriptions.push_back(
        utf8_cut(utf8_repair(status.supply_descriptions[i].c_str()), PRINTER_STATUS_TEXT_MAX));
  }
  bounded->changed = status.changed ? status.changed : time(nullptr);

  int matched = 0;
  // The walk moves the array's cursor: a writer lock.
  service_rwlock_write(&srv->rwlock);
  for (void *p = cupsArrayFirst(srv->dnsservics); p; p = cupsArrayNext(srv->dnsservics))
  {
    dnsservice *printer = static_cast<dnsservice *>(p);
    if (!printer->printer_name || strcmp(printer->printer_name, name))
      continue;
    matched = 1;
    std::lock_guard<std::mutex> hold(printer->status_lock);
    const printer_status *old = printer->status.get();
    auto mine = std::make_shared<printer_status>(*bounded);
    if (old && old->stopped == mine->stopped && old->accepting == mine->accepting &&
        old->reasons == mine->reasons)
      mine->changed = old->changed;
    printer->status = std::move(mine);
  }
  service_rwlock_unlock(&srv->rwlock);
  return matched;
}

std::shared_ptr<const printer_status> get_printer_status(dnsservice *printer)
{
  if (!printer)
    return nullptr;
  std::lock_guard<std::mutex> hold(printer->status_lock);
  return printer->status;
}

void copy_dnssd_name(dnsservice *printer, char *buffer, size_t size)
{
  if (!size)
    return;
  service_read_guard guard(printer->rwlock);
  snprintf(buffer, size, "%s", printer->dnssd_name ? printer->dnssd_name : "");
}

void set_dnssd_name(dnsservice *printer, const char *name)
{
  char *copy = copy_string(name);
  service_rwlock_write(&printer->rwlock);
  char *old = printer->dnssd_name;
  printer->dnssd_name = copy;
  service_rwlock_unlock(&printer->rwlock);
  free(old);
}

void bind_client_dnsservice(client *c, dnsservice *printer)
{
  if (c->dnsservice == printer)
    return;
  dnsservice_retain(printer);
  dnsservice_release(c->dnsservice);
  c->dnsservice = printer;
}

int remove_dnsservice_for_name(server *srv, const char *name)
{
  log_write(M_INF_LEVEL, "remove_dnsservice_for_name:%s ==>\n", name ? name : "(null)");
  if (!srv || !srv->dnsservics || !name)
    return 1;
  service_rwlock_write(&srv->rwlock);
  if (cupsArrayCount(srv->dnsservics) == 0)
  {
    service_rwlock_unlock(&srv->rwlock);
    return 1;
  }
  std::vector<dnsservice *> removed = take_printers_locked(srv, name);
  service_rwlock_unlock(&srv->rwlock);
  drop_printers(srv, removed);
  if (removed.empty())
  {
    log_write(M_INF_LEVEL, "remove_dnsservice_for_name:%s ==> not found!\n", name);
    return 0;
  }
  return 1;
}

void empty_jobs(server *srv)
{
  log_write(M_INF_LEVEL, "empty_jobs==>\n");
  if (!srv || !srv->dnsservics)
    return;
  std::vector<dnsservice *> removed;
  {
    service_write_guard guard(srv->rwlock);
    removed = take_printers_locked(srv, nullptr);
  }
  drop_printers(srv, removed);
}

void delete_server(server *srv)
{
  if (!srv)
    return;
  srv->cancel = 1;
  // New connections end here; open ones are shut down so that their threads end promptly.
  if (srv->ipv4 >= 0)
    close(srv->ipv4);
  if (srv->ipv6 >= 0)
    close(srv->ipv6);
  srv->ipv4 = srv->ipv6 = -1;

  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += SERVER_DRAIN_MS / 1000;
  pthread_mutex_lock(&srv->threads_lock);
  for (void *p = cupsArrayFirst(srv->clients); p; p = cupsArrayNext(srv->clients))
    shutdown(static_cast<client *>(p)->wire.fd, SHUT_RDWR);
  int rc = 0;
  while (srv->threads > 0 && rc != ETIMEDOUT)
    rc = pthread_cond_timedwait(&srv->threads_done, &srv->threads_lock, &deadline);
  int left = srv->threads;
  pthread_mutex_unlock(&srv->threads_lock);
  if (left > 0)
  {
    // Threads still use the server: leaving it allocated is the only safe choice.
    log_write(M_ERROR_LEVEL, "delete_server: %d service threads still running, server kept\n",
              left);
    return;
  }
  free_server(srv);
}

int server_use_tls(server *srv, const char *directory)
{
  if (!srv)
    return 0;
  char host[256] = "";
  if (gethostname(host, sizeof(host)) != 0)
    host[0] = '\0';
  host[sizeof(host) - 1] = '\0';
  tls_credentials *credentials = tls_credentials_load(directory, srv->hostname, host);
  if (!credentials)
    return 0;
  tls_credentials_free(srv->tls);
  srv->tls = credentials;
  return 1;
}

const char *client_uri_scheme(const client *c)
{
  return c && c->wire.tls ? "ipps" : "ipp";
}
