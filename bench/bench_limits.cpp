// The service under hostile load, side by side with the same service unloaded in the same run:
//   - Get-Printer-Attributes (all) from 16 keep-alive clients, first alone, then while 1,000
//     idle connections are held open (re-opened as the server closes them to make room):
//     requests per second of both, their ratio, and errors;
//   - 200 uploads trickling a byte a second into one printer while an honest client prints a
//     document on another printer: whether it completes byte for byte, and how long it took
//     next to the same job with no trickling.
// Usage: bench_limits [--seconds N] (60 by default; --quick is 5). Loopback only. The idle and
// trickling connections come from 127.0.0.2 and up (a few dozen per address, within the
// per-peer limit), the honest clients from 127.0.0.1.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cups/cups.h>

#include "service/ipp_service.h"
#include "service/ipp/printer_attributes.h"
#include "tests/support/loopback.h"
#include "tests/service/ipp_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int HONEST_CLIENTS = 16;
constexpr int IDLE_CONNECTIONS = 1000;
constexpr int TRICKLERS = 200;
// Connections per source address, within MAX_CLIENTS_PER_HOST.
constexpr int PER_ADDRESS = MAX_CLIENTS_PER_HOST - 2;
constexpr size_t HONEST_DOCUMENT = 8u << 20;

// A TCP connection to 127.0.0.1:port from 127.0.0.<source>; non-blocking when asked.
int connect_from(int source, int port, bool nonblocking)
{
  // With SOCK_NONBLOCK the connect below may still be in progress when this returns, and callers
  // learn the outcome later from poll or recv.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0)
    return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // The source address is 127.0.0.<source>; for example, source 2 gives 0x7F000002, which is
  // 127.0.0.2. Port 0 lets the kernel pick the local port, so each source address appears to the
  // server as a separate peer.
  from.sin_addr.s_addr = htonl(0x7F000000u | (unsigned)source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the normal answer of a non-blocking connect, so it counts as success. Any other
  // bind or connect failure closes the socket and returns -1.
  if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0 && errno != EINPROGRESS))
  {
    close(fd);
    return -1;
  }
  return fd;
}

// The IPP encoding of a request (consumed).
std::string encode(ipp_t *request)
{
  return velmora_test::encodeIppMessage(request);
}

// extra is added to the declared Content-Length but not sent, so a caller can promise more body
// than it supplies. The trickle round uses this to announce a 1 MiB document after the IPP
// message.
std::string post_message(int port, const std::string &resource, const std::string &body,
                         size_t extra = 0)
{
  return "POST " + resource + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/ipp\r\nContent-Length: " +
         std::to_string(body.size() + extra) + "\r\n\r\n" + body;
}

// Reads one answer with a Content-Length body; true when it is HTTP 200 with IPP status 0.
bool read_answer(int fd, std::string &pending)
{
  // Waits up to 30 s for data; a timeout, an error or the peer closing all make the whole read
  // fail.
  auto fill = [&] {
    char buffer[65536];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0)
      return false;
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0)
      return false;
    pending.append(buffer, (size_t)n);
    return true;
  };
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill())
      return false;
  std::string head = pending.substr(0, end + 4);
  // The header search is exact and case-sensitive, so an answer without this header counts as a
  // failure. The 16 skipped below is the length of "Content-Length: ", and stoul stops at the "\r"
  // that follows the digits.
  size_t at = head.find("Content-Length: ");
  if (at == std::string::npos)
    return false;
  size_t length = std::stoul(head.substr(at + 16));
  while (pending.size() < end + 4 + length)
    if (!fill())
      return false;
  std::string body = pending.substr(end + 4, length);
  // Only this answer is removed from pending; any bytes of a following answer stay for the next
  // call.
  pending.erase(0, end + 4 + length);
  // In an IPP response, bytes 2 and 3 hold the status code, and 0 there means successful-ok.
  return head.compare(0, 12, "HTTP/1.1 200") == 0 && body.size() >= 4 && body[2] == 0 &&
         body[3] == 0;
}

// rate is completed requests divided by the elapsed wall time of the whole run.
struct gpa_figures
{
  double rate = 0;
  long requests = 0, errors = 0;
};

