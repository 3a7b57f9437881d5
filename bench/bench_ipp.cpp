// IPP service figures next to CUPS's scheduler in the same run:
//   - Get-Printer-Attributes (requested-attributes all) with 1 and 16 concurrent keep-alive
//     connections, measured by independent HTTP clients (wrk and h2load, bench/http_load.h)
//     for a Velmora printer over ipp and ipps, CUPS's ippeveprinter, a queue of a private
//     cupsd (bench/private_cupsd.sh; LogLevel warn) over ipp and ipps, and a private nginx
//     serving static files as large as Velmora's answer and as its gzip form (the machine's
//     limit for those bytes); a few interleaved rounds, with the ratios of each round (the
//     machine may be shared); all of it twice, with the Accept-Encoding field libcups sends
//     and without it. The service logs as the program does (every entry, into a file);
//   - the same with bench_ipp's own client (requests per second, p50 and p99 latency and the
//     answer's size);
//   - the service's resident memory while it serves 16 connections for a minute;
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
#include <functional>
#include <memory>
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
#include "bench/http_load.h"
#include "bench/private_cupsd.h"
#include "diagnostics/log.h"
#include "service/ipp_service.h"
#include "service/ipp/printer_attributes.h"
#include "tests/support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace bench;
constexpr size_t DOCUMENT_SIZE = 200u << 20;
constexpr int UPLOAD_ROUNDS = 3;
// Independent clients: seconds per figure and interleaved rounds (VELMORA_BENCH_SECONDS and
// VELMORA_BENCH_ROUNDS change them); seconds of the memory run (VELMORA_BENCH_MEMORY_SECONDS,
// 0 leaves it out) and between its samples.
constexpr int LOAD_SECONDS = 4;
constexpr int LOAD_ROUNDS = 2;
constexpr int MEMORY_SECONDS = 60;
constexpr int MEMORY_SAMPLE_SECONDS = 5;

// A whole number from the environment, or fallback.
int env_number(const char *name, int fallback)
{
  const char *text = getenv(name);
  return text && *text ? atoi(text) : fallback;
}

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

// One server measured by the independent clients.
struct load_target
{
  std::string label; // as printed
  std::string url;
  std::string body_file; // the request posted ("" to get the URL)
};

// Writes the IPP message of gpa_request(port, resource) (the HTTP body) into path.
std::string write_gpa_body(const std::string &path, int port, const std::string &resource)
{
  std::string message = gpa_request(port, resource);
  std::string body = message.substr(message.find("\r\n\r\n") + 4);
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return "";
  fwrite(body.data(), 1, body.size(), f);
  fclose(f);
  return path;
}

// "a–b" of the smallest and largest of values (positive ones), or "-".
std::string span(const std::vector<double> &values, const char *format)
{
  double lo = 0, hi = 0;
  for (double v : values)
    if (v > 0)
    {
      lo = lo > 0 ? std::min(lo, v) : v;
      hi = std::max(hi, v);
    }
  if (hi <= 0)
    return "-";
  char a[32], b[32];
  snprintf(a, sizeof(a), format, lo);
  snprintf(b, sizeof(b), format, hi);
  return lo == hi ? std::string(a) : std::string(a) + "-" + b;
}

// Each plain target's answer to the request with and without header, as curl receives it:
// its bytes on the wire and its content coding.
void print_answer_sizes(const std::vector<load_target> &targets, const std::string &work_dir,
                        const std::string &header)
{
  if (!have_program("curl"))
    return;
  printf("Answers on the wire (curl), without Accept-Encoding | with \"%s\":\n", header.c_str());
  const std::string out = work_dir + "/curl.out";
  for (const load_target &target : targets)
  {
    if (target.url.rfind("http:", 0) != 0)
      continue;
    std::string sizes[2];
    for (int with = 0; with < 2; with++)
    {
      std::vector<std::string> args = {"curl",
                                       "-s",
                                       "-o",
                                       "/dev/null",
                                       "--max-time",
                                       "10",
                                       "-w",
                                       "%{size_download} bytes %header{content-encoding}",
                                       "-H",
                                       "Content-Type: application/ipp",
                                       "--data-binary",
                                       "@" + target.body_file};
      if (with)
        args.insert(args.end(), {"-H", header});
      args.push_back(target.url);
      sizes[with] = run_program(args, out, 15) == 0 ? read_text(out) : "-";
    }
    printf("  %-14s %s | %s\n", target.label.c_str(), sizes[0].c_str(), sizes[1].c_str());
  }
  unlink(out.c_str());
}

