// A stand-alone Velmora printer for conformance tools, CUPS and benchmarks: one server on
// loopback with one printer, received documents kept in the spool folder.
//
//   velmora_test_printer SPOOL_DIR [PORT [NAME [RESOURCE [PDL]]]]
//
// With VELMORA_TEST_TLS_DIR set, it also serves IPP over TLS with the key and certificate
// kept in that folder. Prints "PORT <n>" once it listens and "RECEIVED <state> <format> <file>" for
// every document handed over; ends on SIGTERM, SIGINT or when standard input closes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "service/ipp/printer_attributes.h"
#include "tests/service/test_host.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_signal(int)
{
  stop_requested = 1;
}

void did_receive(void *, job *j)
{
  printf("RECEIVED %d %s %s\n", (int)j->state, j->format ? j->format : "-",
         j->filename ? j->filename : "-");
  fflush(stdout);
}

void did_abort(void *, job *j)
{
  printf("ABORTED %d %s\n", j->id, j->filename ? j->filename : "-");
  fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
  if (argc < 2)
  {
    fprintf(stderr, "usage: %s SPOOL_DIR [PORT [NAME [RESOURCE [PDL]]]]\n", argv[0]);
    return 2;
  }
  const char *spool = argv[1];
  int port = argc > 2 ? atoi(argv[2]) : 0;
  const char *name = argc > 3 ? argv[3] : "Velmora Test";
  const char *rp = argc > 4 ? argv[4] : "ipp/print/test";
  const char *pdl = argc > 5 ? argv[5]
                             : "application/pdf,image/jpeg,image/png,image/urf,"
                               "application/octet-stream";
  server *srv = nullptr;
  for (int attempt = 0; attempt < 10 && !srv; attempt++)
  {
    int p = port ? port : free_port();
    srv = create_server(nullptr, name, spool, pdl, (unsigned)p);
    if (srv)
      port = p;
    else if (port)
      break;
  }
  if (!srv)
  {
    fprintf(stderr, "cannot listen\n");
    return 1;
  }
  srv->did_receive_job = did_receive;
  srv->did_abort_job = did_abort;
  const char *tls_dir = getenv("VELMORA_TEST_TLS_DIR");
  bool tls = tls_dir && *tls_dir && server_use_tls(srv, tls_dir);
  dnsservice *printer = create_dnsservice(srv, name, "6c9a3e2a-8d1e-4b7f-9a55-2f0f3c1d7e01", rp);
  printer->attrs = test_printer_attributes(srv->hostname, port, printer->resource, name, pdl, 1, 1);
  if (tls)
    add_secure_printer_uri(printer->attrs, srv->hostname, port, printer->resource);
  add_dnsservice(srv, printer);

  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  std::thread loop([srv] { run_server(srv); });
  printf("PORT %d\n", port);
  fflush(stdout);
  while (!stop_requested)
    usleep(100000);
  stop_server(srv);
  loop.join();
  empty_jobs(srv);
  delete_server(srv);
  return 0;
}