// HONEST_CLIENTS keep-alive clients from 127.0.0.1 post Get-Printer-Attributes (all) for the
// given time.
gpa_figures run_gpa(int port, const std::string &resource, double seconds)
{
  // The request is encoded once, and every client sends these same bytes, request-id 1 included,
  // on every round.
  std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + resource;
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  ippSetRequestId(request, 1);
  std::string message = post_message(port, resource, encode(request));
  std::atomic<long> requests{0}, errors{0};
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < HONEST_CLIENTS; i++)
    threads.emplace_back([&] {
      int fd = connect_from(1, port, false);
      std::string pending;
      while (Clock::now() < until)
      {
        // Any failure (no connection, a short send or a bad answer) counts one error, drops the
        // connection and reconnects. A connect that keeps failing therefore adds one error per
        // loop pass.
        if (fd < 0 ||
            send(fd, message.data(), message.size(), MSG_NOSIGNAL) != (ssize_t)message.size() ||
            !read_answer(fd, pending))
        {
          errors++;
          if (fd >= 0)
            close(fd);
          // Partial data from the dropped connection would corrupt the next parse, so it is
          // discarded.
          pending.clear();
          fd = connect_from(1, port, false);
          continue;
        }
        requests++;
      }
      if (fd >= 0)
        close(fd);
    });
  for (auto &t : threads)
    t.join();
  gpa_figures f;
  f.requests = requests;
  f.errors = errors;
  // The time is taken after the joins, so it includes each client's last request that was still
  // running at the deadline.
  f.rate = requests / std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// Holds count idle connections (sending nothing) from 127.0.0.2 and up until stopped,
// opening a new one for each that the server closes.
class idle_holder
{
public:
  // The worker starts at once and is the only user of fds until the destructor joins it. Other
  // threads read progress only through the two atomics.
  idle_holder(int port, int count) : port(port), fds(count, -1)
  {
    worker = std::thread([this] { run(); });
  }
  ~idle_holder()
  {
    // Stop and join before closing, because the worker may still be replacing descriptors in fds.
    stop = true;
    worker.join();
    for (int fd : fds)
      if (fd >= 0)
        close(fd);
  }
  long reopened() const { return reopens; }
  int open_now() const { return open_count; }

private:
  void run()
  {
    for (size_t i = 0; i < fds.size(); i++)
      fds[i] = connect_from(2 + (int)i / PER_ADDRESS, port, true);
    while (!stop)
    {
      // A failed reconnect leaves -1, which poll ignores and reports with no events.
      std::vector<pollfd> p;
      for (int fd : fds)
        p.push_back({fd, POLLIN, 0});
      // The 100 ms timeout bounds how long stop can go unnoticed.
      poll(p.data(), p.size(), 100);
      int open = 0;
      for (size_t i = 0; i < fds.size(); i++)
      {
        char byte;
        // An idle connection becomes readable only when the server sends data or closes it. A recv
        // of 0 or an error means it is gone; received data is dropped and the connection kept.
        if (fds[i] >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
            recv(fds[i], &byte, 1, MSG_DONTWAIT) <= 0)
        {
          close(fds[i]);
          // The replacement uses the same source address, so the per-address counts stay within
          // PER_ADDRESS.
          fds[i] = connect_from(2 + (int)i / PER_ADDRESS, port, true);
          reopens++;
        }
        // Sockets whose non-blocking connect is still pending also count as open.
        open += fds[i] >= 0;
      }
      open_count = open;
    }
  }
  int port;
  std::vector<int> fds;
  std::atomic<bool> stop{false};
  std::atomic<long> reopens{0};
  std::atomic<int> open_count{0};
  std::thread worker;
};

// The honest document's bytes, and the spool file of every job handed over.
struct host_record
{
  std::mutex lock;
  std::vector<std::string> received; // spool files of printer "B"
};

// One honest Print-Job of the document to printer B over libcups; its duration in seconds, or
// -1 when it failed.
double honest_print(int port, const std::string &document)
{
  // The measured time includes connecting and waiting for the final IPP response.
  auto start = Clock::now();
  http_t *http =
      httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 120000, nullptr);
  if (!http)
    return -1;
  std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/b";
  ipp_t *request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  // The declared length is the IPP encoding plus the document. The data is written only when the
  // request was accepted with HTTP_STATUS_CONTINUE.
  bool ok = cupsSendRequest(http, request, "/ipp/print/b", ippLength(request) + document.size()) ==
                HTTP_STATUS_CONTINUE &&
            cupsWriteRequestData(http, document.data(), document.size()) == HTTP_STATUS_CONTINUE;
  // The response is read even after a failed send, so the exchange completes before the connection
  // is closed.
  ipp_t *response = cupsGetResponse(http, "/ipp/print/b");
  ok = ok && response && ippGetStatusCode(response) == IPP_STATUS_OK;
  ippDelete(response);
  ippDelete(request);
  httpClose(http);
  return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

