/*
 * Implements test_host and helpers. The constructor makes a private spool with mkdtemp, retries
 * free ports for the server, routes its job callbacks to static trampolines and runs the poll loop
 * on a thread; the destructor stops, joins, empties jobs, deletes the server and removes the spool
 * files. Callbacks record job_event entries under a mutex and wake wait_events. process_direct and
 * process_http_bytes drive the service without its listener, over a socket pair whose far end
 * plays the client.
 */
#include "tests/service/test_host.h"

#include "service/ipp/printer_attributes.h"
#include "service/status_page.h"
#include "tests/service/ipp_memory.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

ipp_t *test_printer_attributes(const char *hostname, int port, const char *resource,
                               const char *name, const char *pdl, int color, int duplex)
{
  // color above zero passes 10, otherwise 0, in the argument after the fixed 10; every test
  // printer gets the same fixed UUID string.
  return create_printer_attributes(
      hostname, resource, name, "6c9a3e2a-8d1e-4b7f-9a55-2f0f3c1d7e01", "Test bench", "Velmora",
      name, "icon", pdl, 10, color > 0 ? 10 : 0, duplex, port, 1, "_ipp._tcp,_universal", "/tmp");
}

int free_port()
{
  return (int)velmora::test::freePort();
}

std::vector<std::string> list_dir(const std::string &dir)
{
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list; sorting makes results independent of
  // readdir order.
  if (DIR *d = opendir(dir.c_str()))
  {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string &path)
{
  return velmora::test::readFile(path);
}

test_host::test_host(const char *pdl, const std::function<void(server *)> &tune,
                     const std::string &spool_parent)
{
  std::string dir = spool_parent + "/velmora-spool-XXXXXX";
  // mkdtemp rewrites the XXXXXX in dir's own buffer, so dir then holds the created path; on
  // failure spool stays empty and srv stays null.
  spool = mkdtemp(dir.data()) ? dir : std::string();
  if (spool.empty())
    return; // no server: the test's check of srv fails
  // A port found free can be taken before create_server binds it, hence up to 10 tries; this is
  // the callback context the trampolines cast back.
  for (int attempt = 0; attempt < 10 && !srv; attempt++)
  {
    port = free_port();
    srv = create_server(this, "Test Host", spool.c_str(), pdl, (unsigned)port);
  }
  if (!srv)
    return;
  srv->will_receive_job = will_cb;
  srv->did_receive_job = did_cb;
  srv->did_abort_job = abort_cb;
  // The service's own pages, as the core routes to them.
  server_set_http_handler(
      srv, [](void *, client *c) { return status_page_answer(c); }, nullptr);
  // tune runs after callbacks and handler are set but before the loop thread starts, so changed
  // limits apply from the first connection.
  if (tune)
    tune(srv);
  loop = std::thread([this] { run_server(srv); });
}

test_host::~test_host()
{
  if (srv)
  {
    // The loop must be joined before jobs are emptied and the server deleted.
    stop_server(srv);
    loop.join();
    empty_jobs(srv);
    delete_server(srv);
  }
  for (const std::string &name : list_dir(spool))
    unlink((spool + "/" + name).c_str());
  rmdir(spool.c_str());
}

dnsservice *test_host::add_printer(const std::string &name, const std::string &rp)
{
  dnsservice *printer = create_dnsservice(srv, name.c_str(), "uuid", rp.c_str());
  printer->attrs =
      test_printer_attributes(srv->hostname, port, printer->resource, name.c_str(), srv->pdl, 1, 1);
  add_dnsservice(srv, printer);
  return printer;
}

void test_host::will_cb(void *host, job *j)
{
  static_cast<test_host *>(host)->record("will", j);
}
void test_host::did_cb(void *host, job *j)
{
  test_host *h = static_cast<test_host *>(host);
  // on_did runs before the event is recorded, so a waiter that sees the "did" event knows the
  // extra work has finished.
  if (h->on_did)
    h->on_did(j);
  h->record("did", j);
}
void test_host::abort_cb(void *host, job *j)
{
  static_cast<test_host *>(host)->record("abort", j);
}

void test_host::record(const char *kind, job *j)
{
  job_event e;
  e.kind = kind;
  e.id = j->id;
  e.name = j->name ? j->name : "";
  e.format = j->format ? j->format : "";
  e.filename = j->filename ? j->filename : "";
  e.printer_name = j->dnsservice->printer_name;
  e.state = j->state;
  // Reading the file happens outside the mutex; only the append and notify are guarded.
  e.file_exists = !e.filename.empty() && access(e.filename.c_str(), F_OK) == 0;
  if (keep_content && e.kind == "did" && e.file_exists)
    e.content = read_file(e.filename);
  std::lock_guard<std::mutex> guard(lock);
  recorded.push_back(e);
  changed.notify_all();
}

bool test_host::wait_events(const std::string &kind, size_t count, int timeout_ms)
{
  std::unique_lock<std::mutex> guard(lock);
  // Counts are cumulative: after two "did" events, wait_events("did", 2) returns true at once; on
  // time-out the predicate's last result is returned.
  return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
    return (size_t)std::count_if(recorded.begin(), recorded.end(),
                                 [&](const job_event &e) { return e.kind == kind; }) >= count;
  });
}

