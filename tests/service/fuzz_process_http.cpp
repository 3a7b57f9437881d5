// Feeds arbitrary bytes to process_http as one connection's input (through a socket pair) and
// serves requests until the connection closes. Answers are drained and dropped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/ipp_service.h"
#include "service/status_page.h"
#include "tests/support/loopback.h"

namespace {

server *fuzzServer()
{
  static server *srv = [] {
    // A private spool folder: fuzzed Print-Job requests store documents.
    static char spool[] = "/tmp/velmora-fuzz-http-XXXXXX";
    if (!mkdtemp(spool))
      abort();
    atexit([] { rmdir(spool); });
    server *s = nullptr;
    for (int attempt = 0; attempt < 20 && !s; attempt++)
      s = create_server(nullptr, "Fuzz", spool, "application/pdf", velmora::test::freePort());
    if (!s)
      abort();
    // Documents that IPP requests store are removed as soon as they are handed over.
    s->did_receive_job = [](void *, job *j) {
      if (j->filename)
        unlink(j->filename);
    };
    // The service's own pages, as the core routes to them.
    server_set_http_handler(
        s, [](void *, client *c) { return status_page_answer(c); }, nullptr);
    add_dnsservice(s, create_dnsservice(s, "Laser", "uuid", "ipp/print/laser"));
    add_dnsservice(s, create_dnsservice(s, "Photo & <Co>", "uuid", "printers/photo"));
    return s;
  }();
  return srv;
}

void drain(int fd)
{
  char buffer[8192];
  while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0)
    ;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // The whole input must fit into the socket buffer without a reader.
  if (size > 65536)
    return 0;
  // Apple raster documents are left to the URF decoder's own fuzzers: a few bytes may describe
  // a gigabyte page, whose conversion takes minutes per input here.
  if (memmem(data, size, "UNIRAST", 7))
    return 0;
  server *srv = fuzzServer();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return 0;
  int buffer_size = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
  if (size > 0 && send(fds[1], data, size, MSG_NOSIGNAL) != (ssize_t)size)
  {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  shutdown(fds[1], SHUT_WR);

  client *c = new client();
  c->server = srv;
  strcpy(c->hostname, "fuzz");
  wire_init(&c->wire, fds[0]);
  // Every request consumes input, so the input's length bounds the loop.
  for (size_t round = 0; round <= size; round++)
  {
    int keep = process_http(c);
    drain(fds[1]);
    if (!keep)
      break;
  }
  ippDelete(c->request);
  ippDelete(c->response);
  dnsservice_release(c->dnsservice);
  delete c;
  close(fds[0]);
  close(fds[1]);
  return 0;
}
