// Encrypted printing figures, side by side in one run:
//   - Get-Printer-Attributes (requested-attributes all) over keep-alive connections with 1 and
//     16 clients, over TLS and plain on the same Velmora port, and the ratio TLS / plain;
//   - a new TLS connection per request (connect, handshake, one Get-Printer-Attributes,
//     close): requests per second for Velmora and for a private cupsd's ipps
//     (bench/private_cupsd.sh; skipped when it can't start), and the same over plain TCP.
// The clients post pre-encoded requests and read the answers without decoding them, through
// GnuTLS as a client for the TLS rows, so that the servers are what is measured.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cups/cups.h>
#include <gnutls/gnutls.h>

#include "service/ipp_service.h"
#include "service/printer_attributes.h"
#include "tests/support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto RUN_TIME = std::chrono::milliseconds(3000);

struct result
{
  double rate = 0, p50 = 0, p99 = 0;
  long failures = 0;
};

// The encoded Get-Printer-Attributes (all) request for a printer URI.
std::string encoded_request(const std::string &uri)
{
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  ippSetRequestId(request, 1);
  std::string bytes(ippLength(request), '\0');
  struct cursor
  {
    std::string *out;
    size_t at;
  } c{&bytes, 0};
  ippWriteIO(
      &c,
      [](void *ctx, ipp_uchar_t *data, size_t size) -> ssize_t {
        cursor *k = static_cast<cursor *>(ctx);
        k->out->replace(k->at, size, reinterpret_cast<char *>(data), size);
        k->at += size;
        return (ssize_t)size;
      },
      1, nullptr, request);
  ippDelete(request);
  return bytes;
}

// One client connection, plain or TLS, that posts a fixed HTTP request and reads the whole
// answer (Content-Length or chunked).
class connection
{
public:
  connection(int port, gnutls_certificate_credentials_t credentials)
      : fd(velmora::test::connectLoopback((unsigned)port))
  {
    ok = fd >= 0;
    // As libcups does: each request goes out at once.
    int on = 1;
    if (ok)
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (!ok || !credentials)
      return;
    gnutls_init(&tls, GNUTLS_CLIENT);
    gnutls_set_default_priority(tls);
    gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_transport_set_int(tls, fd);
    gnutls_handshake_set_timeout(tls, 10000);
    int rc;
    do
      rc = gnutls_handshake(tls);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    ok = rc == 0;
  }
  ~connection()
  {
    if (tls)
      gnutls_deinit(tls);
    if (fd >= 0)
      close(fd);
  }

  // True when the answer is HTTP 200 with IPP status successful-ok.
  bool post(const std::string &message)
  {
    if (!write_all(message))
      return false;
    std::string head;
    if (!read_until("\r\n\r\n", head))
      return false;
    bool status_ok = head.compare(0, 12, "HTTP/1.1 200") == 0;
    std::string body;
    size_t at = head.find("Content-Length: ");
    if (at != std::string::npos)
    {
      if (!read_bytes(std::stoul(head.substr(at + 16)), body))
        return false;
    }
    else
      for (int chunks = 0; chunks < 100000; chunks++)
      {
        std::string line, data;
        if (!read_until("\r\n", line))
          return false;
        size_t size = std::stoul(line, nullptr, 16);
        if (!read_bytes(size + 2, data))
          return false;
        body += data.substr(0, size);
        if (size == 0)
          break;
      }
    return status_ok && body.size() >= 4 && body[2] == 0 && body[3] == 0;
  }
  bool ok = false;

private:
  bool write_all(const std::string &data)
  {
    size_t done = 0;
    while (done < data.size())
    {
      ssize_t n = tls ? gnutls_record_send(tls, data.data() + done, data.size() - done)
                      : send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (tls && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED))
        continue;
      if (n <= 0)
        return false;
      done += (size_t)n;
    }
    return true;
  }
  bool fill()
  {
    char buffer[65536];
    for (;;)
    {
      ssize_t n = tls ? gnutls_record_recv(tls, buffer, sizeof(buffer))
                      : recv(fd, buffer, sizeof(buffer), 0);
      if (tls && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED))
        continue;
      if (n <= 0)
        return false;
      pending.append(buffer, (size_t)n);
      return true;
    }
  }
  bool read_until(const char *end, std::string &out)
  {
    size_t at;
    while ((at = pending.find(end)) == std::string::npos)
      if (!fill())
        return false;
    out = pending.substr(0, at + strlen(end));
    pending.erase(0, at + strlen(end));
    return true;
  }
  bool read_bytes(size_t size, std::string &out)
  {
    while (pending.size() < size)
      if (!fill())
        return false;
    out = pending.substr(0, size);
    pending.erase(0, size);
    return true;
  }
  int fd;
  gnutls_session_t tls = nullptr;
  std::string pending;
};

