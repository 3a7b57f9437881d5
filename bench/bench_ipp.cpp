// IPP service figures next to CUPS's scheduler in the same run:
//   - Get-Printer-Attributes (requested-attributes all): requests per second, p50 and p99
//     latency and the answer's size with 1 and 16 concurrent keep-alive clients, for a Velmora
//     printer, for CUPS's ippeveprinter and for a queue of a private cupsd
//     (bench/private_cupsd.sh; each peer skipped when it can't start);
//   - Print-Job upload rate of a 200 MB document, next to curl posting the same bytes to a
//     loopback sink that discards them (and to a sink that writes them to a file); left out
//     when the first argument is "attributes".
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cups/cups.h>

#include "bench/gpa_client.h"
#include "bench/private_cupsd.h"
#include "service/ipp_service.h"
#include "service/printer_attributes.h"
#include "tests/support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace bench;
constexpr size_t DOCUMENT_SIZE = 200u << 20;
constexpr int UPLOAD_ROUNDS = 3;

// A loopback HTTP sink: reads one request's body and answers 200; writes the body to
// file_path when given.
class sink
{
public:
  explicit sink(const char *file_path) : path(file_path ? file_path : "")
  {
    fd = velmora::test::listenLoopback(&port);
    thread = std::thread([this] { serve(); });
  }
  ~sink()
  {
    thread.join();
    close(fd);
  }
  int port = 0;

private:
  void serve()
  {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0)
      return;
    int conn = accept(fd, nullptr, nullptr);
    FILE *out = path.empty() ? nullptr : fopen(path.c_str(), "wb");
    std::vector<char> buffer(1 << 16);
    std::string head;
    long long remaining = -1;
    for (;;)
    {
      ssize_t n = recv(conn, buffer.data(), buffer.size(), 0);
      if (n <= 0)
        break;
      size_t body_at = 0;
      if (remaining < 0)
      {
        head.append(buffer.data(), (size_t)n);
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos)
          continue;
        size_t at = head.find("Content-Length: ");
        remaining = at == std::string::npos ? 0 : std::stoll(head.substr(at + 16));
        size_t in_head = head.size() - (end + 4);
        body_at = (size_t)n - in_head;
      }
      size_t body = (size_t)n - body_at;
      if (out && body)
        fwrite(buffer.data() + body_at, 1, body, out);
      remaining -= (long long)body;
      if (remaining <= 0)
        break;
    }
    if (out)
      fclose(out);
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send(conn, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
    close(conn);
  }
  std::string path;
  int fd;
  std::thread thread;
};

// Seconds curl takes to POST file to url with content type type.
double curl_post(const std::string &file, const std::string &url, const char *type)
{
  std::string command = "curl -s -o /dev/null -w '%{time_total}' -X POST -H 'Expect:' "
                        "-H 'Content-Type: " +
                        std::string(type) + "' -T '" + file + "' '" + url + "'";
  FILE *p = popen(command.c_str(), "r");
  if (!p)
    return -1;
  char text[64] = "";
  if (!fgets(text, sizeof(text), p))
    text[0] = '\0';
  int status = pclose(p);
  return status == 0 && text[0] ? atof(text) : -1;
}

double rate(double seconds)
{
  return seconds > 0 ? DOCUMENT_SIZE / seconds / (1 << 20) : 0;
}

// Print-Job of DOCUMENT_SIZE bytes through libcups; seconds or -1.
double libcups_print_job(int port, const std::string &resource)
{
  http_t *http =
      httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
  std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + resource;
  ipp_t *request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  std::vector<char> chunk(1 << 20, 'x');
  memcpy(chunk.data(), "%PDF-1.4\n", 9);
  auto t0 = Clock::now();
  http_status_t status =
      cupsSendRequest(http, request, resource.c_str(), ippLength(request) + DOCUMENT_SIZE);
  for (size_t pos = 0; status == HTTP_STATUS_CONTINUE && pos < DOCUMENT_SIZE; pos += chunk.size())
    status = cupsWriteRequestData(http, chunk.data(), chunk.size());
  ipp_t *response = cupsGetResponse(http, resource.c_str());
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  bool ok = response && ippGetStatusCode(response) == IPP_STATUS_OK;
  ippDelete(response);
  ippDelete(request);
  httpClose(http);
  return ok ? seconds : -1;
}