// Runs every target with every independent client at 1 and 16 connections, rounds times
// interleaved, and prints the rates and the ratios that matter, each round's ratio taken
// from figures measured side by side. before_each runs before every figure (it restarts a
// peer that ended).
void independent_figures(const std::vector<load_target> &targets, const std::string &work_dir,
                         const std::string &header,
                         const std::function<void(const load_target &)> &before_each)
{
  const int seconds = env_number("VELMORA_BENCH_SECONDS", LOAD_SECONDS);
  const int rounds = env_number("VELMORA_BENCH_ROUNDS", LOAD_ROUNDS);
  const load_client clients[] = {load_client("wrk", work_dir), load_client("h2load", work_dir)};
  const int connection_counts[] = {1, 16};
  // rate[client][connections][target][round]
  std::vector<std::vector<std::vector<std::vector<double>>>> rate(
      2, std::vector<std::vector<std::vector<double>>>(
             2, std::vector<std::vector<double>>(targets.size(), std::vector<double>(rounds))));
  std::vector<std::string> notes;
  for (int round = 0; round < rounds; round++)
    for (int k = 0; k < 2; k++)
      for (int c = 0; c < 2; c++)
        for (size_t t = 0; t < targets.size(); t++)
        {
          if (!clients[c].available())
            continue;
          before_each(targets[t]);
          load_result r = clients[c].run(targets[t].url, targets[t].body_file, connection_counts[k],
                                         seconds, header);
          // Requests that failed are not counted in the rate; they are listed below.
          rate[c][k][t][round] = r.rate;
          if (r.errors || r.rate <= 0)
            notes.push_back(clients[c].name() + ", " + targets[t].label + ", " +
                            std::to_string(connection_counts[k]) + " connection(s): " +
                            (r.errors
                                 ? std::to_string(r.errors) + " requests failed (not in the rate)"
                                 : r.note));
        }

  auto find = [&](const char *label) -> int {
    for (size_t t = 0; t < targets.size(); t++)
      if (targets[t].label == label)
        return (int)t;
    return -1;
  };
  struct ratio
  {
    int connections;
    const char *ours, *theirs;
    double target;
  };
  const ratio ratios[] = {
      {1, "velmora ipp", "ippeveprinter", 1.5}, {1, "velmora ipp", "cupsd ipp", 0},
      {1, "velmora ipps", "cupsd ipps", 0},     {1, "velmora ipp", "nginx static", 0},
      {1, "velmora ipp", "nginx gzip-size", 0}, {1, "ippeveprinter", "nginx gzip-size", 0},
      {16, "velmora ipp", "nginx static", 0.5}, {16, "velmora ipp", "cupsd ipp", 5},
      {16, "velmora ipps", "cupsd ipps", 4},    {16, "velmora ipp", "ippeveprinter", 0},
  };
  printf("Get-Printer-Attributes with independent clients (HTTP/1.1 keep-alive, %d s per "
         "figure, %d round(s), req/s as smallest-largest of the rounds), %s:\n",
         seconds, rounds,
         header.empty() ? "the request without Accept-Encoding"
                        : ("the request with \"" + header + "\"").c_str());
  for (int c = 0; c < 2; c++)
  {
    if (!clients[c].available())
    {
      printf("  %s: not installed\n", clients[c].name().c_str());
      continue;
    }
    for (int k = 0; k < 2; k++)
    {
      printf("  %s, %2d connection(s):\n", clients[c].name().c_str(), connection_counts[k]);
      for (size_t t = 0; t < targets.size(); t++)
        printf("    %-14s %16s req/s\n", targets[t].label.c_str(),
               span(rate[c][k][t], "%.0f").c_str());
      for (const ratio &q : ratios)
      {
        int a = find(q.ours), b = find(q.theirs);
        if (q.connections != connection_counts[k] || a < 0 || b < 0)
          continue;
        std::vector<double> each;
        for (int round = 0; round < rounds; round++)
          if (rate[c][k][a][round] > 0 && rate[c][k][b][round] > 0)
            each.push_back(rate[c][k][a][round] / rate[c][k][b][round]);
        printf("    %s / %s: %s", q.ours, q.theirs, span(each, "%.2f").c_str());
        if (q.target > 0)
          printf("   (target >= %.1f)", q.target);
        printf("\n");
      }
    }
  }
  for (const std::string &note : notes)
    printf("  note: %s\n", note.c_str());
}