// Get-Printer-Attributes from clients threads for RUN_TIME, over keep-alive connections or
// a new connection per request.
result run(int port, const std::string &resource, int clients,
           gnutls_certificate_credentials_t credentials, bool keep_alive)
{
  std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + resource;
  std::string ipp = encoded_request(uri);
  std::string message =
      "POST " + resource + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(ipp.size()) +
      "\r\n\r\n" + ipp;
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < clients; i++)
    threads.emplace_back([&, i] {
      std::unique_ptr<connection> kept;
      while (Clock::now() - start < RUN_TIME)
      {
        auto t0 = Clock::now();
        std::unique_ptr<connection> fresh;
        connection *c = kept.get();
        if (!c)
        {
          fresh = std::make_unique<connection>(port, credentials);
          c = fresh.get();
        }
        bool ok = c->ok && c->post(message);
        auto t1 = Clock::now();
        if (!ok)
        {
          failures++;
          break;
        }
        if (keep_alive && !kept)
          kept = std::move(fresh);
        latencies[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  for (auto &t : threads)
    t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto &l : latencies)
    all.insert(all.end(), l.begin(), l.end());
  result r;
  r.failures = failures;
  if (all.empty())
    return r;
  std::sort(all.begin(), all.end());
  r.rate = all.size() / seconds;
  r.p50 = all[all.size() / 2];
  r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

void print(const char *who, int clients, const result &r)
{
  printf("  %-22s %2d client(s): %8.0f req/s   p50 %7.0f us   p99 %7.0f us%s\n", who, clients,
         r.rate, r.p50, r.p99, r.failures ? "   (failures!)" : "");
}

} // namespace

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
    result plain = run(port, "/ipp/print/bench", clients, nullptr, true);
    result tls = run(port, "/ipp/print/bench", clients, anyone, true);
    print("Velmora ipp", clients, plain);
    print("Velmora ipps", clients, tls);
    printf("  ipps / ipp at %2d client(s): %.2f\n", clients,
           plain.rate > 0 ? tls.rate / plain.rate : 0);
  }

  // A private cupsd over ipps (it makes its own self-signed certificate on first use).
  const char *source = getenv("VELMORA_SOURCE_DIR");
  std::string script = std::string(source ? source : ".") + "/bench/private_cupsd.sh";
  std::string cups_dir = std::string(spool) + "-cupsd";
  int cups_port = 0;
  if (FILE *p = popen(("'" + script + "' start '" + cups_dir + "' 2>&1").c_str(), "r"))
  {
    char line[256];
    while (fgets(line, sizeof(line), p))
      if (sscanf(line, "PORT %d", &cups_port) != 1)
        printf("  cupsd: %s", line);
    pclose(p);
  }
  printf("A new connection per Get-Printer-Attributes:\n");
  for (int clients : {1, 4})
  {
    result velmora_tls = run(port, "/ipp/print/bench", clients, anyone, false);
    print("Velmora ipps", clients, velmora_tls);
    print("Velmora ipp", clients, run(port, "/ipp/print/bench", clients, nullptr, false));
    if (cups_port)
    {
      result cups_tls = run(cups_port, "/printers/bench", clients, anyone, false);
      print("cupsd ipps", clients, cups_tls);
      print("cupsd ipp", clients, run(cups_port, "/printers/bench", clients, nullptr, false));
      printf("  Velmora / cupsd over ipps at %d client(s): %.2f\n", clients,
             cups_tls.rate > 0 ? velmora_tls.rate / cups_tls.rate : 0);
    }
    else
      printf("  cupsd: not available\n");
  }
  if (cups_port)
  {
    int rc = system(("'" + script + "' stop '" + cups_dir + "'").c_str());
    (void)rc;
  }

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