// CUPS's own IPP Everywhere printer (ippeveprinter) on a loopback port, without DNS-SD: the
// reference for one printer's request rate. Its PID, or -1 when it is not there or does not
// listen within a few seconds.
pid_t start_ippeveprinter(int port, const std::string &spool)
{
  std::string port_text = std::to_string(port);
  const char *argv[] = {
      "ippeveprinter", "-p", port_text.c_str(), "-r",    "off",  "-n", "localhost", "-d",
      spool.c_str(),   "-f", "application/pdf", "Bench", nullptr};
  pid_t pid = -1;
  // Its log of every request would drown the figures.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  int spawned =
      posix_spawnp(&pid, "ippeveprinter", &quiet, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0)
    return -1;
  for (int i = 0; i < 50; i++)
  {
    gpa_connection probe(port, nullptr);
    if (probe.ok)
      return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Print-Job uploads of DOCUMENT_SIZE bytes to the printer at port, next to curl posting the
// same bytes to sinks.
void upload_figures(int port, const char *spool)
{
  // The same bytes for every upload: the IPP request followed by the document.
  std::string request_file = std::string(spool) + "-request.bin";
  std::string document_file = std::string(spool) + "-document.bin";
  {
    ipp_t *request = ippNewRequest(IPP_OP_PRINT_JOB);
    std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/bench";
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/pdf");
    ippSetRequestId(request, 1);
    FILE *req = fopen(request_file.c_str(), "wb");
    FILE *doc = fopen(document_file.c_str(), "wb");
    ippWriteFile(fileno(req), request);
    ippDelete(request);
    std::vector<char> chunk(1 << 20, 'x');
    memcpy(chunk.data(), "%PDF-1.4\n", 9);
    for (size_t pos = 0; pos < DOCUMENT_SIZE; pos += chunk.size())
    {
      fwrite(chunk.data(), 1, chunk.size(), req);
      fwrite(chunk.data(), 1, chunk.size(), doc);
    }
    fclose(req);
    fclose(doc);
  }

  printf("Upload of a %zu MB document over loopback (best of %d):\n", DOCUMENT_SIZE >> 20,
         UPLOAD_ROUNDS);
  // The machine may be shared: the best of a few rounds of each, interleaved.
  auto best = [](double current, double seconds) {
    return seconds > 0 && (current <= 0 || seconds < current) ? seconds : current;
  };
  double velmora_curl = -1, velmora_cups = -1, sink_discard = -1, sink_file = -1;
  for (int round = 0; round < UPLOAD_ROUNDS; round++)
  {
    velmora_curl = best(velmora_curl,
                        curl_post(request_file,
                                  "http://127.0.0.1:" + std::to_string(port) + "/ipp/print/bench",
                                  "application/ipp"));
    velmora_cups = best(velmora_cups, libcups_print_job(port, "/ipp/print/bench"));
    {
      sink s(nullptr);
      sink_discard = best(
          sink_discard, curl_post(document_file, "http://127.0.0.1:" + std::to_string(s.port) + "/",
                                  "application/octet-stream"));
    }
    {
      std::string out = std::string(spool) + "/sink-copy.bin";
      sink s(out.c_str());
      sink_file = best(sink_file,
                       curl_post(document_file, "http://127.0.0.1:" + std::to_string(s.port) + "/",
                                 "application/octet-stream"));
      unlink(out.c_str());
    }
  }
  printf("  velmora Print-Job (curl):     %7.0f MB/s\n", rate(velmora_curl));
  printf("  velmora Print-Job (libcups):  %7.0f MB/s\n", rate(velmora_cups));
  printf("  curl to a discarding sink:    %7.0f MB/s\n", rate(sink_discard));
  printf("  curl to a sink writing a file:%7.0f MB/s\n", rate(sink_file));
  if (sink_discard > 0 && sink_file > 0 && velmora_curl > 0)
  {
    printf("  velmora / discarding sink:    %7.0f %%   (target 50 %%)\n",
           100.0 * sink_discard / velmora_curl);
    printf("  velmora / file-writing sink:  %7.0f %%\n", 100.0 * sink_file / velmora_curl);
  }

  unlink(request_file.c_str());
  unlink(document_file.c_str());
}

} // namespace

// With the argument "attributes" only the Get-Printer-Attributes figures are measured.
int main(int argc, char **argv)
{
  bool attributes_only = argc > 1 && !strcmp(argv[1], "attributes");
  char spool[] = "/tmp/velmora-bench-ipp-XXXXXX";
  if (!mkdtemp(spool))
    return 1;
  server *srv = nullptr;
  for (int attempt = 0; attempt < 10 && !srv; attempt++)
    srv = create_server(nullptr, "Bench", spool, "application/pdf,image/jpeg,image/urf",
                        velmora::test::freePort());
  if (!srv)
  {
    fprintf(stderr, "cannot create the server\n");
    return 1;
  }
  srv->did_receive_job = [](void *, job *j) {
    if (j->filename)
      unlink(j->filename);
  };
  int port = (int)srv->port;
  dnsservice *printer =
      create_dnsservice(srv, "Bench", "b2a5c0de-0000-4000-8000-000000000001", "ipp/print/bench");
  printer->attrs = create_printer_attributes(
      srv->hostname, printer->resource, "Bench", "b2a5c0de-0000-4000-8000-000000000001", "Lab",
      "Velmora", "Bench", "icon", srv->pdl, 10, 10, 1, port, 3, "_ipp._tcp,_universal", spool);
  add_dnsservice(srv, printer);
  std::thread loop([srv] { run_server(srv); });

  // A private cupsd with one queue, when this machine allows one.
  private_cupsd scheduler(std::string(spool) + "-cupsd");
  const int cups_port = scheduler.port();

  printf("Get-Printer-Attributes, requested-attributes all (%d ms per figure):\n",
         (int)GPA_RUN_TIME.count());
  std::string eve_spool = std::string(spool) + "-ippeveprinter";
  mkdir(eve_spool.c_str(), 0700);
  int eve_port = velmora::test::freePort();
  pid_t eve = start_ippeveprinter(eve_port, eve_spool);
  for (int clients : {1, 16})
  {
    gpa_result ours = run_gpa(port, "/ipp/print/bench", clients);
    print_gpa("velmora", 8, clients, ours);
    if (eve > 0)
    {
      gpa_result theirs = run_gpa(eve_port, "/ipp/print", clients);
      print_gpa("ippeve", 8, clients, theirs);
      // A peer that dropped connections served fewer clients: no ratio.
      if (theirs.rate > 0 && !theirs.failures)
        printf("  velmora / ippeveprinter at %2d client(s): %.2f\n", clients,
               ours.rate / theirs.rate);
    }
    else
      printf("  ippeve   %2d client(s): not available\n", clients);
    if (cups_port)
    {
      gpa_result cupsd = run_gpa(cups_port, "/printers/bench", clients);
      print_gpa("cupsd", 8, clients, cupsd);
      if (cupsd.rate > 0 && !cupsd.failures)
        printf("  velmora / cupsd at %2d client(s): %.2f\n", clients, ours.rate / cupsd.rate);
    }
    else
      printf("  cupsd    %2d client(s): not available\n", clients);
  }
  if (eve > 0)
  {
    kill(eve, SIGTERM);
    waitpid(eve, nullptr, 0);
  }

  if (!attributes_only)
    upload_figures(port, spool);

  scheduler.stop();
  stop_server(srv);
  loop.join();
  empty_jobs(srv);
  delete_server(srv);
  rmdir(spool);
  return 0;
}