// The service's resident memory, sampled while target is served 16 connections for a minute
// by the first independent client there is.
void memory_figures(const load_target &target, const std::string &work_dir)
{
  const int seconds = env_number("VELMORA_BENCH_MEMORY_SECONDS", MEMORY_SECONDS);
  if (seconds <= 0)
    return;
  load_client client("wrk", work_dir);
  if (!client.available())
    client = load_client("h2load", work_dir);
  if (!client.available())
  {
    printf("Resident memory under load: no independent client\n");
    return;
  }
  printf("Resident memory of the service while %s serves 16 connections for %d s (%s):\n  ",
         target.label.c_str(), seconds, client.name().c_str());
  load_result result;
  std::thread load([&] { result = client.run(target.url, target.body_file, 16, seconds); });
  std::vector<long> samples;
  samples.push_back(resident_kb());
  for (int t = MEMORY_SAMPLE_SECONDS; t <= seconds; t += MEMORY_SAMPLE_SECONDS)
  {
    std::this_thread::sleep_for(std::chrono::seconds(MEMORY_SAMPLE_SECONDS));
    samples.push_back(resident_kb());
    printf("%lds %ld kB  ", (long)t, samples.back());
    fflush(stdout);
  }
  load.join();
  printf("\n  before the load %ld kB; from %d s to the end: %+ld kB; %.0f req/s%s\n",
         samples.front(), MEMORY_SAMPLE_SECONDS * 2,
         samples.size() > 2 ? samples.back() - samples[2] : 0L, result.rate,
         result.errors ? " (failures!)" : "");
}

} // namespace

