// Encrypted printing figures, side by side in one run:
//   - Get-Printer-Attributes (requested-attributes all) over keep-alive connections with 1 and
//     16 clients, over TLS and plain on the same Velmora port, and the ratio TLS / plain;
//   - a new TLS connection per request (connect, handshake, one Get-Printer-Attributes,
//     close): requests per second for Velmora and for a private cupsd's ipps
//     (bench/private_cupsd.sh; skipped when it can't start), and the same over plain TCP.
// The clients are those of bench/gpa_client.h: pre-encoded requests, answers read without
// decoding them, GnuTLS as a client for the TLS rows.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gnutls/gnutls.h>

#include "bench/gpa_client.h"
#include "bench/private_cupsd.h"
#include "service/ipp_service.h"
#include "service/ipp/printer_attributes.h"
#include "tests/support/loopback.h"

using namespace bench;

int main()
{
  const char *pdl = "application/pdf,image/jpeg,image/urf";
  char spool[] = "/tmp/velmora-bench-tls-XXXXXX";
  if (!mkdtemp(spool))
    return 1;
  std::string keys = std::string(spool) + "/keys";
  server *srv = nullptr;
  int port = 0;
  for (int attempt = 0; attempt < 10 && !srv; attempt++)
  {
    port = (int)velmora::test::freePort();
    srv = create_server(nullptr, "Bench", spool, pdl, (unsigned)port);
  }
  if (!srv || !server_use_tls(srv, keys.c_str()))
  {
    fprintf(stderr, "cannot start the service with TLS\n");
    return 1;
  }
  dnsservice *printer = create_dnsservice(srv, "Bench", "uuid", "ipp/print/bench");
  printer->attrs = create_printer_attributes(srv->hostname, printer->resource, "Bench", "uuid",
                                             "Lab", "Velmora", "Bench", "icon", pdl, 10, 10, 1,
                                             port, 1, "_ipp._tcp,_universal", spool);
  add_secure_printer_uri(printer->attrs, srv->hostname, port, printer->resource);
  add_dnsservice(srv, printer);
  std::thread loop([srv] { run_server(srv); });

  gnutls_certificate_credentials_t anyone;
  gnutls_certificate_allocate_credentials(&anyone);

  printf("Get-Printer-Attributes over keep-alive connections, TLS beside plain:\n");
  for (int clients : {1, 16})
  {
    gpa_result plain = run_gpa(port, "/ipp/print/bench", clients, nullptr, true);
    gpa_result tls = run_gpa(port, "/ipp/print/bench", clients, anyone, true);
    print_gpa("Velmora ipp", 22, clients, plain);
    print_gpa("Velmora ipps", 22, clients, tls);
    printf("  ipps / ipp at %2d client(s): %.2f\n", clients,
           plain.rate > 0 ? tls.rate / plain.rate : 0);
  }

  // A private cupsd over ipps (it makes its own self-signed certificate on first use).
  private_cupsd scheduler(std::string(spool) + "-cupsd");
  const int cups_port = scheduler.port();
  printf("A new connection per Get-Printer-Attributes:\n");
  for (int clients : {1, 4})
  {
    gpa_result velmora_tls = run_gpa(port, "/ipp/print/bench", clients, anyone, false);
    print_gpa("Velmora ipps", 22, clients, velmora_tls);
    print_gpa("Velmora ipp", 22, clients,
              run_gpa(port, "/ipp/print/bench", clients, nullptr, false));
    if (cups_port)
    {
      gpa_result cups_tls = run_gpa(cups_port, "/printers/bench", clients, anyone, false);
      print_gpa("cupsd ipps", 22, clients, cups_tls);
      print_gpa("cupsd ipp", 22, clients,
                run_gpa(cups_port, "/printers/bench", clients, nullptr, false));
      printf("  Velmora / cupsd over ipps at %d client(s): %.2f\n", clients,
             cups_tls.rate > 0 ? velmora_tls.rate / cups_tls.rate : 0);
    }
    else
      printf("  cupsd: not available\n");
  }
  scheduler.stop();

  gnutls_certificate_free_credentials(anyone);
  stop_server(srv);
  loop.join();
  empty_jobs(srv);
  delete_server(srv);
  std::string cleanup = "rm -rf '" + std::string(spool) + "'";
  int rc = system(cleanup.c_str());
  (void)rc;
  return 0;
}
