// Requests per second and latency (p50, p99) of GET "/" and OPTIONS on keep-alive loopback
// connections, with 1 and 16 concurrent clients, with the log off and on.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "diagnostics/log.h"
#include "service/ipp_service.h"
#include "tests/support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each runCase keeps its clients sending for this long.
constexpr auto RUN_TIME = std::chrono::milliseconds(2000);

int connectLoopback(unsigned port)
{
  int fd = velmora::test::connectLoopback(port);
  if (fd < 0)
    return -1;
  int one = 1;
  // TCP_NODELAY stops small requests waiting for Nagle's delay; the 5 s receive timeout turns a
  // stalled answer into a failure instead of a hang.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  timeval timeout = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

// Sends requests on one connection until the deadline; records each request's latency.
void client(unsigned port, const std::string &request, const char *end_marker,
            Clock::time_point deadline, std::vector<double> *latencies, std::atomic<int> *failures)
{
  int fd = connectLoopback(port);
  if (fd < 0)
  {
    (*failures)++;
    return;
  }
  std::string pending;
  char buffer[16384];
  // The deadline is checked only between requests, so the last one finishes; runCase divides by
  // the time that actually passed.
  while (Clock::now() < deadline)
  {
    auto start = Clock::now();
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size())
    {
      (*failures)++;
      break;
    }
    size_t at;
    bool ok = true;
    // Bytes after the marker stay in pending and belong to the next answer on this keep-alive
    // connection.
    while ((at = pending.find(end_marker)) == std::string::npos)
    {
      ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0)
      {
        ok = false;
        break;
      }
      pending.append(buffer, (size_t)n);
    }
    // Only an answer starting "HTTP/1.1 200 OK" (15 characters) counts; anything else ends this
    // client.
    if (!ok || pending.compare(0, 15, "HTTP/1.1 200 OK") != 0)
    {
      (*failures)++;
      break;
    }
    pending.erase(0, at + strlen(end_marker));
    latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  close(fd);
}

void runCase(unsigned port, const char *label, const std::string &request, const char *end_marker,
             int clients, const char *log_state)
{
  // Each thread fills its own vector, so no locking is needed; they are merged after join.
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  auto start = Clock::now();
  auto deadline = start + RUN_TIME;
  for (int i = 0; i < clients; i++)
    threads.emplace_back(client, port, request, end_marker, deadline, &latencies[i], &failures);
  for (auto &thread : threads)
    thread.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto &list : latencies)
    all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  // The index is p times the count, clamped to the last sample: with 1000 samples p99 reads index
  // 990. With no samples the result is 0.
  auto percentile = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, (size_t)(p * (double)all.size()))];
  };
  printf("%-10s log %-3s clients %2d: %9.0f req/s  p50 %7.1f us  p99 %7.1f us  (%zu requests%s)\n",
         label, log_state, clients, (double)all.size() / seconds, percentile(0.50),
         percentile(0.99), all.size(), failures ? ", FAILURES" : "");
}

} // namespace

int main()
{
  server *srv = nullptr;
  // Up to 10 tries, each on a new port from freePort.
  for (int attempt = 0; attempt < 10 && !srv; attempt++)
    srv = create_server(nullptr, "Bench", "/tmp", "application/pdf", velmora::test::freePort());
  if (!srv)
  {
    fprintf(stderr, "bench_http: can't create the server\n");
    return 1;
  }
  add_dnsservice(srv, create_dnsservice(srv, "Bench Printer", "uuid", "ipp/print/bench"));
  std::thread loop([srv] { run_server(srv); });

  // The GET answer is read up to the last chunk of a chunked body, the OPTIONS answer up to the
  // end of its header.
  const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string options = "OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n";
  char log_path[] = "/tmp/bench_http_logXXXXXX";
  int log_fd = mkstemp(log_path);
  for (const char *log_state : {"off", "on"})
  {
    // Once started, the log stays on for every case after it.
    if (!strcmp(log_state, "on"))
      log_start(log_path);
    for (int clients : {1, 16})
    {
      runCase(srv->port, "GET /", get, "\r\n0\r\n\r\n", clients, log_state);
      runCase(srv->port, "OPTIONS", options, "\r\n\r\n", clients, log_state);
    }
  }
  log_close();
  if (log_fd >= 0)
  {
    close(log_fd);
    unlink(log_path);
  }
  // The server is stopped and its loop thread joined before jobs are emptied and the server
  // deleted.
  stop_server(srv);
  loop.join();
  empty_jobs(srv);
  delete_server(srv);
  return 0;
}
