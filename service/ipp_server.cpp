// The server: listeners, the poll loop, connection and job threads, and the printer list.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "diagnostics/log.h"
#include "service/dnssd_registration.h"
#include "service/ipp_service.h"

namespace {

char *copy_string(const char *text) { return strdup(text ? text : ""); }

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

// The reference whose socket carries a printer's DNS-SD replies: its own connection when it
// has one, else the registration itself.
DNSServiceRef watched_ref(dnsservice *printer)
{
  return printer->common_ref ? printer->common_ref : printer->ipp_ref;
}

// Ends a printer's advertisement: the registration, then the connection, then the TXT record.
void stop_advertising(dnsservice *printer)
{
  pthread_mutex_lock(&printer->dnssd_lock);
  if (printer->ipp_ref)
    DNSServiceRefDeallocate(printer->ipp_ref);
  if (printer->common_ref && printer->common_ref != printer->ipp_ref)
    DNSServiceRefDeallocate(printer->common_ref);
  printer->ipp_ref = nullptr;
  printer->common_ref = nullptr;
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
  start.fn(start.arg);
  pthread_mutex_lock(&start.srv->threads_lock);
  start.srv->threads--;
  pthread_cond_broadcast(&start.srv->threads_done);
  pthread_mutex_unlock(&start.srv->threads_lock);
  return nullptr;
}

// Accepts on a ready listener and gives the connection its thread.
void accept_on(server *srv, int listener)
{
  client *c = create_client(srv, listener);
  if (!c)
    return;
  if (!start_service_thread(srv, process_client, c))
  {
    log_write(4, "Unable to create client thread\n");
    delete_client(c);
  }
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
  for (int fd : srv->wake_pipe)
    if (fd >= 0)
      close(fd);
  pthread_rwlock_destroy(&srv->rwlock);
  pthread_mutex_destroy(&srv->threads_lock);
  pthread_cond_destroy(&srv->threads_done);
  free(srv->name);
  free(srv->icon);
  free(srv->directory);
  free(srv->pdl);
  free(srv->hostname);
  free(srv->uri);
  delete srv;
}

// Takes the printers that match out of the list (all when name is none); the caller holds
// the list's lock for writing.
std::vector<dnsservice *> take_printers(server *srv, const char *name)
{
  std::vector<dnsservice *> taken, kept;
  for (void *p = cupsArrayFirst(srv->dnsservics); p; p = cupsArrayNext(srv->dnsservics))
  {
    dnsservice *printer = static_cast<dnsservice *>(p);
    if (name)
    {
      log_write(1, "dnsservice->printer_name:%s ==>\n", printer->printer_name);
      if (!strcmp(printer->printer_name, name))
      {
        log_write(1, "Remove this one ==> %s\n", printer->printer_name);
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

server *create_server(void *user_data, const char *name, const char *directory,
                      const char *pdl, unsigned port)
{
  server *srv = new (std::nothrow) server();
  if (!srv)
  {
    log_write(4, "Unable to allocate memory for printer");
    return nullptr;
  }
  srv->directory = copy_string(directory);
  for (char *p = srv->directory; *p; p++)
    if (*p == '\\')
      *p = '/';
  srv->ipv4 = srv->ipv6 = -1;
  srv->wake_pipe[0] = srv->wake_pipe[1] = -1;
  srv->user_data = user_data;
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
    log_write(4, "gethostname failed\n");
    srv->hostname = copy_string("");
  }
  srv->port = port;
  srv->dnsservics = cupsArrayNew(compare_dnsservices, nullptr);
  srv->clients = cupsArrayNew(nullptr, nullptr);

  char uri[1024];
  if (httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof(uri), "http", nullptr, srv->hostname,
                      (int)port, "/") < HTTP_URI_STATUS_OK)
    snprintf(uri, sizeof(uri), "http://%s:%u/", srv->hostname, port);
  srv->uri = copy_string(uri);
  srv->urilen = strlen(srv->uri);

  pthread_rwlock_init(&srv->rwlock, nullptr);
  pthread_mutex_init(&srv->threads_lock, nullptr);
  pthread_cond_init(&srv->threads_done, nullptr);

  if (pipe2(srv->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
  {
    log_write(4, "Unable to create the wake-up pipe: %s\n", strerror(errno));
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
    log_write(4, "Unable to create IPv4 listener\n");
    free_server(srv);
    return nullptr;
  }
  srv->ipv6 = create_listener(AF_INET6, port);
  if (srv->ipv6 < 0)
  {
    log_write(4, "Unable to create IPv6 listener");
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

void run_server(server *srv)
{
  log_write(1, "run_server-printer1:%p\n", (void *)srv);
  if (!srv)
  {
    log_write(4, "run_server->printer == NULL\n");
    return;
  }
  if (!srv->dnsservics)
  {
    log_write(4, "server->dnsservics == NULL\n");
    return;
  }

  std::vector<pollfd> fds;
  std::vector<dnsservice *> watched;  // printers behind fds[3...], one reference each
  bool failed = false;
  while (!srv->cancel)
  {
    // The set of DNS-SD sockets changes as printers come and go: rebuilt every round.
    fds.clear();
    watched.clear();
    // Printers whose daemon was lost are advertised again once their next attempt is due.
    int readvertise_ms = dnssd_readvertise_due(srv);
    const short in = POLLIN | POLLRDNORM | POLLRDBAND;
    fds.push_back({srv->ipv4, in, 0});
    fds.push_back({srv->ipv6, in, 0});
    fds.push_back({srv->wake_pipe[0], in, 0});
    pthread_rwlock_rdlock(&srv->rwlock);
    for (void *p = cupsArrayFirst(srv->dnsservics); p; p = cupsArrayNext(srv->dnsservics))
    {
      dnsservice *printer = static_cast<dnsservice *>(p);
      pthread_mutex_lock(&printer->dnssd_lock);
      DNSServiceRef ref = watched_ref(printer);
      int fd = ref ? DNSServiceRefSockFD(ref) : -1;
      pthread_mutex_unlock(&printer->dnssd_lock);
      if (fd < 0)
        continue;
      dnsservice_retain(printer);
      watched.push_back(printer);
      fds.push_back({fd, in, 0});
    }
    pthread_rwlock_unlock(&srv->rwlock);

    int wait_ms = readvertise_ms >= 0 && readvertise_ms < POLL_PERIOD_MS ? readvertise_ms
                                                                          : POLL_PERIOD_MS;
    int n = poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR)
    {
      log_write(4, "WSAPoll() failed\n");
      failed = true;
    }
    else if (n > 0)
    {
      if (fds[0].revents & in)
        accept_on(srv, srv->ipv4);
      if (fds[1].revents & in)
        accept_on(srv, srv->ipv6);
      if (fds[2].revents)
      {
        char drain[64];
        while (read(srv->wake_pipe[0], drain, sizeof(drain)) > 0)
          ;
      }
      for (size_t i = 0; i < watched.size(); i++)
      {
        if (!fds[3 + i].revents)
          continue;
        dnsservice *printer = watched[i];
        // The printer may have been removed meanwhile: process only a still-living reference
        // that owns this very socket.
        pthread_mutex_lock(&printer->dnssd_lock);
        DNSServiceRef ref = watched_ref(printer);
        if (ref && DNSServiceRefSockFD(ref) == fds[3 + i].fd)
        {
          DNSServiceProcessResult(ref);
          dnssd_end_lost_registration(printer);
        }
        pthread_mutex_unlock(&printer->dnssd_lock);
      }
    }
    for (dnsservice *printer : watched)
      dnsservice_release(printer);
    if (failed)
      break;
  }
  if (!failed)
    log_write(1, "You selected cancel server==>\n");
  log_write(1, "end server \n");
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
    delete c;
    return nullptr;
  }
  int fd = httpGetFd(c->http);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  wire_init(&c->wire, fd);
  httpGetHostname(c->http, c->hostname, sizeof(c->hostname));
  pthread_mutex_lock(&srv->threads_lock);
  cupsArrayAdd(srv->clients, c);
  pthread_mutex_unlock(&srv->threads_lock);
  log_write(1, "Accepted connection from %s\n", c->hostname);
  return c;
}

void delete_client(client *c)
{
  if (!c)
    return;
  if (c->server)
  {
    pthread_mutex_lock(&c->server->threads_lock);
    cupsArrayRemove(c->server->clients, c);
    pthread_mutex_unlock(&c->server->threads_lock);
  }
  if (c->http)
  {
    http_addr_t *addr = httpGetAddress(c->http);
    if (addr)
    {
      char name[256];
      log_write(1, "Closing connection from %s (%s)\n", httpGetHostname(c->http, name, sizeof(name)),
                httpAddrFamily(addr) == AF_INET ? "IPv4" : "IPv6");
    }
    wire_flush(&c->wire);
    httpClose(c->http);
  }
  ippDelete(c->request);
  ippDelete(c->response);
  dnsservice_release(c->dnsservice);
  delete c;
  log_write(1, "delete_client---------------------------------->End\n");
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
  printer->next_job_id = 1;
  printer->jobs = cupsArrayNew(compare_jobs, nullptr);
  pthread_rwlock_init(&printer->rwlock, nullptr);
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
    abort();  // out of memory is fatal
  log_write(1, "Get resource_name: %s -> %s\n", printer->resource, printer->resource_name);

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
    log_write(4, "dnsservice == NULL\n");
    return 0;
  }
  pthread_rwlock_wrlock(&srv->rwlock);
  cupsArrayAdd(srv->dnsservics, printer);
  pthread_rwlock_unlock(&srv->rwlock);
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
  free(printer->attrs_encoded);
  for (void *p = cupsArrayFirst(printer->jobs); p; p = cupsArrayNext(printer->jobs))
    delete_job(static_cast<job *>(p));
  cupsArrayDelete(printer->jobs);
  pthread_rwlock_destroy(&printer->rwlock);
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

void copy_dnssd_name(dnsservice *printer, char *buffer, size_t size)
{
  if (!size)
    return;
  pthread_rwlock_rdlock(&printer->rwlock);
  snprintf(buffer, size, "%s", printer->dnssd_name ? printer->dnssd_name : "");
  pthread_rwlock_unlock(&printer->rwlock);
}

void set_dnssd_name(dnsservice *printer, const char *name)
{
  char *copy = copy_string(name);
  pthread_rwlock_wrlock(&printer->rwlock);
  char *old = printer->dnssd_name;
  printer->dnssd_name = copy;
  pthread_rwlock_unlock(&printer->rwlock);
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
  log_write(1, "remove_dnsservice_for_name:%s ==>\n", name ? name : "(null)");
  if (!srv || !srv->dnsservics || !name)
    return 1;
  pthread_rwlock_wrlock(&srv->rwlock);
  if (cupsArrayCount(srv->dnsservics) == 0)
  {
    pthread_rwlock_unlock(&srv->rwlock);
    return 1;
  }
  std::vector<dnsservice *> removed = take_printers(srv, name);
  pthread_rwlock_unlock(&srv->rwlock);
  drop_printers(srv, removed);
  if (removed.empty())
  {
    log_write(1, "remove_dnsservice_for_name:%s ==> not found!\n", name);
    return 0;
  }
  return 1;
}

void empty_jobs(server *srv)
{
  log_write(1, "empty_jobs==>\n");
  if (!srv || !srv->dnsservics)
    return;
  pthread_rwlock_wrlock(&srv->rwlock);
  std::vector<dnsservice *> removed = take_printers(srv, nullptr);
  pthread_rwlock_unlock(&srv->rwlock);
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
    log_write(4, "delete_server: %d service threads still running, server kept\n", left);
    return;
  }
  free_server(srv);
}