// With the argument "attributes" only the Get-Printer-Attributes figures are measured.
int main(int argc, char **argv)
{
  bool attributes_only = argc > 1 && !strcmp(argv[1], "attributes");
  // A client that goes away mid-answer must not end a peer (ippeveprinter dies of SIGPIPE
  // when a load tool closes its connections at the end of a run): ignored here, it stays
  // ignored in every program started from here.
  signal(SIGPIPE, SIG_IGN);
  char spool[] = "/tmp/velmora-bench-ipp-XXXXXX";
  if (!mkdtemp(spool))
    return 1;
  server *srv = nullptr;
  for (int attempt = 0; attempt < 10 && !srv; attempt++)
    srv = create_server(nullptr, "Bench", spool, "application/pdf,image/jpeg,image/urf",
                        velmora::test::freePort());
  const std::string keys = std::string(spool) + "-keys";
  mkdir(keys.c_str(), 0700);
  // The service logs as in the program: every entry, into a file of a folder of its own.
  const std::string log_dir = std::string(spool) + "-log";
  mkdir(log_dir.c_str(), 0700);
  log_start((log_dir + "/" + LOG_FILE_NAME).c_str());
  if (!srv || !server_use_tls(srv, keys.c_str()))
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
  std::string eve_spool = std::string(spool) + "-ippeveprinter";
  mkdir(eve_spool.c_str(), 0700);
  int eve_port = velmora::test::freePort();
  pid_t eve = start_ippeveprinter(eve_port, eve_spool);

  // The independent clients' peers and requests; nginx serves a file as large as our answer,
  // and one as large as our answer in gzip (to libcups' request).
  const char *const libcups_header = "Accept-Encoding: deflate, gzip, identity";
  size_t answer_size = 0, gzip_size = 0;
  {
    gpa_connection probe(port, nullptr);
    if (probe.ok && probe.post(gpa_request(port, "/ipp/print/bench")))
      answer_size = probe.answer_bytes;
    std::string request = gpa_request(port, "/ipp/print/bench");
    request.insert(request.find("\r\n") + 2, std::string(libcups_header) + "\r\n");
    // (post's check of the IPP status does not apply to a compressed body.)
    if (probe.ok && (probe.post(request), probe.answer_bytes < answer_size))
      gzip_size = probe.answer_bytes;
  }
  char nginx_dir[] = "/tmp/velmora-bench-nginx-XXXXXX";
  std::unique_ptr<private_nginx> nginx;
  if (mkdtemp(nginx_dir))
    nginx = std::make_unique<private_nginx>(nginx_dir, answer_size, gzip_size);
  const std::string work = std::string(spool) + "-load";
  mkdir(work.c_str(), 0700);
  const std::string ours = write_gpa_body(work + "/velmora.ipp", port, "/ipp/print/bench");
  const std::string local = "127.0.0.1:";
  std::vector<load_target> targets = {
      {"velmora ipp", "http://" + local + std::to_string(port) + "/ipp/print/bench", ours},
      {"velmora ipps", "https://" + local + std::to_string(port) + "/ipp/print/bench", ours}};
  if (eve > 0)
    targets.push_back({"ippeveprinter", "http://" + local + std::to_string(eve_port) + "/ipp/print",
                       write_gpa_body(work + "/eve.ipp", eve_port, "/ipp/print")});
  else
    printf("  ippeveprinter: not available\n");
  if (cups_port)
  {
    const std::string body = write_gpa_body(work + "/cupsd.ipp", cups_port, "/printers/bench");
    targets.push_back(
        {"cupsd ipp", "http://" + local + std::to_string(cups_port) + "/printers/bench", body});
    targets.push_back(
        {"cupsd ipps", "https://" + local + std::to_string(cups_port) + "/printers/bench", body});
  }
  else
    printf("  cupsd: not available\n");
  if (nginx && nginx->port())
  {
    targets.push_back(
        {"nginx static", "http://" + local + std::to_string(nginx->port()) + "/static", ours});
    if (gzip_size)
      targets.push_back(
          {"nginx gzip-size", "http://" + local + std::to_string(nginx->port()) + "/second", ours});
  }
  else
    printf("  nginx: not available (%s)\n", nginx ? nginx->note().c_str() : "no folder");
  printf("Velmora's answer: %zu bytes, %zu in gzip; nginx serves a static file of as many "
         "bytes to the same POST (\"nginx static\" and \"nginx gzip-size\")\n",
         answer_size, gzip_size);
  // ippeveprinter may end under load (it did here, with 16 connections): it is started
  // again before its next figure, and how it ended is told.
  auto revive_ippeveprinter = [&] {
    int status = 0;
    if (eve <= 0 || waitpid(eve, &status, WNOHANG) != eve)
      return;
    printf("  ippeveprinter ended (%s %d); started again\n",
           WIFSIGNALED(status) ? "signal" : "exit status",
           WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    eve = start_ippeveprinter(eve_port, eve_spool);
  };
  // Every figure twice: with the Accept-Encoding field libcups sends with each request
  // (ipptool, CUPS's driverless queues and macOS's print system ask so), each server
  // answering as it chooses, and without it. nginx serves its file as it is either way.
  print_answer_sizes(targets, work, libcups_header);
  for (const std::string &header : {std::string(libcups_header), std::string()})
    independent_figures(targets, work, header, [&](const load_target &target) {
      if (target.label == "ippeveprinter")
        revive_ippeveprinter();
    });

  printf("Get-Printer-Attributes, requested-attributes all, bench_ipp's own client (%d ms per "
         "figure):\n",
         (int)GPA_RUN_TIME.count());
  for (int clients : {1, 16})
  {
    gpa_result ours_own = run_gpa(port, "/ipp/print/bench", clients);
    print_gpa("velmora", 8, clients, ours_own);
    revive_ippeveprinter();
    if (eve > 0)
    {
      gpa_result theirs = run_gpa(eve_port, "/ipp/print", clients);
      print_gpa("ippeve", 8, clients, theirs);
      // A peer that dropped connections served fewer clients: no ratio.
      if (theirs.rate > 0 && !theirs.failures)
        printf("  velmora / ippeveprinter at %2d client(s): %.2f\n", clients,
               ours_own.rate / theirs.rate);
    }
    if (cups_port)
    {
      gpa_result cupsd = run_gpa(cups_port, "/printers/bench", clients);
      print_gpa("cupsd", 8, clients, cupsd);
      if (cupsd.rate > 0 && !cupsd.failures)
        printf("  velmora / cupsd at %2d client(s): %.2f\n", clients, ours_own.rate / cupsd.rate);
    }
  }
  if (eve > 0)
  {
    kill(eve, SIGTERM);
    waitpid(eve, nullptr, 0);
  }
  if (nginx)
    nginx->stop();
  scheduler.stop();
  memory_figures(targets[0], work);
  int rc = system(("rm -rf '" + work + "' '" + keys + "' '" + eve_spool + "'").c_str());
  (void)rc;

  if (!attributes_only)
    upload_figures(port, spool);

  stop_server(srv);
  loop.join();
  empty_jobs(srv);
  delete_server(srv);
  rmdir(spool);
  log_close();
  rc = system(("rm -rf '" + log_dir + "'").c_str());
  (void)rc;
  return 0;
}
