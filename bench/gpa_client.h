// The Get-Printer-Attributes client of the IPP benchmarks: connections, plain or over TLS
// (GnuTLS as a client, any certificate taken), that post one pre-encoded request
// (requested-attributes all) and read the whole answer (Content-Length or chunked) without
// decoding it, so that the server is what is measured; and the timed runs of many of them.
// Each connection belongs to one thread.
#ifndef VELMORA_BENCH_GPA_CLIENT_H
#define VELMORA_BENCH_GPA_CLIENT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cups/cups.h>
#include <gnutls/gnutls.h>

#include "tests/support/loopback.h"

namespace bench {

constexpr auto GPA_RUN_TIME = std::chrono::milliseconds(3000);

struct gpa_result
{
  double rate = 0, p50 = 0, p99 = 0; // requests per second, latencies in microseconds
  long failures = 0;
  size_t answer_bytes = 0; // the IPP answer's size
};

// The HTTP request that posts Get-Printer-Attributes (all) for the printer at resource.
inline std::string gpa_request(int port, const std::string &resource)
{
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + resource;
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  ippSetRequestId(request, 1);
  std::string ipp;
  ippWriteIO(
      &ipp,
      [](void *out, ipp_uchar_t *data, size_t size) -> ssize_t {
        static_cast<std::string *>(out)->append(reinterpret_cast<char *>(data), size);
        return (ssize_t)size;
      },
      1, nullptr, request);
  ippDelete(request);
  return "POST " + resource + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(ipp.size()) +
         "\r\n\r\n" + ipp;
}

// One client connection, plain (no credentials) or TLS.
class gpa_connection
{
public:
  gpa_connection(int port, gnutls_certificate_credentials_t credentials)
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
  ~gpa_connection()
  {
    if (tls)
      gnutls_deinit(tls);
    if (fd >= 0)
      close(fd);
  }
  gpa_connection(const gpa_connection &) = delete;
  gpa_connection &operator=(const gpa_connection &) = delete;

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
    answer_bytes = body.size();
    return status_ok && body.size() >= 4 && body[2] == 0 && body[3] == 0;
  }
  bool ok = false;
  size_t answer_bytes = 0; // of the last answer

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

// Get-Printer-Attributes from clients threads for GPA_RUN_TIME, over keep-alive connections
// or a new connection per request; plain without credentials, else TLS.
inline gpa_result run_gpa(int port, const std::string &resource, int clients,
                          gnutls_certificate_credentials_t credentials = nullptr,
                          bool keep_alive = true)
{
  using Clock = std::chrono::steady_clock;
  const std::string message = gpa_request(port, resource);
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<long> failures{0};
  std::atomic<size_t> answer_bytes{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < clients; i++)
    threads.emplace_back([&, i] {
      std::unique_ptr<gpa_connection> kept;
      while (Clock::now() - start < GPA_RUN_TIME)
      {
        auto t0 = Clock::now();
        std::unique_ptr<gpa_connection> fresh;
        gpa_connection *c = kept.get();
        if (!c)
        {
          fresh = std::make_unique<gpa_connection>(port, credentials);
          c = fresh.get();
        }
        bool ok = c->ok && c->post(message);
        auto t1 = Clock::now();
        if (!ok)
        {
          failures++;
          break;
        }
        answer_bytes = c->answer_bytes;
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
  gpa_result r;
  r.failures = failures;
  r.answer_bytes = answer_bytes;
  if (all.empty())
    return r;
  std::sort(all.begin(), all.end());
  r.rate = all.size() / seconds;
  r.p50 = all[all.size() / 2];
  r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

// One figure's line, the label padded to width.
inline void print_gpa(const char *who, int width, int clients, const gpa_result &r)
{
  printf("  %-*s %2d client(s): %8.0f req/s   p50 %7.0f us   p99 %7.0f us   %6zu bytes%s\n", width,
         who, clients, r.rate, r.p50, r.p99, r.answer_bytes, r.failures ? "   (failures!)" : "");
}

} // namespace bench

#endif