bool file_equals(const std::string &path, const std::string &bytes)
{
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return false;
  // One byte more than expected is read, so a longer file yields n greater than bytes.size() and
  // compares unequal. For the 8 MiB document, the buffer holds 8,388,609 bytes.
  std::string got(bytes.size() + 1, '\0');
  size_t n = fread(got.data(), 1, got.size(), f);
  fclose(f);
  return n == bytes.size() && !memcmp(got.data(), bytes.data(), n);
}

// Prints the honest job on B while TRICKLERS uploads trickle into A (when trickle is set).
void trickle_round(int port, host_record &record, const std::string &document, bool trickle)
{
  std::vector<int> fds;
  // These counters and fds are written by the trickler thread and read here only after it is
  // joined.
  long answered = 0, closed = 0;
  std::atomic<bool> stop{false};
  std::thread trickler;
  if (trickle)
  {
    std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/a";
    ipp_t *request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/pdf");
    // Each upload sends the HTTP head, the IPP message and "%PDF" at once; the rest of the
    // promised megabyte never arrives except as single bytes.
    std::string start = post_message(port, "/ipp/print/a", encode(request), 1 << 20) + "%PDF";
    for (int i = 0; i < TRICKLERS; i++)
    {
      int fd = connect_from(2 + i / PER_ADDRESS, port, true);
      fds.push_back(fd);
    }
    // start is copied into the thread; everything else is captured by reference.
    trickler = std::thread([&, start] {
      std::vector<bool> sent(fds.size(), false);
      while (!stop)
      {
        for (size_t i = 0; i < fds.size(); i++)
        {
          if (fds[i] < 0)
            continue;
          // Until a send of the opening bytes is accepted, it is retried each pass; after that,
          // each pass sends one "x".
          ssize_t n = sent[i]
                          ? send(fds[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT)
                          : send(fds[i], start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0)
            sent[i] = true;
          char buffer[4096];
          // Any bytes from the server, such as an error answer, count as answered, and the
          // connection is kept.
          ssize_t r = recv(fds[i], buffer, sizeof(buffer), MSG_DONTWAIT);
          if (r > 0)
            answered++;
          // ENOTCONN is tolerated because a non-blocking connect may not have finished. A zero
          // read or any other error means the server closed the connection.
          if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN))
          {
            close(fds[i]);
            fds[i] = -1;
            closed++;
          }
        }
        // One pass per second gives about a byte a second per upload. The 100 ms steps let stop
        // end the thread promptly.
        for (int i = 0; i < 10 && !stop; i++)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    // Gives the uploads time to connect and start before the honest job begins.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  size_t before;
  {
    std::lock_guard<std::mutex> guard(record.lock);
    // A new entry beyond this count identifies the honest job's spool file.
    before = record.received.size();
  }
  double seconds = honest_print(port, document);
  bool identical = false;
  // The spool file may be recorded after the response arrives, so this checks every 100 ms for up
  // to 60 s. The break below ensures one comparison per round.
  for (int i = 0; i < 600 && !identical; i++)
  {
    {
      std::lock_guard<std::mutex> guard(record.lock);
      if (record.received.size() > before)
      {
        identical = file_equals(record.received.back(), document);
        unlink(record.received.back().c_str());
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (trickle)
  {
    stop = true;
    trickler.join();
    for (int fd : fds)
      if (fd >= 0)
        close(fd);
  }
  printf("  honest 8 MB job on another printer%s: %s in %.2f s, %s\n",
         trickle ? " (200 trickling uploads)" : " (alone)              ",
         seconds >= 0 ? "completed" : "FAILED", seconds,
         identical ? "byte-identical" : "NOT IDENTICAL");
  if (trickle)
    printf("  trickling uploads: %ld answered, %ld closed by the server\n", answered, closed);
}

} // namespace

int main(int argc, char **argv)
{
  double seconds = 60;
  for (int i = 1; i < argc; i++)
  {
    // A later option overrides an earlier one, and unknown arguments are ignored.
    if (!strcmp(argv[i], "--quick"))
      seconds = 5;
    else if (!strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = atof(argv[++i]);
  }
  // One descriptor per idle connection on each side, plus the server's own.
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  // With the idle connections, both ends live in this process, so at least 2,000 descriptors are
  // needed. The soft limit is raised toward min(hard limit, 8192), and the result is not checked.
  if (limit.rlim_cur < 4096 && limit.rlim_max > limit.rlim_cur)
  {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  // mkdtemp replaces the XXXXXX in place and creates the directory.
  char spool[] = "/tmp/velmora-bench-limits-XXXXXX";
  if (!mkdtemp(spool))
    return 1;
  host_record record;
  server *srv = nullptr;
  // Tries up to 10 ports from freePort until create_server succeeds.
  for (int attempt = 0; attempt < 10 && !srv; attempt++)
    srv = create_server(&record, "Bench", spool, "application/pdf", velmora::test::freePort());
  if (!srv)
  {
    fprintf(stderr, "cannot create the server\n");
    return 1;
  }
  // Jobs without a file are ignored. Spool files for any printer but "B", such as uploads to A,
  // are deleted at once. B's files are recorded for trickle_round, which compares and unlinks
  // them.
  srv->did_receive_job = [](void *data, job *j) {
    host_record *r = static_cast<host_record *>(data);
    if (!j->filename)
      return;
    if (strcmp(j->dnsservice->printer_name, "B"))
    {
      unlink(j->filename);
      return;
    }
    std::lock_guard<std::mutex> guard(r->lock);
    r->received.push_back(j->filename);
  };
  int port = (int)srv->port;
  for (const char *name : {"A", "B"})
  {
    // "A" becomes "ipp/print/a", matching the resources the clients post to.
    std::string rp = std::string("ipp/print/") + (char)tolower(name[0]);
    dnsservice *printer =
        create_dnsservice(srv, name, "b2a5c0de-0000-4000-8000-000000000002", rp.c_str());
    printer->attrs = create_printer_attributes(
        srv->hostname, printer->resource, name, "b2a5c0de-0000-4000-8000-000000000002", "Lab",
        "Velmora", name, "icon", srv->pdl, 10, 10, 1, port, 3, "_ipp._tcp,_universal", spool);
    add_dnsservice(srv, printer);
  }
  // The server loop runs on its own thread until stop_server.
  std::thread loop([srv] { run_server(srv); });

  printf("Get-Printer-Attributes (all), %d keep-alive clients, %.0f s each:\n", HONEST_CLIENTS,
         seconds);
  gpa_figures alone = run_gpa(port, "/ipp/print/a", seconds);
  printf("  alone:                      %8.0f req/s, %ld errors\n", alone.rate, alone.errors);
  gpa_figures loaded;
  long reopened = 0;
  int held = 0;
  {
    // The scope closes all idle connections, via the destructor, before the trickle rounds.
    idle_holder idle(port, IDLE_CONNECTIONS);
    // Allows the 1,000 non-blocking connects to complete before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    loaded = run_gpa(port, "/ipp/print/a", seconds);
    reopened = idle.reopened();
    held = idle.open_now();
  }
  printf("  with %d idle connections: %8.0f req/s, %ld errors (ratio %.2f)\n", IDLE_CONNECTIONS,
         loaded.rate, loaded.errors, alone.rate > 0 ? loaded.rate / alone.rate : 0);
  printf("  idle connections open at the end: %d; closed by the server (silent past the idle "
         "time, or for room) and re-opened: %ld\n",
         held, reopened);

  // Let the idle connections' threads end before the next round.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The filler is 'd', with every 4093rd byte set to the low byte of i*131; for example, i = 4093
  // gives 536183, whose low byte is 119. The PDF header then overwrites the first 9 bytes.
  std::string document(HONEST_DOCUMENT, 'd');
  for (size_t i = 0; i < document.size(); i += 4093)
    document[i] = (char)(i * 131);
  memcpy(document.data(), "%PDF-1.4\n", 9);
  printf("Uploads trickling a byte a second into one printer:\n");
  // The round without trickling is the baseline for the trickled round that follows.
  trickle_round(port, record, document, false);
  trickle_round(port, record, document, true);

  // The server loop is stopped and joined before its jobs and the server itself are freed.
  stop_server(srv);
  loop.join();
  empty_jobs(srv);
  delete_server(srv);
  std::string cleanup = std::string("rm -rf '") + spool + "'";
  // The cleanup command's exit status is ignored.
  int rc = system(cleanup.c_str());
  (void)rc;
  return 0;
}