std::vector<job_event> test_host::events()
{
  std::lock_guard<std::mutex> guard(lock);
  return recorded;
}

std::vector<job_event> test_host::events(const std::string &kind)
{
  std::vector<job_event> out;
  // Filters a copy, so the mutex is not held meanwhile.
  for (const job_event &e : events())
    if (e.kind == kind)
      out.push_back(e);
  return out;
}

http_t *test_host::connect(bool ipv6)
{
  return httpConnect2(ipv6 ? "::1" : "127.0.0.1", port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER,
                      1, 10000, nullptr);
}

std::string test_host::printer_uri(const std::string &rp, bool ipv6) const
{
  return std::string("ipp://") + (ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port) + "/" +
         rp;
}

namespace {

// A client record on one end of a socket pair; the other end is returned in peer.
client *socket_client(server *srv, int *peer)
{
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return nullptr;
  // 4 MiB buffers each way: the peer is read only after processing returns, so the service's whole
  // reply must fit unread.
  int size = 4 << 20;
  for (int fd : fds)
  {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  client *c = new client();
  c->server = srv;
  wire_init(&c->wire, fds[0]);
  snprintf(c->hostname, sizeof(c->hostname), "direct");
  *peer = fds[1];
  return c;
}

void free_socket_client(client *c)
{
  // Releases what the record owns: the service's socket end, request, response and printer
  // reference.
  close(c->wire.fd);
  ippDelete(c->request);
  ippDelete(c->response);
  dnsservice_release(c->dnsservice);
  delete c;
}

// Everything the service wrote, read after its side is closed.
std::string drain(int fd)
{
  std::string out;
  char buffer[65536];
  for (int rounds = 0; rounds < 100000; rounds++)
  {
    // The service end is already closed, so a 0 read marks the end; MSG_DONTWAIT keeps a stray
    // empty buffer from blocking.
    ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n <= 0)
      break;
    out.append(buffer, (size_t)n);
  }
  return out;
}

} // namespace

ipp_t *process_direct(server *srv, const char *path, ipp_t *request, const std::string &body)
{
  int peer;
  client *c = socket_client(srv, &peer);
  if (!c)
    return nullptr;
  // The body is written and the write side shut before processing, so the service reads it and
  // then end of input.
  if (!body.empty())
    send(peer, body.data(), body.size(), MSG_NOSIGNAL);
  shutdown(peer, SHUT_WR);
  wire_reset_request(&c->wire);
  c->wire.version = 101;
  // Length mode with in_remaining set to the body size makes the service read exactly the body
  // bytes.
  c->wire.in_mode = WIRE_BODY_LENGTH;
  c->wire.in_remaining = (long long)body.size();
  c->wire.in_done = body.empty();
  snprintf(c->uri, sizeof(c->uri), "%s", path);
  c->operation = HTTP_STATE_POST;
  c->request = request;
  process_ipp(c);
  free_socket_client(c);
  std::string reply = drain(peer);
  close(peer);
  // The IPP message starts after the first blank line; without one there is no answer.
  size_t start = reply.find("\r\n\r\n");
  if (start == std::string::npos)
    return nullptr;
  return velmora_test::parseIppMessage(reply.substr(start + 4));
}

std::string process_http_bytes(server *srv, const std::string &bytes)
{
  int peer;
  client *c = socket_client(srv, &peer);
  if (!c)
    return "";
  send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  shutdown(peer, SHUT_WR);
  // Requests until the input ends (bounded: every request consumes input).
  for (int rounds = 0; rounds < 64 && process_http(c); rounds++)
    ;
  free_socket_client(c);
  std::string reply = drain(peer);
  close(peer);
  return reply;
}
